import QtQuick
import Corvexia.Ui

// The sentence over the options of an archive that an earlier run has begun to extract: where
// it went, whether the archive is kept, or that only finishing is left.
Text {
    id: root
    objectName: "partialExtractionNote"
    required property Theme theme
    required property Language language
    required property MainWindowState window

    text: root.window.extraction_state === 1
          ? root.language.format("partially_extracted_to", [root.window.destination], root.language.index)
            + (root.window.archive_kept ? root.language.text("the_archive_is_kept", root.language.index) : "")
          : root.language.format("all_extracted_to", [root.window.destination], root.language.index)
    textFormat: Text.PlainText
    font.weight: 600
    wrapMode: Text.WordWrap
    color: root.theme.foreground
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}

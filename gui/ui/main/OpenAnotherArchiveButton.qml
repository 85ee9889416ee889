import QtQuick
import Corvexia.Ui

// "Open another archive…" after a completed extraction.
ActionButton {
    id: root
    objectName: "progressOpenAnotherArchive"
    required property MainWindowState state
    required property Language language

    text: root.language.text("open_another_archive", root.language.index)
    onClicked: root.state.open_archive()
    Accessible.name: root.text
}

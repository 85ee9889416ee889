import QtQuick
import Corvexia.Ui

// While an archive is read: a busy line in the middle of the page, "Opening {}…" until the
// controller has a reading percentage to show.
Item {
    id: root
    objectName: "openingState"
    required property MainWindowState state
    required property Theme theme
    required property Language language

    ProgressStatus {
        id: status
        objectName: "openingStatus"
        theme: root.theme
        text: root.state.status_text !== "" ? root.state.status_text
                                            : root.language.format("opening_archive", [root.state.archive_name], root.language.index)
        width: Math.min(implicitWidth, root.width)
        height: Math.min(implicitHeight, root.height)
        x: Math.max(root.width - width, 0) / 2
        y: Math.max(root.height - height, 0) / 2
    }
}

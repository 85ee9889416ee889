import QtQuick
import Corvexia.Ui

// While an archive is read: a busy line in the middle of the page, "Opening {}…" until the
// controller has a reading percentage to show, and a Cancel button below it. The button and
// Escape give the opening up (Escape only while no question covers the page).
Item {
    id: root
    objectName: "openingState"
    required property MainWindowState state
    required property Theme theme
    required property Language language

    // The busy line and the button below it are centred in the page as one group.
    readonly property real groupHeight: status.height + 16 + cancelButton.height

    ProgressStatus {
        id: status
        objectName: "openingStatus"
        theme: root.theme
        text: root.state.status_text !== "" ? root.state.status_text
                                            : root.language.format("opening_archive", [root.state.archive_name], root.language.index)
        width: Math.min(implicitWidth, root.width)
        height: Math.min(implicitHeight, root.height)
        x: Math.max(root.width - width, 0) / 2
        y: Math.max(root.height - root.groupHeight, 0) / 2
    }

    ActionButton {
        id: cancelButton
        objectName: "openingCancelButton"
        text: root.language.text("cancel", root.language.index)
        width: Math.min(implicitWidth, root.width)
        x: Math.max(root.width - width, 0) / 2
        y: status.y + status.height + 16
        onClicked: root.state.cancel_opening()
        Accessible.name: text
    }

    Shortcut {
        sequence: "Escape"
        enabled: !root.state.password_visible && !root.state.replace_visible
        onActivated: root.state.cancel_opening()
    }
}

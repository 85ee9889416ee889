import QtQuick
import Corvexia.Ui

// The password question over the main window's page area, fed from the window's state and
// answering through it. The keyboard moves into the field when it appears.
PasswordPrompt {
    id: root
    objectName: "passwordPrompt"
    required property MainWindowState state

    archive_name: root.state.password_archive
    incorrect: root.state.password_incorrect
    onEntered: password => root.state.password_entered(password)
    onCancelled: root.state.password_cancelled()
    Component.onCompleted: root.forceActiveFocus()
}

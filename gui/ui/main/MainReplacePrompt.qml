import QtQuick
import Corvexia.Ui

// The replace question over the main window's page area, fed from the window's state and
// answering through it. The keyboard moves to the question when it appears.
ReplacePrompt {
    id: root
    objectName: "replacePrompt"
    required property MainWindowState state

    message: root.state.replace_message
    explanation: root.state.replace_explanation
    next_label: root.state.replace_next_label
    onChosen: (choice, do_same) => root.state.replace_chosen(choice, do_same)
    onCancelled: root.state.replace_cancelled()
    Component.onCompleted: root.forceActiveFocus()
}

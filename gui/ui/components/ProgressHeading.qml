import QtQuick
import Corvexia.Ui

// The progress view's coloured state line: the task's message, in the error colour once the
// job has failed or found too little space.
Text {
    id: root
    objectName: "progressHeading"
    required property Theme theme
    property taskView task

    readonly property bool failed: root.task.phase >= 7

    text: root.task.message
    textFormat: Text.PlainText
    wrapMode: Text.WordWrap
    color: root.failed ? root.theme.errorText : root.theme.foreground
    Accessible.role: Accessible.StaticText
    Accessible.name: root.text
}

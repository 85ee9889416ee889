import QtQuick
import QtQuick.Controls
import Corvexia.Ui

// The program's push button: plain-text label, at least 32 pixels each way, the accent style
// when primary. A disabled button ignores every activation, also an assistive tool's press.
Button {
    id: root
    property bool primary: false

    highlighted: root.primary
    focusPolicy: Qt.StrongFocus
    implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: Math.max(32, implicitContentWidth + leftPadding + rightPadding)

    contentItem: Text {
        text: root.text
        textFormat: Text.PlainText
        font: root.font
        color: root.highlighted ? root.palette.highlightedText : root.palette.buttonText
        opacity: root.enabled ? 1 : 0.5
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    Accessible.role: Accessible.Button
    Accessible.name: root.text
}

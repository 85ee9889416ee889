import QtQuick
import Corvexia.Ui

// A short notice over a window: a bubble 16 pixels below the top of what it fills, centred, as
// wide as its text (at most the width less 16 on each side), the text in the error colour for a
// failure. It takes no input.
Item {
    id: root
    required property Theme theme
    property string text
    property bool is_error: false

    Text {
        id: measure
        visible: false
        text: root.text
        textFormat: Text.PlainText
    }

    Rectangle {
        id: bubble
        objectName: "statusBubble"
        readonly property real fitted: measure.implicitWidth + 32
        width: isNaN(fitted) ? root.width - 32 : Math.min(fitted, root.width - 32)
        height: label.implicitHeight + 20
        x: (root.width - width) / 2
        y: 16
        radius: 6
        color: root.theme.panelBackground
        border.width: 1
        border.color: root.theme.divider

        Text {
            id: label
            objectName: "statusText"
            x: 16
            width: bubble.width - 32
            y: (bubble.height - height) / 2
            text: root.text
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: root.is_error ? root.theme.errorText : root.theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}

import QtQuick
import QtQuick.Controls

// The program's push button: plain-text label, at least 32 pixels each way, filled with the
// accent when primary (the style's own look otherwise).
Button {
    id: root
    property bool primary: false
    // Whether Return and Enter press the focused button (a prompt that gives Return a meaning of
    // its own turns this off for its buttons).
    property bool return_presses: true

    highlighted: root.primary
    focusPolicy: Qt.StrongFocus
    leftPadding: 12
    rightPadding: 12
    implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: Math.max(32, implicitContentWidth + leftPadding + rightPadding)

    contentItem: Text {
        text: root.text
        textFormat: Text.PlainText
        font: root.font
        color: root.primary ? root.palette.highlightedText : root.palette.buttonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    // The primary fill replaces the style's panel; a plain button keeps the style's.
    Binding {
        target: root
        property: "background"
        when: root.primary
        value: Rectangle {
            implicitWidth: 32
            implicitHeight: 32
            radius: 4
            color: root.down ? Qt.darker(root.palette.highlight, 1.15)
                             : root.hovered ? Qt.lighter(root.palette.highlight, 1.08) : root.palette.highlight
            border.width: root.visualFocus ? 2 : 1
            border.color: root.visualFocus ? root.palette.buttonText : Qt.darker(root.palette.highlight, 1.2)
            opacity: root.enabled ? 1 : 0.5
        }
    }

    // Return and Enter press the focused button as Space does.
    Keys.onPressed: event => {
        if (root.return_presses && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                && event.modifiers === Qt.NoModifier) {
            event.accepted = true
            if (!event.isAutoRepeat && root.enabled)
                root.clicked()
        } else {
            event.accepted = false
        }
    }

    Accessible.role: Accessible.Button
    Accessible.name: root.text
    // An assistive tool's press is a click, and like a click it does nothing while disabled. The
    // accessibility bridge calls this by its name, and lists "Press" once (a handler attached
    // through Accessible would list it a second time).
    function accessiblePressAction() {
        if (root.enabled)
            root.clicked()
    }
}

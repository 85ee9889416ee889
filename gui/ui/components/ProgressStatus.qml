import QtQuick
import QtQuick.Controls
import Corvexia.Ui

// The busy line: a spinner that never shows a fraction, and one line of status text. The two
// are packed at the left (spinner, 8 pixels, text); the free width stays at the right.
Item {
    id: root
    objectName: "progressStatus"
    required property Theme theme
    property string text

    implicitWidth: 24 + label.implicitWidth
    implicitHeight: Math.max(16, label.implicitHeight)

    // The spinner as assistive tools see it: a progress indicator from 0 to 1 without a value.
    Item {
        objectName: "progressStatusIndicator"
        x: 0
        y: 0
        width: 16
        height: 16
        Accessible.role: Accessible.ProgressBar
        property real accessibleProgress: 0
        property bool accessibleIndeterminate: true

        BusyIndicator {
            objectName: "progressStatusSpinner"
            x: 0
            y: 0
            width: 16
            height: 16
            padding: 0
            running: root.visible
            palette.text: root.theme.dimmedText
            Accessible.ignored: true
        }
    }

    Text {
        id: label
        objectName: "progressStatusText"
        x: 24
        width: Math.max(0, Math.min(implicitWidth, root.width - 24))
        height: root.height
        text: root.text
        textFormat: Text.PlainText
        color: root.theme.dimmedText
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}

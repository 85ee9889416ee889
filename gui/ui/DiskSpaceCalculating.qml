import QtQuick
import QtQuick.Controls
import Corvexia.Ui

// Shown instead of the disk-space panel until the opened archive's first plan arrives.
Item {
    id: root
    objectName: "diskSpaceCalculating"
    required property Theme theme
    required property Language language

    implicitWidth: 24 + label.implicitWidth
    implicitHeight: Math.max(16, label.implicitHeight)

    BusyIndicator {
        objectName: "diskSpaceCalculatingIndicator"
        x: 0
        y: 0
        width: 16
        height: 16
        padding: 0
        running: root.visible
        palette.text: root.theme.dimmedText
        Accessible.role: Accessible.ProgressBar
    }
    Text {
        id: label
        objectName: "diskSpaceCalculatingText"
        x: 24
        width: implicitWidth
        height: root.height
        text: root.language.text("calculating", root.language.index)
        textFormat: Text.PlainText
        color: root.theme.dimmedText
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}

import QtQuick
import QtQuick.Layouts
import Corvexia.Ui

// One legend line of the disk-space panel: a caption at the left (elided when short of room)
// and a figure at the right, semibold when emphasized.
RowLayout {
    id: root
    required property Theme theme
    property string label
    property string value
    property bool emphasized: false

    spacing: 12

    Text {
        objectName: root.objectName + "Label"
        Layout.fillWidth: true
        Layout.fillHeight: true
        text: root.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        // The figure keeps its room; a long caption giving way is part of the design.
        readonly property bool elidesByDesign: true
        color: root.theme.dimmedText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: root.objectName + "Value"
        Layout.fillHeight: true
        text: root.value
        textFormat: Text.PlainText
        font.weight: root.emphasized ? 600 : 400
        horizontalAlignment: Text.AlignRight
        color: root.theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}

import QtQuick
import Corvexia.Ui

// The plan's explanations under the disk-space panel's status line.
Text {
    id: root
    objectName: "diskSpaceNote"
    required property Theme theme
    property string notes

    text: root.notes
    textFormat: Text.PlainText
    font.pixelSize: 12
    wrapMode: Text.WordWrap
    color: root.theme.dimmedText
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvexia.Ui

// "Extract to": the destination folder (read-only) and the button that opens the folder dialog.
RowLayout {
    id: root
    objectName: "destinationRow"
    required property Theme theme
    required property Language language
    required property MainWindowState window

    spacing: 8

    Text {
        objectName: "destinationLabel"
        Layout.preferredWidth: 112
        Layout.minimumWidth: 112
        Layout.maximumWidth: 112
        Layout.fillHeight: true
        text: root.language.text("extract_to", root.language.index)
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        color: root.theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TextField {
        objectName: "destinationField"
        Layout.fillWidth: true
        Layout.minimumWidth: Math.max(160, implicitBackgroundWidth)
        Layout.preferredHeight: Math.max(32, implicitHeight)
        readOnly: true
        selectionColor: root.theme.selectionBackground
        selectedTextColor: root.theme.selectionText
        text: root.window.destination
    }
    ActionButton {
        objectName: "browseButton"
        text: root.language.text("browse", root.language.index)
        onClicked: root.window.browse_destination()
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvexia.Ui

// "Reserved space": the space in GB that the extraction must leave free. Every edit is reported
// as the whole text; a rejected entry shows the hint in the error colour after the field. The
// field takes either decimal mark (the value is written with a point in every language).
RowLayout {
    id: root
    objectName: "reservedSpaceRow"
    required property Theme theme
    required property Language language
    required property MainWindowState window

    spacing: 8

    Text {
        objectName: "reservedSpaceLabel"
        Layout.preferredWidth: 112
        Layout.minimumWidth: 112
        Layout.maximumWidth: 112
        Layout.fillHeight: true
        text: root.language.text("reserved_space", root.language.index)
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        color: root.theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TextField {
        objectName: "reservedSpaceField"
        Layout.preferredWidth: 72
        Layout.minimumWidth: 72
        Layout.maximumWidth: 72
        Layout.preferredHeight: Math.max(32, implicitHeight)
        horizontalAlignment: TextInput.AlignRight
        selectionColor: root.theme.selectionBackground
        selectedTextColor: root.theme.selectionText
        inputMethodHints: Qt.ImhFormattedNumbersOnly
        // A number in the making: sign, digits, one decimal mark, an exponent.
        validator: RegularExpressionValidator {
            regularExpression: /[+-]?[0-9]*([.,][0-9]*)?([eE][+-]?[0-9]*)?/
        }
        text: root.window.reserved_space
        onTextEdited: root.window.edit_reserved_space(text)
    }
    Text {
        objectName: "reservedSpaceUnit"
        Layout.fillHeight: true
        text: root.window.reserved_space_valid ? root.window.reserved_space_unit : root.language.text("reserved_space_hint", root.language.index)
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        color: root.window.reserved_space_valid ? root.theme.foreground : root.theme.errorText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
    }
}

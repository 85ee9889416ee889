import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvexia.Ui

// "Reserved space": the space in GB that the extraction must leave free. Every edit is reported
// as the whole text; a rejected entry shows the hint in the error colour after the field. Typing
// takes the decimal mark of the window's language only.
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
        id: field
        objectName: "reservedSpaceField"
        Layout.preferredWidth: 72
        Layout.minimumWidth: 72
        Layout.maximumWidth: 72
        Layout.preferredHeight: Math.max(32, implicitHeight)
        horizontalAlignment: TextInput.AlignRight
        selectionColor: root.theme.selectionBackground
        selectedTextColor: root.theme.selectionText
        inputMethodHints: Qt.ImhFormattedNumbersOnly
        Accessible.role: Accessible.EditableText
        // A keystroke is taken only when the text stays a decimal number written with the
        // language's mark (the other mark is a foreign character); a lone sign, a lone mark and
        // a sign followed by the mark are let through while the user types.
        validator: RegularExpressionValidator {
            regularExpression: root.language.decimal_separator === ","
                               ? /[+-]?([0-9]+(,[0-9]*)?|,[0-9]*)?/
                               : /[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]*)?/
        }
        // The window's text is shown as it is; a change made here (typing, pasting, or an
        // assistive tool setting the value) is reported with the whole text, a change that
        // comes from the window is not.
        text: root.window.reserved_space
        onTextChanged: {
            if (field.text !== root.window.reserved_space)
                root.window.edit_reserved_space(field.text)
        }
        Connections {
            target: root.window
            function onReserved_spaceChanged() {
                if (field.text !== root.window.reserved_space)
                    field.text = root.window.reserved_space
            }
        }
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

import QtQuick
import QtQuick.Controls
import Corvexia.Ui

// The start page's context-menu option: one check box, centred, that is the window's
// `in_context_menu`.
Item {
    id: root
    objectName: "shellCheckBoxRow"
    required property MainWindowState state

    implicitHeight: Math.max(18, box.implicitHeight)

    CheckBoxControl {
        id: box
        objectName: "shellCheckBox"
        x: Math.max(root.width - width, 0) / 2
        width: Math.min(implicitWidth, root.width)
        text: root.state.context_menu_label
        checked: root.state.in_context_menu
        onToggled: root.state.choose_in_context_menu(box.checked)
    }
}

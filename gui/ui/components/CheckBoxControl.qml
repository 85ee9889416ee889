import QtQuick
import QtQuick.Controls

// The program's check box. A click, Space or Return (or Enter) while it has the focus, and an
// assistive tool's press or toggle all do the same: the box flips, then `toggled` is raised, so
// whatever listens to `toggled` always sees the new state.
CheckBox {
    id: root
    focusPolicy: Qt.StrongFocus

    function flip() {
        if (!root.enabled)
            return
        root.toggle()
        root.toggled()
    }

    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && event.modifiers === Qt.NoModifier) {
            event.accepted = true
            if (!event.isAutoRepeat)
                root.flip()
        }
    }

    Accessible.role: Accessible.CheckBox
    Accessible.name: root.text
    Accessible.checkable: true
    Accessible.checked: root.checked
    // Called by the accessibility bridge by their names; each action is listed once.
    function accessiblePressAction() {
        root.flip()
    }
    function accessibleToggleAction() {
        root.flip()
    }
}

import QtQuick
import QtQuick.Layouts
import Corvexia.Ui

// The task buttons under a progress display: the buttons the job's phase allows, in a fixed
// order, packed against the right edge 8 apart. The row never acts on the job; each button
// raises one of the signals below and the host forwards it.
Item {
    id: root
    objectName: "taskView"
    required property Theme theme
    required property Language language
    property taskView task
    // True in the task window ("Cancel" / "Close"), false in the main window ("Back").
    property bool in_task_window: false

    signal restore_archive()
    signal back()
    signal close()
    signal pause()
    signal resume()
    signal open_folder()

    readonly property int phase: root.task.phase
    // How many buttons are present.
    readonly property int count: (restoreCell.active ? 1 : 0) + (backCell.active ? 1 : 0) + (cancelCell.active ? 1 : 0)
                                 + (pauseCell.active ? 1 : 0) + (resumeCell.active ? 1 : 0) + (retryCell.active ? 1 : 0)
                                 + (openFolderCell.active ? 1 : 0)

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    Layout.minimumWidth: root.count === 0 ? 0 : 32 * root.count + 8 * (root.count - 1)
    Layout.minimumHeight: root.count === 0 ? 0 : 32

    RowLayout {
        id: row
        objectName: "taskViewRow"
        spacing: 8
        // Packed at the right while the buttons fit; from the left edge when they do not.
        width: Math.min(implicitWidth, root.width)
        height: Math.max(root.height, root.count === 0 ? 0 : 32)
        x: root.width - width

        TaskViewCell {
            id: restoreCell
            name: "taskViewRestoreButton"
            active: root.task.restorable
            label: root.language.text("restore_archive", root.language.index)
            onActivated: root.restore_archive()
        }
        TaskViewCell {
            id: backCell
            name: "taskViewBackButton"
            active: !root.in_task_window
                    && (root.phase === 5 || root.phase === 7 || root.phase === 8 || (root.phase === 6 && !root.task.extracted))
            label: root.language.text("back", root.language.index)
            onActivated: root.back()
        }
        TaskViewCell {
            id: cancelCell
            name: "taskViewCancelButton"
            active: root.in_task_window && root.phase !== 3 && root.phase !== 4
            label: root.language.text(root.phase === 1 || root.phase === 2 ? "cancel" : "close", root.language.index)
            onActivated: root.close()
        }
        TaskViewCell {
            id: pauseCell
            name: "taskViewPauseButton"
            active: root.phase === 3 || root.phase === 4
            label: root.language.text(root.phase === 4 ? "pausing" : "pause", root.language.index)
            enabledButton: root.phase === 3
            onActivated: root.pause()
        }
        TaskViewCell {
            id: resumeCell
            name: "taskViewResumeButton"
            active: root.phase === 5
            label: root.language.text("resume", root.language.index)
            primary: true
            onActivated: root.resume()
        }
        TaskViewCell {
            id: retryCell
            name: "taskViewRetryButton"
            active: root.task.retryable && root.phase >= 7
            label: root.language.text(root.phase === 8 ? "check_again" : "retry", root.language.index)
            onActivated: root.resume()
        }
        TaskViewCell {
            id: openFolderCell
            name: "taskViewOpenFolderButton"
            active: root.phase === 6 && root.task.extracted
            label: root.language.text("open_folder", root.language.index)
            primary: true
            onActivated: root.open_folder()
        }
    }

    component TaskViewCell: Loader {
        id: cell
        // The button's object name; the cell is the name with "Part" added.
        property string name
        property string label
        property bool primary: false
        property bool enabledButton: true
        signal activated()

        objectName: cell.name + "Part"
        visible: cell.active
        Layout.minimumWidth: 32
        Layout.minimumHeight: 32
        Layout.fillHeight: true
        sourceComponent: Component {
            ActionButton {}
        }

        // Set from here rather than inside the button's component, whose scope sees none of this.
        Binding {
            target: cell.item
            property: "objectName"
            value: cell.name
            when: cell.item !== null
        }
        Binding {
            target: cell.item
            property: "text"
            value: cell.label
            when: cell.item !== null
        }
        Binding {
            target: cell.item
            property: "primary"
            value: cell.primary
            when: cell.item !== null
        }
        Binding {
            target: cell.item
            property: "enabled"
            value: cell.enabledButton
            when: cell.item !== null
        }
        Connections {
            target: cell.item
            ignoreUnknownSignals: true
            function onClicked() {
                cell.activated()
            }
        }
    }
}

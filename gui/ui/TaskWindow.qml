import QtQuick
import QtQuick.Layouts
import Corvexia.Ui

// The only window of a task launch: the current job from top to bottom (title, destination,
// queue line, then the busy line or the figures, the disk-space line, the status line and its
// note), the task buttons at the bottom, and the two questions over everything.
Window {
    id: root
    objectName: "taskWindow"
    required property TaskWindowState state
    required property Theme theme
    required property Language language

    readonly property taskView task: root.state.task
    readonly property int phase: root.task.phase

    title: root.task.title
    color: root.theme.background
    minimumWidth: 420
    width: 480
    height: 270

    ColumnLayout {
        id: column
        objectName: "taskColumn"
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        ColumnLayout {
            objectName: "taskHeader"
            Layout.fillWidth: true
            spacing: 4

            Text {
                objectName: "taskTitle"
                Layout.fillWidth: true
                text: root.task.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 15
                font.weight: 600
                color: root.theme.foreground
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "taskDestination"
                Layout.fillWidth: true
                text: root.task.detail
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: root.theme.dimmedText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "taskQueueLine"
                visible: root.task.queue_text !== ""
                Layout.fillWidth: true
                text: root.task.queue_text
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: root.theme.dimmedText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        ProgressStatus {
            objectName: "taskProgressStatus"
            visible: root.phase === 1
            Layout.fillWidth: true
            theme: root.theme
            text: root.task.status
        }

        ProgressDetails {
            objectName: "taskProgressDetails"
            visible: root.phase >= 2 && root.phase <= 5
            Layout.fillWidth: true
            theme: root.theme
            task: root.task
        }

        // English only, like the records it reads.
        Text {
            objectName: "taskSpaceCheckLine"
            visible: root.phase === 8
            Layout.fillWidth: true
            text: root.state.space_check
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: root.theme.dimmedText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        ProgressHeading {
            objectName: "taskStatusLine"
            Layout.fillWidth: true
            theme: root.theme
            task: root.task
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            objectName: "taskSpaceNote"
            visible: root.phase === 8 && root.state.space_notes !== ""
            Layout.fillWidth: true
            text: root.state.space_notes
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 12
            color: root.theme.dimmedText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            objectName: "taskSpacer"
            Layout.fillWidth: true
            Layout.fillHeight: true
        }

        TaskView {
            objectName: "taskButtons"
            Layout.fillWidth: true
            theme: root.theme
            language: root.language
            task: root.task
            in_task_window: true
            onPause: root.state.pause()
            onResume: root.state.resume()
            onOpen_folder: root.state.open_folder()
            onRestore_archive: root.state.restore_archive()
            onClose: root.state.close()
        }
    }

    // The questions lie over everything, the replace question over the password question. Each
    // exists only while it is asked, so an answer leaves nothing typed or ticked behind.
    Loader {
        objectName: "taskPasswordPlace"
        anchors.fill: parent
        active: root.state.password_visible
        focus: active
        sourceComponent: PasswordPrompt {
            objectName: "taskPasswordPrompt"
            theme: root.theme
            language: root.language
            archive_name: root.state.password_archive
            incorrect: root.state.password_incorrect
            onEntered: password => root.state.password_entered(password)
            onCancelled: root.state.password_cancelled()
        }
    }

    Loader {
        objectName: "taskReplacePlace"
        anchors.fill: parent
        active: root.state.replace_visible
        focus: active
        sourceComponent: ReplacePrompt {
            objectName: "taskReplacePrompt"
            theme: root.theme
            language: root.language
            message: root.state.replace_message
            explanation: root.state.replace_explanation
            next_label: root.state.replace_next_label
            onChosen: (choice, do_same) => root.state.replace_chosen(choice, do_same)
            onCancelled: root.state.replace_cancelled()
        }
    }
}

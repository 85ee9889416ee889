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
    // Never shorter than the rows need, so the buttons stay inside the window.
    minimumHeight: Math.ceil(column.implicitHeight) + 2 * column.anchors.margins
    width: 480
    height: 270

    ColumnLayout {
        id: column
        objectName: "taskColumn"
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        // Rows that are layouts themselves keep their own height: only the spacer takes what is
        // left over.
        ColumnLayout {
            objectName: "taskHeader"
            Layout.fillWidth: true
            Layout.fillHeight: false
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
            // What the job last said of the space it needs ("Required: …. Available: ….").
            Text {
                objectName: "taskInfoLine"
                visible: root.task.space_text !== ""
                Layout.fillWidth: true
                text: root.task.space_text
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
            Layout.fillHeight: false
            theme: root.theme
            language: root.language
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

    // A notice (a folder that no program opens) lies over the rows, under the questions.
    Loader {
        id: noticePlace
        objectName: "taskNoticePlace"
        anchors.fill: parent
        active: root.state.notice !== ""
        Component.onCompleted: noticePlace.setSource(Qt.resolvedUrl("NoticeBubble.qml"),
                                                     {"theme": root.theme, "objectName": "taskNotice"})
        Binding {
            target: noticePlace.item
            property: "text"
            value: root.state.notice
            when: noticePlace.item !== null
        }
        Binding {
            target: noticePlace.item
            property: "is_error"
            value: root.state.notice_is_error
            when: noticePlace.item !== null
        }
    }

    // The questions lie over everything, the replace question over the password question. Each
    // exists only while it is asked, so an answer leaves nothing typed or ticked behind. Their
    // values are bound from here: the prompts' own scope sees none of this window.
    Loader {
        id: passwordPlace
        objectName: "taskPasswordPlace"
        anchors.fill: parent
        active: root.state.password_visible
        focus: active
        Component.onCompleted: passwordPlace.setSource(Qt.resolvedUrl("PasswordPrompt.qml"),
                                                       {"theme": root.theme, "language": root.language,
                                                        "objectName": "taskPasswordPrompt"})
        Binding {
            target: passwordPlace.item
            property: "archive_name"
            value: root.state.password_archive
            when: passwordPlace.item !== null
        }
        Binding {
            target: passwordPlace.item
            property: "incorrect"
            value: root.state.password_incorrect
            when: passwordPlace.item !== null
        }
        Connections {
            target: passwordPlace.item
            ignoreUnknownSignals: true
            function onEntered(password: string) { root.state.password_entered(password) }
            function onCancelled() { root.state.password_cancelled() }
        }
    }

    Loader {
        id: replacePlace
        objectName: "taskReplacePlace"
        anchors.fill: parent
        active: root.state.replace_visible
        focus: active
        Component.onCompleted: replacePlace.setSource(Qt.resolvedUrl("ReplacePrompt.qml"),
                                                      {"theme": root.theme, "language": root.language,
                                                       "objectName": "taskReplacePrompt"})
        Binding {
            target: replacePlace.item
            property: "message"
            value: root.state.replace_message
            when: replacePlace.item !== null
        }
        Binding {
            target: replacePlace.item
            property: "explanation"
            value: root.state.replace_explanation
            when: replacePlace.item !== null
        }
        Binding {
            target: replacePlace.item
            property: "next_label"
            value: root.state.replace_next_label
            when: replacePlace.item !== null
        }
        Connections {
            target: replacePlace.item
            ignoreUnknownSignals: true
            function onChosen(choice: int, do_same: bool) { root.state.replace_chosen(choice, do_same) }
            function onCancelled() { root.state.replace_cancelled() }
        }
    }
}

import QtQuick
import QtQuick.Layouts
import Corvexia.Ui

// The bottom of the archive page while a task is shown: its title, the busy line while disk
// space is checked or the figures while it verifies, extracts or pauses, and a row with the
// task's message, "Open another archive…" after a completed extraction, and the task buttons.
Item {
    id: root
    objectName: "mainProgressPage"
    required property MainWindowState state
    required property Theme theme
    required property Language language

    readonly property taskView task: root.state.task
    readonly property int phase: root.task.phase

    implicitHeight: column.implicitHeight + 34
    implicitWidth: column.implicitWidth + 40

    ColumnLayout {
        id: column
        x: 20
        y: 14
        width: Math.max(root.width - 40, 0)
        spacing: 10

        Text {
            objectName: "progressTitle"
            Layout.fillWidth: true
            text: root.task.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.weight: 600
            color: root.theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        WindowPart {
            id: busy
            objectName: "mainProgressStatusPart"
            shown: root.phase === 1
            name: "ProgressStatus"
            properties: ({theme: root.theme, text: root.task.status})
            Layout.fillWidth: true
            Binding {
                target: busy.item
                property: "text"
                value: root.task.status
                when: busy.item !== null
            }
        }

        WindowPart {
            id: details
            objectName: "mainProgressDetailsPart"
            shown: root.phase >= 2 && root.phase <= 5
            name: "ProgressDetails"
            properties: ({theme: root.theme, language: root.language, task: root.task})
            Layout.fillWidth: true
            Binding {
                target: details.item
                property: "task"
                value: root.task
                when: details.item !== null
            }
        }

        RowLayout {
            objectName: "progressBottomRow"
            Layout.fillWidth: true
            spacing: 12

            ProgressHeading {
                objectName: "progressMessage"
                theme: root.theme
                task: root.task
                Layout.fillWidth: true
                Layout.fillHeight: true
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            WindowPart {
                objectName: "openAnotherArchivePart"
                shown: root.phase === 6 && root.task.extracted
                name: "OpenAnotherArchiveButton"
                properties: ({state: root.state, language: root.language})
                Layout.fillHeight: true
            }

            TaskView {
                objectName: "progressTaskView"
                theme: root.theme
                language: root.language
                task: root.task
                in_task_window: false
                Layout.fillHeight: true
                onBack: root.state.back()
                onRestore_archive: root.state.restore_archive()
                onOpen_folder: root.state.open_folder()
                onPause: root.state.pause()
                onResume: root.state.resume()
            }
        }
    }
}

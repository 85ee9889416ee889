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

        Loader {
            objectName: "mainProgressStatusPart"
            active: root.phase === 1
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            sourceComponent: ProgressStatus {
                theme: root.theme
                text: root.task.status
            }
        }

        Loader {
            objectName: "mainProgressDetailsPart"
            active: root.phase >= 2 && root.phase <= 5
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            sourceComponent: ProgressDetails {
                theme: root.theme
                task: root.task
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

            Loader {
                objectName: "openAnotherArchivePart"
                active: root.phase === 6 && root.task.extracted
                visible: active
                Layout.preferredWidth: item ? item.implicitWidth : 0
                Layout.minimumWidth: item ? 32 : 0
                Layout.fillHeight: true
                sourceComponent: ActionButton {
                    objectName: "progressOpenAnotherArchive"
                    text: root.language.text("open_another_archive", root.language.index)
                    onClicked: root.state.open_archive()
                    Accessible.name: text
                }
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

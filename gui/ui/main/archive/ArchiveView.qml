import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvexia.Ui

// The page of an open archive: its name and summary, the entries on the left and the disk-space
// column (260 pixels, scrolling) on the right, and at the bottom the extraction options while no
// task is shown, the task's progress while one is.
Item {
    id: root
    objectName: "archiveView"
    required property MainWindowState state
    required property Theme theme
    required property Language language

    readonly property int phase: root.state.task.phase
    // What the entries list says while it has no rows.
    readonly property string entriesMessage: root.state.extraction_state === 2 ? root.language.text("all_entries_extracted", root.language.index)
                                                                                : root.language.text("archive_is_empty", root.language.index)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            id: header
            objectName: "archiveHeader"
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.bottomMargin: 14
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            spacing: 4

            Text {
                objectName: "archiveTitle"
                Layout.fillWidth: true
                text: root.state.archive_name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 18
                font.weight: 600
                color: root.theme.foreground
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "archiveSummary"
                Layout.fillWidth: true
                text: root.state.archive_info
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: root.theme.dimmedText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Divider {
            theme: root.theme
            Layout.fillWidth: true
            Layout.preferredHeight: 1
        }

        RowLayout {
            objectName: "archiveBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            EntriesView {
                id: entries
                theme: root.theme
                language: root.language
                model: root.state.entries
                message: root.entriesMessage
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: entries.implicitHeight
                onEntry_toggled: (row, action) => root.state.entry_toggled(row, action)
            }

            Rectangle {
                objectName: "verticalDivider"
                Layout.preferredWidth: 1
                Layout.fillHeight: true
                color: root.theme.divider
            }

            ScrollView {
                id: side
                objectName: "diskSpaceScroll"
                Layout.preferredWidth: 260
                Layout.minimumWidth: 260
                Layout.maximumWidth: 260
                Layout.fillHeight: true
                Layout.minimumHeight: 50
                contentWidth: 260
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                clip: true

                ColumnLayout {
                    objectName: "diskSpaceSection"
                    width: 260
                    spacing: 10

                    Text {
                        objectName: "diskSpaceTitle"
                        Layout.topMargin: 20
                        Layout.leftMargin: 20
                        Layout.rightMargin: 20
                        Layout.fillWidth: true
                        text: root.language.text("disk_space", root.language.index)
                        textFormat: Text.PlainText
                        font.weight: 600
                        color: root.theme.foreground
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    // The calculating line until a plan is ready, then the disk-space panel.
                    WindowPart {
                        objectName: "diskSpaceCalculatingPart"
                        shown: !root.state.space_plan.present
                        name: "DiskSpaceCalculating"
                        properties: ({theme: root.theme, language: root.language})
                        Layout.leftMargin: 20
                        Layout.rightMargin: 20
                        Layout.bottomMargin: 20
                        Layout.fillWidth: true
                    }
                    WindowPart {
                        id: panel
                        objectName: "diskSpacePanelPart"
                        shown: root.state.space_plan.present
                        name: "DiskSpacePanel"
                        properties: ({theme: root.theme, language: root.language, plan: root.state.space_plan})
                        Layout.leftMargin: 20
                        Layout.rightMargin: 20
                        Layout.bottomMargin: 20
                        Layout.fillWidth: true
                        Binding {
                            target: panel.item
                            property: "plan"
                            value: root.state.space_plan
                            when: panel.item !== null
                        }
                    }
                }
            }
        }

        Divider {
            theme: root.theme
            Layout.fillWidth: true
            Layout.preferredHeight: 1
        }

        // The extraction options while no task is shown, the task's progress while one is. They
        // keep their whole height while the entries list keeps its minimum above them; in a
        // window too low for both they scroll, and the focus brings what it enters into view.
        ScrollView {
            id: bottom
            objectName: "archiveBottomScroll"
            // The page less the header (with its 16 + 14 margins), both rules and the list's minimum.
            readonly property real room: root.height - header.implicitHeight - 30 - 2 - entries.implicitHeight
            readonly property real fitted: Math.max(0, Math.min(bottomColumn.implicitHeight, bottom.room))
            readonly property Item focused: bottom.Window.activeFocusItem
            Layout.fillWidth: true
            Layout.preferredHeight: bottom.fitted
            Layout.minimumHeight: bottom.fitted
            Layout.maximumHeight: bottom.fitted
            contentWidth: bottom.availableWidth
            contentHeight: bottomColumn.implicitHeight
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            clip: true

            onFocusedChanged: bottom.reveal(bottom.focused)

            // Scrolls the least that shows `target` whole, when it lies in the bottom part.
            function reveal(target: Item) {
                let inside = target
                while (inside !== null && inside !== bottomColumn)
                    inside = inside.parent
                const flick = bottom.contentItem as Flickable
                if (inside === null || flick === null)
                    return
                const top = target.mapToItem(bottomColumn, 0, 0).y
                const end = top + target.height
                if (top < flick.contentY)
                    flick.contentY = top
                else if (end > flick.contentY + flick.height)
                    flick.contentY = Math.min(end - flick.height, Math.max(0, flick.contentHeight - flick.height))
            }

            ColumnLayout {
                id: bottomColumn
                objectName: "archiveBottomColumn"
                width: bottom.availableWidth
                spacing: 0

                WindowPart {
                    objectName: "extractOptionsPart"
                    shown: root.phase === 0
                    name: "ExtractOptions"
                    properties: ({theme: root.theme, language: root.language, window: root.state})
                    Layout.fillWidth: true
                }
                WindowPart {
                    objectName: "progressPagePart"
                    shown: root.phase !== 0
                    name: "MainProgressPage"
                    properties: ({state: root.state, theme: root.theme, language: root.language})
                    Layout.fillWidth: true
                }
            }
        }
    }
}

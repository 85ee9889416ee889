import QtQuick
import QtQuick.Layouts
import Corvexia.Ui

// The archive page's options and its action row. Which rows exist, what the main button says
// and whether it can be pressed follow the window's extraction state (0 new, 1 partly
// extracted, 2 all extracted), whether the started extraction keeps the archive, the plan and
// the reserved-space entry.
Item {
    id: root
    objectName: "extractOptions"
    required property Theme theme
    required property Language language
    required property MainWindowState window

    readonly property int state_value: root.window.extraction_state
    readonly property bool extract_enabled: root.state_value === 2
        || (root.window.space_plan.present && root.window.space_plan.fits && root.window.reserved_space_valid)

    implicitWidth: column.implicitWidth + 40
    implicitHeight: column.implicitHeight + 34

    ColumnLayout {
        id: column
        objectName: "extractOptionsColumn"
        x: 20
        y: 14
        width: Math.max(0, root.width - 40)
        spacing: 12

        Loader {
            objectName: "partialExtractionNotePart"
            active: root.state_value === 1 || root.state_value === 2
            visible: active
            Layout.fillWidth: true
            sourceComponent: PartialExtractionNote {
                theme: root.theme
                language: root.language
                window: root.window
            }
        }
        Loader {
            objectName: "destinationRowPart"
            active: root.state_value === 0
            visible: active
            Layout.fillWidth: true
            sourceComponent: DestinationRow {
                theme: root.theme
                language: root.language
                window: root.window
            }
        }
        Loader {
            objectName: "reservedSpaceRowPart"
            active: root.state_value !== 2
            visible: active
            Layout.fillWidth: true
            sourceComponent: ReservedSpaceRow {
                theme: root.theme
                language: root.language
                window: root.window
            }
        }
        Loader {
            objectName: "extractOptionChecksPart"
            active: root.state_value === 0
            visible: active
            Layout.fillWidth: true
            sourceComponent: ExtractOptionChecks {
                theme: root.theme
                language: root.language
                window: root.window
            }
        }

        RowLayout {
            objectName: "extractActionRow"
            Layout.fillWidth: true
            spacing: 8

            Text {
                objectName: "extractModeDescription"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: root.state_value !== 0 ? "" : root.window.remove_archive ? root.language.text("mode_archive_removed", root.language.index)
                                                                                 : root.language.text("mode_archive_kept", root.language.index)
                textFormat: Text.PlainText
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                verticalAlignment: Text.AlignVCenter
                color: root.theme.dimmedText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Loader {
                objectName: "optionsTestButtonPart"
                active: root.state_value === 0
                visible: active
                Layout.fillHeight: true
                sourceComponent: ActionButton {
                    objectName: "optionsTestButton"
                    text: root.language.text("test", root.language.index)
                    onClicked: root.window.test()
                }
            }
            Loader {
                objectName: "optionsRestoreButtonPart"
                active: root.state_value === 1 && !root.window.archive_kept
                visible: active
                Layout.fillHeight: true
                sourceComponent: ActionButton {
                    objectName: "optionsRestoreButton"
                    text: root.language.text("restore_archive", root.language.index)
                    onClicked: root.window.restore_archive()
                }
            }
            ActionButton {
                objectName: "extractButton"
                primary: true
                Layout.fillHeight: true
                enabled: root.extract_enabled
                text: root.state_value === 1 ? root.language.text("resume_extraction", root.language.index)
                                             : root.state_value === 2 ? root.language.text("finish", root.language.index)
                                                                      : root.language.text("extract", root.language.index)
                onClicked: root.window.extract()
            }
        }
    }
}

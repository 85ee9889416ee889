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
    // What every option part is made with.
    readonly property var part_properties: ({theme: root.theme, language: root.language, window: root.window})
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
            Component.onCompleted: setSource(Qt.resolvedUrl("PartialExtractionNote.qml"), root.part_properties)
        }
        Loader {
            objectName: "destinationRowPart"
            active: root.state_value === 0
            visible: active
            Layout.fillWidth: true
            Component.onCompleted: setSource(Qt.resolvedUrl("DestinationRow.qml"), root.part_properties)
        }
        Loader {
            objectName: "reservedSpaceRowPart"
            active: root.state_value !== 2
            visible: active
            Layout.fillWidth: true
            Component.onCompleted: setSource(Qt.resolvedUrl("ReservedSpaceRow.qml"), root.part_properties)
        }
        Loader {
            objectName: "extractOptionChecksPart"
            active: root.state_value === 0
            visible: active
            Layout.fillWidth: true
            Component.onCompleted: setSource(Qt.resolvedUrl("ExtractOptionChecks.qml"), root.part_properties)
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
            OptionButtonPart {
                name: "optionsTestButton"
                active: root.state_value === 0
                label: root.language.text("test", root.language.index)
                onActivated: root.window.test()
            }
            OptionButtonPart {
                name: "optionsRestoreButton"
                active: root.state_value === 1 && !root.window.archive_kept
                label: root.language.text("restore_archive", root.language.index)
                onActivated: root.window.restore_archive()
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

    // A button that exists only in some states; its name, label and click are set from here, as
    // the button's own component sees none of this file.
    component OptionButtonPart: Loader {
        id: cell
        property string name
        property string label
        signal activated()

        objectName: cell.name + "Part"
        visible: cell.active
        Layout.fillHeight: true
        sourceComponent: Component {
            ActionButton {}
        }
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
        Connections {
            target: cell.item
            ignoreUnknownSignals: true
            function onClicked() {
                cell.activated()
            }
        }
    }
}

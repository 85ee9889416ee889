import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Corvexia.Ui

// The start page: an arrow into a tray, a title that changes while a file is dragged over the
// window, what in-place extraction means, "Open archive…", the formats that can be dropped, and
// at the bottom the context-menu option.
Rectangle {
    id: root
    objectName: "emptyState"
    required property MainWindowState state
    required property Theme theme
    required property Language language

    // Dragging a file over the window tints the page.
    color: root.state.drop_hover ? (root.theme.dark ? Qt.rgba(1, 1, 1, 8 / 255) : Qt.rgba(0, 0, 0, 5 / 255))
                                 : "transparent"
    readonly property color faint: root.theme.dark ? Qt.rgba(1, 1, 1, 102 / 255) : Qt.rgba(0, 0, 0, 102 / 255)

    ColumnLayout {
        id: column
        objectName: "emptyColumn"
        width: root.width
        anchors.verticalCenter: parent.verticalCenter
        spacing: 14

        Item {
            objectName: "emptyIcon"
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            Shape {
                x: Math.max(root.width - 40, 0) / 2
                width: 40
                height: 40
                ShapePath {
                    strokeWidth: 1.5
                    strokeColor: root.faint
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    joinStyle: ShapePath.RoundJoin
                    PathSvg { path: "M 20 6 L 20 24 M 13 17 L 20 24 L 27 17 M 6 24 L 6 33 L 34 33 L 34 24" }
                }
            }
        }

        Text {
            objectName: "emptyTitle"
            Layout.fillWidth: true
            text: root.state.drop_hover ? root.language.text("drop_to_open", root.language.index) : root.language.text("no_archive_open", root.language.index)
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 16
            font.weight: 600
            color: root.theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            objectName: "emptyExplanation"
            Layout.fillWidth: true
            text: root.language.text("start_explanation", root.language.index)
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: root.theme.dimmedText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        ActionButton {
            objectName: "openArchiveButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            Layout.maximumWidth: root.width
            primary: true
            text: root.language.text("open_archive_button", root.language.index)
            onClicked: root.state.open_archive()
            Accessible.name: text
        }

        Text {
            objectName: "dropHint"
            Layout.fillWidth: true
            text: root.language.text(root.state.rar_supported ? "drop_hint_rar" : "drop_hint", root.language.index)
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 12
            color: root.faint
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // The context-menu option: 20 pixels above the bottom, whatever the column does.
    WindowPart {
        objectName: "shellCheckBoxPart"
        shown: root.state.context_menu_available
        name: "ShellCheckBox"
        properties: ({state: root.state})
        width: root.width
        y: root.height - height - 20
    }
}

import QtQuick
import QtQuick.Layouts
import Corvexia.Ui

// After a failed open: "Unable to open {}", the reason as one sentence, and a way to try
// another archive.
Item {
    id: root
    objectName: "openFailedState"
    required property MainWindowState state
    required property Theme theme
    required property Language language

    implicitHeight: column.implicitHeight + 80

    ColumnLayout {
        id: column
        x: 40
        width: Math.max(root.width - 80, 0)
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12

        Text {
            objectName: "openFailedTitle"
            Layout.fillWidth: true
            text: root.language.format("unable_to_open", [root.state.archive_name], root.language.index)
            textFormat: Text.PlainText
            // One line: a name too long for it loses its middle, keeping the start and the extension.
            maximumLineCount: 1
            elide: Text.ElideMiddle
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 16
            font.weight: 600
            color: root.theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "openFailedMessage"
            Layout.fillWidth: true
            text: root.state.open_error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: root.theme.dimmedText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ActionButton {
            objectName: "openAnotherArchiveButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            Layout.maximumWidth: column.width
            text: root.language.text("open_another_archive", root.language.index)
            onClicked: root.state.open_archive()
            Accessible.name: text
        }
    }
}

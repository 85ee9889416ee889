import QtQuick
import QtQuick.Layouts
import Corvexia.Ui

// The About window: logo, name and version, what the program does, the licence of the toolkit
// it is built with, the project's address and Close. Its texts are English only. Closing hides
// it; the main window keeps it and shows it again.
Window {
    id: root
    objectName: "aboutWindow"
    required property Theme theme
    property string version
    property string qt_version
    // The project's home page as host and path, without a scheme.
    property string address

    signal open_project_page()
    signal close_clicked()

    title: "About Corvexia"
    color: root.theme.background
    minimumWidth: 380
    width: 420
    height: column.implicitHeight + 48
    minimumHeight: column.implicitHeight + 48

    readonly property color secondary: root.theme.dimmedText

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: root.width - 48
        spacing: 10

        RowLayout {
            objectName: "aboutHeader"
            spacing: 14
            Layout.fillWidth: true

            Image {
                objectName: "aboutLogo"
                source: "qrc:/corvexia/icons/corvexia.png"
                sourceSize.width: 48
                sourceSize.height: 48
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                Layout.alignment: Qt.AlignTop
                Accessible.role: Accessible.Graphic
            }
            ColumnLayout {
                spacing: 2
                Layout.alignment: Qt.AlignVCenter
                Text {
                    objectName: "aboutName"
                    text: "Corvexia"
                    textFormat: Text.PlainText
                    font.pixelSize: 20
                    font.weight: 600
                    color: root.theme.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "aboutVersion"
                    text: "Version " + root.version
                    textFormat: Text.PlainText
                    color: root.secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        Text {
            objectName: "aboutDescription"
            Layout.fillWidth: true
            text: "Extracts large archives in place. The archive is removed progressively during extraction, so only the space for the extracted files is required."
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: root.theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "aboutLicence"
            Layout.fillWidth: true
            text: "Built with Qt " + root.qt_version + ", under the GNU LGPL v3."
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: root.secondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "aboutAddress"
            Layout.fillWidth: true
            text: root.address
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: root.theme.accent
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            MouseArea {
                objectName: "aboutAddressLink"
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.open_project_page()
            }
        }
        Item {
            Layout.preferredHeight: 6
        }
        Divider {
            theme: root.theme
            Layout.fillWidth: true
            Layout.preferredHeight: 1
        }
        ActionButton {
            objectName: "aboutClose"
            Layout.alignment: Qt.AlignRight
            text: "Close"
            onClicked: root.close_clicked()
            Accessible.name: text
        }
    }
}

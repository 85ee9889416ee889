import QtQuick
import QtQuick.Layouts
import Corvexia.Ui

// Asks for an archive's password over the host's content: dims it, takes its pointer input and
// keeps the keyboard inside. The typed text lives only in the field: no property holds it, it
// is not an accessible value, and it goes with the prompt, which the host destroys after the
// answer.
FocusScope {
    id: root
    objectName: "passwordPrompt"
    required property Theme theme
    required property Language language
    property string archive_name
    // The previous password was wrong.
    property bool incorrect: false

    signal entered(string password)
    signal cancelled()

    readonly property real panelWidth: Math.min(root.width - 32, 380)

    focus: true

    Rectangle {
        objectName: "passwordPromptScrim"
        anchors.fill: parent
        color: root.theme.dark ? Qt.rgba(0, 0, 0, 160 / 255) : Qt.rgba(0, 0, 0, 89 / 255)
    }

    // Takes every pointer event that the panel does not, so nothing behind can be clicked.
    PromptPointerCatcher {
        anchors.fill: parent
        keyScope: keyScope
    }

    PromptKeyScope {
        id: keyScope
        objectName: "passwordPromptKeys"
        anchors.fill: parent
        focus: true
        onEscapeKey: root.cancelled()

        Rectangle {
            id: panel
            objectName: "passwordPromptPanel"
            x: (root.width - width) / 2
            y: (root.height - height) / 2
            width: root.panelWidth
            height: stack.implicitHeight + 40
            radius: 8
            color: root.theme.background
            border.width: 1
            border.color: root.theme.dark ? Qt.rgba(1, 1, 1, 31 / 255) : Qt.rgba(0, 0, 0, 26 / 255)

            // Clicks on the panel's background move the focus to the key scope too.
            PromptPointerCatcher {
                anchors.fill: parent
                keyScope: keyScope
            }

            ColumnLayout {
                id: stack
                objectName: "passwordPromptStack"
                x: 20
                y: 20
                width: panel.width - 40
                spacing: 10

                Text {
                    objectName: "passwordPromptTitle"
                    text: root.language.text("password_required", root.language.index)
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: root.theme.foreground
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Text {
                    objectName: "passwordPromptMessage"
                    // Split and joined, so that nothing in the name is read as a pattern.
                    text: root.language.text("enter_password_for", root.language.index).split("{}").join(root.archive_name)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: root.theme.dimmedText
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                PasswordField {
                    id: field
                    objectName: "passwordPromptField"
                    focus: true
                    placeholderText: root.language.text("password", root.language.index)
                    color: root.theme.foreground
                    placeholderTextColor: root.theme.dimmedText
                    selectionColor: root.theme.selectionBackground
                    selectedTextColor: root.theme.selectionText
                    Layout.fillWidth: true
                    Layout.minimumWidth: 160
                    Layout.minimumHeight: 32
                    onAccepted: root.entered(field.text)
                }

                // Made while the previous password was wrong.
                Loader {
                    id: incorrectLine
                    objectName: "incorrectPasswordNote"
                    active: root.incorrect
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: Text {
                        objectName: "incorrectPasswordText"
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    Binding {
                        target: incorrectLine.item
                        property: "text"
                        value: root.language.text("incorrect_password", root.language.index)
                        when: incorrectLine.item !== null
                    }
                    Binding {
                        target: incorrectLine.item
                        property: "color"
                        value: root.theme.errorText
                        when: incorrectLine.item !== null
                    }
                }

                RowLayout {
                    objectName: "passwordPromptButtons"
                    spacing: 8
                    Layout.fillWidth: true

                    Item {
                        Layout.fillWidth: true
                    }
                    ActionButton {
                        objectName: "passwordPromptCancel"
                        text: root.language.text("cancel", root.language.index)
                        Layout.fillHeight: true
                        onClicked: root.cancelled()
                    }
                    ActionButton {
                        objectName: "passwordPromptOk"
                        text: root.language.text("ok", root.language.index)
                        primary: true
                        Layout.fillHeight: true
                        onClicked: root.entered(field.text)
                    }
                }
            }
        }
    }
}

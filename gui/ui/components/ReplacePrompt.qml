import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvexia.Ui

// Asks what to do with a file that the extraction would write over: dims the host's content,
// takes its pointer input and keeps the keyboard inside. Return anywhere inside replaces,
// Escape cancels.
FocusScope {
    id: root
    objectName: "replacePrompt"
    required property Theme theme
    required property Language language
    // The host's texts, already translated: which file and folder, what the choices do, and
    // the repeat check box's label (no check box while it is empty).
    property string message
    property string explanation
    property string next_label
    // The repeat check box; changed only by the user.
    property bool do_same: false

    // Replace 0, Skip 1, Keep both 2.
    signal chosen(int choice, bool do_same)
    signal cancelled()

    readonly property real panelWidth: Math.min(root.width - 32, 440)

    focus: true

    Rectangle {
        objectName: "replacePromptScrim"
        anchors.fill: parent
        color: root.theme.dark ? Qt.rgba(0, 0, 0, 160 / 255) : Qt.rgba(0, 0, 0, 89 / 255)
    }

    PromptPointerCatcher {
        anchors.fill: parent
        keyScope: keyScope
    }

    PromptKeyScope {
        id: keyScope
        objectName: "replacePromptKeys"
        anchors.fill: parent
        focus: true
        takesReturn: true
        onEscapeKey: root.cancelled()
        onReturnKey: root.chosen(0, root.do_same)

        Rectangle {
            id: panel
            objectName: "replacePromptPanel"
            x: (root.width - width) / 2
            y: (root.height - height) / 2
            width: root.panelWidth
            height: stack.implicitHeight + 40
            radius: 8
            color: root.theme.background
            border.width: 1
            border.color: root.theme.dark ? Qt.rgba(1, 1, 1, 31 / 255) : Qt.rgba(0, 0, 0, 26 / 255)

            PromptPointerCatcher {
                anchors.fill: parent
                keyScope: keyScope
            }

            ColumnLayout {
                id: stack
                objectName: "replacePromptStack"
                x: 20
                y: 20
                width: panel.width - 40
                spacing: 8

                Text {
                    objectName: "replacePromptTitle"
                    text: root.language.text("replace_or_skip_files", root.language.index)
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
                    objectName: "replacePromptMessage"
                    text: root.message
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: root.theme.foreground
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Text {
                    objectName: "replacePromptExplanation"
                    text: root.explanation
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: root.theme.dimmedText
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                // Made while there is a label; a new box shows the current choice.
                Loader {
                    id: repeatCheck
                    objectName: "replaceRepeatCheck"
                    active: root.next_label !== ""
                    visible: active
                    Layout.fillWidth: true
                    Layout.minimumHeight: 18
                    sourceComponent: CheckBox {
                        id: check
                        objectName: "replaceRepeatBox"
                        // A box in the window's colours: the accent with a tick when checked.
                        indicator: Rectangle {
                            x: check.leftPadding
                            y: check.topPadding + (check.availableHeight - height) / 2
                            implicitWidth: 18
                            implicitHeight: 18
                            radius: 3
                            color: check.checked ? check.palette.highlight : check.palette.base
                            border.width: check.visualFocus ? 2 : 1
                            border.color: check.checked ? Qt.darker(check.palette.highlight, 1.2)
                                                         : Qt.rgba(check.palette.windowText.r, check.palette.windowText.g,
                                                                   check.palette.windowText.b, 0.5)

                            // The tick: a short and a long stroke.
                            Item {
                                anchors.fill: parent
                                visible: check.checked
                                Rectangle {
                                    x: 3.5
                                    y: 9
                                    width: 5.5
                                    height: 2
                                    radius: 1
                                    rotation: 45
                                    color: check.palette.highlightedText
                                }
                                Rectangle {
                                    x: 6
                                    y: 7.5
                                    width: 9.5
                                    height: 2
                                    radius: 1
                                    rotation: -50
                                    color: check.palette.highlightedText
                                }
                            }
                        }
                        contentItem: Text {
                            leftPadding: check.indicator.width + check.spacing
                            text: check.text
                            textFormat: Text.PlainText
                            font: check.font
                            color: check.palette.windowText
                            wrapMode: Text.Wrap
                            verticalAlignment: Text.AlignVCenter
                        }
                        Accessible.role: Accessible.CheckBox
                        Accessible.name: check.text
                        Accessible.checkable: true
                        Accessible.checked: check.checked
                        // An assistive tool's press ticks or clears the box as a click does (called
                        // by the accessibility bridge by its name, so "Press" is listed once).
                        function accessiblePressAction() {
                            if (check.enabled) {
                                check.toggle()
                                check.toggled()
                            }
                        }
                    }

                    // A new box shows the current choice; ticking it sets the choice.
                    Binding {
                        target: repeatCheck.item
                        property: "text"
                        value: root.next_label
                        when: repeatCheck.item !== null
                    }
                    Binding {
                        target: repeatCheck.item
                        property: "checked"
                        value: root.do_same
                        when: repeatCheck.item !== null
                    }
                    Connections {
                        target: repeatCheck.item
                        ignoreUnknownSignals: true
                        function onToggled() {
                            // A toggle flips the box, which showed the choice.
                            root.do_same = !root.do_same
                        }
                    }
                }

                RowLayout {
                    objectName: "replacePromptButtons"
                    spacing: 8
                    Layout.fillWidth: true

                    Item {
                        Layout.fillWidth: true
                    }
                    ActionButton {
                        return_presses: false
                        objectName: "replacePromptCancel"
                        text: root.language.text("cancel", root.language.index)
                        Layout.fillHeight: true
                        onClicked: root.cancelled()
                    }
                    ActionButton {
                        return_presses: false
                        objectName: "replacePromptKeepBoth"
                        text: root.language.text("keep_both", root.language.index)
                        Layout.fillHeight: true
                        onClicked: root.chosen(2, root.do_same)
                    }
                    ActionButton {
                        return_presses: false
                        objectName: "replacePromptSkip"
                        text: root.language.text("skip", root.language.index)
                        Layout.fillHeight: true
                        onClicked: root.chosen(1, root.do_same)
                    }
                    ActionButton {
                        return_presses: false
                        objectName: "replacePromptReplace"
                        text: root.language.text("replace", root.language.index)
                        primary: true
                        Layout.fillHeight: true
                        onClicked: root.chosen(0, root.do_same)
                    }
                }
            }
        }
    }
}

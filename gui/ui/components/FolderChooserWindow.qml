pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvexia.Ui

// The folder dialog: the folder on screen with Up and its path (a path typed there and Return
// goes to it), its subfolders (a double click or Return goes in), a way to make a new folder in
// it, and "Select folder", which takes the folder on screen. Closing it is Cancel.
Window {
    id: root
    objectName: "folderChooserWindow"
    required property FolderChooser chooser
    required property Theme theme
    required property Language language

    width: 560
    height: 440
    minimumWidth: 420
    minimumHeight: 320
    color: root.theme.background
    modality: Qt.ApplicationModal
    flags: Qt.Dialog

    property bool answered: false
    function answer(chosen) {
        if (root.answered)
            return
        root.answered = true
        if (chosen)
            root.chooser.choose()
        else
            root.chooser.cancel()
        root.close()
    }
    onClosing: answer(false)

    Shortcut {
        sequence: "Escape"
        onActivated: root.answer(false)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ActionButton {
                objectName: "folderUpButton"
                text: "↑ " + root.language.text("folder_up", root.language.index)
                enabled: root.chooser.can_go_up
                onClicked: root.chooser.go_up()
            }
            TextField {
                id: pathField
                objectName: "folderPathField"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(32, implicitHeight)
                text: root.chooser.folder
                color: root.theme.foreground
                selectionColor: root.theme.selectionBackground
                selectedTextColor: root.theme.selectionText
                Accessible.name: root.title
                onAccepted: root.chooser.go_to(text)
                // A path that leads nowhere comes back to the folder on screen.
                Connections {
                    target: root.chooser
                    function onChanged() { pathField.text = root.chooser.folder }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: root.theme.panelBackground
            border.color: root.theme.border
            border.width: 1
            radius: 4

            ListView {
                id: list
                objectName: "folderList"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                focus: true
                model: root.chooser.subfolders
                currentIndex: -1
                keyNavigationEnabled: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: root.chooser.folder
                // Return goes into the current subfolder; with none, it takes the folder on screen.
                function activate() {
                    if (list.currentIndex >= 0)
                        root.chooser.enter(root.chooser.subfolders[list.currentIndex])
                    else
                        root.answer(true)
                }
                Keys.onReturnPressed: list.activate()
                Keys.onEnterPressed: list.activate()
                Connections {
                    target: root.chooser
                    function onChanged() { list.currentIndex = -1 }
                }

                delegate: Rectangle {
                    id: row
                    required property string modelData
                    required property int index
                    width: ListView.view.width
                    height: 30
                    readonly property bool selected: ListView.isCurrentItem
                    color: row.selected ? root.theme.selectionBackground : "transparent"
                    Accessible.role: Accessible.ListItem
                    Accessible.name: row.modelData
                    Accessible.selected: row.selected

                    Text {
                        x: 10
                        width: row.width - 20
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.modelData
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        color: row.selected ? root.theme.selectionText : root.theme.foreground
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            list.currentIndex = row.index
                            list.forceActiveFocus()
                        }
                        onDoubleClicked: root.chooser.enter(row.modelData)
                    }
                }

                Text {
                    objectName: "folderListEmpty"
                    anchors.centerIn: parent
                    width: parent.width - 40
                    visible: list.count === 0
                    text: root.language.text("no_subfolders", root.language.index)
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: root.theme.dimmedText
                }
            }
        }

        // Making a folder: the name field appears under the list; Return or Create makes it.
        RowLayout {
            objectName: "newFolderRow"
            Layout.fillWidth: true
            visible: newFolderButton.checked
            spacing: 8
            TextField {
                id: nameField
                objectName: "newFolderName"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(32, implicitHeight)
                placeholderText: root.language.text("folder_name", root.language.index)
                color: root.theme.foreground
                placeholderTextColor: root.theme.dimmedText
                selectionColor: root.theme.selectionBackground
                selectedTextColor: root.theme.selectionText
                Accessible.name: placeholderText
                onAccepted: createButton.clicked()
            }
            ActionButton {
                id: createButton
                objectName: "createFolderButton"
                text: root.language.text("create_folder", root.language.index)
                enabled: nameField.text.trim() !== ""
                onClicked: {
                    if (root.chooser.make_folder(nameField.text)) {
                        nameField.text = ""
                        newFolderButton.checked = false
                        list.forceActiveFocus()
                    }
                }
            }
        }

        Text {
            objectName: "folderProblem"
            Layout.fillWidth: true
            visible: root.chooser.problem !== ""
            text: root.chooser.problem
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: root.theme.errorText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ActionButton {
                id: newFolderButton
                objectName: "newFolderButton"
                text: root.language.text("new_folder", root.language.index)
                checkable: true
                onCheckedChanged: {
                    if (checked)
                        nameField.forceActiveFocus()
                }
            }
            Item {
                Layout.fillWidth: true
            }
            ActionButton {
                objectName: "folderCancelButton"
                text: root.language.text("cancel", root.language.index)
                onClicked: root.answer(false)
            }
            ActionButton {
                objectName: "folderSelectButton"
                primary: true
                text: root.language.text("select_folder", root.language.index)
                onClicked: root.answer(true)
            }
        }
    }
}

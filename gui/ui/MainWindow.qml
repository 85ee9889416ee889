import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Corvexia.Ui

// The main window: the menu bar, then the page area with the page of the window's state (start,
// opening, archive, open failed), the status line over it, and the two questions over
// everything in the page area (the menu bar stays usable while they are shown).
ApplicationWindow {
    id: root
    objectName: "mainWindow"
    required property MainWindowState state
    required property Theme theme
    required property Language language

    width: 980
    height: 660
    minimumWidth: 640
    minimumHeight: 440
    title: root.state.title
    color: root.theme.background

    menuBar: MainMenu {
        state: root.state
        language: root.language
    }

    Item {
        id: pageArea
        objectName: "pageArea"
        anchors.fill: parent

        Loader {
            objectName: "emptyStatePart"
            anchors.fill: parent
            active: root.state.page === 0
            visible: active
            sourceComponent: EmptyState {
                state: root.state
                theme: root.theme
                language: root.language
            }
        }
        Loader {
            objectName: "openingStatePart"
            anchors.fill: parent
            active: root.state.page === 1
            visible: active
            sourceComponent: OpeningState {
                state: root.state
                theme: root.theme
                language: root.language
            }
        }
        Loader {
            objectName: "openFailedStatePart"
            anchors.fill: parent
            active: root.state.page === 3
            visible: active
            sourceComponent: OpenFailedState {
                state: root.state
                theme: root.theme
                language: root.language
            }
        }
        Loader {
            objectName: "archiveViewPart"
            anchors.fill: parent
            active: root.state.page === 2
            visible: active
            sourceComponent: ArchiveView {
                state: root.state
                theme: root.theme
                language: root.language
            }
        }
        Loader {
            objectName: "statusLinePart"
            anchors.fill: parent
            active: root.state.notice !== ""
            visible: active
            sourceComponent: StatusLine {
                state: root.state
                theme: root.theme
            }
        }
        Loader {
            objectName: "passwordPromptPart"
            anchors.fill: parent
            // The keyboard moves into a question as soon as it is shown.
            onLoaded: item.forceActiveFocus()
            active: root.state.password_visible
            visible: active
            sourceComponent: PasswordPrompt {
                theme: root.theme
                language: root.language
                archive_name: root.state.password_archive
                incorrect: root.state.password_incorrect
                onEntered: password => root.state.password_entered(password)
                onCancelled: root.state.password_cancelled()
            }
        }
        Loader {
            objectName: "replacePromptPart"
            anchors.fill: parent
            // The keyboard moves into a question as soon as it is shown.
            onLoaded: item.forceActiveFocus()
            active: root.state.replace_visible
            visible: active
            sourceComponent: ReplacePrompt {
                theme: root.theme
                language: root.language
                message: root.state.replace_message
                explanation: root.state.replace_explanation
                next_label: root.state.replace_next_label
                onChosen: (choice, do_same) => root.state.replace_chosen(choice, do_same)
                onCancelled: root.state.replace_cancelled()
            }
        }
    }

    // The open-file dialog, shown when the controller asks for it.
    FileDialog {
        id: openDialog
        objectName: "openDialog"
        fileMode: FileDialog.OpenFile
        onAccepted: root.state.archive_chosen(openDialog.selectedFile)
    }
    Connections {
        target: root.state
        function onOpen_dialog_requested(title, filters, folder) {
            openDialog.title = title
            openDialog.nameFilters = filters
            if (folder.toString() !== "")
                openDialog.currentFolder = folder
            openDialog.open()
        }
    }
}

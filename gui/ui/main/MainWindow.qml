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

        WindowPart {
            objectName: "emptyStatePart"
            anchors.fill: parent
            shown: root.state.page === 0
            name: "EmptyState"
            properties: ({state: root.state, theme: root.theme, language: root.language})
        }
        WindowPart {
            objectName: "openingStatePart"
            anchors.fill: parent
            // Until the archive page that follows it is ready.
            shown: root.state.page === 1 || (root.state.page === 2 && !archiveViewPart.ready)
            name: "OpeningState"
            properties: ({state: root.state, theme: root.theme, language: root.language})
        }
        WindowPart {
            objectName: "openFailedStatePart"
            anchors.fill: parent
            shown: root.state.page === 3
            name: "OpenFailedState"
            properties: ({state: root.state, theme: root.theme, language: root.language})
        }
        WindowPart {
            id: archiveViewPart
            objectName: "archiveViewPart"
            anchors.fill: parent
            incremental: true
            shown: root.state.page === 2
            name: "ArchiveView"
            properties: ({state: root.state, theme: root.theme, language: root.language})
        }
        WindowPart {
            objectName: "statusLinePart"
            anchors.fill: parent
            shown: root.state.notice !== ""
            name: "StatusLine"
            properties: ({state: root.state, theme: root.theme, language: root.language})
        }
        WindowPart {
            objectName: "passwordPromptPart"
            anchors.fill: parent
            shown: root.state.password_visible
            name: "MainPasswordPrompt"
            properties: ({state: root.state, theme: root.theme, language: root.language})
        }
        WindowPart {
            objectName: "replacePromptPart"
            anchors.fill: parent
            shown: root.state.replace_visible
            name: "MainReplacePrompt"
            properties: ({state: root.state, theme: root.theme, language: root.language})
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

import QtQuick
import QtQuick.Controls
import Corvexia.Ui

// The menu bar of the main window: File, Settings and Help. Every check item is the window
// state's flag: choosing it flips the flag and then raises the flag's action; a flag that the
// controller sets moves the check mark and raises nothing.
MenuBar {
    id: root
    objectName: "mainMenu"
    required property MainWindowState state
    required property Language language

    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)

    delegate: MenuBarItem {
        implicitHeight: 40
    }

    Menu {
        objectName: "fileMenu"
        title: root.language.texts.menu_file

        MenuItem {
            objectName: "openMenuItem"
            action: Action {
                text: root.language.texts.menu_open
                shortcut: "Ctrl+O"
                enabled: root.state.open_enabled
                onTriggered: root.state.open_archive()
            }
        }
        MenuSeparator {}
        MenuItem {
            objectName: "quitMenuItem"
            action: Action {
                text: root.language.texts.menu_quit
                shortcut: "Ctrl+Q"
                onTriggered: root.state.quit()
            }
        }
    }

    Menu {
        id: settingsMenu
        objectName: "settingsMenu"
        title: root.language.texts.menu_settings

        MenuItem {
            objectName: "contextMenuItem"
            // Present while the window offers the option; it comes first.
            visible: root.state.context_menu_available
            height: visible ? implicitHeight : 0
            text: root.state.context_menu_label
            checkable: true
            checked: root.state.in_context_menu
            enabled: !root.state.context_menu_busy
            onTriggered: root.state.choose_in_context_menu(checked)
        }
        MenuItem {
            objectName: "verifyFirstMenuItem"
            text: root.language.texts.option_verify_first
            checkable: true
            checked: root.state.verify_first
            onTriggered: root.state.choose_verify_first(checked)
        }
        MenuItem {
            objectName: "removeArchiveMenuItem"
            text: root.language.texts.option_remove_archive
            checkable: true
            checked: root.state.remove_archive
            onTriggered: root.state.choose_remove_archive(checked)
        }
        MenuItem {
            objectName: "closeWhenDoneMenuItem"
            text: root.language.texts.option_close_when_done
            checkable: true
            checked: root.state.close_when_done
            onTriggered: root.state.choose_close_when_done(checked)
        }
    }

    Menu {
        objectName: "helpMenu"
        title: root.language.texts.menu_help

        MenuItem {
            objectName: "checkForUpdatesMenuItem"
            text: root.language.texts.menu_check_for_updates
            onTriggered: root.state.check_for_updates()
        }
        MenuSeparator {}
        MenuItem {
            objectName: "aboutMenuItem"
            text: root.language.texts.menu_about
            onTriggered: root.state.show_about()
        }
    }
}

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
        title: root.language.text("menu_file", root.language.index)

        MenuItem {
            objectName: "openMenuItem"
            action: Action {
                text: root.language.text("menu_open", root.language.index)
                shortcut: "Ctrl+O"
                enabled: root.state.open_enabled
                onTriggered: root.state.open_archive()
            }
        }
        MenuSeparator {}
        MenuItem {
            objectName: "quitMenuItem"
            action: Action {
                text: root.language.text("menu_quit", root.language.index)
                shortcut: "Ctrl+Q"
                onTriggered: root.state.quit()
            }
        }
    }

    Menu {
        id: settingsMenu
        objectName: "settingsMenu"
        title: root.language.text("menu_settings", root.language.index)

        MenuItem {
            objectName: "contextMenuItem"
            // Present while the window offers the option; it comes first.
            visible: root.state.context_menu_available
            height: visible ? implicitHeight : 0
            text: root.state.context_menu_label
            checkable: true
            checked: root.state.in_context_menu
            onTriggered: root.state.choose_in_context_menu(checked)
        }
        MenuItem {
            objectName: "verifyFirstMenuItem"
            text: root.language.text("option_verify_first", root.language.index)
            checkable: true
            checked: root.state.verify_first
            onTriggered: root.state.choose_verify_first(checked)
        }
        MenuItem {
            objectName: "removeArchiveMenuItem"
            text: root.language.text("option_remove_archive", root.language.index)
            checkable: true
            checked: root.state.remove_archive
            onTriggered: root.state.choose_remove_archive(checked)
        }
        MenuItem {
            objectName: "closeWhenDoneMenuItem"
            text: root.language.text("option_close_when_done", root.language.index)
            checkable: true
            checked: root.state.close_when_done
            onTriggered: root.state.choose_close_when_done(checked)
        }
    }

    Menu {
        objectName: "helpMenu"
        title: root.language.text("menu_help", root.language.index)

        MenuItem {
            objectName: "checkForUpdatesMenuItem"
            text: root.language.text("menu_check_for_updates", root.language.index)
            onTriggered: root.state.check_for_updates()
        }
        MenuSeparator {}
        MenuItem {
            objectName: "aboutMenuItem"
            text: root.language.text("menu_about", root.language.index)
            onTriggered: root.state.show_about()
        }
    }
}

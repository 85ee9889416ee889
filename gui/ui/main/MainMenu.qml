pragma ComponentBehavior: Bound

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

    // Whether one of the menus is open. Titles follow the pointer only then: a title that stayed
    // under the pointer when Escape closed its menu would otherwise keep the bar switching menus
    // on hover, and the next click on another title would close the menu that the hover opened.
    property bool menuShown: false

    delegate: MenuBarItem {
        implicitHeight: 40
        hoverEnabled: root.menuShown
    }

    // A menu as wide as its widest entry: the style's menus are 200 pixels whatever they hold.
    component FittingMenu: Menu {
        id: menu
        readonly property real widestEntry: {
            let widest = 0
            for (let i = 0; i < menu.count; ++i) {
                const entry = menu.itemAt(i)
                if (entry)
                    widest = Math.max(widest, entry.implicitWidth)
            }
            return widest
        }
        implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                                widestEntry + leftPadding + rightPadding)
    }

    // What an entry shows: its title and, at the right, its key, the check box's room kept on
    // the left.
    component EntryContent: Item {
        id: content
        required property MenuItem entry
        required property string shortcutText
        readonly property real checkRoom: content.entry.checkable && content.entry.indicator
                                          ? content.entry.indicator.width + content.entry.spacing : 0
        readonly property real keysRoom: content.shortcutText !== "" ? 32 + keys.implicitWidth : 0
        readonly property color textColor: content.entry.down || content.entry.highlighted
                                           ? content.entry.palette.highlightedText : content.entry.palette.text
        implicitWidth: content.checkRoom + title.implicitWidth + content.keysRoom
        implicitHeight: Math.max(title.implicitHeight, keys.implicitHeight)
        Text {
            id: title
            x: content.checkRoom
            width: Math.max(0, content.width - x - content.keysRoom)
            anchors.verticalCenter: parent.verticalCenter
            text: content.entry.text
            textFormat: Text.PlainText
            font: content.entry.font
            color: content.textColor
            elide: Text.ElideRight
        }
        Text {
            id: keys
            objectName: "menuEntryShortcut"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: content.shortcutText
            textFormat: Text.PlainText
            font: content.entry.font
            color: content.textColor
        }
    }

    // An entry that shows its key beside its title.
    component MenuEntry: MenuItem {
        id: entry
        property string shortcutText
        contentItem: EntryContent {
            entry: entry
            shortcutText: entry.shortcutText
        }
    }

    FittingMenu {
        objectName: "fileMenu"
        onOpened: root.menuShown = true
        onAboutToHide: root.menuShown = false
        title: root.language.text("menu_file", root.language.index)

        MenuEntry {
            objectName: "openMenuItem"
            shortcutText: "Ctrl+O"
            action: Action {
                text: root.language.text("menu_open", root.language.index)
                shortcut: "Ctrl+O"
                enabled: root.state.open_enabled
                onTriggered: root.state.open_archive()
            }
        }
        MenuSeparator {}
        MenuEntry {
            objectName: "quitMenuItem"
            shortcutText: "Ctrl+Q"
            action: Action {
                text: root.language.text("menu_quit", root.language.index)
                shortcut: "Ctrl+Q"
                onTriggered: root.state.quit()
            }
        }
    }

    FittingMenu {
        id: settingsMenu
        onOpened: root.menuShown = true
        onAboutToHide: root.menuShown = false
        objectName: "settingsMenu"
        title: root.language.text("menu_settings", root.language.index)

        // The context-menu option comes first, and is in the menu only while the window offers
        // it (a hidden entry could still be reached with the arrow keys).
        property MenuItem contextMenuEntry: MenuEntry {
            objectName: "contextMenuItem"
            text: root.state.context_menu_label
            checkable: true
            checked: root.state.in_context_menu
            onTriggered: root.state.choose_in_context_menu(checked)
        }
        function placeContextMenuEntry() {
            const present = settingsMenu.itemAt(0) === settingsMenu.contextMenuEntry
            if (root.state.context_menu_available && !present)
                settingsMenu.insertItem(0, settingsMenu.contextMenuEntry)
            else if (!root.state.context_menu_available && present)
                settingsMenu.takeItem(0)
        }
        Component.onCompleted: placeContextMenuEntry()
        Connections {
            target: root.state
            function onContext_menu_availableChanged() { settingsMenu.placeContextMenuEntry() }
        }

        MenuEntry {
            objectName: "verifyFirstMenuItem"
            text: root.language.text("option_verify_first", root.language.index)
            checkable: true
            checked: root.state.verify_first
            onTriggered: root.state.choose_verify_first(checked)
        }
        MenuEntry {
            objectName: "removeArchiveMenuItem"
            text: root.language.text("option_remove_archive", root.language.index)
            checkable: true
            checked: root.state.remove_archive
            onTriggered: root.state.choose_remove_archive(checked)
        }
        MenuEntry {
            objectName: "closeWhenDoneMenuItem"
            text: root.language.text("option_close_when_done", root.language.index)
            checkable: true
            checked: root.state.close_when_done
            onTriggered: root.state.choose_close_when_done(checked)
        }
    }

    FittingMenu {
        objectName: "helpMenu"
        onOpened: root.menuShown = true
        onAboutToHide: root.menuShown = false
        title: root.language.text("menu_help", root.language.index)

        MenuEntry {
            objectName: "checkForUpdatesMenuItem"
            text: root.language.text("menu_check_for_updates", root.language.index)
            onTriggered: root.state.check_for_updates()
        }
        MenuSeparator {}
        MenuEntry {
            objectName: "aboutMenuItem"
            text: root.language.text("menu_about", root.language.index)
            onTriggered: root.state.show_about()
        }
    }
}

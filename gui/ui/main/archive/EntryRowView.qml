import QtQuick
import QtQuick.Shapes
import Corvexia.Ui

// One visible entry: indentation by depth, a chevron for a folder, a folder or page icon, the
// name (plain text, elided) and the size in a 90-pixel column. A click selects the row, focuses
// the list and toggles a folder. For assistive tools the row is a list item named by its path
// and described by its kind; a folder's row is expandable, and expanded or collapsed as it is.
// Its press action does what a click does and its increase action expands it (there is no
// collapse action: the press collapses an expanded folder). The program gives these rows their
// own accessibility interface, which reads the accessible* properties and calls activate and
// expand.
Rectangle {
    id: row
    objectName: "entryRow"
    required property int index
    required property string name
    required property string path
    required property string size
    required property int depth
    required property bool folder
    required property bool expanded
    required property bool link

    // The list that shows the row; none while it is torn down.
    readonly property EntriesList list: row.ListView.view as EntriesList
    readonly property bool dark: row.list && row.list.theme ? row.list.theme.dark : false
    readonly property color secondary: row.list && row.list.theme ? row.list.theme.dimmedText : "transparent"
    readonly property real padding: 20 + 16 * row.depth
    readonly property bool selected: Math.abs((row.list ? row.list.current_row : 0) - row.index) < 0.000001
    readonly property string kind_text: row.folder ? row.text_of("kind_folder")
                                                   : row.link ? row.text_of("kind_link") : row.text_of("kind_file")

    // The least width the row's cells take: the name shrinks down to its ellipsis. A row that
    // needs more than the list is wide makes the list scroll sideways.
    readonly property real minimum_width: row.padding + 14 + 8 + 16 + 8
                                          + Math.min(nameText.implicitWidth, ellipsis.advanceWidth) + 8 + 90 + 20
    width: Math.max(row.list ? row.list.width : 0, row.minimum_width)
    onMinimum_widthChanged: if (row.list) row.list.row_needs(row.minimum_width)
    Component.onCompleted: if (row.list) row.list.row_needs(row.minimum_width)
    height: 26
    implicitWidth: row.padding + 14 + 8 + 16 + 8 + nameText.implicitWidth + 8 + 90 + 20
    color: row.selected && row.list && row.list.focused && row.list.theme ? row.list.theme.panelBackground : "transparent"

    // A translated text in the view's language.
    function text_of(key) {
        return row.list && row.list.language ? row.list.language.text(key, row.list.language.index) : "";
    }
    function activate() {
        row.act(0);
    }
    function expand() {
        row.act(1);
    }
    // Selects the row, focuses the list and, for a folder, asks for the toggle (0) or the
    // expansion (1); nothing while the list is gone.
    function act(action) {
        if (row.list)
            row.list.row_activated(row.index, action, row.folder);
    }

    // The role makes the row an element of the list's accessible tree; the rest is read here.
    Accessible.role: Accessible.ListItem
    readonly property string accessibleName: row.path
    readonly property string accessibleDescription: row.kind_text
    readonly property bool accessibleSelected: row.selected
    readonly property bool accessibleExpandable: row.folder
    readonly property bool accessibleExpanded: row.folder && row.expanded

    TextMetrics {
        id: ellipsis
        font: nameText.font
        text: "\u2026"
    }

    Shape {
        objectName: "entryChevron"
        x: row.padding
        y: 0
        width: 14
        height: 14
        ShapePath {
            strokeWidth: 1.4
            strokeColor: row.secondary
            fillColor: "transparent"
            PathSvg {
                path: !row.folder ? "" : row.expanded ? "M 3 5 L 7 9 L 11 5" : "M 5 3 L 9 7 L 5 11"
            }
        }
    }

    // The two icon parts: exactly one exists, the folder's while the entry is a folder.
    Loader {
        id: folderIcon
        objectName: "entryFolderIcon"
        active: row.folder
        x: row.padding + 22
        y: 5
        width: 16
        height: 16
        Component.onCompleted: setSource(Qt.resolvedUrl("EntryIcon.qml"), {folder: true})
    }
    Binding {
        target: folderIcon.item
        property: "dark"
        value: row.dark
        when: folderIcon.item !== null
    }
    Loader {
        id: fileIcon
        objectName: "entryFileIcon"
        active: !row.folder
        x: row.padding + 22
        y: 5
        width: 16
        height: 16
        Component.onCompleted: setSource(Qt.resolvedUrl("EntryIcon.qml"), {folder: false})
    }
    Binding {
        target: fileIcon.item
        property: "dark"
        value: row.dark
        when: fileIcon.item !== null
    }

    Text {
        id: nameText
        objectName: "entryName"
        x: row.padding + 46
        y: 0
        width: Math.max(0, row.width - row.padding - 164)
        height: 26
        text: row.name
        textFormat: Text.PlainText
        color: row.list && row.list.theme ? row.list.theme.foreground : "transparent"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        objectName: "entrySize"
        x: row.width - 110
        y: 0
        width: 90
        height: 26
        text: row.link ? row.text_of("size_link") : row.size
        textFormat: Text.PlainText
        color: row.secondary
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    MouseArea {
        objectName: "entryTouch"
        anchors.fill: parent
        onClicked: row.activate()
    }
}

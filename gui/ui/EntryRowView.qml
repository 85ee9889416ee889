import QtQuick
import QtQuick.Shapes
import Corvexia.Ui

// One visible entry: indentation by depth, a chevron for a folder, a folder or page icon, the
// name (plain text, elided) and the size in a 90-pixel column. A click selects the row, focuses
// the list and toggles a folder. For assistive tools the row is a list item named by its path
// and described by its kind; its press action activates it and its increase action expands it.
Rectangle {
    id: row
    objectName: "entryRow"
    required property Item view
    required property Theme theme
    required property Language language
    required property int index
    required property string name
    required property string path
    required property string size
    required property int depth
    required property bool folder
    required property bool expanded
    required property bool link

    readonly property real padding: 20 + 16 * row.depth
    readonly property bool selected: Math.abs((row.view ? row.view.current_row : 0) - row.index) < 0.000001
    readonly property string kind_text: row.folder ? row.language.text("kind_folder", row.language.index)
                                                   : row.link ? row.language.text("kind_link", row.language.index)
                                                              : row.language.text("kind_file", row.language.index)
    readonly property color secondary: row.theme.dimmedText

    width: row.view ? row.view.row_width : 0
    height: 26
    implicitWidth: row.padding + 14 + 8 + 16 + 8 + nameText.implicitWidth + 8 + 90 + 20
    color: row.selected && row.view && row.view.focus_area.activeFocus ? row.theme.panelBackground : "transparent"

    function activate() {
        row.act(0);
    }
    function expand() {
        row.act(1);
    }
    function act(action) {
        if (!row.view)
            return;
        row.view.current_row = row.index;
        row.view.focus_area.forceActiveFocus();
        if (row.folder)
            row.view.entry_toggled(row.index, action);
    }

    Accessible.role: Accessible.ListItem
    Accessible.name: row.path
    Accessible.description: row.kind_text
    Accessible.selectable: true
    Accessible.selected: row.selected
    Accessible.onPressAction: row.activate()
    Accessible.onIncreaseAction: row.expand()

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

    Loader {
        objectName: "entryFolderIcon"
        active: row.folder
        x: row.padding + 22
        y: 5
        width: 16
        height: 16
        sourceComponent: Shape {
            ShapePath {
                strokeWidth: 1.1
                strokeColor: row.theme.dark ? Qt.rgba(1, 1, 1, 166 / 255) : Qt.rgba(0, 0, 0, 160 / 255)
                fillColor: "transparent"
                PathSvg {
                    path: "M 1.5 3.5 L 6 3.5 L 7.5 5 L 14.5 5 L 14.5 13 L 1.5 13 Z"
                }
            }
        }
    }

    Loader {
        objectName: "entryFileIcon"
        active: !row.folder
        x: row.padding + 22
        y: 5
        width: 16
        height: 16
        sourceComponent: Shape {
            ShapePath {
                strokeWidth: 1.1
                strokeColor: row.theme.dark ? Qt.rgba(1, 1, 1, 102 / 255) : Qt.rgba(0, 0, 0, 102 / 255)
                fillColor: "transparent"
                PathSvg {
                    path: "M 3.5 1.5 L 9.5 1.5 L 12.5 4.5 L 12.5 14.5 L 3.5 14.5 Z M 9.5 1.5 L 9.5 4.5 L 12.5 4.5"
                }
            }
        }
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
        color: row.theme.foreground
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
        text: row.link ? row.language.text("size_link", row.language.index) : row.size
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

import QtQuick
import Corvexia.Ui

// The open archive's entries: a column header, a divider, and a list that makes rows only for
// the part in view (26 pixels each), or a centred message while there are none. The keys act on
// the current row while the list's focus element has the focus: Up and Down move it and scroll
// it into view, Left and Right ask to collapse and expand it.
Item {
    id: root
    objectName: "entriesView"
    required property Theme theme
    required property Language language
    // The visible rows (name, path, size, depth, folder, expanded, link); may be absent.
    property var model: null
    property string message
    property int current_row: 0
    readonly property real row_width: list.width
    readonly property Item focus_area: focusArea
    readonly property int row_count: list.count

    // row; action 1 expand, -1 collapse, 0 toggle.
    signal entry_toggled(int row, int action)

    implicitWidth: Math.max(50, 138 + nameTitle.implicitWidth)
    implicitHeight: 81

    // Brings the current row fully into view, moving the list as little as possible.
    function scroll_row_into_view() {
        const visible = list.height;
        let offset = -(list.contentY - list.originY);
        const top = root.current_row * 26 + offset;
        if (top < 0)
            offset -= top;
        if (top + 26 > visible)
            offset -= top + 26 - visible;
        list.contentY = list.originY - offset;
    }

    Rectangle {
        id: header
        objectName: "entriesHeader"
        x: 0
        y: 0
        width: root.width
        height: 30
        color: root.theme.dark ? Qt.rgba(1, 1, 1, 8 / 255) : Qt.rgba(0, 0, 0, 5 / 255)

        Text {
            id: nameTitle
            objectName: "entriesNameTitle"
            x: 20
            y: 0
            width: Math.max(0, root.width - 138)
            height: 30
            text: root.language.text("column_name", root.language.index)
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: root.theme.dimmedText
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "entriesSizeTitle"
            x: root.width - 110
            y: 0
            width: 90
            height: 30
            text: root.language.text("column_size", root.language.index)
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: root.theme.dimmedText
            horizontalAlignment: Text.AlignRight
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Divider {
        objectName: "entriesDivider"
        theme: root.theme
        x: 0
        y: 30
        width: root.width
        height: 1
    }

    Item {
        id: listArea
        objectName: "entriesListArea"
        x: 0
        y: 31
        width: root.width
        height: Math.max(0, root.height - 31)

        Loader {
            id: messagePart
            objectName: "entriesMessagePart"
            active: list.count === 0
            x: (root.width - width) / 2
            y: (listArea.height - height) / 2
            sourceComponent: Component {
                Text {
                    objectName: "entriesMessage"
                    textFormat: Text.PlainText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        Binding {
            target: messagePart.item
            property: "text"
            value: root.message
            when: messagePart.item !== null
        }
        Binding {
            target: messagePart.item
            property: "color"
            value: root.theme.dimmedText
            when: messagePart.item !== null
        }

        EntriesList {
            id: list
            anchors.fill: parent
            model: root.model
            theme: root.theme
            language: root.language
            current_row: root.current_row
            focused: focusArea.activeFocus
            delegate: EntryRowView {}
            onRow_activated: (row, action, folder) => {
                root.current_row = row;
                focusArea.forceActiveFocus();
                if (folder)
                    root.entry_toggled(row, action);
            }
        }
    }

    Item {
        id: focusArea
        objectName: "entriesFocusArea"
        x: 0
        y: root.height
        width: root.width
        height: 0
        activeFocusOnTab: true

        Keys.onPressed: event => {
            switch (event.key) {
            case Qt.Key_Up:
                root.current_row = Math.max(root.current_row - 1, 0);
                root.scroll_row_into_view();
                break;
            case Qt.Key_Down:
                if (list.count > 0) {
                    root.current_row = Math.min(root.current_row + 1, list.count - 1);
                    root.scroll_row_into_view();
                }
                break;
            case Qt.Key_Left:
                root.entry_toggled(root.current_row, -1);
                break;
            case Qt.Key_Right:
                root.entry_toggled(root.current_row, 1);
                break;
            default:
                event.accepted = false;
                return;
            }
            event.accepted = true;
        }
    }
}

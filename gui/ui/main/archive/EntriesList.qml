import QtQuick
import QtQuick.Controls
import Corvexia.Ui

// The entries view's scrolling list: rows only for what is in view (no cache beyond it, and no
// current item that the list would keep alive wherever it is: the current row is the view's),
// and what the rows read of their view: the colours, the language, the current row and whether
// the list has the keyboard focus. A row reports a click or an assistive action here.
ListView {
    id: list
    objectName: "entriesList"
    property Theme theme
    property Language language
    property int current_row: 0
    property bool focused: false

    // row, action (0 toggle, 1 expand) and whether the row is a folder.
    signal row_activated(int row, int action, bool folder)

    // The widest least width of the rows made so far: a row wider than the list widens the
    // content, so the list scrolls sideways to it.
    property real widest_row: 0
    function row_needs(width: real) {
        if (width > list.widest_row)
            list.widest_row = width;
    }

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.AutoFlickIfNeeded
    contentWidth: Math.max(width, widest_row)
    // The mouse wheel and touch scroll the list; a mouse drag does not pan it (the rows take
    // clicks only). Dragging the scroll bars still works.
    interactive: false

    // Moves the view by (dx, dy), kept within the content.
    function scroll_by(dx, dy) {
        list.contentX = Math.max(list.originX, Math.min(list.contentX + dx, list.originX + list.contentWidth - list.width));
        list.contentY = Math.max(list.originY, Math.min(list.contentY + dy, list.originY + list.contentHeight - list.height));
    }

    WheelHandler {
        objectName: "entriesWheel"
        acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
        onWheel: event => {
            // Pixel deltas from a touchpad as they come; a wheel's notch (120) moves three rows.
            const dx = event.pixelDelta.x !== 0 ? -event.pixelDelta.x : -event.angleDelta.x / 120 * 78;
            const dy = event.pixelDelta.y !== 0 ? -event.pixelDelta.y : -event.angleDelta.y / 120 * 78;
            if (event.modifiers & Qt.ShiftModifier)
                list.scroll_by(dy, dx);
            else
                list.scroll_by(dx, dy);
        }
    }
    DragHandler {
        objectName: "entriesTouchDrag"
        acceptedDevices: PointerDevice.TouchScreen
        target: null
        property point last: Qt.point(0, 0)
        onActiveChanged: last = Qt.point(0, 0)
        onTranslationChanged: {
            list.scroll_by(last.x - translation.x, last.y - translation.y);
            last = Qt.point(translation.x, translation.y);
        }
    }
    cacheBuffer: 0
    currentIndex: -1
    onCurrentIndexChanged: if (currentIndex !== -1) currentIndex = -1
    keyNavigationEnabled: false
    Accessible.role: Accessible.List

    ScrollBar.vertical: ScrollBar {
        objectName: "entriesVerticalBar"
    }
    ScrollBar.horizontal: ScrollBar {
        objectName: "entriesHorizontalBar"
    }
}

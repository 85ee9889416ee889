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

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.AutoFlickIfNeeded
    contentWidth: width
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

import QtQuick
import Corvexia.Ui

// The share of the available space that the extraction and the reserve take: a 6-pixel track
// and a fill from its left edge, at least a 6-pixel dot once anything is used, red over the limit.
Rectangle {
    id: root
    objectName: "diskSpaceBar"
    required property Theme theme
    property real used_fraction: 0
    property bool over_limit: false

    height: 6
    radius: 3
    color: root.theme.dark ? Qt.rgba(1, 1, 1, 31 / 255) : Qt.rgba(0, 0, 0, 20 / 255)

    Rectangle {
        objectName: "diskSpaceBarFill"
        x: 0
        y: 0
        height: 6
        radius: 3
        // Not greater than 0 (NaN included): nothing.
        width: !(root.used_fraction > 0) ? 0 : Math.max(Math.min(root.used_fraction, 1) * root.width, 6)
        visible: width > 0
        color: root.over_limit ? root.theme.errorText : root.theme.accent
    }
}

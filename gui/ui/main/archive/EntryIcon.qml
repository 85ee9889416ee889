import QtQuick
import QtQuick.Shapes

// An entry row's 16 × 16 outline icon: a folder with its tab on the upper left, or a page with a
// folded upper right corner (files and links); the folder is drawn more opaque.
Shape {
    id: root
    property bool folder: false
    property bool dark: false

    width: 16
    height: 16

    ShapePath {
        strokeWidth: 1.1
        strokeColor: root.folder ? (root.dark ? Qt.rgba(1, 1, 1, 166 / 255) : Qt.rgba(0, 0, 0, 160 / 255))
                                 : (root.dark ? Qt.rgba(1, 1, 1, 102 / 255) : Qt.rgba(0, 0, 0, 102 / 255))
        fillColor: "transparent"
        PathSvg {
            path: root.folder ? "M 1.5 3.5 L 6 3.5 L 7.5 5 L 14.5 5 L 14.5 13 L 1.5 13 Z"
                              : "M 3.5 1.5 L 9.5 1.5 L 12.5 4.5 L 12.5 14.5 L 3.5 14.5 Z M 9.5 1.5 L 9.5 4.5 L 12.5 4.5"
        }
    }
}

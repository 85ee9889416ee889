import QtQuick
import Corvexia.Ui

// A one-colour separator; its size comes from the containing layout.
Rectangle {
    id: root
    objectName: "divider"
    required property Theme theme
    color: root.theme.divider
}

import QtQuick
import Corvexia.Ui

// Shown instead of the disk-space panel until the opened archive's first plan arrives: the busy
// line with "Calculating…".
ProgressStatus {
    id: root
    objectName: "diskSpaceCalculating"
    required property Language language

    text: root.language.text("calculating", root.language.index)
}

import QtQuick
import QtQuick.Layouts
import Corvexia.Ui

// The disk-space plan of the open archive: five legend rows, the bar, the status line in the
// fitting or warning colour, and the plan's note when it has one.
ColumnLayout {
    id: root
    objectName: "diskSpacePanel"
    required property Theme theme
    required property Language language
    required property spacePlan plan

    spacing: 8

    DiskSpaceRow {
        objectName: "spaceAvailable"
        Layout.fillWidth: true
        theme: root.theme
        label: root.language.text("space_available", root.language.index)
        value: root.plan.available_text
    }
    DiskSpaceRow {
        objectName: "spaceRequiredRemoved"
        Layout.fillWidth: true
        theme: root.theme
        label: root.language.text("space_required_removed", root.language.index)
        value: root.plan.required_removed_text
        emphasized: !root.plan.keep_archive
    }
    DiskSpaceRow {
        objectName: "spaceRequiredKept"
        Layout.fillWidth: true
        theme: root.theme
        label: root.language.text("space_required_kept", root.language.index)
        value: root.plan.required_kept_text
        emphasized: root.plan.keep_archive
    }
    DiskSpaceRow {
        objectName: "spaceReserved"
        Layout.fillWidth: true
        theme: root.theme
        label: root.language.text("space_reserved", root.language.index)
        value: root.plan.reserved_text
    }
    DiskSpaceRow {
        objectName: "spaceAvailableAfter"
        Layout.fillWidth: true
        theme: root.theme
        label: root.language.text("space_available_after", root.language.index)
        value: root.plan.available_after_text
    }
    Item {
        Layout.fillWidth: true
        Layout.preferredHeight: 4
        Layout.minimumHeight: 4
        Layout.maximumHeight: 4
    }
    DiskSpaceBar {
        Layout.fillWidth: true
        Layout.preferredHeight: 6
        Layout.minimumHeight: 6
        Layout.maximumHeight: 6
        theme: root.theme
        used_fraction: root.plan.bar
        over_limit: !root.plan.fits
    }
    Text {
        objectName: "diskSpaceStatus"
        Layout.fillWidth: true
        text: root.plan.headline
        textFormat: Text.PlainText
        font.weight: 600
        wrapMode: Text.WordWrap
        color: root.plan.fits ? root.theme.foreground : root.theme.errorText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Loader {
        id: notePart
        objectName: "diskSpaceNotePart"
        // Inactive until its source is set: a panel made asynchronously completes its loader
        // before the source is set.
        property bool sourceSet: false
        active: notePart.sourceSet && root.plan.notes !== ""
        visible: active
        Layout.fillWidth: true
        Component.onCompleted: {
            setSource(Qt.resolvedUrl("DiskSpaceNote.qml"), {theme: root.theme})
            notePart.sourceSet = true
        }
    }
    Binding {
        target: notePart.item
        property: "notes"
        value: root.plan.notes
        when: notePart.item !== null
    }
}

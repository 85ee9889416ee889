import QtQml
import QtQuick
import QtQuick.Layouts
import Corvexia.Ui

// The figures of a running job: a thin bar, the counts and the speed under it, and while the
// job reports it, what is left of the archive.
ColumnLayout {
    id: root
    objectName: "progressDetails"
    required property Theme theme
    required property Language language
    property taskView task

    readonly property bool indeterminate: root.task.phase === 1
    // Not a number counts as nothing done; the bar never goes past either end.
    readonly property real fraction: isNaN(root.task.progress) ? 0 : Math.min(1, Math.max(0, root.task.progress))
    // Runs from 0 to 2 every two seconds while indeterminate: the sweep's position.
    property real sweep

    spacing: 8

    NumberAnimation on sweep {
        from: 0
        to: 2
        duration: 2000
        loops: Animation.Infinite
        running: root.indeterminate
    }

    Item {
        id: indicator
        objectName: "progressBar"
        clip: true
        Layout.fillWidth: true
        Layout.minimumHeight: 3
        Layout.preferredHeight: 3
        Accessible.role: Accessible.ProgressBar
        // What assistive tools read (with the minimum 0 and the maximum 1): the fraction as the
        // job reports it, in the window language's decimal notation; nothing while checking.
        property real accessibleProgress: root.task.progress
        property bool accessibleIndeterminate: root.indeterminate
        property string accessibleDecimalSeparator: root.language.decimal_separator

        Rectangle {
            objectName: "progressRail"
            x: 0
            y: (indicator.height - 1) * 0.5
            width: indicator.width
            height: 1
            radius: 1
            color: root.theme.border
        }

        Rectangle {
            objectName: "progressFill"
            y: 0
            height: indicator.height
            radius: 3
            color: root.theme.accent
            width: root.indeterminate ? indicator.width : indicator.width * root.fraction
            x: root.indeterminate ? -indicator.width + indicator.width * (root.sweep % 2) : 0
        }
    }

    RowLayout {
        objectName: "progressRow"
        spacing: 12
        Layout.fillWidth: true

        Text {
            objectName: "progressCounts"
            text: root.task.progress_text
            textFormat: Text.PlainText
            color: root.theme.foreground
            elide: Text.ElideRight
            maximumLineCount: 1
            Layout.fillWidth: true
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            objectName: "progressSpeed"
            text: root.task.rate_text
            textFormat: Text.PlainText
            color: root.theme.dimmedText
            horizontalAlignment: Text.AlignRight
            maximumLineCount: 1
            Layout.fillHeight: true
            Layout.minimumWidth: implicitWidth
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // Made while the job reports what is left of the archive, dropped when it stops.
    Loader {
        id: extraLine
        objectName: "progressExtraLine"
        active: root.task.archive_text !== ""
        visible: active
        Layout.fillWidth: true
        sourceComponent: Text {
            objectName: "progressExtraText"
            textFormat: Text.PlainText
            font.pixelSize: 12
            maximumLineCount: 1
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Binding {
            target: extraLine.item
            property: "text"
            value: root.task.archive_text
            when: extraLine.item !== null
        }
        Binding {
            target: extraLine.item
            property: "color"
            value: root.theme.dimmedText
            when: extraLine.item !== null
        }
    }
}

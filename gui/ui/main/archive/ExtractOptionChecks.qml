import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvexia.Ui

// "Verify archive before extracting" and "Remove the archive during extraction", under the rows'
// 112-pixel label column. A toggle (click, Space, Return or an assistive tool's action) sets the
// window's flag first and then reports it.
RowLayout {
    id: root
    objectName: "extractOptionChecks"
    required property Theme theme
    required property Language language
    required property MainWindowState window

    spacing: 8

    Item {
        Layout.preferredWidth: 112
        Layout.minimumWidth: 112
        Layout.maximumWidth: 112
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 12
        CheckBoxControl {
            objectName: "verifyFirstCheck"
            Layout.fillWidth: true
            Layout.minimumHeight: 18
            text: root.language.text("option_verify_first", root.language.index)
            checked: root.window.verify_first
            onToggled: root.window.choose_verify_first(checked)
        }
        CheckBoxControl {
            objectName: "removeArchiveCheck"
            Layout.fillWidth: true
            Layout.minimumHeight: 18
            text: root.language.text("option_remove_archive", root.language.index)
            checked: root.window.remove_archive
            onToggled: root.window.choose_remove_archive(checked)
        }
    }
}

import QtQuick
import Corvexia.Ui

// The main window's notice over the page area (the bubble's look and place: NoticeBubble).
NoticeBubble {
    id: root
    objectName: "statusLine"
    required property MainWindowState state
    required property Language language

    text: root.state.notice
    is_error: root.state.notice_is_error
}

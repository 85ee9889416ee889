import QtQuick
import QtQuick.Controls

// A text field for a secret: masked, with the input method told that the text is sensitive.
// Assistive tools get its label and state but never its text (the program's own accessible
// interface answers for any item that declares `hidesItsText`).
TextField {
    readonly property bool hidesItsText: true

    leftPadding: 8
    rightPadding: 8
    echoMode: TextInput.Password
    inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
    Accessible.role: Accessible.EditableText
    Accessible.name: placeholderText
    Accessible.passwordEdit: true
}

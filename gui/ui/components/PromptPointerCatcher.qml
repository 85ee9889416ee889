import QtQuick

// Takes every pointer event over its area (press, release, wheel, hover), so that nothing under
// a prompt reacts; a press moves the keyboard focus to the prompt's key scope.
MouseArea {
    required property PromptKeyScope keyScope

    acceptedButtons: Qt.AllButtons
    hoverEnabled: true
    preventStealing: true
    onPressed: keyScope.takeFocus()
    onWheel: wheel => wheel.accepted = true
}

import QtQuick

// A part that exists only while `shown`: the module's component `name`, made with `properties`
// (its required ones among them), and dropped when `shown` turns false, so that it starts
// afresh the next time it is shown.
Loader {
    id: part
    property bool shown: false
    property string name
    property var properties: ({})
    // A large part is made a few milliseconds at a time over several turns of the event loop, and
    // shows from the frame after the one that laid it out, so that neither making it, nor laying
    // it out and drawing it together, holds the UI thread for longer than a frame.
    property bool incremental: false
    // Whether the part is made and shows.
    readonly property bool ready: part.shown && part.status === Loader.Ready && (!part.incremental || part.revealed)
    property bool revealed: false
    property bool revealing: false

    asynchronous: part.incremental
    visible: part.shown && (!part.incremental || part.revealed)
    onShownChanged: part.update()
    Component.onCompleted: part.update()
    onLoaded: {
        if (part.incremental)
            part.revealing = true
    }

    Connections {
        target: part.revealing ? part.Window.window : null
        function onFrameSwapped() {
            part.revealing = false
            part.revealed = part.shown
        }
    }

    function update() {
        if (!part.shown) {
            part.source = ""
            part.revealed = false
            part.revealing = false
        } else if (part.item === null && part.status !== Loader.Loading) {
            part.setSource(Qt.resolvedUrl(part.name + ".qml"), part.properties)
        }
    }
}

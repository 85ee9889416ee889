import QtQuick

// A part that exists only while `shown`: the module's component `name`, made with `properties`
// (its required ones among them), and dropped when `shown` turns false, so that it starts
// afresh the next time it is shown.
Loader {
    id: part
    property bool shown: false
    property string name
    property var properties: ({})

    visible: part.shown
    onShownChanged: part.update()
    Component.onCompleted: part.update()

    function update() {
        if (!part.shown)
            part.source = ""
        else if (part.item === null)
            part.setSource(Qt.resolvedUrl(part.name + ".qml"), part.properties)
    }
}

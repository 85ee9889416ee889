import QtQuick

// The keyboard of a prompt: Escape (and, where the prompt wants it, Return) pressed anywhere
// inside answers the prompt, and the keyboard focus never leaves it: Tab past the last control
// comes back to the first, Shift+Tab past the first to the last.
FocusScope {
    id: scope
    // Return and Enter raise `returnKey` instead of reaching the focused control.
    property bool takesReturn: false
    // The last item inside that held the focus.
    property Item lastInside: null

    signal escapeKey()
    signal returnKey()

    activeFocusOnTab: false

    // Whether `item` lies inside another prompt's key scope (which then keeps the focus).
    function inOtherPrompt(item) {
        for (let p = item; p !== null; p = p.parent) {
            if (p !== scope && p instanceof PromptKeyScope)
                return true
        }
        return false
    }

    function holds(item) {
        for (let p = item; p !== null; p = p.parent) {
            if (p === scope)
                return true
        }
        return false
    }

    // Takes the keyboard focus itself, from whichever control inside holds it.
    function takeFocus() {
        const current = scope.Window.activeFocusItem
        if (current !== null && current !== scope && scope.holds(current))
            current.focus = false
        scope.forceActiveFocus(Qt.MouseFocusReason)
    }

    // Focus navigation went from `from` (inside) to `to` (outside): continue from `to` in the
    // same direction until the chain comes back inside.
    function bringBack(from, to) {
        const forward = from.nextItemInFocusChain(true) === to
        let item = to
        for (let guard = 0; item !== null && guard < 10000; ++guard) {
            item = item.nextItemInFocusChain(forward)
            if (item !== null && scope.holds(item)) {
                item.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                return
            }
        }
        scope.forceActiveFocus(Qt.OtherFocusReason)
    }

    Connections {
        target: scope.Window.window
        function onActiveFocusItemChanged() {
            const now = scope.Window.activeFocusItem
            if (now === null)
                return
            if (scope.holds(now)) {
                scope.lastInside = now
            } else if (scope.visible && scope.lastInside !== null && !scope.inOtherPrompt(now)) {
                scope.bringBack(scope.lastInside, now)
            }
        }
    }
    Component.onCompleted: {
        if (scope.activeFocus)
            scope.lastInside = scope.Window.activeFocusItem
    }
    onActiveFocusChanged: {
        if (scope.activeFocus && scope.lastInside === null)
            scope.lastInside = scope.Window.activeFocusItem
    }

    Keys.onPressed: event => {
        if (event.key === Qt.Key_Escape) {
            event.accepted = true
            scope.escapeKey()
        } else if (scope.takesReturn && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
            event.accepted = true
            scope.returnKey()
        }
    }
}

import QtQuick

// The keyboard of a prompt: Escape (and, where the prompt wants it, Return) pressed anywhere
// inside answers the prompt, and Tab moves between the prompt's own controls only.
FocusScope {
    id: scope
    // Return and Enter raise `returnKey` instead of reaching the focused control.
    property bool takesReturn: false

    signal escapeKey()
    signal returnKey()

    activeFocusOnTab: false

    // The first or last control of the prompt in the window's Tab order.
    function edge(forward) {
        let item = scope.nextItemInFocusChain(forward)
        let first = null
        // The chain is circular over the whole window; keep the items inside this scope.
        for (let guard = 0; item !== null && guard < 1000; ++guard) {
            if (scope.holds(item)) {
                if (first === item)
                    break
                if (first === null)
                    first = item
            }
            item = item.nextItemInFocusChain(forward)
        }
        return first
    }

    function holds(item) {
        for (let p = item; p !== null; p = p.parent) {
            if (p === scope)
                return true
        }
        return false
    }

    // Moves the focus to the next control inside, wrapping at the ends.
    function step(forward) {
        const from = scope.Window.activeFocusItem
        let next = from !== null && scope.holds(from) && from !== scope ? from.nextItemInFocusChain(forward) : null
        if (next === null || !scope.holds(next))
            next = scope.edge(forward)
        if (next !== null)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    Keys.priority: Keys.BeforeItem
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Escape) {
            event.accepted = true
            scope.escapeKey()
        } else if (scope.takesReturn && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
            event.accepted = true
            scope.returnKey()
        } else if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
            event.accepted = true
            scope.step(event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier))
        }
    }
}

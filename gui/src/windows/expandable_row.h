// What assistive tools read from a row of a list that shows a tree: a list item that is
// expandable, and expanded or collapsed, while it stands for a folder, and tells them when that
// changes. Qt Quick's own bridge has no way to report either state. A QML item that declares
// these properties and functions gets this interface instead:
//   property string accessibleName          the row's name for assistive tools
//   property string accessibleDescription   what the row is
//   property bool accessibleSelected        the row is the current one
//   property bool accessibleExpandable      the row can be expanded and collapsed
//   property bool accessibleExpanded        the row is expanded (read while expandable)
//   function activate()                     the press action: what a click on the row does
//   function expand()                       the increase action
// Every row offers both actions and no other; an expanded row collapses with the press.
// The row's accessible children are the accessible items inside it.
#pragma once

namespace corvexia::gui {

// Puts the row interface ahead of Qt Quick's own. Call before the items are made: the
// interface that assistive tools were given for an item stays cached for the item's life.
void report_expandable_rows();

}  // namespace corvexia::gui

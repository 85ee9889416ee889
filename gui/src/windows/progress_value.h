// What assistive tools read from a progress indicator: its value with the minimum 0 and the
// maximum 1, and the value as text with the window language's decimal mark; no value while it
// only shows that something is under way. Qt Quick's own bridge gives a progress indicator no
// value at all. A QML item that declares these properties gets this interface instead:
//   property real accessibleProgress              the fraction done, as the job reports it
//   property bool accessibleIndeterminate         true while no fraction is known
//   property string accessibleDecimalSeparator    the decimal mark ("." when empty or absent)
#pragma once

#include <QString>

namespace corvexia::gui {

// The value text of a fraction: the shortest decimal form of the number that a 32-bit float
// holds, with `separator` for the decimal mark ("0.5", "0,5").
QString progress_value_text(double value, const QString& separator);

// Puts the progress interface ahead of Qt Quick's own. Call before the items are made: the
// interface that assistive tools were given for an item stays cached for the item's life.
void report_progress_values();

}  // namespace corvexia::gui

// What assistive tools read from a field whose text must stay hidden (a password): its role,
// its label (the placeholder) and its state, never its text. Qt Quick's own bridge reports a
// masked field's text as its value; a QML item that declares the property `hidesItsText` gets
// this interface instead.
#pragma once

class QQuickWindow;

namespace corvexia::gui {

// Puts the hidden-text interface ahead of Qt Quick's own; call after the window exists (Qt
// Quick installs its bridge with its first window) and before anything is shown.
void hide_masked_text(QQuickWindow& window);

}  // namespace corvexia::gui

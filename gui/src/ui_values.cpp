/*
 * Prepares the QML side of the program: type registration, control style and import path for an
 * engine, then theme and masked text for a window.
 */
#include "ui_values.h"

#include <QQmlEngine>
#include <QQuickStyle>

#include "hidden_text.h"
#include "theme.h"

// Generated with the QML module.
void qml_register_types_Corvexia_Ui();

namespace corvexia::gui {

void init_ui() {
  // The static makes this run once. The style must be set before QML that imports the controls is
  // loaded.
  static const bool done = [] {
    qml_register_types_Corvexia_Ui();
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    return true;
  }();
  (void)done;
}

void configure_engine(QQmlEngine& engine) {
  init_ui();
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

void set_up_window(QQuickWindow& window, Theme& theme) {
  follow_theme(window, theme);
  hide_masked_text(window);
}

}  // namespace corvexia::gui

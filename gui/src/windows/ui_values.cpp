#include "windows/ui_values.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlFileSelector>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QTimer>
#include <QQuickWindow>
#include <fmt/core.h>
#include <QQuickStyle>

#include "windows/expandable_row.h"
#include "windows/hidden_text.h"
#include "windows/progress_value.h"
#include "text/language.h"
#include "windows/theme.h"

// Generated with the QML module.
void qml_register_types_Corvexia_Ui();

namespace corvexia::gui {

namespace {

// Hindi texts take their letters from a Devanagari family that has a bold face, after the default
// family: the system's own choice for Devanagari may have none, and every emphasis would be lost.
void prefer_devanagari_family() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
  const QString devanagari = QString::fromLatin1(kDevanagariFamily);
  if (!QFontDatabase::families(QFontDatabase::Devanagari).contains(devanagari)) return;
  QFont font = QGuiApplication::font();
  QStringList families = font.families();
  if (families.isEmpty()) families << font.family();
  if (families.contains(devanagari)) return;
  families << devanagari;
  font.setFamilies(families);
  QGuiApplication::setFont(font);
}

}  // namespace

void init_ui() {
  static const bool done = [] {
    qml_register_types_Corvexia_Ui();
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    return true;
  }();
  (void)done;
  prefer_devanagari_family();
}

namespace {

// Makes the objects of asynchronous loaders in slices of a few milliseconds, a slice a
// millisecond after the last, so that input, frames and the other timers get their turns in
// between (a timer that is always due would take the loop's turns ahead of them).
class SlicedIncubation final : public QObject, public QQmlIncubationController {
 public:
  explicit SlicedIncubation(QObject* parent) : QObject(parent) {
    timer_.setInterval(1);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      incubateFor(kSliceMs);
      if (incubatingObjectCount() == 0) timer_.stop();
    });
  }

 protected:
  void incubatingObjectCountChanged(int count) override {
    if (count > 0 && !timer_.isActive()) timer_.start();
  }

 private:
  static constexpr int kSliceMs = 4;
  QTimer timer_;
};

}  // namespace

void configure_engine(QQmlEngine& engine) {
  init_ui();
  // Before the engine makes any item: an item's interface, once asked for, stays cached.
  report_progress_values();
  report_expandable_rows();
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  // Qt's own dialogs (the Open dialog) come in a version per style, picked by a file selector:
  // without one they take the basic version, whose selected row puts the highlighted text on
  // a pale tint of the highlight, unreadable with this palette.
  new QQmlFileSelector(&engine, &engine);
  // A child of the engine: it goes with it.
  engine.setIncubationController(new SlicedIncubation(&engine));
}

void set_up_window(QQuickWindow& window, Theme& theme) {
  follow_theme(window, theme);
  hide_masked_text(window);
  report_progress_values();
  report_expandable_rows();
}

Result<QQuickWindow*> make_window(QQmlEngine& engine, const QString& type, const QVariantMap& properties,
                                  std::string_view what) {
  QQmlComponent component(&engine);
  component.setData(QStringLiteral("import Corvexia.Ui\n%1 {}\n").arg(type).toUtf8(), QUrl());
  QObject* root = component.createWithInitialProperties(properties);
  auto* window = qobject_cast<QQuickWindow*>(root);
  if (window == nullptr) {
    delete root;
    return fail(fmt::format("creating the {}: {}", what, component.errorString().trimmed().toStdString()));
  }
  return window;
}

Result<QQuickWindow*> make_program_window(QQmlEngine& engine, const QString& type, QObject* state, Theme& theme,
                                          Language& language, std::string_view what) {
  QQuickWindow* window = CVX_TRY(make_window(engine, type,
                                             {{QStringLiteral("state"), QVariant::fromValue(state)},
                                              {QStringLiteral("theme"), QVariant::fromValue(&theme)},
                                              {QStringLiteral("language"), QVariant::fromValue(&language)}},
                                             what));
  set_up_window(*window, theme);
  return window;
}

Result<void> run_window(QQuickWindow* window, std::string_view what) {
  if (window == nullptr) return fail(fmt::format("the {} is gone", what));
  const QPointer<QQuickWindow> shown(window);
  shown->show();
  QCoreApplication::exec();
  if (shown) shown->hide();
  return {};
}

}  // namespace corvexia::gui

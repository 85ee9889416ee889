// The records the QML components read, as value types: a component is given a new value whole
// whenever the controller has one, and reads the record's fields by their own names.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <string_view>
#include <QtQml/qqmlregistration.h>

#include "jobs/progress.h"
#include "util/error.h"

class QQmlEngine;
class QQuickWindow;
class QQuickWindow;

namespace corvexia::gui {

class TaskView {
  Q_GADGET
  QML_VALUE_TYPE(taskView)
  Q_PROPERTY(QString progress_text READ progress_text)
  Q_PROPERTY(QString archive_text READ archive_text)
  Q_PROPERTY(QString status READ status)
  Q_PROPERTY(QString detail READ detail)
  Q_PROPERTY(QString title READ title)
  Q_PROPERTY(QString message READ message)
  Q_PROPERTY(QString rate_text READ rate_text)
  Q_PROPERTY(QString space_text READ space_text)
  Q_PROPERTY(QString queue_text READ queue_text)
  Q_PROPERTY(double progress READ progress)
  Q_PROPERTY(int phase READ phase)
  Q_PROPERTY(bool restorable READ restorable)
  Q_PROPERTY(bool extracted READ extracted)
  Q_PROPERTY(bool retryable READ retryable)
  Q_PROPERTY(bool is_test READ is_test)

 public:
  TaskView() = default;
  explicit TaskView(TaskViewData data) : data_(std::move(data)) {}

  const TaskViewData& data() const { return data_; }
  bool operator==(const TaskView&) const = default;

  QString progress_text() const { return text(data_.progress_text); }
  QString archive_text() const { return text(data_.archive_text); }
  QString status() const { return text(data_.status); }
  QString detail() const { return text(data_.detail); }
  QString title() const { return text(data_.title); }
  QString message() const { return text(data_.message); }
  QString rate_text() const { return text(data_.rate_text); }
  QString space_text() const { return text(data_.space_text); }
  QString queue_text() const { return text(data_.queue_text); }
  double progress() const { return data_.progress; }
  int phase() const { return int(data_.phase); }
  bool restorable() const { return data_.restorable; }
  bool extracted() const { return data_.extracted; }
  bool retryable() const { return data_.retryable; }
  bool is_test() const { return data_.is_test; }

 private:
  static QString text(const std::string& s) { return QString::fromStdString(s); }
  TaskViewData data_;
};

class SpacePlanView {
  Q_GADGET
  QML_VALUE_TYPE(spacePlan)
  Q_PROPERTY(QString available_after_text READ available_after_text)
  Q_PROPERTY(QString available_text READ available_text)
  Q_PROPERTY(QString required_removed_text READ required_removed_text)
  Q_PROPERTY(QString reserved_text READ reserved_text)
  Q_PROPERTY(QString required_text READ required_text)
  Q_PROPERTY(QString required_kept_text READ required_kept_text)
  Q_PROPERTY(QString notes READ notes)
  Q_PROPERTY(QString headline READ headline)
  Q_PROPERTY(double bar READ bar)
  Q_PROPERTY(bool fits READ fits)
  Q_PROPERTY(bool keep_archive READ keep_archive)
  Q_PROPERTY(bool present READ present)

 public:
  SpacePlanView() = default;
  explicit SpacePlanView(SpacePlanData data) : data_(std::move(data)) {}

  const SpacePlanData& data() const { return data_; }
  bool operator==(const SpacePlanView&) const = default;

  QString available_after_text() const { return text(data_.available_after_text); }
  QString available_text() const { return text(data_.available_text); }
  QString required_removed_text() const { return text(data_.required_removed_text); }
  QString reserved_text() const { return text(data_.reserved_text); }
  QString required_text() const { return text(data_.required_text); }
  QString required_kept_text() const { return text(data_.required_kept_text); }
  QString notes() const { return text(data_.notes); }
  QString headline() const { return text(data_.headline); }
  double bar() const { return data_.bar; }
  bool fits() const { return data_.fits; }
  bool keep_archive() const { return data_.keep_archive; }
  bool present() const { return data_.present; }

 private:
  static QString text(const std::string& s) { return QString::fromStdString(s); }
  SpacePlanData data_;
};

// How long a notice stays over a window.
inline constexpr std::chrono::seconds kNoticeLife(6);

// The Devanagari family the Hindi texts are drawn with (fonts-noto-core): it has a bold face.
inline constexpr const char* kDevanagariFamily = "Noto Sans Devanagari";

// Registers the QML module's types and picks the Fusion style; once, before the first engine.
// With a graphical application, also puts the Devanagari family behind the default font.
void init_ui();

// Lets `engine` import the module compiled into this program, and makes the objects of its
// asynchronous loaders a few milliseconds at a time.
void configure_engine(QQmlEngine& engine);

// The module's window component `type` made with `properties` (not shown), or the engine's
// errors after "creating the {what}".
Result<QQuickWindow*> make_window(QQmlEngine& engine, const QString& type, const QVariantMap& properties,
                                  std::string_view what);
// Shows the window, runs the event loop until it ends and hides the window again.
Result<void> run_window(QQuickWindow* window, std::string_view what);

class Theme;
// Prepares a window for the module's components: the controls' palette follows `theme`, masked
// fields keep their text from assistive tools and progress indicators tell them their value.
// Once per window, before it is shown.
void set_up_window(QQuickWindow& window, Theme& theme);

class Language;
// A program window: the module's window component `type` over its state object, theme and
// language, set up as set_up_window says (not shown).
Result<QQuickWindow*> make_program_window(QQmlEngine& engine, const QString& type, QObject* state, Theme& theme,
                                          Language& language, std::string_view what);

}  // namespace corvexia::gui

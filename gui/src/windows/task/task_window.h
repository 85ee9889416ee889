// The task window: the only window of a task launch (an extraction or test started from the
// file manager's menu). Its state object holds what the QML shows and carries the window's
// callbacks as signals; the controller builds one queued job per archive, wires the callbacks
// to the runner and to the two questions, and runs the window until it closes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "text/language.h"
#include "jobs/progress.h"
#include "jobs/questions.h"
#include "jobs/runner.h"
#include "windows/settings.h"
#include "windows/task/task.h"
#include "windows/theme.h"
#include "windows/ui_values.h"
#include "util/error.h"

class QQmlEngine;
#include <QQuickWindow>

namespace corvexia::gui {

class Runner;

// What the task window's QML reads, and the callbacks it fires.
class TaskWindowState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The task window's controller makes its state.")
  Q_PROPERTY(corvexia::gui::TaskView task READ task NOTIFY taskChanged)
  Q_PROPERTY(QString space_check READ space_check NOTIFY spacePlanChanged)
  Q_PROPERTY(QString space_notes READ space_notes NOTIFY spacePlanChanged)
  Q_PROPERTY(QString password_archive READ password_archive NOTIFY passwordChanged)
  Q_PROPERTY(bool password_incorrect READ password_incorrect NOTIFY passwordChanged)
  Q_PROPERTY(bool password_visible READ password_visible NOTIFY passwordChanged)
  Q_PROPERTY(QString replace_message READ replace_message NOTIFY replaceChanged)
  Q_PROPERTY(QString replace_explanation READ replace_explanation NOTIFY replaceChanged)
  Q_PROPERTY(QString replace_next_label READ replace_next_label NOTIFY replaceChanged)
  Q_PROPERTY(bool replace_visible READ replace_visible NOTIFY replaceChanged)
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
  Q_PROPERTY(bool notice_is_error READ notice_is_error NOTIFY noticeChanged)

 public:
  explicit TaskWindowState(QObject* parent = nullptr);

  TaskView task() const { return task_; }
  const SpacePlanData& space_plan() const { return space_plan_; }
  // "Available: …. Required: …, plus … reserved.", English only.
  QString space_check() const;
  QString space_notes() const { return QString::fromStdString(space_plan_.notes); }
  QString password_archive() const { return password_archive_; }
  bool password_incorrect() const { return password_incorrect_; }
  bool password_visible() const { return password_visible_; }
  QString replace_message() const { return replace_message_; }
  QString replace_explanation() const { return replace_explanation_; }
  QString replace_next_label() const { return replace_next_label_; }
  bool replace_visible() const { return replace_visible_; }
  QString notice() const { return notice_; }
  bool notice_is_error() const { return notice_is_error_; }

  void set_task(const TaskViewData& data);
  void set_space_plan(const SpacePlanData& plan);
  void show_password(QString archive, bool incorrect);
  void hide_password();
  void show_replace(QString message, QString explanation, QString next_label);
  void hide_replace();
  // Shows `text` over the window for the notice's life (`kNoticeLife`), then clears it; a new
  // notice replaces the one shown and starts its life again.
  void show_notice(QString text, bool is_error);
  // The timer that clears the notice (for tests).
  QTimer& notice_timer() { return notice_timer_; }

 signals:
  void taskChanged();
  void spacePlanChanged();
  void passwordChanged();
  void replaceChanged();
  void noticeChanged();

  // The window's callbacks (the QML fires them).
  void pause();
  void resume();
  void open_folder();
  void restore_archive();
  void close();
  void password_entered(const QString& password);
  void password_cancelled();
  void replace_chosen(int choice, bool do_same);
  void replace_cancelled();

 private:
  TaskView task_;
  SpacePlanData space_plan_;
  QString password_archive_;
  bool password_incorrect_ = false;
  bool password_visible_ = false;
  QString replace_message_, replace_explanation_, replace_next_label_;
  bool replace_visible_ = false;
  QString notice_;
  bool notice_is_error_ = false;
  QTimer notice_timer_;
};

// One task window: its engine, theme, state and the QML window. UI thread only.
class TaskWindow {
 public:
  // Loads the QML window (not shown yet), or the error of the QML engine.
  static Result<std::unique_ptr<TaskWindow>> create();
  ~TaskWindow();
  TaskWindow(const TaskWindow&) = delete;
  TaskWindow& operator=(const TaskWindow&) = delete;

  TaskWindowState* state() const { return state_; }
  Theme* theme() const { return theme_; }
  Language* language() const { return language_; }
  QQuickWindow* window() const { return window_; }
  // Shows the window, runs the event loop until it ends and hides the window.
  Result<void> run();

 private:
  TaskWindow() = default;
  std::unique_ptr<QQmlEngine> engine_;
  QPointer<TaskWindowState> state_;
  QPointer<Theme> theme_;
  QPointer<Language> language_;
  QPointer<QQuickWindow> window_;
};

namespace task_window {

// Where an archive of a task is extracted: none for a test.
std::optional<std::filesystem::path> task_destination(startup::TaskKind kind, const std::filesystem::path& archive,
                                                      const std::filesystem::path& folder = {});

struct Built {
  std::unique_ptr<TaskWindow> window;
  std::shared_ptr<Runner> runner;
  // Starts the queue; run once, after the window's first frame.
  std::function<void()> start;
};
// The window with one queued job per archive, every callback wired, shown; no job started.
// Jobs run on real job threads unless tests give their own starter.
Result<Built> build(startup::Task task, const settings::Settings& settings,
                    std::function<void(std::string, Job, JobControlPtr)> starter = {});

// The task window's Open folder (see runner.h).
using runner::open_destination;

}  // namespace task_window
}  // namespace corvexia::gui

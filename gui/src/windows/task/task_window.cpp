/*
 * Builds the window of a task launch and connects it to the runner that carries out its jobs.
 * build() turns the archives into a queue of jobs, each paired with its view state, loads the QML
 * window and wires both directions. Views from the runner reach the QML through TaskWindowState's
 * setters, and the signals the QML fires go back to the runner or answer a waiting question. Each
 * question's request rests in a shared cell between being shown and being answered. No job starts
 * until the caller runs the returned start function, which hands the queue over.
 */
#include "windows/task/task_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <fmt/core.h>

#include "platform/platform.h"
#include "jobs/runner.h"
#include "session/session.h"
#include "text/ui_text.h"

namespace corvexia::gui {

namespace fs = std::filesystem;

namespace {
QString q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

// --- state ---------------------------------------------------------------------------------

TaskWindowState::TaskWindowState(QObject* parent) : QObject(parent) {
  // Single shot, so one start clears the notice once. The error flag keeps its last value until
  // show_notice() sets it with the next text.
  notice_timer_.setSingleShot(true);
  QObject::connect(&notice_timer_, &QTimer::timeout, this, [this] {
    notice_.clear();
    emit noticeChanged();
  });
}

void TaskWindowState::show_notice(QString text, bool is_error) {
  notice_ = std::move(text);
  notice_is_error_ = is_error;
  emit noticeChanged();
  notice_timer_.start(kNoticeLife);
}

QString TaskWindowState::space_check() const {
  return q(fmt::format("Available: {}. Required: {}, plus {} reserved.", space_plan_.available_text,
                       space_plan_.required_text, space_plan_.reserved_text));
}

void TaskWindowState::set_task(const TaskViewData& data) {
  // A report equal to the one shown emits nothing, so the QML does not evaluate its bindings again
  // for it.
  if (task_.data() == data) return;
  task_ = TaskView(data);
  emit taskChanged();
}

void TaskWindowState::set_space_plan(const SpacePlanData& plan) {
  if (space_plan_ == plan) return;
  space_plan_ = plan;
  emit spacePlanChanged();
}

// One signal serves all the password properties, so it is emitted after the last of them is set;
// otherwise a binding could show the new archive with the old incorrect flag.
void TaskWindowState::show_password(QString archive, bool incorrect) {
  password_archive_ = std::move(archive);
  password_incorrect_ = incorrect;
  password_visible_ = true;
  emit passwordChanged();
}

void TaskWindowState::hide_password() {
  password_visible_ = false;
  emit passwordChanged();
}

void TaskWindowState::show_replace(QString message, QString explanation, QString next_label) {
  replace_message_ = std::move(message);
  replace_explanation_ = std::move(explanation);
  replace_next_label_ = std::move(next_label);
  replace_visible_ = true;
  emit replaceChanged();
}

void TaskWindowState::hide_replace() {
  replace_visible_ = false;
  emit replaceChanged();
}

// --- window --------------------------------------------------------------------------------

Result<std::unique_ptr<TaskWindow>> TaskWindow::create() {
  // The constructor is private, which std::make_unique cannot call.
  std::unique_ptr<TaskWindow> window(new TaskWindow());
  window->engine_ = std::make_unique<QQmlEngine>();
  configure_engine(*window->engine_);
  // The engine is the parent of the state, the theme and the language and deletes them with
  // itself; the QPointer members only observe them.
  window->state_ = new TaskWindowState(window->engine_.get());
  window->theme_ = new Theme(window->engine_.get());
  window->language_ = new Language(window->engine_.get());
  window->window_ = CVX_TRY(make_program_window(*window->engine_, QStringLiteral("TaskWindow"), window->state_.data(),
                                                *window->theme_, *window->language_, "task window"));
  return window;
}

// The window goes before the engine, because its QML reads the state, theme and language that the
// engine owns; the members are destroyed only after this body. If the window is already gone the
// pointer is null, and deleting null does nothing.
TaskWindow::~TaskWindow() { delete window_.data(); }

Result<void> TaskWindow::run() { return run_window(window_, "task window"); }

namespace task_window {
namespace {

// Replaces bytes that are not UTF-8 with U+FFFD (QString does).
std::string display_name(const fs::path& path) { return QString::fromStdString(path.filename().string()).toStdString(); }

void show_task_state(const QPointer<TaskWindowState>& state, const TaskViewState& view) {
  // The runner is shared and can outlive the window, so a view that arrives after the state is
  // gone is dropped.
  if (!state) return;
  state->set_task(view.view);
  state->set_space_plan(view.space);
}

// The replace question's texts in the window's language.
void present_replace(const QPointer<TaskWindowState>& state, const PendingReplace& cell, ReplaceRequest request) {
  if (!state) return;
  // The label takes its count as an int32_t, so a larger number is held at the type's maximum:
  // 3000000000 becomes 2147483647, while the formatted text passed beside it still carries the
  // full number.
  const uint64_t capped = std::min<uint64_t>(request.remaining, 2147483647);
  state->show_replace(q(ui_text::file_exists(request.name, request.folder)),
                      q(ui_text::replace_explanation(request.archive_removed)),
                      q(ui_text::apply_to_next_files(int32_t(capped), progress::format_count(request.remaining))));
  // Comes last, because the texts above are read from the request that is moved away here.
  set_pending_replace(cell, std::move(request));
}

// The window's close box: closing now, or waiting until the job stops.
class CloseFilter : public QObject {
 public:
  CloseFilter(std::shared_ptr<Runner> runner, QObject* parent) : QObject(parent), runner_(std::move(runner)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      // A false result means the window has to wait. Ignoring the event keeps the window open, and
      // returning true stops the event here, so that the window's own handler cannot accept it
      // after all.
      if (!runner_->request_close()) {
        event->ignore();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::shared_ptr<Runner> runner_;
};

}  // namespace

std::optional<fs::path> task_destination(startup::TaskKind kind, const fs::path& archive, const fs::path& folder) {
  switch (kind) {
    case startup::TaskKind::ExtractHere:
      // A bare name such as "a.zip" has an empty parent path, so the current folder is named
      // explicitly; "/data/a.zip" gives "/data".
      return archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    case startup::TaskKind::ExtractTo:
      return session::derive_output_folder(archive);
    case startup::TaskKind::ExtractInto:
      return folder;
    case startup::TaskKind::Test:
    case startup::TaskKind::ExtractFiles:
      return std::nullopt;
  }
  return std::nullopt;
}

// Each failure return comes before install_runner(), so a build that fails leaves no runner and no
// question handler installed.
Result<Built> build(startup::Task task, const settings::Settings& settings,
                    std::function<void(std::string, Job, JobControlPtr)> starter) {
  // task_destination() gives none for this kind just as it does for a test, and the loop below
  // makes a test job of an archive without a destination, so the kind has to be turned away first.
  if (task.kind == startup::TaskKind::ExtractFiles) return fail("no destination folder was chosen");
  std::vector<std::pair<TaskViewState, Job>> queue;
  for (const fs::path& given : task.archives) {
    // The shown name and the destination come from the resolved archive, while the job keeps the
    // path as given. When resolving fails the given path serves for both, and the archive keeps
    // its place in the queue.
    const fs::path archive = [&] {
      auto resolved = session::resolve_archive(given);
      return resolved ? resolved->archive : given;
    }();
    std::string name = display_name(archive);
    const auto destination = task_destination(task.kind, archive, task.folder);
    if (!destination) {
      queue.emplace_back(TaskViewState::new_test(std::move(name)), TestJob{given, std::nullopt});
      continue;
    }
    // The values are matched to the job's members by position, so their order matters. The archive
    // is kept when either the task or the settings ask for it.
    ExtractJob job{given,
                   destination,
                   std::nullopt,
                   settings.keep_free,
                   settings.verify_first,
                   task.keep_archive || settings.keep_archive,
                   task.kind == startup::TaskKind::ExtractHere};
    TaskViewState state = TaskViewState::new_extract(false, std::move(name));
    // Copied from the job, so that the view shows the combined choice and not the task's alone;
    // the job is moved into the queue only afterwards.
    state.keep_archive = job.keep_archive;
    state.set_destination(*destination);
    queue.emplace_back(std::move(state), std::move(job));
  }
  if (queue.empty()) return fail("no archive given");

  auto window = CVX_TRY(TaskWindow::create());
  QPointer<TaskWindowState> state = window->state();
  auto runner =
      Runner::create([state](const TaskViewState& view) { show_task_state(state, view); }, std::move(starter));
  install_runner(runner);
  // Shows the first archive before any job runs; the check for an empty queue above makes front()
  // valid.
  state->set_task(queue.front().first.view);
  QPointer<QQuickWindow> native = window->window();
  // With the setting on, the hook hides the window and ends the event loop that TaskWindow::run()
  // waits in. With it off no hook is set, and the window stays open.
  if (settings.close_when_done)
    runner->set_completion_hook([native] {
      if (!native) return;
      native->hide();
      QCoreApplication::quit();
    });

  // The state is both sender and context of these connections, so they end with it and release
  // their share of the runner. The runner's own callback holds the state only through a QPointer,
  // so the two do not keep each other alive.
  QObject::connect(state, &TaskWindowState::pause, state, [runner] { runner->request_pause(); });
  QObject::connect(state, &TaskWindowState::resume, state, [runner] { runner->restart(); });
  // A folder that no program opens is named in a notice, as the main window does.
  QObject::connect(state, &TaskWindowState::open_folder, state, [runner, state] {
    const std::optional<fs::path> folder = open_destination(*runner);
    if (folder && state) state->show_notice(q(ui_text::no_folder_handler(folder->string())), true);
  });
  QObject::connect(state, &TaskWindowState::restore_archive, state, [runner] { runner->start_restore(); });

  // The cell is shared by the handler and both answering slots, and lives on the heap because
  // build() has returned by the time a question is asked.
  auto password = std::make_shared<std::optional<PasswordRequest>>();
  install_password_handler([state, password](PasswordRequest request) {
    if (!state) return;
    // The archive and the flag are read here before the request is moved into the cell.
    state->show_password(q(request.archive), request.incorrect);
    set_pending_password(password, std::move(request));
  });
  QObject::connect(state, &TaskWindowState::password_entered, state, [state, password](const QString& text) {
    if (state) state->hide_password();
    send_password_answer(password, text.toStdString());
  });
  QObject::connect(state, &TaskWindowState::password_cancelled, state, [state, password] {
    if (state) state->hide_password();
    // No value means the question was dismissed; an empty password entered by the user is sent as
    // an empty string instead.
    send_password_answer(password, std::nullopt);
  });

  auto replace = std::make_shared<std::optional<ReplaceRequest>>();
  install_replace_handler(
      [state, replace](ReplaceRequest request) { present_replace(state, replace, std::move(request)); });
  QObject::connect(state, &TaskWindowState::replace_chosen, state, [state, replace](int choice, bool do_same) {
    if (state) state->hide_replace();
    // The QML passes the choice as a plain number, which replace_choice() converts for the answer.
    send_replace_answer(replace, ReplaceAnswer{replace_choice(choice), do_same});
  });
  QObject::connect(state, &TaskWindowState::replace_cancelled, state, [state, replace] {
    if (state) state->hide_replace();
    send_replace_answer(replace, std::nullopt);
  });

  QObject::connect(state, &TaskWindowState::close, state, [runner] { runner->request_close(); });
  // The window owns the filter, so the filter and its share of the runner go with it.
  native->installEventFilter(new CloseFilter(runner, native));
  // Under X11 the window stays transparent until its first frame is drawn, so that the empty
  // (black) surface the server shows meanwhile is never seen. (A Wayland compositor shows a
  // surface only with its first frame; other platforms cannot make a window transparent.) The
  // signal may come from the render thread.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    // Set before show(), or the surface could be seen before its first frame.
    native->setOpacity(0.0);
    QObject::connect(
        native, &QQuickWindow::frameSwapped, native, [native] { native->setOpacity(1.0); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
  }
  native->show();

  // std::function needs a callable that can be copied, so the queue sits behind a shared pointer.
  // Copies of the function share that one queue, and the first call moves its contents out.
  auto start = [runner, queue = std::make_shared<decltype(queue)>(std::move(queue))]() mutable {
    runner->start_queue(std::move(*queue));
  };
  return Built{std::move(window), runner, std::move(start)};
}

}  // namespace task_window
}  // namespace corvexia::gui

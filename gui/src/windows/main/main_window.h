// The main window's controller: the state that its handlers share (`MainApp`), the wiring of
// every action of the window's state object to its handler, opening an archive on a worker with
// the reading percentage, Back, drops, the progress page in the UI language, the context-menu
// option, notices and the About window. Everything here runs on the UI thread, except the bodies
// of the workers it starts, which reach the UI thread only by posting closures.
#pragma once

#include <QPointer>
#include <QQuickWindow>
#include <QUrl>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archive/archive.h"
#include "desktop/backend.h"
#include "windows/main/entries.h"
#include "jobs/job.h"
#include "text/language.h"
#include "windows/main/main_window_state.h"
#include "windows/settings.h"
#include "windows/theme.h"
#include "jobs/progress.h"
#include "util/error.h"

class QQmlEngine;
class QQuickWindow;
class QTimer;

namespace corvexia::gui {

class ArchivePage;
class Runner;
class TaskViewState;

// The main window: its QML engine, theme, language, state object and the QML window. UI thread only.
class MainWindow {
 public:
  // Loads the QML window (not shown yet), or the error of the QML engine.
  static Result<std::unique_ptr<MainWindow>> create();
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  MainWindowState* state() const { return state_; }
  Theme* theme() const { return theme_; }
  Language* language() const { return language_; }
  QQuickWindow* window() const { return window_; }
  QQmlEngine* engine() const { return engine_.get(); }
  // Shows the window, runs the event loop until it ends and hides the window.
  Result<void> run();

 private:
  MainWindow() = default;
  std::unique_ptr<QQmlEngine> engine_;
  QPointer<MainWindowState> state_;
  QPointer<Theme> theme_;
  QPointer<Language> language_;
  QPointer<QQuickWindow> window_;
};

namespace main_window {

namespace fs = std::filesystem;

// What the controller asks of the world, replaceable by tests.
struct Services {
  // The opening worker's body.
  std::function<Result<entries::OpenedArchive>(const fs::path& archive, std::optional<std::string> password,
                                               const std::shared_ptr<archive::ReadProgress>& progress)>
      load_entries;
  // Worker threads: whether the context-menu entries are registered; adding or removing them.
  std::function<bool()> context_menu_registered;
  std::function<Result<void>(bool add)> set_context_menu;
  // Opens a folder or a web page with the system's handler; failures are ignored.
  std::function<void(const QUrl&)> open_url;
  // Makes the About window (none when it cannot be made).
  std::function<QQuickWindow*()> make_about_window;
  // Starts a job thread for the runner (empty: real job threads).
  std::function<void(std::string name, Job job, JobControlPtr control)> start_job;
};
Services default_services();

// The main window's state that outlives single events; one per window, shared by its handlers.
// UI thread only.
struct MainApp {
  std::optional<fs::path> settings_path;  // none: settings changes are never written
  QPointer<MainWindowState> window;
  std::shared_ptr<Runner> runner;
  // The archive page's content: entries, options, destination, reserve, the plan slot and its
  // worker, and the job commands.
  std::shared_ptr<ArchivePage> page;
  std::optional<fs::path> archive;  // being opened or shown
  uint64_t open_generation = 0;     // request number of the last open
  // The reading of the open in progress; none once its result is shown or it is cancelled.
  std::shared_ptr<archive::ReadProgress> reading;
  // What the window showed before the opens in progress began: where a cancelled open goes back to.
  struct BeforeOpen {
    int page = 0;  // the start page, the archive page (with no task on it) or the open-failed page
    QString archive_name;
    std::optional<fs::path> archive;
    std::optional<std::string> password;
  };
  std::optional<BeforeOpen> before_open;
  QPointer<QQuickWindow> about_window;
  std::optional<std::string> password;  // what the open archive was opened with
  std::unique_ptr<QTimer> notice_timer;
  std::unique_ptr<QTimer> open_timer;
  bool context_menu_touched = false;
  std::deque<bool> context_menu_switches;  // switches of the option not yet done, the running one first
  Services services;

  MainApp();
  ~MainApp();
  MainApp(const MainApp&) = delete;
  MainApp& operator=(const MainApp&) = delete;
};

// The UI thread's slot of the main window's app (the window built last); empty until then.
std::shared_ptr<MainApp> current_app();

// Fills `window` from the settings, makes the runner and the app, connects every action of the
// window to its handler, installs the question handlers and starts the context-menu check.
// `window` must outlive nothing: the app holds it weakly.
std::shared_ptr<MainApp> attach(MainWindowState& window, const settings::Settings& settings,
                                std::optional<fs::path> settings_path, Services services = default_services());

struct Built {
  std::unique_ptr<MainWindow> window;
  std::shared_ptr<MainApp> app;
};
// The working main window: filled from the settings, every handler installed (also on the
// window's close box and on the drop hooks), the archive given on the command line opening, shown.
Result<Built> build(std::optional<fs::path> archive, const DropHooksPtr& drop_hooks, const settings::Settings& settings,
                    std::optional<fs::path> settings_path, Services services = default_services());

// The About window, made with the main window's engine and theme (not shown), or none. With a
// `parent` it is that window's child: it stays above it and opens centred on it.
QQuickWindow* make_about_window(QQmlEngine& engine, Theme& theme, const Services& services,
                                QWindow* parent = nullptr);
// Shows the About window centred on its parent window (where it is, at its size now) and raises it.
void present_about(QQuickWindow& about);

// The project's home page and its latest release.
QUrl project_page();
QUrl latest_release_page();
// The open-file dialog's two name filters, in the UI language.
QStringList open_dialog_filters();
// The reserved space in GB as the field shows it: "2", "0.5", "0.000000001".
std::string reserved_space_text(uint64_t keep_free);

// Starts opening `path` (nothing while a job is active). An open still reading is given up.
void open_archive(const std::shared_ptr<MainApp>& app, const fs::path& path);
// Gives up the open in progress: its reading stops at its next read, its result is dropped, and
// the window goes back to what it showed before (the archive shown then, the open-failed page,
// or the start page). Nothing while no open is reading or a question about it is shown.
void cancel_opening(MainApp& app);
// The opening worker's result, on the UI thread; dropped unless `request` is still the newest.
void show_opened_archive(Result<entries::OpenedArchive> result, uint64_t request);
// The reading-progress timer's body.
void show_reading_progress(const QPointer<MainWindowState>& window, const archive::ReadProgress& progress,
                           std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now);
// The information line of an opened archive: "ZIP archive · 1.2 GB · 1,234 entries · 3.4 GB uncompressed".
std::string archive_info(const entries::OpenedArchive& opened);

// The main window's view pusher: the runner's state with its texts in the UI language.
TaskViewData translated_task(const TaskViewState& state);

// Shows a notice in the status line and clears it 6 seconds later.
void show_notice(MainApp& app, const QString& text, bool is_error);

}  // namespace main_window
}  // namespace corvexia::gui

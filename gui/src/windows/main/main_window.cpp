/*
 * Runs the main window: builds it, connects its signals to actions and decides which page it
 * shows. build makes the window, and attach creates the app with its runner, archive page and
 * handlers. An open goes from open_archive to a worker and returns through post_to_ui to
 * show_opened_archive, which drops a result whose number is no longer the current open_generation.
 * Work that comes back from a worker looks the app up again with current_app instead of holding
 * it, so it does nothing once the app or its window is gone.
 */
#include "windows/main/main_window.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLibraryInfo>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "windows/main/archive_page.h"
#include "windows/main/entries_model.h"
#include "text/language.h"
#include "windows/main/main_window_state.h"
#include "jobs/progress.h"
#include "jobs/questions.h"
#include "jobs/runner.h"
#include "desktop/shell.h"
#include "windows/theme.h"
#include "jobs/threads.h"
#include "text/ui_text.h"
#include "windows/ui_values.h"
#include "util/format.h"

#ifndef CORVEXIA_PROJECT_PAGE
// A build may define either macro itself; these values apply when it does not. The page must stay
// a string literal without a trailing slash, because latest_release_page appends to it by literal
// concatenation.
#define CORVEXIA_PROJECT_PAGE "https://github.com/corvexia/corvexia"
#endif
#ifndef CORVEXIA_VERSION
#define CORVEXIA_VERSION "0.1.10"
#endif

namespace corvexia::gui {

Result<std::unique_ptr<MainWindow>> MainWindow::create() {
  std::unique_ptr<MainWindow> window(new MainWindow());
  // The engine comes first because the state, the theme and the language are handed it, and the
  // window comes last because it takes all three.
  window->engine_ = std::make_unique<QQmlEngine>();
  configure_engine(*window->engine_);
  window->state_ = new MainWindowState(window->engine_.get());
  window->theme_ = new Theme(window->engine_.get());
  window->language_ = new Language(window->engine_.get());
  window->window_ = CVX_TRY(make_program_window(*window->engine_, QStringLiteral("MainWindow"), window->state_.data(),
                                                *window->theme_, *window->language_, "main window"));
  return window;
}

// The body of a destructor runs before the members are destroyed, so the window goes while the
// engine it was made with still exists.
MainWindow::~MainWindow() { delete window_.data(); }

Result<void> MainWindow::run() { return run_window(window_, "main window"); }

namespace main_window {
namespace {

using Clock = std::chrono::steady_clock;
using texts::Plural;
using texts::Text;

// Set by attach and empty on other threads. current_app returns a shared pointer, so a caller that
// keeps it holds the app alive until it is done.
thread_local std::shared_ptr<MainApp> app_slot;

// Progress is looked at every 100 ms, but its text appears only once an open has taken 500 ms, so
// a quick open shows no percentage.
constexpr std::chrono::milliseconds kOpenTimerPeriod(100);
constexpr std::chrono::milliseconds kReadingShownAfter(500);

// The length is passed along because a string_view need not end with a null character.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
std::string size(uint64_t bytes) { return util::format_size(bytes); }
// Three billion becomes 2147483647 instead of a negative number. Callers pass the exact number
// beside it as formatted text, so the clamp does not alter that text.
int32_t clamp_count(uint64_t n) {
  return n > uint64_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max() : int32_t(n);
}

// A path's last component for display, invalid UTF-8 replaced.
QString file_name_text(const fs::path& path) { return QString::fromUtf8(path.filename().string()); }

bool job_active(const MainApp& app) { return app.runner->state() && app.runner->state()->active(); }

// Paths equal component by component, so that "a//b" and "a/./b" name the same archive.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

void restart_single_shot(std::unique_ptr<QTimer>& timer, std::chrono::milliseconds interval,
                         std::function<void()> body) {
  if (!timer) {
    timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
  }
  // Dropping the earlier connection keeps the old body from running beside the new one, and start
  // on a running timer begins the interval again. A second notice therefore gets its full time and
  // is not wiped by the timeout of the first.
  timer->disconnect();
  QObject::connect(timer.get(), &QTimer::timeout, std::move(body));
  timer->start(interval);
}

}  // namespace

MainApp::MainApp() = default;
MainApp::~MainApp() = default;

std::shared_ptr<MainApp> current_app() { return app_slot; }

QUrl project_page() { return QUrl(QStringLiteral(CORVEXIA_PROJECT_PAGE)); }
QUrl latest_release_page() { return QUrl(QStringLiteral(CORVEXIA_PROJECT_PAGE "/releases/latest")); }

Services default_services() {
  Services s;
  s.load_entries = [](const fs::path& archive, std::optional<std::string> password,
                      const std::shared_ptr<archive::ReadProgress>& progress) {
    return entries::load_archive_entries(archive, std::move(password), progress,
                                         [](const std::string& name, bool incorrect) {
                                           return ask_password(name, incorrect);
                                         });
  };
  s.context_menu_registered = [] { return shell::context_menu_registered(); };
  s.set_context_menu = [](bool add) { return runner::set_shell_registration(add); };
  s.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  // There is no engine here to make a window with, so on_about shows nothing with this entry;
  // build replaces it.
  s.make_about_window = []() -> QQuickWindow* { return nullptr; };
  return s;
}

std::string reserved_space_text(uint64_t keep_free) {
  const double gb = double(keep_free) / 1e9;
  // The unit is 10^9 bytes, so 500000000 gives "0.5". The largest 64-bit count is about
  // 18446744073.7 and the smallest step 0.000000001, so the digits fit the buffer and the "0"
  // below is only a fallback.
  char buffer[64];
  // The shortest positional text that reads back as the same number ("0.5", "0.000000001").
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, gb, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

QStringList open_dialog_filters() {
  QStringList patterns;
  for (const char* extension : {"zip", "7z", "tar", "gz", "tgz", "xz", "txz", "rar", "r00", "exe", "001"}) {
    const QString lower = QString::fromLatin1(extension);
    // Both cases are listed for file systems that tell them apart. A name in mixed case such as
    // "a.Zip" is still reached through the second filter.
    patterns << QStringLiteral("*.") + lower << QStringLiteral("*.") + lower.toUpper();
  }
  return {q(pick(Text::filter_archives)) + QStringLiteral(" (") + patterns.join(u' ') + u')',
          q(pick(Text::filter_all_files)) + QStringLiteral(" (*)")};
}

// --- notices -------------------------------------------------------------------------------------

void show_notice(MainApp& app, const QString& text, bool is_error) {
  if (!app.window) return;
  app.window->set_notice(text);
  app.window->set_notice_is_error(is_error);
  // The timer can fire after the window is gone, so the callback tests its own copy of the window
  // pointer.
  restart_single_shot(app.notice_timer, kNoticeLife, [window = app.window] {
    if (window) window->set_notice(QString());
  });
}

// --- the progress page -----------------------------------------------------------------------------

TaskViewData translated_task(const TaskViewState& state) {
  // Works on a copy of the view and rebuilds its texts from the values in the state. The order of
  // the steps counts, since later ones overwrite earlier ones: the phase sets a message first,
  // then a failure, a restore and a passed test each replace it if present.
  TaskViewData view = state.view;
  view.title = ui_text::task_title(view.phase, view.is_test, state.restore_shown(), state.name);
  // This stands until a read percentage is known, which replaces it near the end.
  view.status = pick(Text::checking_disk_space);
  if (state.restore_shown())
    view.detail = pick(Text::detail_restore);
  else if (view.is_test)
    view.detail = pick(Text::detail_test);
  else if (state.destination)
    view.detail = ui_text::destination(state.destination->string());
  else
    view.detail.clear();
  // The speed is measured from the oldest to the newest kept sample. At least one second must lie
  // between them, as a shorter span says little; 10 seconds with no new bytes give 0 per second
  // and so the waiting text.
  if (!state.samples.empty() && !view.rate_text.empty()) {
    const auto& [first_at, first_bytes] = state.samples.front();
    const auto& [last_at, last_bytes] = state.samples.back();
    const double span = std::chrono::duration<double>(last_at - first_at).count();
    // A byte count that went down counts as no gain; the unsigned subtraction would otherwise wrap
    // to a huge number.
    const double gained = last_bytes >= first_bytes ? double(last_bytes - first_bytes) : 0.0;
    if (span >= 1.0 && gained / span < 1.0) view.rate_text = pick(Text::waiting_for_disk);
  }
  switch (view.phase) {
    case JobPhase::Verifying:
      if (!view.is_test) view.message = pick(Text::verifying_before_extracting);
      break;
    case JobPhase::Pausing: view.message = pick(Text::pausing_after_batch); break;
    case JobPhase::Checking:
      if (state.closing) view.message = pick(Text::pausing_after_batch);
      break;
    case JobPhase::Paused: view.message = pick(Text::paused_progress_saved); break;
    case JobPhase::Complete:
      // The kept or removed wording is for extractions alone; restores and tests get their
      // messages after the switch.
      if (!state.restore_shown() && !view.is_test) {
        std::string outcome(pick(state.keep_archive ? Text::extracted_archive_kept : Text::extracted_archive_removed));
        if (state.warnings) {
          // "{} {}." with the outcome and the warning, which may end with a full stop of its own.
          std::string_view warning = *state.warnings;
          if (!warning.empty() && warning.back() == '.') warning.remove_suffix(1);
          outcome = outcome + " " + std::string(warning) + ".";
        }
        view.message = outcome;
      }
      break;
    default: break;
  }
  if (state.failure_message) view.message = ui_text::progress_saved(*state.failure_message);
  if (state.restore) view.message = restore_text(*state.restore);
  if (state.tested_entries)
    view.message = ui_text::test_passed(clamp_count(*state.tested_entries), progress::format_count(*state.tested_entries));
  if (state.read_percent) view.status = ui_text::reading_archive(*state.read_percent);
  // A line that the view left empty stays empty: the counts only reword a text that is already
  // there. The archive and rate lines below follow the same rule.
  if (state.counts && !view.progress_text.empty())
    view.progress_text = ui_text::done_of_total(size(state.counts->first), size(state.counts->second));
  if (state.archive_remaining && !view.archive_text.empty())
    view.archive_text = ui_text::archive_remaining(size(*state.archive_remaining));
  if (state.rate && !view.rate_text.empty())
    view.rate_text = ui_text::speed_and_time_left(size(state.rate->first), time_left_text(state.rate->second));
  return view;
}

// --- opening -------------------------------------------------------------------------------------

namespace {

void start_open_timer(MainApp& app, std::shared_ptr<archive::ReadProgress> progress) {
  if (!app.open_timer) app.open_timer = std::make_unique<QTimer>();
  // The previous open's callback goes, and with it that callback's share of the old progress.
  app.open_timer->disconnect();
  // The start time is fixed when the callback is made, so each tick measures from the same moment.
  // The callback shares ownership of the progress, which keeps the counters alive however the open
  // ends.
  QObject::connect(app.open_timer.get(), &QTimer::timeout,
                   [window = app.window, progress = std::move(progress), started = Clock::now()] {
                     show_reading_progress(window, *progress, started, Clock::now());
                   });
  app.open_timer->start(kOpenTimerPeriod);
}

}  // namespace

void open_archive(const std::shared_ptr<MainApp>& app, const fs::path& path) {
  if (job_active(*app)) return;
  MainWindowState* window = app->window;
  if (window == nullptr) throw std::logic_error("the main window outlives its app");
  // Raised before anything else changes, so that a result already on its way from an earlier open
  // no longer matches when it arrives.
  const uint64_t request = ++app->open_generation;
  if (app->reading) {
    // An open still reading is superseded: its reading stops and its result never comes.
    app->reading->cancelled.store(true);
  } else {
    // The first of the opens in progress: what the window shows now is where a cancel goes back
    // to. An archive page showing a task's outcome is not gone back to: the task is cleared below.
    MainPage page = MainPage(window->page());
    if (page == MainPage::Archive && app->runner->state()) page = MainPage::Start;
    if (page != MainPage::Archive && page != MainPage::OpenFailed) page = MainPage::Start;
    // Saved once for a whole chain of opens: with archive A shown, opening B and then C and
    // cancelling goes back to A, not to B. Pages other than Archive and OpenFailed have become
    // Start above.
    app->before_open =
        MainApp::BeforeOpen{int(page), window->archive_name(), app->archive, app->password};
  }
  app->runner->clear_state();
  window->set_task(TaskView());
  // before_open has a value here in both branches, because it is set before `reading` and the two
  // are cleared together when an open ends or is cancelled.
  app->page->begin_open(app->before_open->page == int(MainPage::Archive));
  window->set_archive_name(file_name_text(path));
  window->set_page(int(MainPage::Opening));
  window->set_status_text(QString());
  auto progress = std::make_shared<archive::ReadProgress>();
  app->reading = progress;
  start_open_timer(*app, progress);
  std::optional<std::string> password;
  // A password is carried over only when the same archive is opened again, as on_back does. The
  // test needs the old value of app->archive, so it must come before the assignment below. The
  // password of the last open is preferred to the one the runner remembers.
  if (app->archive && same_path(*app->archive, path))
    password = app->password ? app->password : app->runner->remembered_password();
  app->archive = path;
  // The worker gets its own copies and a share of the progress, and never touches the app, which
  // belongs to the UI thread.
  auto started = start_worker([load = app->services.load_entries, path, password = std::move(password),
                               progress = std::move(progress), request]() mutable {
    Result<entries::OpenedArchive> result = load(path, std::move(password), progress);
    // A cancelled open's result would be dropped anyway: it goes here, on this thread, so that
    // the UI thread never frees a large archive it has no use for.
    if (progress->cancelled.load()) return;
    // Behind a shared pointer the closure can be copied without copying the result; the UI side
    // then moves the result out.
    auto shared = std::make_shared<Result<entries::OpenedArchive>>(std::move(result));
    post_to_ui([shared, request] { show_opened_archive(std::move(*shared), request); });
  });
  // Without a worker the failure takes the same route as a failed load, directly on this thread.
  // Its number is still the current one, so it is shown.
  if (!started) show_opened_archive(fail(started.error()), request);
}

namespace {

// The window goes back to what it showed before the opens in progress began.
void go_back_from_opening(MainApp& app, MainWindowState* window) {
  // Should the given-up open still post a result, its number is now out of date and the result is
  // dropped.
  ++app.open_generation;
  if (app.open_timer) app.open_timer->stop();
  MainApp::BeforeOpen before = std::move(*app.before_open);
  app.before_open.reset();
  app.archive = std::move(before.archive);
  app.password = std::move(before.password);
  window->set_status_text(QString());
  window->set_archive_name(before.archive_name);
  // The archive shown before comes back as it was, its plan slot with it.
  const bool shown_again = app.page->cancel_open();
  // If the page could not bring its archive back, the Archive page would have nothing to show, so
  // the window goes to Start instead.
  if (before.page == int(MainPage::Archive) && !shown_again) before.page = int(MainPage::Start);
  window->set_page(before.page);
}

}  // namespace

void cancel_opening(MainApp& app) {
  MainWindowState* window = app.window;
  // Both are cleared when an open ends, so a cancel that comes just after the result does nothing.
  if (window == nullptr || !app.reading || !app.before_open) return;
  // A question of the open is answered first; the reading waits for it.
  if (window->password_visible()) return;
  // The flag is set before the app's share is released; the worker holds its own share and sees
  // the cancel through it.
  app.reading->cancelled.store(true);
  app.reading.reset();
  go_back_from_opening(app, window);
}

void show_reading_progress(const QPointer<MainWindowState>& window, const archive::ReadProgress& progress,
                           Clock::time_point started, Clock::time_point now) {
  if (!window) return;
  const uint64_t total = progress.total.load(std::memory_order_relaxed);
  // A total of 0 means there is nothing to measure against yet, and returning here also avoids the
  // division by zero.
  if (total == 0) return;
  const uint64_t read = progress.read.load(std::memory_order_relaxed);
  // The two counters are loaded one after the other while the worker may be changing them, so the
  // quotient is capped at 1.
  const double fraction = std::min(double(read) / double(total), 1.0);
  // 45 of 60 bytes show as 75 percent, and 99.9 percent is rounded down to 99. A finished reading
  // leaves the last text in place until show_opened_archive clears it.
  if (fraction < 1.0 && now >= started && now - started >= kReadingShownAfter)
    window->set_status_text(q(ui_text::reading_archive(int32_t(std::floor(fraction * 100.0)))));
}

std::string archive_info(const entries::OpenedArchive& opened) {
  std::vector<std::string> parts;
  if (opened.archive) {
    const archive::Archive& a = *opened.archive;
    std::string format = a.format_name;
    // Only the letters a to z are changed, whatever the locale, so the bytes of other UTF-8
    // characters pass through untouched.
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    parts.push_back(ui_text::archive_kind(format));
    uint64_t count = 0;
    for (const archive::Unit& unit : a.units) count += unit.entries.size();
    const std::string entries = ui_text::entry_count(progress::format_count(count), clamp_count(count));
    // A partly extracted archive shows what is still to be written in place of the stored size.
    if (opened.remaining_size) {
      parts.push_back(ui_text::size_in_entries_remaining(size(*opened.remaining_size), entries));
    } else {
      // The stored size is where the last part ends: a last part that starts at 100 and is 40 long
      // gives 140. An archive without storage or parts shows 0.
      uint64_t total = 0;
      if (a.storage && !a.storage->parts().empty()) {
        const storage::Part& last = a.storage->parts().back();
        total = last.start + last.size;
      }
      parts.push_back(size(total));
      parts.push_back(entries);
    }
  }
  // When everything is already extracted there is no archive to describe, and this is the only
  // part of the line.
  parts.push_back(ui_text::uncompressed_size(size(opened.uncompressed_size)));
  std::string line;
  for (const std::string& part : parts) {
    if (!line.empty()) line += " · ";
    line += part;
  }
  return line;
}

void show_opened_archive(Result<entries::OpenedArchive> result, uint64_t request) {
  std::shared_ptr<MainApp> app = current_app();
  // Between posting and arriving, the window may have gone or another open may have begun. If open
  // 4 starts while 3 is still loading, the result of 3 ends here without touching the window.
  if (!app || !app->window || request != app->open_generation) return;
  if (app->open_timer) app->open_timer->stop();
  MainWindowState& window = *app->window;
  window.set_status_text(QString());
  app->reading.reset();
  if (!result && result.error().has<archive::ReadCancelled>() && app->before_open) {
    // A reading given up is no failure of the archive: the window goes back.
    go_back_from_opening(*app, &window);
    return;
  }
  // The open is decided from here on, as a failure or as a new archive, so the place to go back to
  // is given up.
  app->before_open.reset();
  if (!result) {
    app->page->drop_previous();
    window.set_open_error(q(progress::trim_end_owned(result.error().chain())));
    window.set_page(int(MainPage::OpenFailed));
    return;
  }
  entries::OpenedArchive& opened = *result;
  window.set_archive_name(q(opened.name));
  window.set_archive_info(q(archive_info(opened)));
  // Copied before `opened` is moved into the page below; a later open of the same archive starts
  // with it.
  app->password = opened.password;
  // The entries, the extraction state, the destination and the plan slot go to the archive
  // page, which then asks for the first plan.
  app->page->show_opened_archive(std::move(opened), app->archive.value_or(fs::path()));
  // The page is switched only after its contents are set, so the Archive page does not appear with
  // the previous archive's entries.
  window.set_page(int(MainPage::Archive));
}

// --- drops, Back and the other handlers ----------------------------------------------------------

namespace {

void open_dropped_archive(const QUrl& file) {
  // Only files of this machine can be opened; anything else dropped is ignored.
  if (!file.isLocalFile()) return;
  if (std::shared_ptr<MainApp> app = current_app()) open_archive(app, fs::path(file.toLocalFile().toStdString()));
}

void on_open_archive(MainApp& app) {
  if (job_active(app)) return;
  if (!app.window) throw std::logic_error("the main window outlives its app");
  // The dialog starts in the folder of the current archive; without one the URL stays empty.
  QUrl folder;
  if (app.archive && app.archive->has_parent_path())
    folder = QUrl::fromLocalFile(QString::fromStdString(app.archive->parent_path().string()));
  // The request only goes out here. A chosen file comes back later through archive_chosen, which
  // leads to open_archive.
  emit app.window->open_dialog_requested(q(pick(Text::open_dialog_title)), open_dialog_filters(), folder);
}

void on_back(const std::shared_ptr<MainApp>& app) {
  if (!app->window) throw std::logic_error("the main window outlives its app");
  const std::optional<TaskViewState>& state = app->runner->state();
  // After a test only the task view has to go, since the archive page behind it still applies.
  // After any other task the archive is opened again, so that the page reflects what the task
  // left.
  if (state && state->is_test) {
    app->runner->clear_state();
    app->window->set_task(TaskView());
    return;
  }
  // A copy is passed because open_archive takes a reference and assigns to app->archive, the very
  // value this path comes from.
  if (app->archive) open_archive(app, fs::path(*app->archive));
}

// --- the context-menu option ---------------------------------------------------------------------

void show_context_menu_state(bool registered) {
  std::shared_ptr<MainApp> app = current_app();
  // The answer comes from the worker that attach starts. If the option was switched in the
  // meantime, that answer is older than the user's choice and must not overwrite it.
  if (!app || !app->window || app->context_menu_touched) return;
  app->window->set_in_context_menu(registered);
}

// Declared ahead because the two functions call each other: the end of one switch starts the next.
void on_context_menu_done(bool add, std::optional<Error> error);

// Runs the switch at the front of the app's queue on a worker thread; its end runs the next.
void start_context_menu_switch(MainApp& app) {
  if (app.context_menu_switches.empty()) return;
  // The switch stays at the front while its worker runs and is popped only when it is done, so a
  // non-empty queue means that one is under way.
  const bool add = app.context_menu_switches.front();
  auto started = start_worker([set = app.services.set_context_menu, add] {
    Result<void> result = set(add);
    std::optional<Error> error;
    if (!result) error = result.error();
    post_to_ui([add, error = std::move(error)]() mutable { on_context_menu_done(add, std::move(error)); });
  });
  // Posted instead of called: the end of a switch starts the next one, so direct calls would nest
  // once for each waiting switch when no worker can be started.
  if (!started) post_to_ui([add, error = started.error()]() mutable { on_context_menu_done(add, std::move(error)); });
}

void on_context_menu_done(bool add, std::optional<Error> error) {
  std::shared_ptr<MainApp> app = current_app();
  if (!app || !app->window) return;
  // The finished switch must leave the queue before the next start, which would otherwise run the
  // same one again.
  if (!app->context_menu_switches.empty()) app->context_menu_switches.pop_front();
  start_context_menu_switch(*app);
  if (error) {
    app->window->set_in_context_menu(!add);
    show_notice(*app, q(progress::trim_end_owned(error->chain())), true);
  } else {
    show_notice(*app, q(pick(add ? Text::context_menu_added : Text::context_menu_removed)), false);
  }
}

void on_context_menu_changed(MainApp& app) {
  if (!app.window) return;
  // From now on the answer of the check made at startup is ignored.
  app.context_menu_touched = true;
  const bool add = app.window->in_context_menu();
  // The option stays enabled; a switch made while another runs waits for it, so that the
  // entries end as the last switch asked.
  app.context_menu_switches.push_back(add);
  // A length of 1 means that nothing was running before this push. With more in the queue,
  // on_context_menu_done gets to the new one in its turn.
  if (app.context_menu_switches.size() == 1) start_context_menu_switch(app);
}

// --- About ---------------------------------------------------------------------------------------

void on_about(MainApp& app) {
  // The window is made on the first request and kept, as closing only hides it. When the service
  // returns null nothing is stored, so the next request tries again.
  if (!app.about_window) {
    QQuickWindow* about = app.services.make_about_window();
    if (about == nullptr) return;
    app.about_window = about;
  }
  present_about(*app.about_window);
}

// --- questions -----------------------------------------------------------------------------------

void present_password(const QPointer<MainWindowState>& window, const PendingPassword& pending,
                      PasswordRequest request) {
  if (!window) return;
  window->set_password_archive(QString::fromStdString(request.archive));
  window->set_password_incorrect(request.incorrect);
  window->set_password_visible(true);
  // The request is moved away last, after its fields have been read, into the slot from which the
  // entered and cancelled handlers in attach answer it.
  set_pending_password(pending, std::move(request));
}

void present_replace(const QPointer<MainWindowState>& window, const PendingReplace& pending,
                     ReplaceRequest request) {
  if (!window) return;
  window->set_replace_message(q(ui_text::file_exists(request.name, request.folder)));
  window->set_replace_explanation(q(ui_text::replace_explanation(request.archive_removed)));
  window->set_replace_next_label(
      q(ui_text::apply_to_next_files(clamp_count(request.remaining), progress::format_count(request.remaining))));
  window->set_replace_visible(true);
  // As with the password, the request goes last into the slot shared with the two handlers that
  // answer it.
  set_pending_replace(pending, std::move(request));
}

}  // namespace

std::shared_ptr<MainApp> attach(MainWindowState& window, const settings::Settings& settings,
                                std::optional<fs::path> settings_path, Services services) {
  // The settings go into the window before any signal is connected, so that filling them in does
  // not run the handlers below.
  window.set_reserved_space(QString::fromStdString(reserved_space_text(settings.keep_free)));
  window.set_verify_first(settings.verify_first);
  // The window's option is the opposite of the setting: an archive to be kept means that removing
  // is off.
  window.set_remove_archive(!settings.keep_archive);
  window.set_close_when_done(settings.close_when_done);
  window.set_rar_supported(true);
  window.set_context_menu_available(true);
  window.set_context_menu_label(q(pick(Text::context_menu_label)));

  const QPointer<MainWindowState> weak(&window);
  // The runner is made before `services` is moved into the app, because start_job is read from it
  // here. Its callback holds the window weakly, so a state change after the window is gone is
  // ignored.
  auto runner = Runner::create(
      [weak](const TaskViewState& state) {
        if (weak) weak->set_task(TaskView(translated_task(state)));
      },
      services.start_job);
  install_runner(runner);

  auto app = std::make_shared<MainApp>();
  app->settings_path = std::move(settings_path);
  app->window = weak;
  app->runner = runner;
  app->services = std::move(services);
  app->page = ArchivePage::create(&window, runner, settings, app->settings_path);
  app_slot = app;

  // Handlers hold the app weakly through the window's lifetime: the connections end with the
  // window, and the slot keeps the app.
  const std::weak_ptr<MainApp> held = app;
  // Wraps a handler so that it runs only while the app exists. The pointer locked for the call
  // keeps the app alive until the handler returns, even if the slot is cleared during it.
  auto with_app = [held](auto body) {
    return [held, body](auto&&... args) {
      if (std::shared_ptr<MainApp> a = held.lock()) body(a, std::forward<decltype(args)>(args)...);
    };
  };
  MainWindowState* w = &window;
  QObject::connect(w, &MainWindowState::open_archive, w,
                   with_app([](const std::shared_ptr<MainApp>& a) { on_open_archive(*a); }));
  QObject::connect(w, &MainWindowState::archive_chosen, w, [](const QUrl& file) {
    std::shared_ptr<MainApp> a = current_app();
    if (a && file.isLocalFile()) open_archive(a, fs::path(file.toLocalFile().toStdString()));
  });
  QObject::connect(w, &MainWindowState::pause, w,
                   with_app([](const std::shared_ptr<MainApp>& a) { a->runner->request_pause(); }));
  QObject::connect(w, &MainWindowState::resume, w,
                   with_app([](const std::shared_ptr<MainApp>& a) { a->runner->restart(); }));
  QObject::connect(w, &MainWindowState::open_folder, w,
                   with_app([](const std::shared_ptr<MainApp>& a) {
                     // A returned folder is one that could not be opened, and the notice names it;
                     // no value means there is nothing to report.
                     if (const std::optional<fs::path> folder = runner::open_destination(*a->runner))
                       show_notice(*a, q(ui_text::no_folder_handler(folder->string())), true);
                   }));
  QObject::connect(w, &MainWindowState::back, w, with_app([](const std::shared_ptr<MainApp>& a) { on_back(a); }));
  QObject::connect(w, &MainWindowState::cancel_opening, w,
                   with_app([](const std::shared_ptr<MainApp>& a) { cancel_opening(*a); }));
  QObject::connect(w, &MainWindowState::show_about, w,
                   with_app([](const std::shared_ptr<MainApp>& a) { on_about(*a); }));
  QObject::connect(w, &MainWindowState::check_for_updates, w,
                   with_app([](const std::shared_ptr<MainApp>& a) { a->services.open_url(latest_release_page()); }));
  QObject::connect(w, &MainWindowState::context_menu_changed, w,
                   with_app([](const std::shared_ptr<MainApp>& a) { on_context_menu_changed(*a); }));
  QObject::connect(w, &MainWindowState::quit, w,
                   with_app([](const std::shared_ptr<MainApp>& a) { a->runner->request_close(); }));

  // One slot holds the request that waits for an answer, shared by the handler that fills it and
  // the two that empty it. An entered password is sent as text, even when it is empty, while a
  // cancel sends no value, so the two stay distinct.
  auto pending_password = std::make_shared<std::optional<PasswordRequest>>();
  install_password_handler(
      [weak, pending_password](PasswordRequest request) { present_password(weak, pending_password, std::move(request)); });
  QObject::connect(w, &MainWindowState::password_entered, w, [weak, pending_password](const QString& text) {
    if (weak) weak->set_password_visible(false);
    send_password_answer(pending_password, text.toStdString());
  });
  QObject::connect(w, &MainWindowState::password_cancelled, w, [weak, pending_password] {
    if (weak) weak->set_password_visible(false);
    send_password_answer(pending_password, std::nullopt);
  });

  // The same arrangement as for the password, with a slot of its own. A cancel again sends no
  // value instead of one of the choices.
  auto pending_replace = std::make_shared<std::optional<ReplaceRequest>>();
  install_replace_handler(
      [weak, pending_replace](ReplaceRequest request) { present_replace(weak, pending_replace, std::move(request)); });
  QObject::connect(w, &MainWindowState::replace_chosen, w, [weak, pending_replace](int choice, bool do_same) {
    if (weak) weak->set_replace_visible(false);
    send_replace_answer(pending_replace, ReplaceAnswer{replace_choice(choice), do_same});
  });
  QObject::connect(w, &MainWindowState::replace_cancelled, w, [weak, pending_replace] {
    if (weak) weak->set_replace_visible(false);
    send_replace_answer(pending_replace, std::nullopt);
  });

  // The check runs on a worker so that the window does not wait for it. The function is copied
  // into the worker, which therefore needs no access to the app.
  auto check = start_worker([registered = app->services.context_menu_registered] {
    const bool answer = registered();
    post_to_ui([answer] { show_context_menu_state(answer); });
  });
  (void)check;  // without a worker the option keeps the state it was made with

  QObject::connect(w, &MainWindowState::file_dropped, w, [](const QUrl& file) { open_dropped_archive(file); });
  // Hovering only sets a flag for the window to show; the file itself arrives through
  // file_dropped.
  QObject::connect(w, &MainWindowState::file_hover, w, [weak](bool hovering) {
    if (weak) weak->set_drop_hover(hovering);
  });
  return app;
}

namespace {

// The receiver of the About window's link.
class AboutLink : public QObject {
  Q_OBJECT

 public:
  // The About window is known here only as a QQuickWindow, so its own signals are connected by
  // name, and that form needs a named slot on a QObject. Declaring Q_OBJECT in a source file is
  // also why the moc output is included at the end.
  AboutLink(QObject* parent, std::function<void()> open) : QObject(parent), open_(std::move(open)) {}

 public slots:
  void open() { open_(); }

 private:
  std::function<void()> open_;
};

// The close box: the window closes unless a job must stop first (it then pauses and the window
// closes when the job has stopped).
class CloseFilter : public QObject {
 public:
  CloseFilter(QObject* parent, std::weak_ptr<MainApp> app) : QObject(parent), app_(std::move(app)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    std::shared_ptr<MainApp> app = app_.lock();
    // The runner's answer decides: true means that the window may close at once, and returning
    // false lets the event go on. Otherwise the event is ignored and swallowed, which keeps the
    // window open. Without an app there is no job to wait for.
    if (!app || app->runner->request_close()) return false;
    event->ignore();
    return true;
  }

 private:
  std::weak_ptr<MainApp> app_;
};

}  // namespace

void present_about(QQuickWindow& about) {
  if (const QWindow* parent = about.transientParent()) {
    const QRect frame = parent->geometry();
    // Centred over the parent: with a parent at x 100 that is 900 wide and an About window 300
    // wide, x is 100 + 600 / 2 = 400.
    about.setPosition(frame.x() + (frame.width() - about.width()) / 2,
                      frame.y() + (frame.height() - about.height()) / 2);
  }
  about.show();
  // The window may already be open behind another one, which show alone does not change.
  about.raise();
  about.requestActivate();
}

QQuickWindow* make_about_window(QQmlEngine& engine, Theme& theme, const Services& services, QWindow* parent) {
  const QUrl home = project_page();
  auto made = make_window(engine, QStringLiteral("AboutWindow"),
                          {{QStringLiteral("theme"), QVariant::fromValue(&theme)},
                           {QStringLiteral("version"), QStringLiteral(CORVEXIA_VERSION)},
                           {QStringLiteral("qt_version"), QString::fromLatin1(qVersion())},
                           {QStringLiteral("address"), home.host() + home.path()}},
                          "About window");
  // The reason for the failure is dropped here; on_about takes the null as nothing to show.
  if (!made) return nullptr;
  QQuickWindow* window = *made;
  set_up_window(*window, theme);
  if (parent != nullptr) {
    // present_about reads this parent to centre the window, and a transient window also stays
    // above its parent on most desktops.
    window->setTransientParent(parent);
    window->setFlag(Qt::Dialog);
  }
  // Close hides the window, which is kept; the address line opens the home page (a failure
  // shows nothing).
  QObject::connect(window, SIGNAL(close_clicked()), window, SLOT(hide()));
  // The receiver is a child of the About window, so it is deleted with it. It keeps its own copy
  // of open_url, because the services passed in may be gone by the time of the click.
  auto* link = new AboutLink(window, [open_url = services.open_url] { open_url(project_page()); });
  QObject::connect(window, SIGNAL(open_project_page()), link, SLOT(open()));
  return window;
}

Result<Built> build(std::optional<fs::path> archive, const DropHooksPtr& drop_hooks, const settings::Settings& settings,
                    std::optional<fs::path> settings_path, Services services) {
  auto window = CVX_TRY(MainWindow::create());
  QQmlEngine* engine = window->engine();
  Theme* theme = window->theme();
  // Set before attach, which moves `services` into the app, and open_url is copied for the same
  // reason. The engine and the theme are plain pointers into the window object, so this must not
  // be called after that object is gone.
  services.make_about_window = [engine, theme, parent = QPointer<QQuickWindow>(window->window()),
                                open_url = services.open_url]() -> QQuickWindow* {
    Services about_services;
    about_services.open_url = open_url;
    return make_about_window(*engine, *theme, about_services, parent.data());
  };
  auto app = attach(*window->state(), settings, std::move(settings_path), std::move(services));
  app->page->set_dialog_host(engine, window->window(), theme, window->language());
  // The filter is a child of the window it watches, so the two end together. It holds the app
  // weakly and does not prolong its life.
  window->window()->installEventFilter(new CloseFilter(window->window(), app));
  if (drop_hooks) {
    QPointer<MainWindowState> state = window->state();
    // The hooks emit the window's own signals instead of calling open_archive, so a drop passes
    // the local-file check connected in attach. They hold the state weakly because they may be
    // called after the window is gone.
    drop_hooks->dropped = [state](fs::path path) {
      if (state) emit state->file_dropped(QUrl::fromLocalFile(QString::fromStdString(path.string())));
    };
    drop_hooks->hover = [state](bool hovering) {
      if (state) emit state->file_hover(hovering);
    };
  }
  // Opened before the window is shown, so that it first appears on the Opening page and not on
  // Start.
  if (archive) open_archive(app, *archive);
  window->window()->show();
  return Built{std::move(window), std::move(app)};
}

}  // namespace main_window
}  // namespace corvexia::gui

#include "main_window.moc"

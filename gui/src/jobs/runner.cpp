/*
 * Drives a window's jobs from the UI thread. Starting a job stores a copy for later runs, resets
 * the shared control, shows the checking state and hands the job to a thread; its events come back
 * through the UI event queue to the installed runner, which updates the view and then waits for
 * more, starts the next queued job, or stops the timer and quits or runs the completion hook. In
 * the other direction the job is steered through the flags of the shared control, which stays the
 * same object from job to job.
 */
#include "jobs/runner.h"

#include <QDesktopServices>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <fmt/core.h>

#include "jobs/progress.h"
#include "jobs/questions.h"
#include "desktop/shell.h"
#include "jobs/threads.h"
#include "platform/platform.h"

namespace corvexia::gui {
namespace {

// Thread-local, so a job thread would find its own empty slot here; its events have to be posted
// to the UI thread to reach the runner.
thread_local std::shared_ptr<Runner> runner_slot;

constexpr std::chrono::milliseconds kRefreshPeriod(100);

}  // namespace

void install_runner(std::shared_ptr<Runner> runner) { runner_slot = std::move(runner); }
std::shared_ptr<Runner> current_runner() { return runner_slot; }

void post_job_event(JobEvent event) {
  post_to_ui([event = std::move(event)]() mutable { runner_dispatch(std::move(event)); });
}

void runner_dispatch(JobEvent event) {
  // A reference of our own: what apply_event does may replace the slot.
  if (std::shared_ptr<Runner> runner = current_runner()) runner->apply_event(std::move(event));
}

void refresh_tick() {
  if (std::shared_ptr<Runner> runner = current_runner()) runner->refresh();
}

void run_job_thread(std::string name, Job job, JobControlPtr control) {
  // The closure owns the name, so the password callback can hold it by reference for as long as
  // run_job runs.
  auto started = start_worker([name = std::move(name), job = std::move(job), control = std::move(control)] {
    run_job(
        job, control, post_job_event, [&name](bool incorrect) { return ask_password(name, incorrect); },
        [](const std::vector<archive::RelPath>& existing, const fs::path& destination, bool archive_removed) {
          return ask_replace(existing, destination, archive_removed);
        });
  });
  if (!started) {
    // Posted rather than applied directly, so the failure arrives after launch has started the
    // refresh timer and can stop it again.
    post_job_event(event::Failed{progress::trim_end_owned(started.error().chain()), false});
  }
}

std::shared_ptr<Runner> Runner::create(ViewPusher pusher, ThreadStarter starter) {
  if (!starter) starter = run_job_thread;
  return std::shared_ptr<Runner>(new Runner(std::move(pusher), std::move(starter)));
}

Runner::Runner(ViewPusher pusher, ThreadStarter starter)
    : view_pusher_(std::move(pusher)), starter_(std::move(starter)) {}

Runner::~Runner() { delete refresh_timer_; }

bool Runner::refreshing() const { return refresh_timer_ != nullptr && refresh_timer_->isActive(); }

void Runner::push() {
  if (!state_) return;
  // The position in the queue is known only to the runner, so its text is filled in before each
  // push.
  state_->view.queue_text = archive_count_text(*state_);
  if (view_pusher_) view_pusher_(*state_);
}

void Runner::start_refresh() {
  if (refresh_timer_ == nullptr) {
    refresh_timer_ = new QTimer();
    refresh_timer_->setInterval(kRefreshPeriod);
    // The callback looks the runner up in the slot instead of capturing this one, so ticks go to
    // the runner installed last. The timer has no parent; the destructor deletes it.
    QObject::connect(refresh_timer_, &QTimer::timeout, [] { refresh_tick(); });
  }
  refresh_timer_->start();
}

void Runner::launch(Job job) {
  if (state_) {
    state_->apply_event(event::Checking{});
    push();
  }
  starter_(state_ ? state_->name : std::string(), std::move(job), control_);
  start_refresh();
}

void Runner::start_job(TaskViewState state, Job job) {
  pause_when_extracting_ = false;
  state_ = std::move(state);
  // Copied before the job is moved on, since restart, start_restore and remembered_password work
  // from it.
  stored_job_ = job;
  // The previous job used the same control, and a pause request left in it must not reach the new
  // job.
  control_->reset();
  launch(std::move(job));
}

// With three jobs the index is 1, the count 3 and two jobs stay queued. An empty list changes
// nothing; otherwise jobs left from an earlier queue are replaced.
void Runner::start_queue(std::vector<std::pair<TaskViewState, Job>> jobs) {
  if (jobs.empty()) return;
  queue_index_ = 1;
  queue_count_ = jobs.size();
  auto first = std::move(jobs.front());
  queue_.assign(std::make_move_iterator(jobs.begin() + 1), std::make_move_iterator(jobs.end()));
  start_job(std::move(first.first), std::move(first.second));
}

// Keeps the view state and the queue, so a resumed job that completes still moves on to the next
// archive.
void Runner::restart() {
  if (job_active() || !stored_job_) return;
  Job job = *stored_job_;
  control_->reset();
  launch(std::move(job));
}

void Runner::start_restore() {
  if (job_active() || !stored_job_) return;
  const fs::path archive = job_archive(*stored_job_);
  // Copied out first, because start_job replaces both the state and the stored job. The queue is
  // cleared so that a completed restore starts nothing else.
  std::string name = state_ ? state_->name : std::string();
  queue_.clear();
  queue_index_ = 1;
  queue_count_ = 1;
  start_job(TaskViewState::new_restore(std::move(name)), RestoreJob{archive});
}

void Runner::request_pause() {
  if (!state_) return;
  const bool began = state_->begin_pause();
  push();
  // The flag is raised only when the view really went from extracting to pausing; in other phases
  // this call leaves the job alone.
  if (began) control_->pause.store(true);
}

void Runner::refresh() {
  const Clock::time_point now = clock_();
  if (!state_) return;
  state_->update_progress(now, *control_);
  push();
}

void Runner::apply_event(JobEvent event) {
  // Must come before the event is moved away below. With the password kept in the stored job, a
  // restart has it at hand.
  if (auto* accepted = std::get_if<event::PasswordAccepted>(&event); accepted && stored_job_) {
    if (auto* extract = std::get_if<ExtractJob>(&*stored_job_)) extract->password = accepted->password;
    if (auto* test = std::get_if<TestJob>(&*stored_job_)) test->password = accepted->password;
  }
  // Takes in the counters while the old phase still holds, as the last tick may lie some 100 ms
  // back.
  refresh();
  if (!state_) {
    // Nothing shows the event; the job has stopped or goes on unseen.
  } else {
    state_->apply_event(std::move(event));
    // A close that waited for a writing step pauses that job as soon as it extracts; the jobs
    // queued after it start and extract as usual.
    if (pause_when_extracting_ && state_->phase() == JobPhase::Extracting && state_->begin_pause())
      control_->pause.store(true);
    push();
    const JobPhase phase = state_->phase();
    if (is_active(phase)) return;
    // Only a completed job starts the next one; after a pause or a failure the rest stays queued.
    // Returning here leaves the timer running for the new job.
    if (phase == JobPhase::Complete && !queue_.empty()) {
      auto next = std::move(queue_.front());
      queue_.pop_front();
      ++queue_index_;
      start_job(std::move(next.first), std::move(next.second));
      return;
    }
  }
  if (refresh_timer_ != nullptr) refresh_timer_->stop();
  // Reached only once no further job starts, so a waiting close lets completed jobs hand over to
  // the queue first. Quitting skips the completion hook.
  if (close_pending_) {
    quit_();
    return;
  }
  if (state_ && !state_->is_test && !state_->is_restore && state_->phase() == JobPhase::Complete && completion_hook_)
    completion_hook_();
}

bool Runner::request_close() {
  const bool extracting =
      state_ && (state_->phase() == JobPhase::Extracting || state_->phase() == JobPhase::Pausing);
  const bool writing = job_active() && control_->writing.load();
  if (!extracting && !writing) {
    // Checking or verifying: the job thread ends with the process.
    quit_();
    return true;
  }
  close_pending_ = true;
  pause_when_extracting_ = true;
  // request_pause raises the flag only during extraction, so in other phases it has to be set here
  // directly.
  if (!extracting) {
    // A step that must not be cut off: it finishes, then the job stops at its next pause check
    // (a started extraction pauses before its first batch). The view says so meanwhile.
    control_->pause.store(true);
    state_->begin_closing();
  }
  request_pause();
  return false;
}

// For three archives: "Archive 1 of 3" while the first runs, "Archive 1 of 3. 2 more archives have
// not started." if it stops, and "All 3 archives completed." after the last completes. A single
// job gets no text.
std::string Runner::archive_count_text(const TaskViewState& state) const {
  const uint64_t i = queue_index_;
  const uint64_t n = queue_count_;
  if (n < 2) return {};
  if (i == n && state.phase() == JobPhase::Complete) return fmt::format("All {} archives completed.", n);
  if (i == n || state.active()) return fmt::format("Archive {} of {}", i, n);
  const uint64_t rest = n - i;
  return fmt::format("Archive {} of {}. {}.", i, n,
                     rest == 1 ? std::string("1 more archive has not started")
                               : fmt::format("{} more archives have not started", rest));
}

void Runner::clear_state() {
  if (!job_active()) state_.reset();
}

std::optional<std::string> Runner::remembered_password() const {
  if (!stored_job_) return std::nullopt;
  if (const auto* extract = std::get_if<ExtractJob>(&*stored_job_)) return extract->password;
  if (const auto* test = std::get_if<TestJob>(&*stored_job_)) return test->password;
  return std::nullopt;
}

namespace runner {

Result<std::vector<std::string>> register_shell() {
  const fs::path program = CVX_TRY(shell::program_path());
  return shell::register_context_menu(program);
}

Result<std::vector<std::string>> unregister_shell() { return shell::unregister_context_menu(); }

Result<void> set_shell_registration(bool registered) {
  if (registered)
    CVX_TRY(register_shell());
  else
    CVX_TRY(unregister_shell());
  return {};
}

// None means either that the folder was opened or that there was nothing to open; a returned path
// means the desktop refused it.
std::optional<std::filesystem::path> open_destination(const Runner& runner) {
  const auto& state = runner.state();
  if (!state || !state->destination) return std::nullopt;
  // The destination may come from a journal beside the archive: only a folder is opened, never
  // a file the desktop would launch.
  auto info = platform::stat_path(*state->destination, true);
  if (!info || info->type != platform::FileType::Folder) return std::nullopt;
  const fs::path absolute = platform::absolute_path(*state->destination);
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(absolute.string())))) return std::nullopt;
  return absolute;
}

}  // namespace runner

}  // namespace corvexia::gui

// The UI thread's side of a window's jobs: the current job and its progress view state, a
// queue of jobs run one after another, the 100 ms refresh of the figures, pause, resume, retry,
// restore, and what closing the window does while a job runs. Only the UI thread touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/job.h"
#include "jobs/progress.h"
#include "jobs/threads.h"

class QTimer;

namespace corvexia::gui {

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  using ViewPusher = std::function<void(const TaskViewState&)>;
  // Starts a job thread: the name the password question shows, the job and the shared control.
  using ThreadStarter = std::function<void(std::string name, Job job, JobControlPtr control)>;
  using Clock = TaskViewState::Clock;

  // A runner whose jobs run on job threads started by `starter` (by default real ones that post
  // their events to the UI thread).
  static std::shared_ptr<Runner> create(ViewPusher pusher, ThreadStarter starter = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void start_job(TaskViewState state, Job job);
  void start_queue(std::vector<std::pair<TaskViewState, Job>> jobs);
  // Runs the stored job again (Resume, Retry, Check again); refused while a job is active.
  void restart();
  // Replaces everything with a restore of the stored job's archive; refused while active.
  void start_restore();
  // Forgets the view of a job that is no longer active (the stored job stays, so Resume and the
  // remembered password still work); refused while a job is active.
  void clear_state();
  // Begins a pause of a running extraction; in any other phase only shows the state again.
  void request_pause();
  void apply_event(JobEvent event);
  void refresh();

  // A close or quit request of the window. True when the window closes now (the event loop is
  // told to quit); false when the running job must stop first: the close then waits until the
  // job stops, which a pause requested as soon as it extracts hastens.
  bool request_close();

  std::string archive_count_text(const TaskViewState& state) const;
  std::optional<std::string> remembered_password() const;

  void set_completion_hook(std::function<void()> hook) { completion_hook_ = std::move(hook); }
  // Tests read the clock and see the event loop quit through these.
  void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }
  void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

  const std::optional<TaskViewState>& state() const { return state_; }
  const std::optional<Job>& stored_job() const { return stored_job_; }
  const JobControlPtr& control() const { return control_; }
  bool close_pending() const { return close_pending_; }
  bool refreshing() const;
  uint64_t queue_index() const { return queue_index_; }
  uint64_t queue_count() const { return queue_count_; }
  size_t queued() const { return queue_.size(); }

 private:
  Runner(ViewPusher pusher, ThreadStarter starter);
  bool job_active() const { return state_ && state_->active(); }
  void push();
  void start_refresh();
  void launch(Job job);

  JobControlPtr control_ = std::make_shared<JobControl>();
  ViewPusher view_pusher_;
  ThreadStarter starter_;
  std::optional<TaskViewState> state_;
  std::optional<Job> stored_job_;
  QTimer* refresh_timer_ = nullptr;
  std::deque<std::pair<TaskViewState, Job>> queue_;
  uint64_t queue_index_ = 1;
  uint64_t queue_count_ = 1;
  std::function<void()> completion_hook_;
  bool close_pending_ = false;
  // The close was asked during the current job: it pauses as soon as it extracts.
  bool pause_when_extracting_ = false;
  std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
  std::function<void()> quit_ = quit_event_loop;
};

// The UI thread's runner slot: the window built last installs its runner there, and posted
// events and timer ticks find it there.
void install_runner(std::shared_ptr<Runner> runner);
std::shared_ptr<Runner> current_runner();

// Job threads' poster: the event goes to the UI thread, where the installed runner applies it;
// dropped when there is no event loop or no runner.
void post_job_event(JobEvent event);
void runner_dispatch(JobEvent event);
// The refresh timer's body.
void refresh_tick();

// Starts a detached job thread running the job with the real questions and poster. When no
// thread can be started, the job's failure is posted instead.
void run_job_thread(std::string name, Job job, JobControlPtr control);

namespace runner {
// The context-menu entries for the program itself (see shell.h): the report lines of the
// registration or of the removal, or the error.
Result<std::vector<std::string>> register_shell();
Result<std::vector<std::string>> unregister_shell();
// The main window's option: registers (dropping the report) or removes the entries.
Result<void> set_shell_registration(bool registered);
// Opens the destination of the runner's current job, when it is an existing folder, in the
// desktop's file manager. Returns the folder when no program opened it.
std::optional<std::filesystem::path> open_destination(const Runner& runner);
}  // namespace runner

}  // namespace corvexia::gui

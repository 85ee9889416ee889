/*
 * Plays the part of the job threads to check how a Runner reacts to their events. The fixture
 * passes Runner::create one callback that records pushed views and one that records each job to be
 * started, so no thread runs and each step happens inside the call that causes it. Tests start a
 * job or queue, feed events through apply_event and read the state, the control flags and the
 * counts of quits and completion hooks. The last test instead sends events through Qt's event loop
 * to the installed runner, which is shared by the process and has to be uninstalled afterwards.
 */
#include "jobs/runner.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace corvexia::gui {
namespace {

// A runner whose job threads are only recorded; the test plays the job's events.
struct Fixture {
  // One entry for each launch, restarts and restores included, so an index counts launches and not
  // archives.
  std::vector<std::pair<std::string, Job>> started;
  // Copies of the view in the order they were pushed; the last is what a window would be showing.
  // It can differ from state().view, as the close tests show.
  std::vector<TaskViewData> pushed;
  int quits = 0;
  int hooks = 0;
  // Declared last, so the fixture lets go of it before the records that its callbacks write to are
  // destroyed.
  std::shared_ptr<Runner> runner;

  // The callbacks hold this, so a Fixture must stay where it was built; tests create it as a local
  // and do not copy it.
  Fixture() {
    runner = Runner::create([this](const TaskViewState& s) { pushed.push_back(s.view); },
                            [this](std::string name, Job job, JobControlPtr) {
                              started.emplace_back(std::move(name), std::move(job));
                            });
    runner->set_quit([this] { ++quits; });
  }
  const TaskViewState& state() const { return *runner->state(); }
  std::string line() const { return state().view.queue_text; }
  JobPhase phase() const { return state().phase(); }
  void extracting() { runner->apply_event(event::Extracting{"/out", false}); }
};

// Begins without a password, so one found in a later launch must have been put there by the
// runner.
ExtractJob extract(const char* archive) { return ExtractJob{archive, std::nullopt, std::nullopt, 0, false, false, false}; }

std::vector<std::pair<TaskViewState, Job>> three() {
  std::vector<std::pair<TaskViewState, Job>> jobs;
  for (const char* name : {"a.zip", "b.zip", "c.zip"})
    jobs.emplace_back(TaskViewState::new_extract(false, name), extract(name));
  return jobs;
}

TEST(Runner, QueueOfThreeWhereTheSecondFailsThenRetry) {
  Fixture f;
  f.runner->set_completion_hook([&f] { ++f.hooks; });
  f.runner->start_queue(three());
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0].first, "a.zip");
  EXPECT_EQ(f.line(), "Archive 1 of 3");
  EXPECT_TRUE(f.runner->refreshing());
  f.extracting();
  // The next archive is launched from within this call, which is why started can be checked right
  // after it without waiting.
  f.runner->apply_event(event::Extracted{"/out", std::nullopt, false});
  ASSERT_EQ(f.started.size(), 2u);
  EXPECT_EQ(f.started[1].first, "b.zip");
  EXPECT_EQ(f.line(), "Archive 2 of 3");

  f.extracting();
  // A failure stops the queue instead of skipping to the next archive. The line then also counts
  // what is waiting: 3 in all, the second current, so 1.
  f.runner->apply_event(event::Failed{"Disk full.", true});
  EXPECT_EQ(f.line(), "Archive 2 of 3. 1 more archive has not started.");
  EXPECT_FALSE(f.runner->refreshing());
  EXPECT_EQ(f.started.size(), 2u);
  EXPECT_EQ(f.hooks, 0);

  // Launches the same archive again without using up a place in the queue. The third launch is
  // therefore b.zip, still numbered 2 of 3.
  f.runner->restart();
  ASSERT_EQ(f.started.size(), 3u);
  EXPECT_EQ(job_archive(f.started[2].second), "b.zip");
  EXPECT_EQ(f.line(), "Archive 2 of 3");
  EXPECT_EQ(f.state().view.detail, "Destination: /out");  // the restarted state keeps its detail
  f.extracting();
  f.runner->apply_event(event::Extracted{"/out", std::nullopt, false});
  ASSERT_EQ(f.started.size(), 4u);
  EXPECT_EQ(f.started[3].first, "c.zip");
  EXPECT_EQ(f.line(), "Archive 3 of 3");
  f.extracting();
  f.runner->apply_event(event::Extracted{"/out", std::nullopt, false});
  EXPECT_EQ(f.line(), "All 3 archives completed.");
  // The hook runs once for the whole queue, and the failure and retry in the middle do not add to
  // it.
  EXPECT_EQ(f.hooks, 1);
  EXPECT_FALSE(f.runner->refreshing());
  EXPECT_EQ(f.quits, 0);
}

TEST(Runner, QueueLineTexts) {
  Fixture f;
  f.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
  EXPECT_EQ(f.line(), "");  // a single archive
  std::vector<std::pair<TaskViewState, Job>> four = three();
  four.emplace_back(TaskViewState::new_extract(false, "d.zip"), extract("d.zip"));
  Fixture g;
  g.runner->start_queue(std::move(four));
  // Lack of space stops a queue just as a failure does. With the first of four current, three are
  // waiting, which also checks the plural.
  g.runner->apply_event(event::InsufficientSpace{});
  EXPECT_EQ(g.line(), "Archive 1 of 4. 3 more archives have not started.");
}

TEST(Runner, RestoreAfterTheSecondStoppedDropsTheQueue) {
  Fixture f;
  f.runner->start_queue(three());
  f.extracting();
  f.runner->apply_event(event::Extracted{"/out", std::nullopt, false});
  f.extracting();
  f.runner->apply_event(event::Paused{});
  // Takes the archive from the job that stopped, b.zip, and gives up the rest of the queue;
  // otherwise the end of the restore could launch c.zip.
  f.runner->start_restore();
  ASSERT_EQ(f.started.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<RestoreJob>(f.started[2].second));
  EXPECT_EQ(job_archive(f.started[2].second), "b.zip");
  EXPECT_EQ(f.started[2].first, "b.zip");
  EXPECT_TRUE(f.state().is_restore);
  EXPECT_EQ(f.line(), "");
  EXPECT_EQ(f.runner->queued(), 0u);
  f.runner->apply_event(event::Restored{"/out", 3, 0, false});
  EXPECT_EQ(f.started.size(), 3u);  // the third never starts
}

TEST(Runner, PauseAndResume) {
  Fixture f;
  f.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
  // A pause is refused in Checking and Verifying, and the flag must stay clear as well. If it were
  // set, the extraction would stop as soon as it began, with no sign of a pause in the view.
  f.runner->request_pause();  // checking: nothing changes
  EXPECT_EQ(f.phase(), JobPhase::Checking);
  EXPECT_FALSE(f.runner->control()->pause.load());
  f.runner->apply_event(event::Verifying{});
  f.runner->request_pause();
  EXPECT_EQ(f.phase(), JobPhase::Verifying);
  f.extracting();
  f.runner->request_pause();
  EXPECT_EQ(f.phase(), JobPhase::Pausing);
  EXPECT_EQ(f.state().view.message, "Pausing after the current batch…");
  EXPECT_TRUE(f.runner->control()->pause.load());
  // A restart during Pausing would put a second job on the archive while the first is still
  // finishing its batch.
  f.runner->restart();  // refused while active
  EXPECT_EQ(f.started.size(), 1u);
  f.runner->apply_event(event::Paused{});
  EXPECT_EQ(f.phase(), JobPhase::Paused);
  EXPECT_TRUE(f.state().view.restorable);
  EXPECT_FALSE(f.runner->refreshing());
  f.runner->restart();
  EXPECT_EQ(f.started.size(), 2u);
  // The flag from the earlier pause has to be cleared for the new launch, or the resumed job would
  // pause again at once.
  EXPECT_FALSE(f.runner->control()->pause.load());
  EXPECT_EQ(f.phase(), JobPhase::Checking);
  EXPECT_TRUE(f.runner->refreshing());
}

TEST(Runner, AnAcceptedPasswordIsKeptForTheRetry) {
  Fixture f;
  f.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
  EXPECT_EQ(f.runner->remembered_password(), std::nullopt);
  f.runner->apply_event(event::PasswordAccepted{"typed"});
  // The password outlives the failure, so restart can place it in the new job and the user is not
  // asked again.
  f.runner->apply_event(event::Failed{"Broken.", false});
  EXPECT_EQ(f.runner->remembered_password(), "typed");
  f.runner->restart();
  ASSERT_EQ(f.started.size(), 2u);
  EXPECT_EQ(std::get<ExtractJob>(f.started[1].second).password, "typed");

  // A restore differs: an accepted password is not remembered, and the stored job is still the
  // RestoreJob it was.
  Fixture r;
  r.runner->start_job(TaskViewState::new_restore("a.zip"), RestoreJob{"a.zip"});
  r.runner->apply_event(event::PasswordAccepted{"typed"});
  EXPECT_EQ(r.runner->remembered_password(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RestoreJob>(*r.runner->stored_job()));
}

TEST(Runner, CompletionHookOnlyAfterTheLastCompletedExtraction) {
  const struct {
    const char* name;
    TaskViewState (*make)();
    // Held by value and copied into start_job, so the table can stay const.
    Job job;
    JobEvent final_event;
    int hooks;
  } cases[] = {
      {"extracted", [] { return TaskViewState::new_extract(false, "a.zip"); }, extract("a.zip"),
       event::Extracted{"/out", std::nullopt, false}, 1},
      {"tested", [] { return TaskViewState::new_test("a.zip"); }, TestJob{"a.zip", std::nullopt}, event::Tested{3}, 0},
      {"restored", [] { return TaskViewState::new_restore("a.zip"); }, RestoreJob{"a.zip"},
       event::Restored{"/out", 1, 0, true}, 0},
      {"failed", [] { return TaskViewState::new_extract(false, "a.zip"); }, extract("a.zip"),
       event::Failed{"x", false}, 0},
      {"paused", [] { return TaskViewState::new_extract(false, "a.zip"); }, extract("a.zip"), event::Paused{}, 0},
  };
  // A new fixture for each row keeps the hook count at 0 to start with.
  for (const auto& c : cases) {
    Fixture f;
    f.runner->set_completion_hook([&f] { ++f.hooks; });
    f.runner->start_job(c.make(), c.job);
    f.runner->apply_event(c.final_event);
    EXPECT_EQ(f.hooks, c.hooks) << c.name;
  }
}

TEST(Runner, CloseInEveryState) {
  // (phase reached, writing step, closes at once)
  const struct {
    const char* name;
    std::vector<JobEvent> events;
    bool writing;
    // True where request_close quits within the call. False where there is work to finish first:
    // an extraction under way, or any step with the writing flag set.
    bool at_once;
  } cases[] = {
      {"no job", {}, false, true},
      {"checking", {event::Checking{}}, false, true},
      {"verifying", {event::Verifying{}}, false, true},
      {"extracting", {event::Extracting{"/out", false}}, false, false},
      {"paused", {event::Extracting{"/out", false}, event::Paused{}}, false, true},
      {"complete", {event::Extracted{"/out", std::nullopt, false}}, false, true},
      {"failed", {event::Failed{"x", true}}, false, true},
      {"insufficient", {event::InsufficientSpace{}}, false, true},
      {"checking while writing", {event::Checking{}}, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The row is recognised by its name, so renaming it would give it a job and it would no longer
    // test an idle runner.
    if (!std::string(c.name).starts_with("no job"))
      f.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
    for (const JobEvent& e : c.events) f.runner->apply_event(e);
    // Set after the events, so it describes the moment of the close and has no influence on how
    // the phase was reached.
    f.runner->control()->writing.store(c.writing);
    EXPECT_EQ(f.runner->request_close(), c.at_once) << c.name;
    // The three checks belong together: the close either quits once and leaves nothing pending, or
    // does not quit and stays pending.
    EXPECT_EQ(f.quits, c.at_once ? 1 : 0) << c.name;
    EXPECT_EQ(f.runner->close_pending(), !c.at_once) << c.name;
  }
}

TEST(Runner, ACloseDuringExtractionWaitsForThePause) {
  Fixture f;
  f.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
  f.extracting();
  EXPECT_FALSE(f.runner->request_close());
  EXPECT_EQ(f.phase(), JobPhase::Pausing);
  EXPECT_TRUE(f.runner->control()->pause.load());
  EXPECT_FALSE(f.runner->request_close());  // a second request changes nothing further
  EXPECT_EQ(f.phase(), JobPhase::Pausing);
  EXPECT_EQ(f.quits, 0);
  // The quit comes from this event, not from the request, and the two requests above lead to a
  // single quit.
  f.runner->apply_event(event::Paused{});
  EXPECT_EQ(f.quits, 1);
}

// A step that must not be cut off (starting an extraction) finishes; the view shows the pausing
// line meanwhile, and the job stops at once after the step.
TEST(Runner, ACloseDuringAStepThatMustFinishShowsThePausingLineAndStopsAfterIt) {
  Fixture f;
  f.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
  f.runner->apply_event(event::SpacePlan{});
  f.runner->control()->writing.store(true);  // starting the extraction
  // Unlike request_pause, a close sets the pause flag even while checking, because the writing
  // step cannot be interrupted and the job must stop right after it.
  EXPECT_FALSE(f.runner->request_close());
  EXPECT_TRUE(f.runner->control()->pause.load());  // the engine stops before its first batch
  // The phase is left alone; only the pushed view carries the pausing line. That is why the checks
  // below read pushed and not state().
  EXPECT_EQ(f.phase(), JobPhase::Checking);
  EXPECT_EQ(f.pushed.back().message, "Pausing after the current batch…");
  // A refresh pushes a newly built view, so the line has to be put in again each time or it would
  // vanish at the next tick.
  f.runner->refresh();
  EXPECT_EQ(f.pushed.back().message, "Pausing after the current batch…");
  f.runner->control()->writing.store(false);
  // With the close still pending, the start of extraction goes straight to Pausing instead of
  // Extracting.
  f.extracting();
  EXPECT_EQ(f.phase(), JobPhase::Pausing);
  EXPECT_EQ(f.quits, 0);
  f.runner->apply_event(event::Paused{});
  EXPECT_EQ(f.quits, 1);

  // Finishing an extraction: the close waits for the outcome.
  Fixture finishing;
  finishing.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
  finishing.runner->control()->writing.store(true);
  EXPECT_FALSE(finishing.runner->request_close());
  EXPECT_EQ(finishing.pushed.back().message, "Pausing after the current batch…");
  // The job completes instead of pausing. With nothing queued behind it, that outcome is enough to
  // carry out the close.
  finishing.runner->apply_event(event::Extracted{"/out", std::nullopt, false});
  EXPECT_EQ(finishing.quits, 1);
}

// A restore, or an extraction waiting on its password question, is checking: a close acts at once.
TEST(Runner, ACloseDuringARestoreOrAPasswordQuestionActsAtOnce) {
  Fixture r;
  r.runner->start_job(TaskViewState::new_restore("a.zip"), RestoreJob{"a.zip"});
  // The writing flag is clear, so there is no step to wait for and the quit happens inside the
  // call.
  EXPECT_TRUE(r.runner->request_close());
  EXPECT_EQ(r.quits, 1);
  Fixture f;
  f.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
  EXPECT_TRUE(f.runner->request_close());
  EXPECT_EQ(f.quits, 1);
}

TEST(Runner, APendingCloseLetsTheQueueGoOn) {
  Fixture f;
  f.runner->set_completion_hook([&f] { ++f.hooks; });
  f.runner->start_queue(three());
  f.extracting();
  EXPECT_FALSE(f.runner->request_close());
  // The job completed before the pause took effect: the next one starts with a cleared pause.
  f.runner->apply_event(event::Extracted{"/out", std::nullopt, false});
  EXPECT_EQ(f.started.size(), 2u);
  EXPECT_FALSE(f.runner->control()->pause.load());
  EXPECT_EQ(f.quits, 0);
  // The second extracts as usual: the close asked during the first does not pause it.
  f.runner->apply_event(event::Checking{});
  f.extracting();
  EXPECT_EQ(f.phase(), JobPhase::Extracting);
  EXPECT_FALSE(f.runner->control()->pause.load());
  // The failure stops the queue, and the close asked for during the first archive is now carried
  // out, with c.zip never launched. The hook stays at 0 because the queue did not complete.
  f.runner->apply_event(event::Failed{"x", false});
  EXPECT_EQ(f.quits, 1);
  EXPECT_EQ(f.hooks, 0);
}

TEST(Runner, RefreshReadsTheClockAndTheCounters) {
  Fixture f;
  const Runner::Clock::time_point t0{std::chrono::hours(7)};
  // The clock callback refers to this variable, so assigning to it moves the runner's time.
  Runner::Clock::time_point now = t0;
  f.runner->set_clock([&now] { return now; });
  f.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
  f.extracting();
  f.runner->control()->total.store(1000);
  f.runner->control()->done.store(250);
  // Starting the job and applying the event may already have pushed views, so the refresh is
  // measured against this count: it must add exactly one.
  const size_t pushes = f.pushed.size();
  f.runner->refresh();
  EXPECT_EQ(f.pushed.size(), pushes + 1);
  EXPECT_EQ(f.pushed.back().progress_text, "250 B of 1.0 KB");
  now = t0 + std::chrono::seconds(2);
  f.runner->control()->done.store(450);
  f.runner->refresh();
  // Two refreshes give two samples: (450 - 250) / 2 s = 100 bytes a second.
  EXPECT_EQ(f.state().rate->first, 100u);
}

// Events travel through the UI thread's event loop to the installed runner, in order.
TEST(Runner, PostedEventsReachTheInstalledRunner) {
  Fixture f;
  f.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
  // Posted events go to whichever runner is installed when they are delivered, so this has to come
  // before the loop below runs.
  install_runner(f.runner);
  post_job_event(event::Extracting{"/out", false});
  post_job_event(event::Paused{});
  while (f.state().active()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(f.phase(), JobPhase::Paused);

  // No runner installed: dropped, and the next runner never sees it.
  install_runner(nullptr);
  post_job_event(event::Failed{"lost", false});
  // Delivers the event while no runner is installed. Without this step it would still be waiting
  // when g's runner is installed, and would turn that job to Failed.
  QCoreApplication::processEvents();
  Fixture g;
  g.runner->start_job(TaskViewState::new_extract(false, "a.zip"), extract("a.zip"));
  install_runner(g.runner);
  // A second pass of the loop, so that an event held back for a later runner would show up in the
  // phase checked next.
  QCoreApplication::processEvents();
  EXPECT_EQ(g.phase(), JobPhase::Checking);
  // Uninstalled before g goes out of scope, because the runner's callbacks point into g.
  install_runner(nullptr);
}

}  // namespace
}  // namespace corvexia::gui

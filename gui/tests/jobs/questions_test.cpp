// The worker side of the password and replace questions, through the real event loop.
#include "jobs/questions.h"

#include <future>
#include <thread>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "made_archives.h"
#include "jobs/runner.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "jobs/threads.h"

namespace corvexia::gui {
namespace {

// Runs the UI thread's event loop until `done` holds; each wait ends with a posted closure.
template <class F>
void pump_until(F done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// A window's prompt: the handler keeps the question pending until the test answers it.
struct Prompt {
  PendingPassword password = std::make_shared<std::optional<PasswordRequest>>();
  PendingReplace replace = std::make_shared<std::optional<ReplaceRequest>>();
  int shown = 0;
  Prompt() {
    install_password_handler([this](PasswordRequest r) {
      ++shown;
      set_pending_password(password, std::move(r));
    });
    install_replace_handler([this](ReplaceRequest r) {
      ++shown;
      set_pending_replace(replace, std::move(r));
    });
  }
  ~Prompt() {
    install_password_handler({});
    install_replace_handler({});
  }
};

TEST(PasswordQuestion, AnswersCancelDisplacementAndNoHandler) {
  Prompt prompt;
  // OK with an empty field: an empty password, not none.
  auto ok = std::async(std::launch::async, [] { return ask_password("a.zip", true); });
  pump_until([&] { return prompt.password->has_value(); });
  EXPECT_EQ((*prompt.password)->archive, "a.zip");
  EXPECT_TRUE((*prompt.password)->incorrect);
  send_password_answer(prompt.password, std::string());
  EXPECT_EQ(ok.get(), std::optional<std::string>(""));

  auto cancelled = std::async(std::launch::async, [] { return ask_password("a.zip", false); });
  pump_until([&] { return prompt.password->has_value(); });
  send_password_answer(prompt.password, std::nullopt);
  EXPECT_EQ(cancelled.get(), std::nullopt);

  // A second question displaces the first, whose asker reads no answer.
  auto first = std::async(std::launch::async, [] { return ask_password("first", false); });
  pump_until([&] { return prompt.shown == 3; });
  auto second = std::async(std::launch::async, [] { return ask_password("second", false); });
  pump_until([&] { return prompt.shown == 4; });
  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ((*prompt.password)->archive, "second");
  send_password_answer(prompt.password, std::string("pw"));
  EXPECT_EQ(second.get(), std::optional<std::string>("pw"));

  // An answer with nothing pending is dropped.
  send_password_answer(prompt.password, std::string("late"));

  install_password_handler({});
  auto unhandled = std::async(std::launch::async, [] { return ask_password("a.zip", false); });
  // Nothing is posted after the delivery, so the loop only polls here.
  while (unhandled.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    QCoreApplication::processEvents();
  EXPECT_EQ(unhandled.get(), std::nullopt);
}

TEST(PasswordQuestion, NoEventLoopAnswersAtOnce) {
  stop_posting();
  EXPECT_EQ(post_to_ui([] {}), PostResult::NoEventLoop);
  EXPECT_EQ(ask_password("a.zip", false), std::nullopt);
  EXPECT_EQ(ask_replace({archive::RelPath::parse("a")}, "/out", true), std::nullopt);
  post_job_event(event::Paused{});  // dropped without error
  start_posting();
  EXPECT_EQ(post_to_ui([] {}), PostResult::Posted);
  QCoreApplication::processEvents();
}

TEST(ReplaceQuestion, RememberedChoiceListsAndCancel) {
  Prompt prompt;
  const std::vector<archive::RelPath> three = {archive::RelPath::parse("a"), archive::RelPath::parse("b/c"),
                                               archive::RelPath::parse("d")};
  // "Skip" with the box set: one question, all three skipped.
  auto skipped = std::async(std::launch::async, [&] { return ask_replace(three, "/out", true); });
  pump_until([&] { return prompt.replace->has_value(); });
  EXPECT_EQ((*prompt.replace)->name, "a");
  EXPECT_EQ((*prompt.replace)->folder, "/out");
  EXPECT_EQ((*prompt.replace)->remaining, 2u);
  EXPECT_TRUE((*prompt.replace)->archive_removed);
  send_replace_answer(prompt.replace, ReplaceAnswer{replace_choice(1), true});
  auto decisions = skipped.get();
  ASSERT_TRUE(decisions);
  EXPECT_EQ(decisions->keep, three);
  EXPECT_TRUE(decisions->both.empty());
  EXPECT_EQ(prompt.shown, 1);

  // "Keep both", then "Replace" (an unknown number), then the last file has nothing remaining.
  auto mixed = std::async(std::launch::async, [&] { return ask_replace(three, "/out", false); });
  pump_until([&] { return prompt.shown == 2; });
  send_replace_answer(prompt.replace, ReplaceAnswer{replace_choice(2), false});
  pump_until([&] { return prompt.shown == 3; });
  send_replace_answer(prompt.replace, ReplaceAnswer{replace_choice(7), false});
  pump_until([&] { return prompt.shown == 4; });
  EXPECT_EQ((*prompt.replace)->remaining, 0u);
  send_replace_answer(prompt.replace, ReplaceAnswer{replace_choice(0), false});
  decisions = mixed.get();
  ASSERT_TRUE(decisions);
  EXPECT_TRUE(decisions->keep.empty());
  EXPECT_EQ(decisions->both, std::vector<archive::RelPath>{three[0]});

  // Cancel on the second file discards the first answer.
  auto cancelled = std::async(std::launch::async, [&] { return ask_replace(three, "/out", true); });
  pump_until([&] { return prompt.shown == 5; });
  send_replace_answer(prompt.replace, ReplaceAnswer{ReplaceChoice::KeepBoth, false});
  pump_until([&] { return prompt.shown == 6; });
  send_replace_answer(prompt.replace, std::nullopt);
  EXPECT_EQ(cancelled.get(), std::nullopt);
}

// A job thread started by a runner asks for the password through the window's handler; its
// events reach the runner in order, and the runner keeps the accepted password.
TEST(JobThread, PasswordAskedThroughTheUiThread) {
  corvexia::testing::ScratchDir dir;
  corvexia::testing::ScopedEnv state("XDG_STATE_HOME", (dir / "state").c_str());
  corvexia::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  corvexia::testing::ScopedEnv home("HOME", (dir / "home").c_str());
  fs::create_directories(dir / "tree");
  std::ofstream(dir / "tree" / "a.txt") << "secret\n";
  ASSERT_EQ(cli::testing::sh("cd " + cli::testing::sh_quote((dir / "tree").string()) + " && zip -q -P pw ../a.zip a.txt")
                .exit_code,
            0);
  Prompt prompt;
  install_password_handler([&prompt](PasswordRequest r) {
    ++prompt.shown;
    set_pending_password(prompt.password, std::move(r));
    // The first answer is wrong, the second right.
    send_password_answer(prompt.password, std::string(prompt.shown == 1 ? "wrong" : "pw"));
  });
  std::vector<JobPhase> phases;
  auto runner = Runner::create([&phases](const TaskViewState& s) {
    if (phases.empty() || phases.back() != s.phase()) phases.push_back(s.phase());
  });
  install_runner(runner);
  runner->start_job(TaskViewState::new_extract(false, "a.zip"),
                    ExtractJob{dir / "a.zip", dir / "out", std::nullopt, 0, false, false, false});
  pump_until([&] { return !runner->state()->active(); });
  install_runner(nullptr);
  EXPECT_EQ(runner->state()->phase(), JobPhase::Complete) << runner->state()->view.message;
  EXPECT_EQ(prompt.shown, 2);
  EXPECT_EQ(runner->remembered_password(), "pw");
  EXPECT_EQ(phases, (std::vector<JobPhase>{JobPhase::Checking, JobPhase::Extracting, JobPhase::Complete}));
  EXPECT_FALSE(fs::exists(dir / "a.zip"));
  EXPECT_FALSE(runner->refreshing());
}

}  // namespace
}  // namespace corvexia::gui

namespace corvexia::gui {
namespace {

TEST(Workers, CountedWhileAlive) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const size_t before = live_workers();
  ASSERT_TRUE(start_worker([released] { released.wait(); }));
  EXPECT_GE(live_workers(), before + 1);
  release.set_value();
}

}  // namespace
}  // namespace corvexia::gui

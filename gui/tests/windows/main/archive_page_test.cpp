// The archive page's controller: the reserved-space entry, the option handlers and the settings
// they save, the disk-space plan (fitting, not fitting, refused, nothing left, stale results), and
// Extract, Test and Restore on archives made here.
#include "windows/main/archive_page.h"

#include "windows/main/main_window.h"
#include "windows/folder_chooser.h"
#include "jobs/threads.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "made_archives.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "text/ui_text.h"
#include "util/format.h"

namespace corvexia::gui {
namespace {

namespace fs = std::filesystem;
using cli::testing::sh;
using cli::testing::sh_quote;
using corvexia::testing::ScopedEnv;
using corvexia::testing::ScratchDir;
using main_window::parse_reserved_space;

// The field counts decimal gigabytes, so a value is multiplied by 1,000,000,000: "0.5" and "0,5"
// both give 500000000 bytes. Values must stay below 1,000,000, so "999999.9" passes while "1e6"
// and "1000000" are refused. A comma is a decimal mark and not a thousands separator, which is why
// "1,000.5", with two marks, is refused.
TEST(ReservedSpace, ParsesGigabytesWithEitherMark) {
  struct Case {
    const char* text;
    // An empty optional, written {} in the table, means refused. That differs from 0, which blank
    // text gives and which reserves nothing.
    std::optional<uint64_t> bytes;
  };
  // The last entry of the second row wraps the digit in a no-break space and an ideographic space,
  // which are trimmed like ASCII blanks. Its literal is split in two because a hex escape takes
  // every hex digit that follows it, so the "2" would otherwise join the escape. The smallest step
  // is one byte: 0.000000001 GB. Negative numbers are refused, but "-0" equals zero and passes.
  const Case cases[] = {
      {"2", 2000000000},      {"0.5", 500000000},  {"0,5", 500000000},       {"", 0},
      {"  \t", 0},            {"+2", 2000000000},  {" 2 ", 2000000000},      {"\xC2\xA0" "2\xE3\x80\x80", 2000000000},
      {"999999.9", 999999900000000}, {"1e3", 1000000000000}, {"0.", 0},   {".5", 500000000},
      {"0.000000001", 1},     {"-1", {}},          {"1e6", {}},              {"1000000", {}},
      {"abc", {}},            {"1,000.5", {}},     {"inf", {}},              {"nan", {}},
      {"-", {}},              {".", {}},           {",", {}},                {"-,", {}},
      {"++2", {}},            {"+-2", {}},         {"1e", {}},               {"0x10", {}},
      {"-0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_reserved_space(c.text), c.bytes) << "'" << c.text << "'";
}

// A window state, a runner whose job threads are recorded instead of started (unless real ones
// are asked for), and the page over them; plan workers run when the test says so.
class ArchivePageTest : public ::testing::Test {
 protected:
  // What the runner would have given a new job thread. Tests read the job and its control from
  // here, and the job itself does not run.
  struct Started {
    std::string name;
    Job job;
    JobControlPtr control;
  };

  // The state, settings and home variables point into the scratch folder, so a test does not touch
  // the user's own files. The tree gets a 6-byte a.txt and a 5000-byte dir/b.txt. Each stream is a
  // temporary that closes at the end of its statement, so the files are complete before an archive
  // is made from them.
  ArchivePageTest()
      : state_("XDG_STATE_HOME", (dir_.path() / "state").c_str()),
        config_("XDG_CONFIG_HOME", (dir_.path() / "config").c_str()),
        home_("HOME", (dir_.path() / "home").c_str()) {
    fs::create_directories(tree() / "dir");
    std::ofstream(tree() / "a.txt") << "hello\n";
    std::ofstream(tree() / "dir" / "b.txt") << std::string(5000, 'b');
  }
  // The page goes first, while the window and the runner it was built over still exist. The
  // installed runner is then cleared, because its thread starter captures this fixture and must
  // not be reached from a later test.
  ~ArchivePageTest() override {
    page_.reset();
    install_runner(nullptr);
  }

  // With real_jobs the runner gets an empty starter and runs its own threads; otherwise each start
  // is stored in started_. Plan workers are queued in both modes, so a test with real jobs still
  // has to call run_plans. Calling this again puts a new runner and page over the same window.
  void make_page(bool real_jobs = false) {
    runner_ = Runner::create([](const TaskViewState&) {},
                             real_jobs ? Runner::ThreadStarter()
                                       : [this](std::string name, Job job, JobControlPtr control) {
                                           started_.push_back({std::move(name), std::move(job), std::move(control)});
                                         });
    install_runner(runner_);
    page_ = ArchivePage::create(&window_, runner_, settings::Settings{}, settings_file());
    // Saving goes to a real file, so saved() checks what a later start would read. ASSERT_TRUE is
    // allowed in this lambda because it returns void.
    page_->set_save_settings([](const settings::Settings& s, const fs::path& path) {
      ASSERT_TRUE(settings::write_settings(s, path));
    });
    // The queued bodies run later on the test's own thread, which lets a test choose their order
    // or run them after something else has happened.
    page_->set_start_plan([this](std::function<void()> body) { plans_.push_back(std::move(body)); });
  }

  fs::path tree() const { return dir_.path() / "tree"; }
  fs::path settings_file() const { return dir_.path() / "config" / "corvexia" / "settings.json"; }
  // Packing from inside the tree stores names relative to it, so the archive's top level holds
  // a.txt and dir. The archive lies outside the tree and cannot pack itself. The check is an
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  fs::path zip(const std::string& name = "a.zip") {
    const fs::path archive = dir_.path() / name;
    EXPECT_EQ(sh("cd " + sh_quote(tree().string()) + " && zip -qr " + sh_quote(archive.string()) + " .").exit_code, 0);
    return archive;
  }
  // Follows the order of a real opening: begin_open, load, then show_opened_archive, which queues
  // the first plan. The password callback gives no answer, so this helper suits archives without a
  // password. A failed ASSERT leaves only this helper, and the calling test goes on.
  void open(const fs::path& archive) {
    page_->begin_open();
    auto opened = entries::load_archive_entries(archive, std::nullopt, std::make_shared<archive::ReadProgress>(),
                                                [](const std::string&, bool) { return std::nullopt; });
    ASSERT_TRUE(opened) << opened.error().chain();
    page_->show_opened_archive(std::move(*opened), archive);
  }
  // Runs the queued plan workers in order and delivers what they post.
  void run_plans() {
    // The queue is swapped out before the loop, so a plan queued while these run waits for the
    // next call and does not change the vector being walked.
    for (auto& body : std::exchange(plans_, {})) body();
    // Results are posted to the event loop, so the window shows them only after this call.
    QCoreApplication::processEvents();
  }
  // Reads the file again on each call. Nothing is returned when no settings have been written,
  // which lets a test tell "not saved" from "saved with defaults".
  std::optional<settings::Settings> saved() const {
    std::ifstream in(settings_file());
    if (!in) return std::nullopt;
    return settings::parse_settings(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  const SpacePlanData& plan() const { return window_.space_plan_data(); }

  // Declared first because the environment members below take their paths from it while they are
  // constructed. It is also destroyed last.
  ScratchDir dir_;
  ScopedEnv state_, config_, home_;
  // Declared before the page, which holds a pointer to it, so the window outlives the page.
  MainWindowState window_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<ArchivePage> page_;
  std::vector<std::function<void()>> plans_;
  std::vector<Started> started_;
};

// A valid edit changes the amount, saves it and starts one plan. An invalid one leaves its text in
// the field and marks it invalid, while the last valid amount stays in force and no plan starts.
TEST_F(ArchivePageTest, ReservedSpaceEditsSaveAndPlanInEnglishAndSpanish) {
  struct Edit {
    const char* text;
    bool valid;
    uint64_t keep_free;  // in force afterwards
    bool plans;
  };
  // The order matters, because a refused text expects the amount of the last valid row before it:
  // "-" follows "0,5" and keeps 500000000, and "1000000" keeps the 999999900000000 of "999999.9".
  const Edit edits[] = {
      {"0", true, 0, true},          {"0.", true, 0, true},           {"0.5", true, 500000000, true},
      {"0,5", true, 500000000, true}, {"-", false, 500000000, false}, {"1,000.5", false, 500000000, false},
      {"inf", false, 500000000, false}, {"1e3", true, 1000000000000, true}, {"", true, 0, true},
      {"999999.9", true, 999999900000000, true}, {"1000000", false, 999999900000000, false},
      {"2", true, 2000000000, true},
  };
  for (int language : {0, 1}) {
    LanguageScope scope(language);
    make_page();
    // Each language gets its own archive name, since zip would update an existing file instead of
    // making a new one.
    open(zip("a" + std::to_string(language) + ".zip"));
    // Clears the plan queued by the opening, so that the queue sizes checked below count only what
    // an edit started.
    run_plans();
    for (const Edit& e : edits) {
      const uint64_t before = page_->plan_generation();
      window_.edit_reserved_space(QString::fromUtf8(e.text));
      EXPECT_EQ(window_.reserved_space_valid(), e.valid) << e.text;
      EXPECT_EQ(window_.reserved_space(), QString::fromUtf8(e.text));
      EXPECT_EQ(page_->keep_free(), e.keep_free) << e.text;
      EXPECT_EQ(page_->plan_generation(), before + (e.plans ? 1 : 0)) << e.text;
      EXPECT_EQ(plans_.size(), e.plans ? 1u : 0u) << e.text;
      // This holds for refused texts too, because the first edit in the table is valid and has
      // already written the file.
      ASSERT_TRUE(saved()) << e.text;
      EXPECT_EQ(saved()->keep_free, e.keep_free) << e.text;
      run_plans();
      if (e.plans) EXPECT_EQ(plan().reserved_text, util::format_size(e.keep_free)) << e.text;
    }
    // Without this, the second language's first check could pass on the file left by the first.
    fs::remove(settings_file());
  }
}

TEST_F(ArchivePageTest, OptionsSaveTheirSettingsAndOnlyRemoveArchivePlansAgain) {
  make_page();
  open(zip());
  run_plans();
  EXPECT_TRUE(plan().present);
  EXPECT_FALSE(plan().keep_archive);
  // The baseline for the checks below: an option that has no bearing on disk space must leave this
  // number as it is.
  const uint64_t generation = page_->plan_generation();

  window_.choose_verify_first(true);
  EXPECT_EQ(saved()->verify_first, true);
  EXPECT_EQ(page_->plan_generation(), generation);
  EXPECT_TRUE(plans_.empty());

  window_.choose_close_when_done(false);
  EXPECT_EQ(saved()->close_when_done, false);
  EXPECT_TRUE(plans_.empty());

  // The window's option speaks of removing the archive while the setting speaks of keeping it, so
  // false here is saved as true. Keeping the archive changes the space needed, hence the new plan.
  window_.choose_remove_archive(false);
  EXPECT_EQ(saved()->keep_archive, true);
  EXPECT_EQ(page_->plan_generation(), generation + 1);
  run_plans();
  EXPECT_TRUE(plan().keep_archive);
  EXPECT_EQ(plan().headline, "Sufficient disk space");
  // The default destination is the archive's path without its extension: a.zip gives the folder a
  // beside it.
  EXPECT_EQ(page_->destination(), dir_.path() / "a");
  EXPECT_EQ(window_.destination(), QString::fromStdString((dir_.path() / "a").string()));

  // A new destination may lie on another disk, so it queues a plan, although it is not written to
  // the settings.
  page_->apply_chosen_destination(dir_.path() / "elsewhere");
  EXPECT_EQ(window_.destination(), QString::fromStdString((dir_.path() / "elsewhere").string()));
  EXPECT_EQ(plans_.size(), 1u);
  EXPECT_EQ(saved()->keep_archive, true);
  EXPECT_EQ(saved()->keep_free, settings::Settings{}.keep_free);  // the destination is never saved
}

TEST_F(ArchivePageTest, PlanThatDoesNotFitAndOnlyTheNewestResultShows) {
  make_page();
  open(zip());
  window_.edit_reserved_space("999999");  // more than any disk here
  // One plan comes from the opening and one from the edit. Both run below, and the panel must end
  // with the edit's result.
  EXPECT_EQ(plans_.size(), 2u);
  run_plans();
  EXPECT_FALSE(plan().fits);
  EXPECT_TRUE(plan().present);
  EXPECT_TRUE(plan().headline.starts_with("Insufficient disk space. ")) << plan().headline;
  // 999999 GB is 999.999 TB, which rounds to 1000.0 TB at one decimal.
  EXPECT_EQ(plan().reserved_text, "1000.0 TB");

  // Two quick edits: the first worker finds itself passed by and posts nothing.
  window_.edit_reserved_space("0");
  // Both texts mean 0 bytes, yet each edit queues its own plan, which gives the test an older and
  // a newer worker.
  window_.edit_reserved_space("0.");
  ASSERT_EQ(plans_.size(), 2u);
  // The newer worker runs first and the older one after it, the order in which a late result could
  // overwrite a fresh one.
  plans_[1]();
  plans_[0]();
  plans_.clear();
  QCoreApplication::processEvents();
  EXPECT_TRUE(plan().fits);
  EXPECT_EQ(plan().reserved_text, "0 B");

  // An open that begins while a worker waits drops that worker's result: the panel shows the
  // record before any plan until the new archive's plan arrives.
  window_.edit_reserved_space("1");
  page_->begin_open();
  run_plans();
  EXPECT_FALSE(plan().present);
}

TEST_F(ArchivePageTest, AnArchiveWithAnotherHardLinkIsRefusedWhileItIsRemoved) {
  make_page();
  const fs::path archive = zip();
  fs::create_directories(dir_.path() / "other");
  // A hard link is a second name for the same file data, so emptying the archive through one name
  // would empty it through the other as well.
  fs::create_hard_link(archive, dir_.path() / "other" / "copy.zip");
  open(archive);
  run_plans();
  EXPECT_FALSE(plan().fits);
  EXPECT_EQ(plan().headline, archive.string() +
                                 " has another hard link, which extracting in place would empty as well. Turn off "
                                 "\"Remove the archive during extraction\" to extract it and keep the archive.");
  // A refusal still reports the free space, so the panel is not left half filled.
  EXPECT_FALSE(plan().available_text.empty());

  // An archive that is kept is not emptied, so the second link no longer matters and the same
  // archive now gets an ordinary plan.
  window_.choose_remove_archive(false);
  run_plans();
  EXPECT_TRUE(plan().fits);
  EXPECT_EQ(plan().headline, "Sufficient disk space");
}

TEST_F(ArchivePageTest, NothingLeftToExtractShowsAtOnceWithoutAWorker) {
  make_page();
  const fs::path archive = zip();
  open(archive);
  // Drops the opening's worker without running it, so that any body found in the queue later was
  // started by the steps below.
  plans_.clear();
  for (int language : {0, 1, 2}) {
    LanguageScope scope(language);
    // A result built by hand, with no opened archive and no entries in it. The state alone must be
    // enough for the panel.
    entries::OpenedArchive finished;
    finished.extraction_state = entries::ExtractionState::AllExtracted;
    finished.name = "a.zip";
    finished.destination = dir_.path() / "a";
    page_->begin_open();
    // Read after begin_open, so the check at the end of the loop covers just showing the archive
    // and changing the options.
    const uint64_t generation = page_->plan_generation();
    page_->show_opened_archive(std::move(finished), archive);
    EXPECT_EQ(plan().headline, std::string(pick(texts::Text::no_entries_remaining)));
    EXPECT_TRUE(plan().fits);
    EXPECT_TRUE(plan().present);
    EXPECT_EQ(plan().bar, 0.0f);
    // The option is flipped and not set to a fixed value, so that every round really changes it.
    window_.choose_remove_archive(!window_.remove_archive());
    window_.edit_reserved_space("3");
    EXPECT_TRUE(plans_.empty());
    EXPECT_EQ(page_->plan_generation(), generation);
  }
  // The window gives the state as a number: 2 here for AllExtracted, and 1 for PartiallyExtracted
  // in the resuming test.
  EXPECT_EQ(window_.extraction_state(), 2);
  EXPECT_EQ(window_.entries()->rowCount(), 0);
}

TEST_F(ArchivePageTest, CommandsBuildTheirJobsAndHandThePlanOver) {
  make_page();
  window_.extract();
  window_.test();
  window_.restore_archive();
  EXPECT_TRUE(started_.empty());  // no archive open

  const fs::path archive = zip();
  open(archive);
  run_plans();
  window_.choose_remove_archive(false);
  window_.set_verify_first(true);
  window_.edit_reserved_space("0.25");
  run_plans();
  // Holding the slot keeps it alive after the page lets go of it, so the test can compare it with
  // the one the job received.
  const PlanSlotPtr held = page_->plan();
  ASSERT_TRUE(held->archive);
  // The opening recorded the archive's file, so that the job can reuse what it read.
  ASSERT_TRUE(held->parts);
  ASSERT_EQ(held->parts->files.size(), 1u);
  EXPECT_EQ(held->parts->files.front().path, archive);
  window_.extract();
  ASSERT_EQ(started_.size(), 1u);
  // A reference into started_, good only until another job is recorded, because a growing vector
  // may move its elements.
  const auto& job = std::get<ExtractJob>(started_[0].job);
  EXPECT_EQ(job.archive, archive);
  EXPECT_EQ(job.destination, dir_.path() / "a");
  // 0.25 GB is 250000000 bytes.
  EXPECT_EQ(job.keep_free, 250000000u);
  EXPECT_TRUE(job.verify_first);
  EXPECT_TRUE(job.keep_archive);
  EXPECT_FALSE(job.extract_here);
  EXPECT_EQ(started_[0].name, "a.zip");
  EXPECT_TRUE(runner_->state()->keep_archive);
  EXPECT_EQ(runner_->state()->destination, dir_.path() / "a");
  // The page holds a new empty slot; the old one, with the opened archive, goes to the job, whose
  // thread takes the archive out of it.
  EXPECT_NE(page_->plan(), held);
  EXPECT_FALSE(page_->plan()->archive);
  EXPECT_EQ(job.opened, held);
  EXPECT_TRUE(held->archive);
  EXPECT_FALSE(started_[0].control->before_open);
  // Stands in for the job's thread, which would take the archive out of the slot but does not run
  // here.
  held->archive.reset();
  window_.edit_reserved_space("0.3");
  run_plans();  // the worker finds no archive and posts nothing
  // Still the amount from the 0.25 edit: the 0.3 typed since then is in force, but no new plan has
  // replaced the shown one.
  EXPECT_EQ(plan().reserved_text, "250.0 MB");

  // While the job is active, nothing starts.
  window_.extract();
  window_.test();
  window_.restore_archive();
  EXPECT_EQ(started_.size(), 1u);

  // A paused job no longer counts as active, so the next command may start. The Failed event
  // further down does the same for the test job.
  runner_->apply_event(event::Paused{});
  window_.restore_archive();
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(std::get<RestoreJob>(started_[1].job).archive, archive);
  ASSERT_TRUE(started_[1].control->before_open);
  // Calls the hook that the job's thread would call, and empties it in the same step so that it
  // cannot run twice.
  std::exchange(started_[1].control->before_open, {})();
  runner_->apply_event(event::Failed{"x", false});
  window_.test();
  ASSERT_EQ(started_.size(), 3u);
  EXPECT_EQ(std::get<TestJob>(started_[2].job).archive, archive);
  EXPECT_FALSE(started_[2].control->before_open);
}

TEST_F(ArchivePageTest, ResumingIgnoresTheDestinationAndTheOptionForKeeping) {
  make_page();
  const fs::path archive = zip();
  entries::OpenedArchive resumed;
  resumed.extraction_state = entries::ExtractionState::PartiallyExtracted;
  // The interrupted run kept its archive, and a resumed run has to go on in the same way whatever
  // the option now says.
  resumed.resume_keeps_archive = true;
  resumed.name = "a.zip";
  resumed.destination = dir_.path() / "journal-folder";
  page_->show_opened_archive(std::move(resumed), archive);
  EXPECT_EQ(window_.archive_kept(), true);
  EXPECT_EQ(window_.extraction_state(), 1);
  // Set against the record on purpose: the option says remove, and effective_keep_archive must
  // still say keep.
  window_.set_remove_archive(true);
  EXPECT_TRUE(page_->effective_keep_archive());
  window_.extract();
  ASSERT_EQ(started_.size(), 1u);
  const auto& job = std::get<ExtractJob>(started_[0].job);
  // No destination is passed to a resumed job. The runner's state still names the recorded folder,
  // so there is one to show.
  EXPECT_EQ(job.destination, std::nullopt);
  EXPECT_TRUE(job.keep_archive);
  EXPECT_EQ(runner_->state()->destination, dir_.path() / "journal-folder");
}

// Waits for the runner's job to end.
void wait_for_job(const Runner& runner) {
  while (runner.state() && runner.state()->active()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TEST_F(ArchivePageTest, ExtractTestAndRestoreRunOnRealArchives) {
  make_page(true);
  const fs::path archive = zip();
  open(archive);
  run_plans();
  window_.test();
  wait_for_job(*runner_);
  EXPECT_EQ(runner_->state()->phase(), JobPhase::Complete) << runner_->state()->view.message;
  EXPECT_TRUE(fs::exists(archive));

  // The options are at their defaults, so this extraction removes the archive, unlike the test run
  // before it.
  window_.extract();
  wait_for_job(*runner_);
  EXPECT_EQ(runner_->state()->phase(), JobPhase::Complete) << runner_->state()->view.message;
  EXPECT_TRUE(cli::testing::same_tree(tree(), dir_.path() / "a"));
  EXPECT_FALSE(fs::exists(archive));

  // A paused extraction of another archive restored from the page.
  fs::create_directories(tree() / "many");
  // Many small files give the run many points at which it can notice the pause. The letters cycle
  // through the alphabet, so file 0 holds a's, file 25 z's and file 26 a's again.
  for (int i = 0; i < 400; ++i) std::ofstream(tree() / "many" / std::to_string(i)) << std::string(3000, char('a' + i % 26));
  const fs::path second = zip("b.zip");
  open(second);
  run_plans();
  window_.extract();
  runner_->control()->pause.store(true);  // the run stops at its first chance
  wait_for_job(*runner_);
  // Whether the pause arrives in time depends on the machine, so a run that finished first skips
  // the rest and does not fail.
  if (runner_->state()->phase() != JobPhase::Paused) GTEST_SKIP() << "the extraction ended before it could pause";
  window_.restore_archive();
  wait_for_job(*runner_);
  EXPECT_EQ(runner_->state()->phase(), JobPhase::Complete) << runner_->state()->view.message;
  EXPECT_TRUE(fs::exists(second));
}

// The main window's controller over real job threads: Extract and Test from the archive page end
// on the progress page with the job complete.
TEST_F(ArchivePageTest, ExtractAndTestFromTheMainWindowEndOnTheProgressPage) {
  // attach builds the controller here, so make_page is not called and page_ stays null.
  auto app = main_window::attach(window_, settings::Settings{}, std::nullopt);
  // Turns the event loop until the condition holds and no worker is alive, for at most a minute.
  // Waiting for the workers too keeps one step's threads from running on into the next.
  auto wait_for = [](auto done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() || live_workers() > 0) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  };
  const fs::path archive = zip();
  main_window::open_archive(app, archive);
  // Page 2 is the archive page. Waiting for the plan as well means the opening has fully settled.
  ASSERT_TRUE(wait_for([&] { return window_.page() == 2 && window_.space_plan_data().present; }));
  EXPECT_TRUE(window_.space_plan_data().fits);
  EXPECT_EQ(window_.entries()->rowCount(), 2);
  EXPECT_EQ(window_.task_data().phase, JobPhase::None);

  window_.test();
  ASSERT_TRUE(wait_for([&] { return window_.task_data().phase == JobPhase::Complete; }));
  EXPECT_TRUE(window_.task_data().is_test);
  EXPECT_TRUE(fs::exists(archive));

  main_window::open_archive(app, archive);
  ASSERT_TRUE(wait_for([&] { return window_.page() == 2 && window_.space_plan_data().present; }));
  window_.extract();
  // The phase must change within the call itself, before the event loop turns, so the window shows
  // the job at once.
  EXPECT_NE(window_.task_data().phase, JobPhase::None);
  ASSERT_TRUE(wait_for([&] { return window_.task_data().phase == JobPhase::Complete; }))
      << window_.task_data().message;
  EXPECT_FALSE(window_.task_data().is_test);
  EXPECT_TRUE(window_.task_data().extracted);
  EXPECT_TRUE(cli::testing::same_tree(tree(), dir_.path() / "a"));
  EXPECT_FALSE(fs::exists(archive));
  // Ends the controller while the window it is attached to and the scratch environment still
  // exist.
  app.reset();
}

TEST_F(ArchivePageTest, BrowseOpensAFolderDialogAndItsAnswerPlansAgain) {
  make_page();
  open(zip());
  run_plans();
  QQmlEngine engine;
  configure_engine(engine);
  Theme theme;
  Language language;
  QQuickWindow parent;
  parent.resize(640, 480);
  parent.show();
  page_->set_dialog_host(&engine, &parent, &theme, &language);
  window_.browse_destination();
  QCoreApplication::processEvents();
  // The program's folder dialog: titled, a child of the window, starting beside the destination.
  QQuickWindow* dialog = nullptr;
  // The page does not hand out its dialog, so it is looked up among the open windows by object
  // name. Hidden ones are passed over.
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->objectName() == "folderChooserWindow" && w->isVisible()) dialog = qobject_cast<QQuickWindow*>(w);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title(), "Select destination folder");
  EXPECT_EQ(dialog->transientParent(), &parent);
  auto* chooser = dialog->property("chooser").value<FolderChooser*>();
  ASSERT_NE(chooser, nullptr);
  // The destination folder a does not exist yet, so the dialog starts in its parent, the scratch
  // folder.
  EXPECT_EQ(chooser->folder(), QString::fromStdString(dir_.path().string()));
  const fs::path chosen = dir_.path() / "chosen";
  fs::create_directories(chosen);
  // The name is relative to the folder being shown, so the folder has to exist before this call.
  chooser->enter("chosen");
  chooser->choose();
  EXPECT_EQ(page_->destination(), chosen);
  EXPECT_EQ(window_.destination(), QString::fromStdString(chosen.string()));
  EXPECT_EQ(plans_.size(), 1u);
  // processEvents does not reliably run deferred deletions outside a running event loop. Sending
  // them here destroys objects given to deleteLater while the engine, theme and language, which
  // are locals, still exist.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace corvexia::gui

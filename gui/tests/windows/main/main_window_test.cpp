// The main window's controller driven through its state object, without a window: settings at
// start, opening (real archives and a loader seam), stale results, the reading percentage, Back,
// drops, the progress page in three languages, the context-menu option, notices and About.
#include <QCoreApplication>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "windows/main/archive_page.h"
#include "windows/main/entries_model.h"
#include "made_archives.h"
#include "windows/main/main_window.h"
#include "windows/main/main_window_state.h"
#include "jobs/questions.h"
#include "jobs/runner.h"
#include "desktop/shell.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "jobs/threads.h"
#include "text/ui_text.h"
#include "util/format.h"

namespace corvexia::gui::main_window {
namespace {

using corvexia::testing::ScopedEnv;
using corvexia::testing::ScratchDir;
using corvexia::cli::testing::run_python;
using namespace std::chrono_literals;

// Runs the event loop until `done` holds and no worker is left (a guard of a minute against a
// hang; nothing here measures time).
template <class Done>
bool settle(Done done, bool workers_end = true) {
  // A steady clock, so a change of the system time can neither cut the wait short nor stretch it.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Both parts have to hold in the same turn. Pass false for `workers_end` when a worker is held
  // at a gate on purpose; otherwise the wait could end only by the time limit.
  while (!(done() && (!workers_end || live_workers() == 0))) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // A worker may post its result after the last pass and then end, which satisfies the loop with
  // the event still queued. This pass delivers it, so checks after settle() see its effect.
  QCoreApplication::processEvents();
  return true;
}
// With a condition that holds at once, this waits just for the workers to end and their posted
// events to be handled.
bool settle() {
  return settle([] { return true; });
}

// The smallest tree with something to expand: "d" and "a.txt" give two rows, and expanding "d"
// adds "d/b.txt" as the third. The sizes 5 and 7 add up to the 12 that the summary line shows.
entries::OpenedArchive listed(std::string name) {
  entries::OpenedArchive opened;
  opened.name = std::move(name);
  const entries::TreeEntry files[] = {{"a.txt", archive::EntryKind::File, 5}, {"d/b.txt", archive::EntryKind::File, 7}};
  opened.entries = entries::build_tree(files);
  opened.destination = "/out/x";
  opened.uncompressed_size = 12;
  return opened;
}

// Loads and context-menu calls run on workers and meet the test at one mutex and one condition
// variable; a closed flag keeps its kind of call waiting. Jobs are stored and not run, so a test
// plays the job's worker by applying events to the runner. Tests pair hold_loads() with
// release_loads() around the checks they make while an archive is still being read.
class MainWindowTest : public ::testing::Test {
 protected:
  // The four variables point into the scratch directory, so settings, state and the real
  // context-menu registration stay out of the user's own folders. `dir_` is declared before them
  // because its path is read here.
  MainWindowTest()
      : state_("XDG_STATE_HOME", (dir_.path() / "state").c_str()),
        config_("XDG_CONFIG_HOME", (dir_.path() / "config").c_str()),
        data_("XDG_DATA_HOME", (dir_.path() / "data").c_str()),
        home_("HOME", (dir_.path() / "home").c_str()) {}
  // The service lambdas capture `this` and use the mutex and the gate, so workers have to end
  // before the members are destroyed. A test therefore has to reopen any gate it closed, or this
  // wait runs to its time limit and fails.
  ~MainWindowTest() override { EXPECT_TRUE(settle()); }

  // A controller whose loader answers from `results` (by path) and records what it was given.
  std::shared_ptr<MainApp> attach_fake(settings::Settings settings = {}) {
    // Starts from the real services and replaces those that would read archives, change the
    // system, open a browser, run a job or build the About window.
    Services services = default_services();
    services.load_entries = [this](const fs::path& path, std::optional<std::string> password,
                                   const std::shared_ptr<archive::ReadProgress>& progress)
        -> Result<entries::OpenedArchive> {
      std::unique_lock guard(lock_);
      // The request is noted before the wait, so a held load already counts in `loads_` and its
      // progress object is already in `readings_`.
      loads_.emplace_back(path, password);
      readings_.push_back(progress);
      // Waiting gives the mutex up, so several loads can be held here together and the test can
      // still take the lock to open the gate.
      gate_.wait(guard, [this] { return open_; });
      // The file's extension picks the outcome, and the file need not exist: ".txt" fails as an
      // unknown format, ".cancelled" reports a cancelled reading, anything else opens as the small
      // listing. The progress object's cancelled flag is not looked at, so a load that was given
      // up still returns its archive.
      if (path.extension() == ".txt") return fail("not an archive: unknown format");
      if (path.extension() == ".cancelled") return fail(Error::make<archive::ReadCancelled>());
      auto opened = listed(path.filename().string());
      // A password that was passed in comes back unchanged, and without one the answer is
      // "secret". A later load that receives "secret" thus shows that the controller remembered
      // it.
      opened.password = password ? password : std::optional<std::string>("secret");
      return opened;
    };
    services.context_menu_registered = [this] {
      std::unique_lock guard(lock_);
      // With `check_open_` false the start-up answer is held back, which lets a test make its own
      // choice first.
      gate_.wait(guard, [this] { return check_open_; });
      return registered_;
    };
    services.set_context_menu = [this](bool add) -> Result<void> {
      std::unique_lock guard(lock_);
      // Noted before the gate, so a test can see that a switch has begun while it is still held.
      // Whether it fails is decided after the gate.
      switches_.push_back(add);
      gate_.wait(guard, [this] { return switch_open_; });
      if (fail_switch_) return fail("creating HKCU\\Software\\Classes: permission denied");
      return {};
    };
    services.open_url = [this](const QUrl& url) { opened_urls_.push_back(url); };
    // The job is kept and no thread is started, so its phase moves only when a test applies an
    // event.
    services.start_job = [this](std::string, Job job, JobControlPtr) { jobs_.push_back(std::move(job)); };
    services.make_about_window = [this]() -> QQuickWindow* {
      ++about_made_;
      // The fixture owns the window and hands out a plain pointer. A second call would destroy the
      // first window, which is why the calls are counted.
      about_ = std::make_unique<QQuickWindow>();
      return about_.get();
    };
    auto app = attach(window_, settings, std::nullopt, std::move(services));
    // `check_open_` doubles as the flag for waiting on workers: when the start-up check is held,
    // its worker cannot end, and attach_fake has to return all the same.
    EXPECT_TRUE(settle([] { return true; }, check_open_));
    return app;
  }

  // Affects loads that have not yet passed the gate; one that has already returned is not called
  // back.
  void hold_loads() {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  void release_loads() {
    {
      std::lock_guard guard(lock_);
      open_ = true;
    }
    // Three kinds of waiters with different conditions share this variable, so waking a single one
    // could pick a thread whose flag is still false and leave the right one asleep.
    gate_.notify_all();
  }

  // Declared first, so the directory exists before the variables are pointed into it and outlives
  // them when the fixture is destroyed.
  ScratchDir dir_;
  ScopedEnv state_, config_, data_, home_;
  MainWindowState window_;
  // Guards what the workers share with the test: the gate flags, the recorded calls and the
  // answers they give. Tests touch these without it once settle() has seen the workers end.
  std::mutex lock_;
  std::condition_variable gate_;
  bool open_ = true;
  bool check_open_ = true;
  bool switch_open_ = true;
  std::vector<std::pair<fs::path, std::optional<std::string>>> loads_;
  std::vector<std::shared_ptr<archive::ReadProgress>> readings_;  // the progress of each load
  bool registered_ = false;
  bool fail_switch_ = false;
  std::vector<bool> switches_;
  std::vector<QUrl> opened_urls_;
  std::vector<Job> jobs_;  // started, never run
  int about_made_ = 0;
  std::unique_ptr<QQuickWindow> about_;
};

TEST_F(MainWindowTest, SettingsFillTheWindow) {
  struct Case {
    uint64_t keep_free;
    const char* shown;
  };
  // Bytes are shown in units of 1,000,000,000, without trailing zeros or an exponent:
  // 1,250,000,000 gives "1.25", and a single byte needs the full nine decimals, "0.000000001".
  for (const Case& c : {Case{2000000000, "2"}, Case{500000000, "0.5"}, Case{0, "0"}, Case{1, "0.000000001"},
                        Case{1250000000, "1.25"}}) {
    EXPECT_EQ(reserved_space_text(c.keep_free), c.shown);
  }
  settings::Settings s;
  s.keep_free = 500000000;
  // The setting and the window's option have opposite senses: keep_archive true has to arrive as
  // remove_archive false.
  s.keep_archive = true;
  s.verify_first = true;
  s.close_when_done = false;
  auto app = attach_fake(s);
  EXPECT_EQ(window_.reserved_space(), "0.5");
  EXPECT_FALSE(window_.remove_archive());
  EXPECT_TRUE(window_.verify_first());
  EXPECT_FALSE(window_.close_when_done());
  // This and the context-menu option start as false in a bare state, so attaching is what turns
  // them on.
  EXPECT_TRUE(window_.rar_supported());
  EXPECT_TRUE(window_.context_menu_available());
  EXPECT_EQ(window_.context_menu_label(), "Show in the file manager's context menu");
  EXPECT_EQ(window_.page(), 0);  // no archive: no opening
  EXPECT_EQ(app->page->keep_free(), 500000000u);
  EXPECT_EQ(current_app(), app);
  EXPECT_EQ(current_runner(), app->runner);
}

TEST_F(MainWindowTest, OpenShowsTheOpeningPageThenTheArchive) {
  auto app = attach_fake();
  // With the load held, the opening page can be checked for as long as needed; otherwise the
  // result could replace it first.
  hold_loads();
  open_archive(app, dir_.path() / "a.zip");
  EXPECT_EQ(window_.page(), 1);
  EXPECT_EQ(window_.archive_name(), "a.zip");
  // The name is already set, but the title waits for page 2, so an archive that may still fail is
  // not announced there.
  EXPECT_EQ(window_.title(), "Corvexia");
  release_loads();
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  EXPECT_EQ(window_.title(), "a.zip - Corvexia");
  EXPECT_EQ(window_.archive_info(), "12 B uncompressed");  // no archive left to extract
  EXPECT_EQ(window_.destination(), "/out/x");
  ASSERT_NE(window_.entries(), nullptr);
  EXPECT_EQ(window_.entries()->rowCount(), 2);
  EXPECT_EQ(app->password, "secret");
  EXPECT_FALSE(app->open_timer->isActive());
  // A row toggle reaches the model.
  emit window_.entry_toggled(0, 1);
  // Row 0 is the folder "d": expanding it brings in its one file, which takes the model from 2
  // rows to 3.
  EXPECT_EQ(window_.entries()->rowCount(), 3);
}

TEST_F(MainWindowTest, NotAnArchiveGivesTheFailedPageWithOneSentence) {
  auto app = attach_fake();
  open_archive(app, dir_.path() / "notes.txt");
  ASSERT_TRUE(settle([&] { return window_.page() == 3; }));
  // The loader's message begins in lower case without a full stop; the window gets it as a
  // sentence, with a capital and a full stop.
  EXPECT_EQ(window_.open_error(), "Not an archive: unknown format.");
  EXPECT_EQ(window_.archive_name(), "notes.txt");
  EXPECT_EQ(window_.status_text(), "");
}

TEST_F(MainWindowTest, OnlyTheNewestOpenReachesTheWindow) {
  auto app = attach_fake();
  hold_loads();
  open_archive(app, dir_.path() / "first.zip");
  open_archive(app, dir_.path() / "second.zip");
  open_archive(app, dir_.path() / "third.zip");
  // The three loads are freed together, so their results may arrive in any order and the choice
  // cannot rest on which comes last.
  release_loads();
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  EXPECT_EQ(window_.archive_name(), "third.zip");
  // Superseded loads still ran to their end; it is their results that are dropped, by comparing
  // the number each open was given with the current `open_generation`.
  EXPECT_EQ(loads_.size(), 3u);
  // A result with an old request number changes nothing.
  show_opened_archive(listed("first.zip"), app->open_generation - 1);
  EXPECT_EQ(window_.archive_name(), "third.zip");
}

TEST_F(MainWindowTest, ReopeningTheSameArchiveReusesItsPassword) {
  auto app = attach_fake();
  open_archive(app, dir_.path() / "s.7z");
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  // The same file spelled with an extra "." in its path, so the reuse cannot depend on the two
  // path texts being equal.
  open_archive(app, dir_.path() / "." / "s.7z");
  ASSERT_TRUE(settle([&] { return window_.page() == 2 && loads_.size() == 2; }));
  open_archive(app, dir_.path() / "other.7z");
  ASSERT_TRUE(settle([&] { return window_.page() == 2 && loads_.size() == 3; }));
  ASSERT_EQ(loads_.size(), 3u);
  EXPECT_EQ(loads_[0].second, std::nullopt);
  EXPECT_EQ(loads_[1].second, "secret");
  // The remembered password belongs to one archive. Another one starts without it, even though it
  // is opened right after.
  EXPECT_EQ(loads_[2].second, std::nullopt);
}

// Times are passed in as arguments, so nothing sleeps. One window serves the whole table and a
// case may leave the earlier text standing, which makes the order of the rows matter.
TEST_F(MainWindowTest, ReadingPercentageAfterHalfASecondAndBelowAHundred) {
  QPointer<MainWindowState> window(&window_);
  archive::ReadProgress progress;
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    uint64_t read, total;
    std::chrono::milliseconds after;
    const char* shown;
  };
  // The percentage is cut down, not rounded: 999 of 1000 is 99.9 and shows as 99. For 1000 of 1000
  // nothing is written, so the 99% of the row before remains.
  const Case cases[] = {
      {50, 0, 900ms, ""},                          // no total yet
      {50, 100, 400ms, ""},                        // too early
      {50, 100, 500ms, "Reading archive… 50%"},    //
      {999, 1000, 600ms, "Reading archive… 99%"},  // never 100
      {1000, 1000, 700ms, "Reading archive… 99%"}, // a complete read leaves the last one
      {0, 100, 800ms, "Reading archive… 0%"},
  };
  for (const Case& c : cases) {
    progress.read = c.read;
    progress.total = c.total;
    show_reading_progress(window, progress, start, start + c.after);
    EXPECT_EQ(window_.status_text().toStdString(), c.shown) << c.read << "/" << c.total;
  }
  show_reading_progress(window, progress, start, start - 1ms);  // a clock before the start
  EXPECT_EQ(window_.status_text().toStdString(), "Reading archive… 0%");
}

TEST_F(MainWindowTest, DropsOpenLocalFilesOnly) {
  auto app = attach_fake();
  emit window_.file_hover(true);
  EXPECT_TRUE(window_.drop_hover());
  emit window_.file_hover(false);
  EXPECT_FALSE(window_.drop_hover());
  emit window_.file_dropped(QUrl("https://example.com/a.zip"));
  // Opening a local file changes the page during the call itself, so checking straight after the
  // signal is enough to show that the web address started nothing.
  EXPECT_EQ(window_.page(), 0);
  emit window_.file_dropped(QUrl::fromLocalFile(QString::fromStdString((dir_.path() / "d.zip").string())));
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  EXPECT_EQ(window_.archive_name(), "d.zip");
}

TEST_F(MainWindowTest, OpenDialogStartsInTheFolderOfTheArchive) {
  auto app = attach_fake();
  // The controller asks for the dialog by a signal carrying the title, the filters and the
  // starting folder. No dialog appears here; the archive_chosen signal plays the user's answer.
  QSignalSpy asked(&window_, &MainWindowState::open_dialog_requested);
  emit window_.open_archive();
  ASSERT_EQ(asked.count(), 1);
  EXPECT_EQ(asked[0][0].toString(), "Open archive");
  const QStringList filters = asked[0][1].toStringList();
  ASSERT_EQ(filters.size(), 2);
  // Each extension is listed in lower and in upper case, for file dialogs that match case exactly.
  // "001" has no letters, so its two forms are the same and it appears twice.
  EXPECT_EQ(filters[0].toStdString(),
            "Archives (*.zip *.ZIP *.7z *.7Z *.tar *.TAR *.gz *.GZ *.tgz *.TGZ *.xz *.XZ *.txz *.TXZ *.rar *.RAR "
            "*.r00 *.R00 *.exe *.EXE *.001 *.001)");
  EXPECT_EQ(filters[1], "All files (*)");
  EXPECT_TRUE(asked[0][2].toUrl().isEmpty());

  emit window_.archive_chosen(QUrl::fromLocalFile(QString::fromStdString((dir_.path() / "bad.txt").string())));
  ASSERT_TRUE(settle([&] { return window_.page() == 3; }));
  emit window_.open_archive();
  ASSERT_EQ(asked.count(), 2);
  // The archive failed to open, yet its folder is still where the dialog starts: the path is
  // remembered from the attempt, not from a success.
  EXPECT_EQ(asked[1][2].toUrl(), QUrl::fromLocalFile(QString::fromStdString(dir_.path().string())));
}

// A runner state in a given phase, as the job runner would hold it.
TaskViewState state_in(JobPhase phase, bool is_test = false) {
  TaskViewState s = is_test ? TaskViewState::new_test("a.zip") : TaskViewState::new_extract(false, "a.zip");
  // The phase is written directly, with no events applied, so figures and messages that events
  // would bring are still unset.
  s.view.phase = phase;
  return s;
}

TEST_F(MainWindowTest, OpenIsRefusedWhileAJobIsActiveAndBackReopensOrClears) {
  auto app = attach_fake();
  open_archive(app, dir_.path() / "a.zip");
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  QSignalSpy asked(&window_, &MainWindowState::open_dialog_requested);

  // An active job: nothing opens, and the dialog is not offered.
  app->runner->start_job(state_in(JobPhase::Extracting), ExtractJob{dir_.path() / "a.zip"});
  ASSERT_TRUE(settle());
  EXPECT_NE(window_.task_data().phase, JobPhase::None);
  emit window_.open_archive();
  open_archive(app, dir_.path() / "b.zip");
  EXPECT_EQ(asked.count(), 0);
  EXPECT_EQ(window_.archive_name(), "a.zip");
  // The refusal comes before the loader is called, so the count stays at the first open.
  EXPECT_EQ(loads_.size(), 1u);
  // The stored job never runs, so the test sends what its worker would report. A paused job no
  // longer counts as active, which is what lets Back leave it.
  app->runner->apply_event(event::Paused{});
  EXPECT_EQ(window_.task_data().phase, JobPhase::Paused);

  // Back after a paused extraction reads the archive again.
  emit window_.back();
  // An extraction may have changed the archive, so Back reads it again. The opening page shows at
  // once and the task view is already empty by then.
  EXPECT_EQ(window_.page(), 1);
  EXPECT_EQ(window_.task_data(), TaskViewData{});
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  EXPECT_EQ(loads_.size(), 2u);

  // Back after a test only clears the view.
  app->runner->start_job(state_in(JobPhase::Checking, true), TestJob{dir_.path() / "a.zip"});
  app->runner->apply_event(event::Tested{3});
  ASSERT_TRUE(settle());
  EXPECT_EQ(window_.task_data().phase, JobPhase::Complete);
  emit window_.back();
  // A test leaves the archive as it was: the page is still there and no third load is made, while
  // the runner's state is dropped.
  EXPECT_EQ(window_.page(), 2);
  EXPECT_EQ(window_.task_data(), TaskViewData{});
  EXPECT_FALSE(app->runner->state());
  EXPECT_EQ(loads_.size(), 2u);
}

// Cancel gives the reading up and goes back to what the window showed before the open; the
// dropped reading's result never reaches the window, and a later open works.
TEST_F(MainWindowTest, CancelledOpenGoesBackToWhereItWas) {
  auto app = attach_fake();
  // From the start page.
  hold_loads();
  open_archive(app, dir_.path() / "big.tar.xz");
  ASSERT_EQ(window_.page(), 1);
  // A copy of the shared pointer, because cancelling clears `app->reading`, and the flag has to be
  // checked on the very object the loader was given.
  const std::shared_ptr<archive::ReadProgress> reading = app->reading;
  ASSERT_NE(reading, nullptr);
  emit window_.cancel_opening();
  EXPECT_EQ(window_.page(), 0);
  EXPECT_TRUE(reading->cancelled.load());
  EXPECT_EQ(app->reading, nullptr);
  EXPECT_FALSE(app->open_timer->isActive());
  EXPECT_EQ(app->archive, std::nullopt);
  release_loads();
  // The freed loader ignores the flag and returns an opened archive, so staying on page 0 shows
  // that the controller itself discards late results.
  ASSERT_TRUE(settle());
  EXPECT_EQ(window_.page(), 0);

  // From an archive: the same archive comes back with its entries and its plan slot.
  open_archive(app, dir_.path() / "shown.zip");
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  emit window_.entry_toggled(0, 1);
  // The model's address and the plan slot are noted after a row was expanded. Going back has to
  // restore these same objects; a rebuilt model would lose the expansion.
  EntriesModel* shown_entries = window_.entries();
  const PlanSlotPtr shown_slot = app->page->plan();
  hold_loads();
  open_archive(app, dir_.path() / "big.tar.xz");
  ASSERT_EQ(window_.page(), 1);
  EXPECT_EQ(window_.archive_name(), "big.tar.xz");
  // The new open puts a slot of its own in place, so finding the old one after Cancel is a real
  // restoration and not a value that was left alone.
  EXPECT_NE(app->page->plan(), shown_slot);
  emit window_.cancel_opening();
  EXPECT_EQ(window_.page(), 2);
  EXPECT_EQ(window_.archive_name(), "shown.zip");
  EXPECT_EQ(window_.title(), "shown.zip - Corvexia");
  EXPECT_EQ(window_.entries(), shown_entries);
  EXPECT_EQ(window_.entries()->rowCount(), 3);  // still expanded
  EXPECT_EQ(app->page->plan(), shown_slot);
  EXPECT_EQ(app->archive, dir_.path() / "shown.zip");
  // The password was set aside with the page. Without it, the archive that comes back would be
  // listed but lack the password it was opened with.
  EXPECT_EQ(app->password, "secret");
  // A second Cancel, with nothing being read, changes nothing.
  emit window_.cancel_opening();
  EXPECT_EQ(window_.page(), 2);
  release_loads();
  ASSERT_TRUE(settle());
  EXPECT_EQ(window_.archive_name(), "shown.zip");

  // From the open-failed page: back to it, with its archive's name.
  open_archive(app, dir_.path() / "notes.txt");
  // A failed page can be returned to as well, with its name and its message, though there are no
  // entries behind it.
  ASSERT_TRUE(settle([&] { return window_.page() == 3; }));
  hold_loads();
  open_archive(app, dir_.path() / "big.tar.xz");
  emit window_.cancel_opening();
  EXPECT_EQ(window_.page(), 3);
  EXPECT_EQ(window_.archive_name(), "notes.txt");
  EXPECT_EQ(window_.open_error(), "Not an archive: unknown format.");
  release_loads();
  ASSERT_TRUE(settle());

  // A later open of the same archive works.
  open_archive(app, dir_.path() / "big.tar.xz");
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  EXPECT_EQ(window_.archive_name(), "big.tar.xz");
  // Six loads in order: big, shown, big, notes, big, big. The last has a progress object of its
  // own, so the cancelled flags of the earlier attempts do not carry over.
  ASSERT_EQ(readings_.size(), 6u);
  EXPECT_FALSE(readings_.back()->cancelled.load());
  EXPECT_EQ(app->reading, nullptr);
}

// A second open while the first still reads gives the first reading up; a Cancel then goes back
// to what was shown before the first.
TEST_F(MainWindowTest, AnOpenSupersedingAnotherCancelsItsReading) {
  auto app = attach_fake();
  open_archive(app, dir_.path() / "shown.zip");
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  const PlanSlotPtr shown_slot = app->page->plan();
  hold_loads();
  open_archive(app, dir_.path() / "first.7z");
  // Kept before the second open replaces `app->reading`; afterwards the first progress object
  // could no longer be reached through the controller.
  const std::shared_ptr<archive::ReadProgress> first = app->reading;
  open_archive(app, dir_.path() / "second.7z");
  const std::shared_ptr<archive::ReadProgress> second = app->reading;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->cancelled.load());
  EXPECT_FALSE(second->cancelled.load());
  emit window_.cancel_opening();
  EXPECT_TRUE(second->cancelled.load());
  // The place to go back to was noted when "first.7z" was opened and is not overwritten by the
  // second open. Otherwise Cancel would lead to the opening page of an archive nobody is reading.
  EXPECT_EQ(window_.page(), 2);
  EXPECT_EQ(window_.archive_name(), "shown.zip");
  EXPECT_EQ(app->page->plan(), shown_slot);
  release_loads();
  // Both abandoned loads now return archives, and neither may replace "shown.zip".
  ASSERT_TRUE(settle());
  EXPECT_EQ(window_.archive_name(), "shown.zip");
}

// An archive page showing a task's outcome is not gone back to (the task is cleared by the
// open): Cancel shows the start page. A Cancel while the open's password question is shown waits
// for the answer. A loader that reports a cancelled reading also goes back.
TEST_F(MainWindowTest, CancelAfterATaskDuringAQuestionAndFromTheLoader) {
  auto app = attach_fake();
  open_archive(app, dir_.path() / "a.zip");
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  app->runner->start_job(state_in(JobPhase::Checking, true), TestJob{dir_.path() / "a.zip"});
  app->runner->apply_event(event::Tested{3});
  ASSERT_TRUE(settle());
  ASSERT_EQ(window_.task_data().phase, JobPhase::Complete);
  hold_loads();
  open_archive(app, dir_.path() / "b.zip");
  const std::shared_ptr<archive::ReadProgress> reading = app->reading;
  // Set by hand in place of a real question. While it shows, Cancel does nothing: the page stays
  // at 1 and the reading is not marked as cancelled.
  window_.set_password_visible(true);
  emit window_.cancel_opening();
  EXPECT_EQ(window_.page(), 1);
  EXPECT_FALSE(reading->cancelled.load());
  window_.set_password_visible(false);
  emit window_.cancel_opening();
  // Page 2 was showing the finished test, and the open cleared that task, so there is no complete
  // page left to restore and the start page takes its place.
  EXPECT_EQ(window_.page(), 0);
  EXPECT_EQ(window_.task_data(), TaskViewData{});
  release_loads();
  ASSERT_TRUE(settle());
  EXPECT_EQ(window_.page(), 0);

  open_archive(app, dir_.path() / "a.zip");
  ASSERT_TRUE(settle([&] { return window_.page() == 2; }));
  open_archive(app, dir_.path() / "gone.cancelled");
  // Waits for any page but the opening one, then checks which. Waiting for page 2 itself would
  // turn a wrong page into a minute's delay with less to say about it.
  ASSERT_TRUE(settle([&] { return window_.page() != 1; }));
  EXPECT_EQ(window_.page(), 2);
  EXPECT_EQ(window_.archive_name(), "a.zip");
  // Cancelling is not a failure, so no error text is left behind even though the loader returned
  // an error.
  EXPECT_EQ(window_.open_error(), "");
}

TEST_F(MainWindowTest, ProgressPageTextsInEachLanguage) {
  struct Case {
    int language;
    JobPhase phase;
    const char* title;
    const char* message;
  };
  // Language 0 is English, 1 Spanish and 2 Hindi. 7 has no texts of its own and falls back to
  // English.
  const Case cases[] = {
      {0, JobPhase::Checking, "Extracting a.zip", ""},
      {1, JobPhase::Verifying, "Extrayendo a.zip", "Verificando el archivo antes de extraer…"},
      {2, JobPhase::Pausing, "a.zip एक्सट्रैक्ट हो रहा है", "मौजूदा बैच के बाद रोका जा रहा है…"},
      {1, JobPhase::Paused, "Extracción en pausa", "El progreso está guardado. La extracción se puede reanudar ahora o más tarde."},
      {2, JobPhase::Complete, "एक्सट्रैक्शन पूरा हुआ", "सभी प्रविष्टियाँ एक्सट्रैक्ट हो गईं। आर्काइव हटा दिया गया।"},
      {7, JobPhase::Complete, "Extraction complete", "All entries were extracted. The archive was removed."},
  };
  for (const Case& c : cases) {
    LanguageScope language(c.language);
    TaskViewState s = state_in(c.phase);
    s.set_destination("/out/a");
    const TaskViewData view = translated_task(s);
    EXPECT_EQ(view.title, c.title) << c.language;
    EXPECT_EQ(view.message, c.message) << c.language;
    EXPECT_EQ(view.phase, c.phase);
    // A new state's status speaks of checking the disk space, whatever phase was set, and it has
    // to come out in the current language too.
    EXPECT_EQ(view.status, std::string(pick(texts::Text::checking_disk_space)));
  }
  LanguageScope spanish(1);
  TaskViewState s = state_in(JobPhase::Extracting);
  s.set_destination("/out/a");
  EXPECT_EQ(translated_task(s).detail, "Destino: /out/a");
  // The figures are kept as numbers beside their English text, and the translation is built from
  // the numbers: 1,000,000 and 3,000,000 become "1.0 MB de 3.0 MB".
  s.counts = std::make_pair(uint64_t(1000000), uint64_t(3000000));
  s.view.progress_text = "1.0 MB of 3.0 MB";
  // Bytes per second and seconds left. The 90 seconds are a minute and a half and show as 2
  // minutes, so they are not cut down to 1.
  s.rate = std::make_pair(uint64_t(1000000), uint64_t(90));
  s.view.rate_text = "1.0 MB/s, 2 minutes remaining";
  s.archive_remaining = 2000000;
  // A number is present but its English text is empty. The empty text decides, so a line the state
  // chose to hide does not reappear in translation.
  s.view.archive_text = "";  // left empty by the state: stays empty
  const TaskViewData figures = translated_task(s);
  EXPECT_EQ(figures.progress_text, "1.0 MB de 3.0 MB");
  EXPECT_EQ(figures.rate_text, "1.0 MB/s, quedan 2 minutos");
  EXPECT_EQ(figures.archive_text, "");
  // A known reading percentage takes the place of the status text.
  s.read_percent = 40;
  EXPECT_EQ(translated_task(s).status, "Leyendo el archivo… 40%");

  TaskViewState test = state_in(JobPhase::Complete, true);
  test.tested_entries = 2;
  // The count of 2 selects the plural, and a test's detail line promises that no file is written
  // where an extraction names its destination.
  EXPECT_EQ(translated_task(test).message, "Prueba superada: 2 entradas verificadas.");
  EXPECT_EQ(translated_task(test).detail, "Verificando cada entrada. No se escribe ningún fichero.");
}

// A restore that found every entry extracted finished the extraction: the page says so, in the
// window's language, and nothing of a restore.
TEST_F(MainWindowTest, ARestoreThatFinishedTheExtractionShowsTheExtractionsOutcome) {
  LanguageScope spanish(1);
  TaskViewState s = TaskViewState::new_restore("a.zip");
  // The event is applied to a restore's state, and it alone has to turn the page's texts into an
  // extraction's.
  s.apply_event(event::Extracted{"/out/a", std::nullopt, false});
  const TaskViewData view = translated_task(s);
  EXPECT_EQ(view.title, "Extracción completada");
  EXPECT_EQ(view.message, "Se extrajeron todas las entradas. El archivo se ha eliminado.");
  EXPECT_EQ(view.detail, "Destino: /out/a");
}

// Warnings and failure messages may or may not end with a full stop. Both forms of the warning
// have to give the same page text, with neither a doubled nor a lacking stop.
TEST_F(MainWindowTest, FinishedExtractionWithAWarningEndsWithOneFullStop) {
  for (const char* warning : {"2 links were not created", "2 links were not created."}) {
    TaskViewState s = state_in(JobPhase::Complete);
    s.keep_archive = true;
    s.warnings = warning;
    EXPECT_EQ(translated_task(s).message,
              "All entries were extracted. The archive was kept. 2 links were not created.");
  }
  TaskViewState failed = state_in(JobPhase::Failed);
  failed.failure_message = "Disk full.";
  EXPECT_EQ(translated_task(failed).message, "Disk full. Progress is saved; the extraction can be resumed.");
  TaskViewState restored = TaskViewState::new_restore("a.zip");
  restored.view.phase = JobPhase::Complete;
  // The counts 1 and 2 test both number forms in one message: "the 1 entry" and "2 replaced
  // files". Each count has its own sentence, and the folder of replaced files is named below the
  // destination.
  restored.restore = RestoreOutcome{"/out/a", 1, 2, false};
  EXPECT_EQ(translated_task(restored).message,
            "Archive restored. It contains the 1 entry not yet extracted. Extracted files remain in /out/a. 2 replaced "
            "files remain in /out/a/.corvexia-replaced, since the files extracted at their paths are no longer in the "
            "archive.");
}

TEST_F(MainWindowTest, ViewPushesReachTheWindowInItsLanguage) {
  auto app = attach_fake();
  // The language is set before the job starts, because the runner pushes texts to the window as
  // the state changes and they are translated at that moment.
  LanguageScope hindi(2);
  app->runner->start_job(state_in(JobPhase::Checking), ExtractJob{dir_.path() / "a.zip"});
  EXPECT_EQ(window_.task_data().status, "डिस्क की जगह जाँची जा रही है…");
  EXPECT_FALSE(window_.open_enabled());
  app->runner->apply_event(event::Failed{"Disk full.", false});
  EXPECT_EQ(window_.task_data().phase, JobPhase::Failed);
  EXPECT_EQ(window_.task_data().title, "एक्सट्रैक्शन विफल हुआ");
  // A failed task still blocks opening another archive; the user has to leave its page first.
  EXPECT_FALSE(window_.open_enabled());
}

TEST_F(MainWindowTest, ContextMenuStateFromTheStartUpCheck) {
  // Set before attaching, since attaching starts the check and attach_fake() waits for its answer.
  registered_ = true;
  attach_fake();
  EXPECT_TRUE(window_.in_context_menu());
}

TEST_F(MainWindowTest, ContextMenuSwitchesShowTheirNoticeAndFailuresTurnBack) {
  auto app = attach_fake();
  window_.choose_in_context_menu(true);
  // A switch leaves the queue when it is done, so an empty queue means that its notice and any
  // turning back have been applied.
  ASSERT_TRUE(settle([&] { return app->context_menu_switches.empty(); }));
  EXPECT_EQ(switches_, std::vector<bool>{true});
  EXPECT_TRUE(window_.in_context_menu());
  EXPECT_EQ(window_.notice(), "Context menu entries added.");
  EXPECT_FALSE(window_.notice_is_error());
  ASSERT_TRUE(app->notice_timer && app->notice_timer->isActive());
  EXPECT_EQ(app->notice_timer->interval(), 6000);

  // No worker is left after the wait above, so the flag can be changed without the lock.
  fail_switch_ = true;
  window_.choose_in_context_menu(false);
  ASSERT_TRUE(settle([&] { return app->context_menu_switches.empty(); }));
  // The window showed false as soon as the user chose it. The failure restores true, which is what
  // the entries on the system still are.
  EXPECT_TRUE(window_.in_context_menu());  // turned back
  EXPECT_EQ(window_.notice(), "Creating HKCU\\Software\\Classes: permission denied.");
  EXPECT_TRUE(window_.notice_is_error());
  EXPECT_EQ(app->notice_timer->interval(), 6000);

  // The timer clears the text and leaves the error flag.
  app->notice_timer->start(0);
  // The timer was restarted with no delay, so the six seconds do not have to pass.
  ASSERT_TRUE(settle([&] { return window_.notice().isEmpty(); }));
  EXPECT_TRUE(window_.notice_is_error());

  fail_switch_ = false;
  window_.choose_in_context_menu(false);
  ASSERT_TRUE(settle([&] { return app->context_menu_switches.empty(); }));
  EXPECT_EQ(window_.notice(), "Context menu entries removed.");
  EXPECT_FALSE(window_.in_context_menu());
}

// The option stays usable while a switch runs; the next switch waits for it, so the entries end
// as the user last asked.
TEST_F(MainWindowTest, ContextMenuSwitchesWaitForOneAnother) {
  auto app = attach_fake();
  switch_open_ = false;
  window_.choose_in_context_menu(true);
  // The worker is held inside the switch, so this waits without asking for workers to end, and it
  // takes the lock because that worker writes `switches_`.
  ASSERT_TRUE(settle([&] { std::lock_guard guard(lock_); return switches_.size() == 1; }, false));
  window_.choose_in_context_menu(false);
  // The option follows the user at once, although the switch behind it has not started.
  EXPECT_FALSE(window_.in_context_menu());
  window_.choose_in_context_menu(true);
  EXPECT_TRUE(window_.in_context_menu());
  {
    std::lock_guard guard(lock_);
    EXPECT_EQ(switches_, std::vector<bool>{true});  // the later two wait
    switch_open_ = true;
  }
  gate_.notify_all();
  ASSERT_TRUE(settle([&] { return app->context_menu_switches.empty(); }));
  // The middle request is carried out as well: waiting switches are neither merged nor dropped,
  // and they keep the order in which they were asked for.
  EXPECT_EQ(switches_, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(window_.in_context_menu());
  EXPECT_EQ(window_.notice(), "Context menu entries added.");
}

TEST_F(MainWindowTest, AStartUpAnswerAfterTheUsersSwitchIsIgnored) {
  check_open_ = false;
  auto app = attach_fake();  // returns while the check still waits
  window_.choose_in_context_menu(true);
  // The start-up check is still held, so its worker has to be left out of the wait.
  ASSERT_TRUE(settle([&] { return app->context_menu_switches.empty(); }, false));
  EXPECT_TRUE(window_.in_context_menu());
  {
    std::lock_guard guard(lock_);
    // The late answer is made to contradict the user's choice; if it were taken, the option would
    // turn off and the last check would fail.
    registered_ = false;
    check_open_ = true;
  }
  gate_.notify_all();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(window_.in_context_menu());  // the user's choice stands
}

TEST_F(MainWindowTest, AboutIsOneWindowShownAgainAndThePagesOpen) {
  auto app = attach_fake();
  emit window_.show_about();
  ASSERT_EQ(about_made_, 1);
  EXPECT_TRUE(about_->isVisible());
  // Hidden and not destroyed, so the second request has a window to show again and the maker is
  // not called twice.
  about_->hide();
  emit window_.show_about();
  EXPECT_EQ(about_made_, 1);
  EXPECT_TRUE(about_->isVisible());
  emit window_.check_for_updates();
  ASSERT_EQ(opened_urls_.size(), 1u);
  EXPECT_EQ(opened_urls_[0], latest_release_page());
  EXPECT_EQ(latest_release_page().toString(), project_page().toString() + "/releases/latest");
}

// "Open folder" with no program set up to open folders says so, in red, naming the folder.
TEST_F(MainWindowTest, OpenFolderWithoutAHandlerSaysSo) {
  auto app = attach_fake();
  // The folder really exists, so the notice comes from the lack of a program to open it and not
  // from a missing folder.
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  TaskViewState s = state_in(JobPhase::Complete);
  s.set_destination(out);
  app->runner->start_job(std::move(s), ExtractJob{dir_.path() / "a.zip"});
  // The offscreen platform has no program for folders.
  emit window_.open_folder();
  EXPECT_EQ(window_.notice().toStdString(),
            "No program is set up to open folders. The files are in " + out.string() + ".");
  EXPECT_TRUE(window_.notice_is_error());
}

TEST_F(MainWindowTest, PromptsShowTheQuestionAndHideBeforeAnswering) {
  auto app = attach_fake();
  std::optional<std::string> answer;
  bool answered = false;
  // ask_password blocks its thread until the window answers, so it runs on a worker while the test
  // keeps the event loop going. The lambda refers to local variables, so the worker has to end
  // before the test returns.
  auto started = start_worker([&] {
    answer = ask_password("s.7z", true);
    answered = true;
  });
  ASSERT_TRUE(started);
  // The worker is waiting for the answer and cannot end yet, hence the false.
  ASSERT_TRUE(settle([&] { return window_.password_visible(); }, false));
  EXPECT_EQ(window_.password_archive(), "s.7z");
  EXPECT_TRUE(window_.password_incorrect());
  emit window_.password_entered("pw");
  // Checked right after the signal, with no events handled in between: the question is hidden
  // within the call and does not wait for the worker to take the answer.
  EXPECT_FALSE(window_.password_visible());
  // Also waits for the worker to end, after which `answer` can be read without a lock.
  ASSERT_TRUE(settle([&] { return answered; }));
  EXPECT_EQ(answer, "pw");
}

// The real registration below this test's XDG_CONFIG_HOME and XDG_DATA_HOME.
TEST_F(MainWindowTest, ContextMenuOptionAgainstTheRealRegistration) {
  // No services are passed, so the default ones are used, and the variables set by the fixture
  // keep what they write inside the scratch directory.
  auto app = attach(window_, {}, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_FALSE(window_.in_context_menu());

  window_.choose_in_context_menu(true);
  ASSERT_TRUE(settle([&] { return app->context_menu_switches.empty(); }));
  EXPECT_EQ(window_.notice(), "Context menu entries added.");
  EXPECT_TRUE(window_.in_context_menu());
  EXPECT_TRUE(shell::context_menu_registered());

  window_.choose_in_context_menu(false);
  ASSERT_TRUE(settle([&] { return app->context_menu_switches.empty(); }));
  EXPECT_EQ(window_.notice(), "Context menu entries removed.");
  EXPECT_FALSE(shell::context_menu_registered());

  // A file where a key's folder belongs: the option turns back and says why, as an error.
  const fs::path classes = dir_.path() / "config" / "corvexia" / "registry" / "HKCU" / "Software" / "Classes";
  // Makes sure the parent exists whatever the removal left behind. The folder below it is then
  // replaced by a plain file, so creating a key inside it fails with "Not a directory".
  fs::create_directories(classes);
  fs::remove_all(classes / "SystemFileAssociations");
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the switch runs.
  std::ofstream(classes / "SystemFileAssociations") << "in the way";
  window_.choose_in_context_menu(true);
  ASSERT_TRUE(settle([&] { return app->context_menu_switches.empty(); }));
  EXPECT_FALSE(window_.in_context_menu());
  EXPECT_TRUE(window_.notice_is_error());
  EXPECT_EQ(window_.notice().toStdString(),
            "Creating HKCU\\Software\\Classes\\SystemFileAssociations\\.zip\\shell\\Corvexia: Not a directory.");
}

// Real archives through the real loader, from the command line's path, the dialog and a drop.
class OpeningRealArchives : public MainWindowTest {};

TEST_F(OpeningRealArchives, EachWayReachesTheArchivePageWithTheSummaryLine) {
  const fs::path zip = dir_.path() / "r.zip";
  ASSERT_TRUE(run_python(dir_.path(), R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("a/one.txt", "1" * 1000)
    z.writestr("a/two.txt", "2" * 234)
    z.writestr("three.txt", "3")
)", {zip.string()}));
  // Read from the disk, because the zip's own headers add to the size of the stored files.
  const uint64_t zip_size = fs::file_size(zip);
  const std::string expected =
      "ZIP archive · " + util::format_size(zip_size) + " · 3 entries · " + util::format_size(1235) + " uncompressed";
  auto app = attach(window_, {}, std::nullopt);
  for (int way = 0; way < 3; ++way) {
    // Takes the window off page 2, where the previous way left it, so the wait below cannot be
    // satisfied by the earlier result.
    window_.set_page(0);
    if (way == 0) open_archive(app, zip);
    if (way == 1) emit window_.archive_chosen(QUrl::fromLocalFile(QString::fromStdString(zip.string())));
    if (way == 2) emit window_.file_dropped(QUrl::fromLocalFile(QString::fromStdString(zip.string())));
    ASSERT_TRUE(settle([&] { return window_.page() == 2; })) << way;
    EXPECT_EQ(window_.archive_info().toStdString(), expected) << way;
    EXPECT_EQ(window_.title(), "r.zip - Corvexia");
  }
  const fs::path text = dir_.path() / "notes.txt";
  std::ofstream(text) << "just some words, not an archive\n";
  open_archive(app, text);
  ASSERT_TRUE(settle([&] { return window_.page() == 3; }));
  // The wording comes from the real loader, so only its form is checked: not empty, one line, and
  // ended by a full stop.
  const std::string error = window_.open_error().toStdString();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.back(), '.');
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 0);
}

}  // namespace
}  // namespace corvexia::gui::main_window

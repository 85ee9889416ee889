// Opening archives through the main window's QML, with the real controller and the real loader:
// an archive of 100,000 entries shows its rows, which expand and select as usual; and the opening
// page's Cancel button (an assistive tool's press) and Escape take the window back to what it
// showed before, the reading stops with the cancelled error, its result never reaches the window,
// and a later open of the same archive works.
#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "jobs/threads.h"
#include "made_archives.h"
#include "support/qml_harness.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "windows/main/entries_model.h"
#include "windows/main/main_window.h"
#include "windows/main/main_window_state.h"

namespace corvexia::gui::main_window {
namespace {

using corvexia::cli::testing::Kind;
using corvexia::cli::testing::make_archive;
using corvexia::cli::testing::make_many_files;
using corvexia::testing::ScopedEnv;
using corvexia::testing::ScratchDir;
using namespace std::chrono_literals;

class MainWindowOpeningUi : public ::testing::Test {
 protected:
  MainWindowOpeningUi()
      : state_("XDG_STATE_HOME", (dir_.path() / "state").c_str()),
        config_("XDG_CONFIG_HOME", (dir_.path() / "config").c_str()),
        data_("XDG_DATA_HOME", (dir_.path() / "data").c_str()) {}

  void SetUp() override {
    // A tar.xz of 3,000 files (the one whose opening is cancelled) and a small zip.
    make_many_files(dir_ / "big", 3000, 300);
    ASSERT_TRUE(make_archive(Kind::TarXz, dir_ / "big", big_));
    fs::create_directories(dir_ / "small/a");
    corvexia::testing::write_file(dir_ / "small/a/one.txt", std::string("one"));
    corvexia::testing::write_file(dir_ / "small/two.txt", std::string("two"));
    ASSERT_TRUE(make_archive(Kind::Zip, dir_ / "small", small_));

    Services services = default_services();
    // The real loader; the big archive's waits at the gate until the test lets it read.
    services.load_entries = [this](const fs::path& path, std::optional<std::string> password,
                                   const std::shared_ptr<archive::ReadProgress>& progress) {
      if (path == big_) {
        std::unique_lock guard(lock_);
        gate_.wait(guard, [this] { return open_; });
      }
      Result<entries::OpenedArchive> result = default_services().load_entries(path, std::move(password), progress);
      std::lock_guard guard(lock_);
      outcomes_.push_back(result ? std::string("opened") : result.error().debug());
      cancelled_.push_back(!result && result.error().has<archive::ReadCancelled>());
      return result;
    };
    auto built = build(std::nullopt, nullptr, settings::Settings{}, std::nullopt, std::move(services));
    ASSERT_TRUE(built) << built.error().chain();
    built_ = std::move(*built);
    window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    settle_ui();
  }
  void TearDown() override {
    release();
    EXPECT_TRUE(settle([] { return true; }));
  }

  QQuickWindow* window() { return built_.window->window(); }
  MainWindowState& state() { return *built_.window->state(); }
  QQuickItem* item(const char* name) { return window()->findChild<QQuickItem*>(name); }

  void settle_ui() {
    ASSERT_TRUE(QTest::qWaitFor([this] { return corvexia::gui::testing::parts_ready(*window()); }, 10000));
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window()));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Runs the event loop until `done` holds and no worker is left (a guard against a hang only).
  template <class Done>
  bool settle(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!(done() && live_workers() == 0)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QCoreApplication::processEvents();
    return true;
  }

  void hold() {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  void release() {
    {
      std::lock_guard guard(lock_);
      open_ = true;
    }
    gate_.notify_all();
  }
  void open(const fs::path& path) { emit state().archive_chosen(QUrl::fromLocalFile(QString::fromStdString(path.string()))); }

  ScratchDir dir_;
  ScopedEnv state_, config_, data_;
  fs::path big_ = dir_ / "big.tar.xz";
  fs::path small_ = dir_ / "small.zip";
  Built built_;
  std::mutex lock_;
  std::condition_variable gate_;
  bool open_ = true;
  std::vector<std::string> outcomes_;
  std::vector<bool> cancelled_;
};

TEST_F(MainWindowOpeningUi, EscapeAndTheCancelButtonGoBackAndALaterOpenWorks) {
  // From the start page, by Escape.
  hold();
  open(big_);
  settle_ui();
  ASSERT_EQ(state().page(), 1);
  QQuickItem* button = item("openingCancelButton");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->property("text").toString(), "Cancel");
  EXPECT_TRUE(button->isVisible());
  QTest::keyClick(window(), Qt::Key_Escape);
  EXPECT_EQ(state().page(), 0);
  settle_ui();
  EXPECT_EQ(item("openingState"), nullptr);
  EXPECT_NE(item("emptyState"), nullptr);
  release();
  ASSERT_TRUE(settle([] { return true; }));
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_TRUE(cancelled_[0]) << outcomes_[0];
  EXPECT_EQ(state().page(), 0);

  // From an archive, by an assistive tool's press on the button.
  open(small_);
  ASSERT_TRUE(settle([&] { return state().page() == 2; }));
  ASSERT_NE(state().entries(), nullptr);
  const int small_rows = state().entries()->rowCount();
  hold();
  open(big_);
  settle_ui();
  ASSERT_EQ(state().page(), 1);
  button = item("openingCancelButton");
  ASSERT_NE(button, nullptr);
  corvexia::gui::testing::press_accessibly(button);
  EXPECT_EQ(state().page(), 2);
  settle_ui();
  EXPECT_NE(item("archiveView"), nullptr);
  EXPECT_EQ(state().archive_name(), "small.zip");
  EXPECT_EQ(window()->title(), "small.zip - Corvexia");
  EXPECT_EQ(state().entries()->rowCount(), small_rows);
  release();
  // The archive page asks for its disk-space plan again.
  ASSERT_TRUE(settle([&] { return state().space_plan().present(); }));
  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_TRUE(cancelled_[2]) << outcomes_[2];
  EXPECT_EQ(state().archive_name(), "small.zip");

  // A later open of the big archive reads it to the end.
  open(big_);
  ASSERT_TRUE(settle([&] { return state().page() == 2 && state().archive_name() == "big.tar.xz"; }));
  ASSERT_EQ(outcomes_.size(), 4u);
  EXPECT_EQ(outcomes_[3], "opened");
  EXPECT_EQ(window()->title(), "big.tar.xz - Corvexia");
  EXPECT_GT(state().entries()->rowCount(), 0);
}

// Escape belongs to an open menu and to the password question while they are shown.
TEST_F(MainWindowOpeningUi, EscapeClosesAMenuOrTheQuestionFirst) {
  hold();
  open(big_);
  settle_ui();
  QQuickItem* title = nullptr;
  for (QQuickItem* candidate : item("mainMenu")->findChildren<QQuickItem*>())
    if (candidate->inherits("QQuickMenuBarItem") && (title == nullptr || candidate->x() < title->x())) title = candidate;
  ASSERT_NE(title, nullptr);
  corvexia::gui::testing::click(*window(), title);
  settle_ui();
  QObject* menu = title->property("menu").value<QObject*>();
  ASSERT_TRUE(menu->property("opened").toBool());
  QTest::keyClick(window(), Qt::Key_Escape);
  settle_ui();
  EXPECT_FALSE(menu->property("visible").toBool());
  EXPECT_EQ(state().page(), 1);

  state().set_password_visible(true);
  settle_ui();
  QTest::keyClick(window(), Qt::Key_Escape);
  EXPECT_EQ(state().page(), 1);
  state().set_password_visible(false);
  settle_ui();
  QTest::keyClick(window(), Qt::Key_Escape);
  EXPECT_EQ(state().page(), 0);
}

// The archive page of a large archive is made over several turns of the event loop; once shown,
// its rows are the archive's, and they expand and select by click and by key.
TEST_F(MainWindowOpeningUi, AnArchiveOfAHundredThousandEntriesShowsExpandsAndSelects) {
  const fs::path zip = dir_ / "entries.zip";
  ASSERT_TRUE(corvexia::cli::testing::run_python(dir_.path(), R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for d in range(1000):
        for f in range(100):
            z.writestr(f"tree/part{d // 100}/folder{d:04}/file{f:03}.txt", "x")
)", {zip.string()}));
  open(zip);
  ASSERT_TRUE(settle([&] { return state().page() == 2; }));
  settle_ui();
  ASSERT_NE(item("archiveView"), nullptr);
  EXPECT_EQ(item("openingState"), nullptr);
  EXPECT_TRUE(state().archive_info().contains("100,000 entries")) << state().archive_info().toStdString();
  EntriesModel* model = state().entries();
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->rowCount(), 11);  // the single top folder, expanded, and its ten folders
  EXPECT_EQ(model->row_data(1)->name, "part0");

  auto row_item = [&](int index) -> QQuickItem* {
    QQuickItem* list = item("entriesList");
    if (list == nullptr) return nullptr;
    for (QQuickItem* row : list->property("contentItem").value<QQuickItem*>()->childItems())
      if (row->objectName() == "entryRow" && row->property("index").toInt() == index && row->isVisible()) return row;
    return nullptr;
  };
  // A click selects "part0" and expands it.
  QQuickItem* part0 = row_item(1);
  ASSERT_NE(part0, nullptr);
  corvexia::gui::testing::click(*window(), part0);
  settle_ui();
  EXPECT_EQ(model->rowCount(), 111);
  EXPECT_EQ(item("entriesView")->property("current_row").toInt(), 1);
  // Down selects its first folder, Right expands it.
  QTest::keyClick(window(), Qt::Key_Down);
  QTest::keyClick(window(), Qt::Key_Right);
  settle_ui();
  EXPECT_EQ(item("entriesView")->property("current_row").toInt(), 2);
  ASSERT_EQ(model->rowCount(), 211);
  EXPECT_EQ(model->row_data(2)->path, "tree/part0/folder0000");
  EXPECT_EQ(model->row_data(3)->path, "tree/part0/folder0000/file000.txt");
  QQuickItem* selected = row_item(2);
  ASSERT_NE(selected, nullptr);
  EXPECT_TRUE(selected->property("selected").toBool());
  EXPECT_FALSE(row_item(1)->property("selected").toBool());
  // Left folds it again.
  QTest::keyClick(window(), Qt::Key_Left);
  settle_ui();
  EXPECT_EQ(model->rowCount(), 111);
}

}  // namespace
}  // namespace corvexia::gui::main_window

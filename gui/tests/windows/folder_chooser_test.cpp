// The folder dialog, offscreen over a scratch folder: choosing takes the folder on screen (with
// or without subfolders, also after going up), a new folder can be made and is then shown, and
// the window's buttons and keys do what the chooser does.
#include "windows/folder_chooser.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QPointer>
#include <QtQuickTest/quicktest.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/qml_harness.h"
#include "support/scratch_dir.h"
#include "text/language.h"
#include "windows/theme.h"
#include "windows/ui_values.h"

namespace corvexia::gui {
namespace {

namespace fs = std::filesystem;
using corvexia::testing::ScratchDir;

// The chooser's folders are compared as text, so expected paths go through this one conversion to
// be spelled in the same way.
QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Follows one chooser through its three ways of moving: enter takes the name of a listed
// subfolder, go_up takes nothing and go_to takes a whole path.
TEST(FolderChooser, ListsSubfoldersOnlyAndMovesAround) {
  ScratchDir dir;
  fs::create_directories(dir / "b" / "inner");
  fs::create_directories(dir / "A");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // chooser reads the folder. It must not appear in the list.
  std::ofstream(dir / "file.txt") << "x";
  FolderChooser chooser(q(dir.path()));
  EXPECT_EQ(chooser.folder(), q(dir.path()));
  EXPECT_EQ(chooser.subfolders(), QStringList({"A", "b"}));
  chooser.enter("b");
  EXPECT_EQ(chooser.folder(), q(dir / "b"));
  EXPECT_EQ(chooser.subfolders(), QStringList({"inner"}));
  chooser.go_up();
  EXPECT_EQ(chooser.folder(), q(dir.path()));
  chooser.go_to(q(dir / "b" / "inner"));
  EXPECT_EQ(chooser.folder(), q(dir / "b" / "inner"));
  // A path that leads nowhere keeps the folder on screen and says why.
  chooser.go_to(q(dir / "missing"));
  EXPECT_EQ(chooser.folder(), q(dir / "b" / "inner"));
  EXPECT_FALSE(chooser.problem().isEmpty());
  // A start that does not exist opens at its nearest existing parent.
  FolderChooser nearest(q(dir / "b" / "gone" / "deeper"));
  // Both "gone" and "deeper" are missing, so the search climbs two levels to "b".
  EXPECT_EQ(nearest.folder(), q(dir / "b"));
  // Falling back at the start is not reported as a problem, unlike a failed go_to.
  EXPECT_TRUE(nearest.problem().isEmpty());
}

TEST(FolderChooser, ChoosesTheFolderOnScreen) {
  ScratchDir dir;
  fs::create_directories(dir / "empty");
  FolderChooser chooser(q(dir / "empty"));
  QSignalSpy chosen(&chooser, &FolderChooser::chosen);
  // No subfolders: the folder itself can be chosen.
  EXPECT_TRUE(chooser.subfolders().isEmpty());
  chooser.choose();
  // Stops the test here if nothing was sent, because the next line reads the first signal's
  // argument.
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen[0][0].toString(), q(dir / "empty"));
  // After going up, the folder now on screen, not the one just left.
  chooser.go_up();
  // The same chooser can choose again: choosing reports a folder and does not end the object's
  // use.
  chooser.choose();
  ASSERT_EQ(chosen.count(), 2);
  EXPECT_EQ(chosen[1][0].toString(), q(dir.path()));
}

TEST(FolderChooser, MakesANewFolderAndShowsIt) {
  ScratchDir dir;
  FolderChooser chooser(q(dir.path()));
  // The spaces around the name are dropped and the one inside it is kept.
  EXPECT_TRUE(chooser.make_folder("  photos 2024 "));
  EXPECT_TRUE(fs::is_directory(dir / "photos 2024"));
  EXPECT_EQ(chooser.folder(), q(dir / "photos 2024"));
  // Making a folder also moves into it, so the test goes back up. The last bad name below counts
  // as taken only in the parent.
  chooser.go_up();
  EXPECT_EQ(chooser.subfolders(), QStringList({"photos 2024"}));
  // Names that are not one folder name, and a name already taken, make nothing.
  for (const char* bad : {"", "  ", ".", "..", "a/b", "photos 2024"}) {
    EXPECT_FALSE(chooser.make_folder(bad)) << bad;
    EXPECT_FALSE(chooser.problem().isEmpty()) << bad;
    EXPECT_EQ(chooser.folder(), q(dir.path())) << bad;
  }
  EXPECT_EQ(chooser.subfolders(), QStringList({"photos 2024"}));
  // "a/b" must be refused as a whole, without leaving its first part behind.
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// The dialog window itself: its buttons and keys.
class FolderDialogWindow : public ::testing::Test {
 protected:
  // The engine has to be configured before a dialog is opened with it, and each test gets a fresh
  // folder tree.
  void SetUp() override {
    configure_engine(engine_);
    fs::create_directories(dir_ / "parent" / "leaf");
  }
  // Opens the dialog and collects what it answers in answers_, so a test can tell no answer, one
  // answer and a repeated answer apart.
  void open(const fs::path& start) {
    auto opened = open_folder_dialog(engine_, theme_, language_, "Select destination folder", q(start), nullptr,
                                     [this](std::optional<QString> folder) {
                                       answers_.push_back(folder);
                                     });
    ASSERT_TRUE(opened) << opened.error().chain();
    window_ = *opened;
    // Simulated keys need an active window, and clicks need items in their final places, so both
    // are waited for before a test goes on.
    window_->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.data()));
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.data()));
  }
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  QQuickItem* item(const char* name) {
    auto* found = window_->findChild<QQuickItem*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  void click(const char* name) {
    // An earlier click may have changed the layout, and the position to click is right only once
    // that has settled.
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.data()));
    // Written with its namespace because a bare click would find this method instead.
    corvexia::gui::testing::click(*window_, item(name));
  }
  // Runs what the last input left pending, then the deferred deletions by name: processEvents
  // alone does not carry out a deleteLater, so a closed dialog would still exist.
  void finish() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  ScratchDir dir_;
  QQmlEngine engine_;
  Theme theme_;
  Language language_;
  // Does not own the window; it turns null when the window is destroyed, which is how a test sees
  // that the dialog has gone.
  QPointer<QQuickWindow> window_;
  // One entry for each answer; an empty optional stands for a cancelled dialog.
  std::vector<std::optional<QString>> answers_;
};

TEST_F(FolderDialogWindow, SelectTakesAFolderWithoutSubfolders) {
  open(dir_ / "parent" / "leaf");
  EXPECT_EQ(window_->title(), "Select destination folder");
  EXPECT_TRUE(item("folderSelectButton")->isEnabled());
  EXPECT_TRUE(item("folderListEmpty")->isVisible());
  click("folderSelectButton");
  finish();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0], q(dir_ / "parent" / "leaf"));
  EXPECT_TRUE(window_.isNull());  // the dialog goes once answered
}

TEST_F(FolderDialogWindow, UpThenSelectTakesTheFolderOnScreen) {
  open(dir_ / "parent" / "leaf");
  click("folderUpButton");
  // The path field is checked before selecting, so a wrong answer can be told apart from a failed
  // move up.
  EXPECT_EQ(item("folderPathField")->property("text").toString(), q(dir_ / "parent"));
  click("folderSelectButton");
  finish();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0], q(dir_ / "parent"));
}

TEST_F(FolderDialogWindow, ReturnGoesIntoTheCurrentSubfolderAndEscapeCancels) {
  open(dir_ / "parent");
  QQuickItem* list = item("folderList");
  list->forceActiveFocus();
  // "leaf" is the only subfolder, so it is the row that Return opens.
  QTest::keyClick(window_.data(), Qt::Key_Down);
  QTest::keyClick(window_.data(), Qt::Key_Return);
  EXPECT_EQ(item("folderPathField")->property("text").toString(), q(dir_ / "parent" / "leaf"));
  // Return in the list moves into the folder but must not answer the dialog.
  EXPECT_TRUE(answers_.empty());
  QTest::keyClick(window_.data(), Qt::Key_Escape);
  finish();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_FALSE(answers_[0]);
}

TEST_F(FolderDialogWindow, NewFolderIsMadeShownAndChosen) {
  open(dir_ / "parent");
  click("newFolderButton");
  QQuickItem* name = item("newFolderName");
  ASSERT_TRUE(name->isVisible());
  name->forceActiveFocus();
  // The name is typed key by key, so the text takes the same way in as a user's.
  for (const char c : std::string("fresh")) QTest::keyClick(window_.data(), c);
  QTest::keyClick(window_.data(), Qt::Key_Return);
  EXPECT_TRUE(fs::is_directory(dir_ / "parent" / "fresh"));
  // Return has made the folder and moved into it; the answer comes only with the select button.
  EXPECT_EQ(item("folderPathField")->property("text").toString(), q(dir_ / "parent" / "fresh"));
  click("folderSelectButton");
  finish();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0], q(dir_ / "parent" / "fresh"));
}

}  // namespace
}  // namespace corvexia::gui

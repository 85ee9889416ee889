// The main window's QML over its state object, offscreen: the window's size and title, one page
// per page value, the menu with its shortcuts and check items, the status line's bubble, the
// pages' texts in three languages, the prompts over the page area, and an accessibility walk of
// each page against the catalogue.
#include <QAccessible>
#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "text/language.h"
#include "windows/main/main_window.h"
#include "windows/main/main_window_state.h"
#include "support/qml_harness.h"
#include "support/scratch_dir.h"
#include "windows/theme.h"

namespace corvexia::gui {
namespace {


// Drives the main window through its state object. A test writes values to the state, calls
// settle() so that QML parts are made, laid out or dropped, and then finds items by object name
// and reads their properties. Input goes the other way: key presses, clicks and invoked signals
// act on the QML, and the test sees them as signals or flags of the same state object. An item
// that cannot be found counts as a part that is not shown, so these checks depend on settle()
// having removed dropped parts first.
class MainWindowUi : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies use window_ without
  // checking it for null.
  void SetUp() override {
    auto made = MainWindow::create();
    ASSERT_TRUE(made) << made.error().chain();
    window_ = std::move(*made);
    window_->window()->show();
    window_->window()->requestActivate();
    // Key events and focus need an active window. Without this wait a shortcut or a focus check
    // could run before the window can take it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_->window()));
    settle();
  }
  // Lets the parts that are shown be made (the archive page over a few turns), lays out, and lets
  // the parts that were dropped go.
  void settle() {
    // The wait runs the event loop for up to 10 seconds and ends as soon as the parts are ready. A
    // failed ASSERT leaves only settle() itself: the calling test goes on, but is marked as
    // failed.
    ASSERT_TRUE(QTest::qWaitFor([this] { return corvexia::gui::testing::parts_ready(*window_->window()); }, 10000));
    // Sizes and positions are worked out when items are polished, so geometry read before this
    // could still be that of the previous state.
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window_->window()));
    QCoreApplication::processEvents();
    // processEvents() does not deliver deferred deletions, so they are sent by hand. Without this
    // line a dropped page could still be found by name, and the checks for a null item would fail.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  MainWindowState& state() { return *window_->state(); }
  // Searches the QObject tree by object name and gives null when there is no such item. It also
  // finds hidden items; item_named() below goes through the visual tree and wants a visible one.
  QQuickItem* item(const char* name) { return window_->window()->findChild<QQuickItem*>(name); }
  QQuickItem* menu_bar() {
    return window_->window()->findChild<QQuickItem*>("mainMenu");
  }

  // Outlives the locals of a test body, so spies and windows that a test makes from its state or
  // engine are gone before it is destroyed.
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowUi, OpensAtItsSizeWithTheTitleOfItsPage) {
  QQuickWindow* w = window_->window();
  EXPECT_EQ(w->width(), 980);
  EXPECT_EQ(w->height(), 660);
  EXPECT_EQ(w->minimumWidth(), 640);
  EXPECT_EQ(w->minimumHeight(), 440);
  state().set_archive_name("a.zip");
  // The archive name is set before the loop, so pages 0, 1 and 3 show that the name stays out of
  // their title even when there is one. There is no settle() here: the title has to follow the
  // page at once.
  for (int page = 0; page < 4; ++page) {
    state().set_page(page);
    EXPECT_EQ(w->title(), page == 2 ? "a.zip - Corvexia" : "Corvexia") << page;
  }
}

TEST_F(MainWindowUi, ExactlyOnePagePerPageValue) {
  const char* pages[] = {"emptyState", "openingState", "archiveView", "openFailedState"};
  // Page 4 is one past the last name in the list. No index equals it, so all four items must be
  // absent then.
  for (int page = 0; page <= 4; ++page) {
    state().set_page(page);
    settle();
    // Checks the other pages as well as the current one, which catches an earlier page that stays
    // alive after the switch.
    for (int other = 0; other < 4; ++other)
      EXPECT_EQ(item(pages[other]) != nullptr, other == page) << page << " " << pages[other];
  }
}

// The archive page opens with no row lit: the list takes the focus by a click or Tab only.
TEST_F(MainWindowUi, TheArchivePageOpensWithNoRowLit) {
  state().set_page(2);
  settle();
  QQuickItem* focus = item("entriesFocusArea");
  ASSERT_NE(focus, nullptr);
  EXPECT_FALSE(focus->hasActiveFocus());
}

TEST_F(MainWindowUi, MenuBarIsAtLeast40HighAndThePagesStartBelowIt) {
  QQuickItem* bar = menu_bar();
  ASSERT_NE(bar, nullptr);
  EXPECT_GE(bar->height(), 40);
  QQuickItem* area = item("pageArea");
  ASSERT_NE(area, nullptr);
  // The area's own y is relative to its parent, so it is mapped to the scene before it is compared
  // with the bar's height.
  const QPointF top = area->mapToScene(QPointF(0, 0));
  EXPECT_GE(top.y(), bar->height());
  EXPECT_EQ(area->width(), 980);
}

TEST_F(MainWindowUi, ShortcutsAndOpenFollowThePhase) {
  // A spy counts from the moment it is made and is not reset in this test, so the counts below are
  // running totals.
  QSignalSpy open(&state(), &MainWindowState::open_archive);
  QSignalSpy quit(&state(), &MainWindowState::quit);
  QTest::keyClick(window_->window(), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(open.count(), 1);
  // The total must stay at 1 through the whole list: each of these phases holds Ctrl+O back. The
  // first key press, made before any task was set, is the one that counted.
  for (int phase : {1, 2, 3, 4, 5, 7, 8}) {
    TaskViewData data;
    data.phase = JobPhase(phase);
    state().set_task(TaskView(data));
    QTest::keyClick(window_->window(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(open.count(), 1) << phase;
  }
  // A complete task lets the shortcut through again, which takes the total from 1 to 2.
  TaskViewData done;
  done.phase = JobPhase::Complete;
  state().set_task(TaskView(done));
  QTest::keyClick(window_->window(), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(open.count(), 2);
  QTest::keyClick(window_->window(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quit.count(), 1);
}

// Every entry of every menu shows its whole title, in each language: the menus are as wide as
// their longest title.
TEST_F(MainWindowUi, MenusAreAsWideAsTheirLongestTitle) {
  // Adds the optional entry with a long label, so the Settings menu is measured with all its
  // entries.
  state().set_context_menu_available(true);
  state().set_context_menu_label("Show in the Explorer context menu");
  for (int language : {0, 1, 2}) {
    window_->language()->set_index(language);
    for (const char* name : {"fileMenu", "settingsMenu", "helpMenu"}) {
      QObject* menu = window_->window()->findChild<QObject*>(name);
      ASSERT_NE(menu, nullptr) << name;
      // The menu is opened before it is measured, so that its entries are laid out at the width
      // the user sees.
      QMetaObject::invokeMethod(menu, "open");
      settle();
      // The width inside the menu's padding, which is the room an entry really has.
      const qreal width = menu->property("availableWidth").toReal();
      const int count = menu->property("count").toInt();
      for (int i = 0; i < count; ++i) {
        QQuickItem* entry = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
        ASSERT_NE(entry, nullptr);
        // An entry narrower than its implicit width would have to squeeze or cut its content. The
        // next check is the other bound: it must not stick out of the menu, with half a pixel
        // allowed for rounding.
        EXPECT_GE(entry->width(), entry->implicitWidth()) << name << " " << i << " " << language;
        EXPECT_LE(entry->width(), width + 0.5);
        // Looks at all descendants without knowing their types. An item with no "truncated"
        // property gives an invalid value, which reads as false, so only a text that is cut
        // reports a failure.
        for (QQuickItem* text : entry->findChildren<QQuickItem*>())
          if (text->property("truncated").toBool())
            ADD_FAILURE() << name << " " << i << " " << language << ": "
                          << text->property("text").toString().toStdString() << " is cut";
      }
      // Closed and settled before the next menu opens, so that two menus are not up at the same
      // time.
      QMetaObject::invokeMethod(menu, "close");
      settle();
    }
  }
  window_->language()->set_index(0);
}

TEST_F(MainWindowUi, OpenAndQuitShowTheirKeys) {
  QObject* menu = window_->window()->findChild<QObject*>("fileMenu");
  ASSERT_NE(menu, nullptr);
  // isVisible() is false while an ancestor is hidden, so the shortcut texts can only count as
  // visible in an open menu.
  QMetaObject::invokeMethod(menu, "open");
  settle();
  for (const auto& [name, keys] : {std::pair{"openMenuItem", "Ctrl+O"}, std::pair{"quitMenuItem", "Ctrl+Q"}}) {
    auto* entry = window_->window()->findChild<QQuickItem*>(name);
    ASSERT_NE(entry, nullptr) << name;
    // Searched inside the entry, because both entries use the same object name for their shortcut
    // text.
    QQuickItem* shown = entry->findChild<QQuickItem*>("menuEntryShortcut");
    ASSERT_NE(shown, nullptr) << name;
    EXPECT_EQ(shown->property("text").toString(), keys);
    EXPECT_TRUE(shown->isVisible());
  }
}

// The Explorer entry is in the Settings menu only while it is offered, so the keys cannot reach
// it either: Down and Return on the opened menu choose its first present entry.
TEST_F(MainWindowUi, ExplorerEntryIsInTheMenuOnlyWhenOffered) {
  QObject* menu = window_->window()->findChild<QObject*>("settingsMenu");
  ASSERT_NE(menu, nullptr);
  // Asks the menu again at each call, since the entry at index 0 changes when the optional one
  // comes or goes. An empty menu gives an empty string.
  auto first_entry = [&] {
    QQuickItem* entry = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, 0));
    return entry ? entry->objectName().toStdString() : std::string();
  };
  // Set explicitly, so the test does not rest on the value the state starts with.
  state().set_context_menu_available(false);
  settle();
  // The count takes in hidden entries too, so 3 shows that the entry is out of the menu and not
  // just invisible.
  EXPECT_EQ(menu->property("count").toInt(), 3);
  EXPECT_EQ(first_entry(), "verifyFirstMenuItem");
  // Both spies are made after the state is set up, so they record only what the two keys cause.
  QSignalSpy explorer(&state(), &MainWindowState::context_menu_changed);
  QSignalSpy verify(&state(), &MainWindowState::verify_first_changed);
  QMetaObject::invokeMethod(menu, "open");
  settle();
  QTest::keyClick(window_->window(), Qt::Key_Down);
  QTest::keyClick(window_->window(), Qt::Key_Return);
  settle();
  EXPECT_EQ(explorer.count(), 0);
  EXPECT_EQ(verify.count(), 1);

  // The entry comes in at index 0, ahead of the verify entry, and goes again when the offer is
  // withdrawn. This covers the change in both directions on a menu that has already been opened
  // once.
  state().set_context_menu_available(true);
  settle();
  EXPECT_EQ(menu->property("count").toInt(), 4);
  EXPECT_EQ(first_entry(), "contextMenuItem");
  state().set_context_menu_available(false);
  settle();
  EXPECT_EQ(menu->property("count").toInt(), 3);
}

// After Escape has closed a menu (the pointer still on its title), a click on another title opens
// that title's menu.
TEST_F(MainWindowUi, AClickOpensAnotherMenuAfterEscape) {
  std::vector<QQuickItem*> titles;
  // The title items are found by class name, since their C++ type is not part of Qt's public
  // headers.
  for (QQuickItem* candidate : menu_bar()->findChildren<QQuickItem*>())
    if (candidate->inherits("QQuickMenuBarItem")) titles.push_back(candidate);
  ASSERT_EQ(titles.size(), 3u);
  // The order of findChildren() need not be the order on screen. Sorting by x makes titles[0] the
  // leftmost, so the indexes 1 and 2 below are the two to its right.
  std::sort(titles.begin(), titles.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
  auto menu_of = [](QQuickItem* title) { return title->property("menu").value<QObject*>(); };
  QQuickWindow* w = window_->window();
  // Each round starts again from the first title, so both other menus are tried straight after an
  // Escape.
  for (size_t other : {1u, 2u}) {
    corvexia::gui::testing::click(*w, titles[0]);
    settle();
    // "opened" turns true only once the menu is fully open, and "visible" turns false only once it
    // is fully gone. Between them the two checks make sure Escape closed a menu that was really
    // up.
    ASSERT_TRUE(menu_of(titles[0])->property("opened").toBool());
    QTest::keyClick(w, Qt::Key_Escape);
    settle();
    ASSERT_FALSE(menu_of(titles[0])->property("visible").toBool());
    corvexia::gui::testing::click(*w, titles[other]);
    settle();
    EXPECT_TRUE(menu_of(titles[other])->property("visible").toBool()) << other;
    // Leaves no menu open for the next round, whose first click has to open the first menu, not
    // close one.
    QTest::keyClick(w, Qt::Key_Escape);
    settle();
  }
}

TEST_F(MainWindowUi, CheckItemsRoundTripWithTheOptions) {
  // One row per check item: its object name, the setter and getter of its flag, and the signal
  // raised when the user changes it. The member pointers let one loop body check all the options.
  struct Case {
    const char* item;
    void (MainWindowState::*set)(bool);
    bool (MainWindowState::*get)() const;
    void (MainWindowState::*callback)();
  };
  const Case cases[] = {
      {"verifyFirstMenuItem", &MainWindowState::set_verify_first, &MainWindowState::verify_first,
       &MainWindowState::verify_first_changed},
      {"removeArchiveMenuItem", &MainWindowState::set_remove_archive, &MainWindowState::remove_archive,
       &MainWindowState::remove_archive_changed},
      {"closeWhenDoneMenuItem", &MainWindowState::set_close_when_done, &MainWindowState::close_when_done,
       &MainWindowState::close_when_done_changed},
      {"contextMenuItem", &MainWindowState::set_in_context_menu, &MainWindowState::in_context_menu,
       &MainWindowState::context_menu_changed},
  };
  // The Explorer entry exists only while it is offered, so this has to come before the loop looks
  // it up by name.
  state().set_context_menu_available(true);
  for (const Case& c : cases) {
    QObject* entry = window_->window()->findChild<QObject*>(c.item);
    ASSERT_NE(entry, nullptr) << c.item;
    std::vector<bool> seen;
    // Stores the flag's value as read while the signal is being delivered. The length of `seen`
    // gives the number of signals, and its content shows whether the flag had already changed by
    // then.
    auto connection = QObject::connect(&state(), c.callback, [&] { seen.push_back((state().*c.get)()); });
    // A controller's write moves the check mark and raises nothing.
    (state().*c.set)(true);
    EXPECT_TRUE(entry->property("checked").toBool()) << c.item;
    (state().*c.set)(false);
    EXPECT_FALSE(entry->property("checked").toBool()) << c.item;
    EXPECT_TRUE(seen.empty());
    // The user's choice flips the flag first, then raises the callback once.
    QMetaObject::invokeMethod(entry, "toggle");
    // The two calls stand in for a click on the entry: the first flips the check mark, the second
    // reports the choice. The flag was left false above, so one flip must give true.
    QMetaObject::invokeMethod(entry, "triggered");
    ASSERT_EQ(seen.size(), 1u) << c.item;
    EXPECT_TRUE(seen[0]) << c.item;
    EXPECT_TRUE((state().*c.get)());
    (state().*c.set)(false);
    // In QML a change made by the control can break a binding on the same property. Writing from
    // the state once more after the toggle proves that the check mark still follows it.
    EXPECT_FALSE(entry->property("checked").toBool()) << c.item;
    // The lambda holds references to `seen` and `c`, which end with this round, so the connection
    // must not outlive them.
    QObject::disconnect(connection);
  }
}

TEST_F(MainWindowUi, StatusLineBubbleHugsShortNoticesAndWrapsLongOnes) {
  state().set_notice("Context menu entries added.");
  settle();
  QQuickItem* bubble = item("statusBubble");
  QQuickItem* text = item("statusText");
  ASSERT_NE(bubble, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(bubble->y(), 16);
  // The limit is the window's width less 16 on each side, 980 - 32 = 948. A short notice must stay
  // under it and sit in the middle: a bubble 300 wide would have x = 340.
  EXPECT_LT(bubble->width(), 980 - 32);
  EXPECT_NEAR(bubble->x(), (980 - bubble->width()) / 2, 0.5);
  EXPECT_EQ(text->x(), 16);
  EXPECT_NEAR(bubble->height(), text->height() + 20, 0.5);
  // Kept as a number, because the same bubble grows with the next text and its old height would be
  // lost.
  const qreal short_height = bubble->height();
  // 12 times 29 characters makes 348, too long for one line, so the bubble has to take its full
  // width of 948 and grow in height.
  state().set_notice(QString("A long failure that goes on. ").repeated(12));
  state().set_notice_is_error(true);
  settle();
  EXPECT_EQ(bubble, item("statusBubble"));  // the same instance follows the new text
  EXPECT_EQ(bubble->width(), 980 - 32);
  EXPECT_GT(bubble->height(), short_height);
  EXPECT_EQ(text->property("color").value<QColor>(), window_->theme()->errorText());
  // An empty notice takes the bubble away altogether instead of leaving an empty one.
  state().set_notice("");
  settle();
  EXPECT_EQ(item("statusBubble"), nullptr);
}

TEST_F(MainWindowUi, PromptsCoverThePageAreaNotTheMenu) {
  state().set_password_archive("s.7z");
  state().set_password_visible(true);
  settle();
  QQuickItem* prompt = item("passwordPrompt");
  ASSERT_NE(prompt, nullptr);
  QQuickItem* area = item("pageArea");
  // Equal size and equal scene origin together mean that the prompt covers exactly the page area,
  // which begins below the menu bar.
  EXPECT_EQ(prompt->width(), area->width());
  EXPECT_EQ(prompt->height(), area->height());
  EXPECT_EQ(prompt->mapToScene(QPointF(0, 0)), area->mapToScene(QPointF(0, 0)));
  QSignalSpy entered(&state(), &MainWindowState::password_entered);
  // The field is not clicked first, so the keys reach it only if the prompt has taken the focus by
  // itself.
  for (QChar c : QStringLiteral("pw")) QTest::keyClick(window_->window(), c.toLatin1());
  QTest::keyClick(window_->window(), Qt::Key_Return);
  ASSERT_EQ(entered.count(), 1);
  EXPECT_EQ(entered[0][0].toString(), "pw");
  // The password prompt is taken down before the replace prompt goes up, so the second check
  // concerns one prompt alone.
  state().set_password_visible(false);
  state().set_replace_message("'a' already exists in /o.");
  state().set_replace_visible(true);
  settle();
  QSignalSpy chosen(&state(), &MainWindowState::replace_chosen);
  QQuickItem* replace = item("replacePrompt");
  ASSERT_NE(replace, nullptr);
  EXPECT_EQ(replace->height(), area->height());
}

// The window as the program makes it keeps a typed password from assistive tools. (Each test runs
// in a process of its own, so only the window's own set-up can have prepared the accessibility
// layer.)
TEST_F(MainWindowUi, APasswordTypedIntoThePromptStaysHidden) {
  state().set_password_archive("s.7z");
  state().set_password_visible(true);
  settle();
  corvexia::gui::testing::expect_typed_secret_hidden(*window_->window(), item("passwordPromptField"), QStringLiteral("hunter2"));
}

// Every page's texts in three languages, and English past the third row.
TEST_F(MainWindowUi, PageTextsInEachLanguage) {
  // A row holds a language index and the texts expected on pages 0, 1 and 3. The last row uses
  // index 5, which has to give the English texts again.
  struct Case {
    int language;
    const char* title;
    const char* opening;
    const char* failed;
  };
  const Case cases[] = {
      {0, "No archive open", "Opening a.zip…", "Unable to open a.zip"},
      {1, "No hay ningún archivo abierto", "Abriendo a.zip…", "No se puede abrir a.zip"},
      {2, "कोई आर्काइव खुला नहीं है", "a.zip खोला जा रहा है…", "a.zip नहीं खोला जा सका"},
      {5, "No archive open", "Opening a.zip…", "Unable to open a.zip"},
  };
  state().set_archive_name("a.zip");
  for (const Case& c : cases) {
    // The language is switched on a live window, so the pages must pick up the new texts without
    // the window being made again.
    window_->language()->set_index(c.language);
    state().set_page(0);
    settle();
    EXPECT_EQ(item("emptyTitle")->property("text").toString().toStdString(), c.title);
    state().set_page(1);
    settle();
    EXPECT_EQ(item("progressStatusText")->property("text").toString().toStdString(), c.opening);
    state().set_page(3);
    settle();
    EXPECT_EQ(item("openFailedTitle")->property("text").toString().toStdString(), c.failed);
  }
  window_->language()->set_index(0);
  state().set_page(1);
  // A status text from the state takes the place of the line built from the archive's name. The
  // rows above ran without one and so saw the built line.
  state().set_status_text("Reading archive… 42%");
  settle();
  EXPECT_EQ(item("progressStatusText")->property("text").toString(), "Reading archive… 42%");
}

TEST_F(MainWindowUi, StartPageFollowsHoverAndTheOption) {
  state().set_rar_supported(true);
  state().set_context_menu_available(true);
  state().set_context_menu_label("Show in the file manager's context menu");
  settle();
  EXPECT_EQ(item("dropHint")->property("text").toString().toStdString(),
            "Or drag an archive onto this window. Supported formats: ZIP, 7z, tar, tar.gz, tar.xz, RAR, and split "
            "archives.");
  QQuickItem* page = item("emptyState");
  // The page is fully transparent at rest and gets a visible colour only while something is
  // dragged over it.
  EXPECT_EQ(page->property("color").value<QColor>().alpha(), 0);
  state().set_drop_hover(true);
  // Read right after the write with no settle(), since the title and the colour are plain bindings
  // that follow at once.
  EXPECT_EQ(item("emptyTitle")->property("text").toString(), "Drop the archive to open it");
  EXPECT_NE(page->property("color").value<QColor>().alpha(), 0);
  QQuickItem* box = item("shellCheckBox");
  ASSERT_NE(box, nullptr);
  // Maps the box's lower edge into the page, so the margin of 20 to the page's bottom holds
  // however deeply the box is nested.
  const QPointF bottom = box->mapToItem(page, QPointF(0, box->height()));
  EXPECT_NEAR(bottom.y(), page->height() - 20, 1);
  QSignalSpy changed(&state(), &MainWindowState::context_menu_changed);
  // Clicks 10 from the left edge at half height, which falls on the box itself rather than on the
  // far end of a long label.
  QTest::mouseClick(window_->window(), Qt::LeftButton, {}, box->mapToScene(QPointF(10, box->height() / 2)).toPoint());
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(state().in_context_menu());
  // A write from the state clears the mark even after a user's click, and raises no signal: the
  // count stays at 1.
  state().set_in_context_menu(false);
  EXPECT_FALSE(box->property("checked").toBool());
  EXPECT_EQ(changed.count(), 1);
  // An assistive tool's press and Return do what the click did.
  QAccessible::setActive(true);
  // The flag is false here, so the press turns it on, and the Return below turns it off again.
  // Each must add exactly one signal.
  testing::press_accessibly(box);
  EXPECT_EQ(changed.count(), 2);
  EXPECT_TRUE(state().in_context_menu());
  // Return goes to the item with the focus, so the box is given it first, as if reached by Tab.
  box->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window_->window(), Qt::Key_Return);
  EXPECT_EQ(changed.count(), 3);
  EXPECT_FALSE(state().in_context_menu());
}

TEST_F(MainWindowUi, StartPageTextsSpanTheWindowAndTheFailedTitleIsOneLine) {
  settle();
  for (const char* name : {"emptyExplanation", "dropHint"}) {
    QQuickItem* text = item(name);
    ASSERT_NE(text, nullptr) << name;
    // The items themselves run from edge to edge: scene x is 0 and the width is that of the
    // window.
    EXPECT_EQ(text->mapToScene(QPointF(0, 0)).x(), 0) << name;
    EXPECT_EQ(text->width(), window_->window()->width()) << name;
  }
  // Four times 46 characters and the ending make a name of 192 characters, far more than fits in
  // the 900 that the title may take in a window 980 wide.
  state().set_archive_name(QString("holiday photos and videos of the whole family ").repeated(4) + "2024.zip");
  state().set_open_error("Not an archive.");
  state().set_page(3);
  settle();
  QQuickItem* title = item("openFailedTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->property("lineCount").toInt(), 1);
  EXPECT_LE(title->property("contentWidth").toReal(), window_->window()->width() - 80);
  // Shows that the name really was too long. Without this, the checks for one line and for the
  // width would also pass with a name that simply fits.
  EXPECT_TRUE(title->property("truncated").toBool());
}

// Selected text in every text field takes the selection colours, not the accent.
TEST_F(MainWindowUi, TextFieldsSelectWithTheSelectionColours) {
  // Two of the fields are on the archive page and the third is in the password prompt. With both
  // shown, one loop can reach all three.
  state().set_page(2);
  state().set_password_archive("s.7z");
  state().set_password_visible(true);
  settle();
  for (const ColorScheme scheme : {ColorScheme::Dark, ColorScheme::Light}) {
    // The scheme changes under fields that already exist, so their colours must be bound to the
    // theme and not copied once.
    window_->theme()->set_scheme(scheme);
    for (const char* name : {"destinationField", "reservedSpaceField", "passwordPromptField"}) {
      QQuickItem* field = item(name);
      ASSERT_NE(field, nullptr) << name;
      EXPECT_EQ(field->property("selectionColor").value<QColor>(), window_->theme()->selectionBackground()) << name;
      EXPECT_EQ(field->property("selectedTextColor").value<QColor>(), window_->theme()->selectionText()) << name;
    }
  }
  // The loop ended on the light scheme, so this fixes the light scheme's selection background.
  EXPECT_EQ(window_->theme()->selectionBackground(), QColor(0x00, 0x78, 0xd4));
}

// WCAG's contrast ratio of `fg` drawn over `bg`, both composed over the opaque `under`.
double contrast(QColor fg, QColor bg, QColor under) {
  // Plain alpha blending. It needs an opaque `bottom`, and then the result is opaque too: black at
  // alpha 0.5 over white gives 0.5 in each channel.
  auto over = [](QColor top, QColor bottom) {
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
  };
  auto luminance = [](QColor c) {
    // Undoes the sRGB encoding before the weighted sum, since luminance is defined on linear
    // light. A channel of 0.5 becomes about 0.214, not 0.5.
    auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  // The order matters: the background is blended first, and the text then goes over that result,
  // because a translucent text lets the finished background show through.
  const QColor back = over(bg, under);
  const double a = luminance(over(fg, back)), b = luminance(back);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Every item under `root` (through the item tree, where popups' items live).
void each_item(QQuickItem* root, const std::function<void(QQuickItem*)>& visit) {
  visit(root);
  for (QQuickItem* child : root->childItems()) each_item(child, visit);
}

// Climbs until there is no parent left, so that a walk from here also meets popups that are placed
// beside the content item.
QQuickItem* root_item(QQuickWindow* window) {
  QQuickItem* root = window->contentItem();
  while (root->parentItem() != nullptr) root = root->parentItem();
  return root;
}

// Gives the first visible match in tree order, or null. The walk goes on after a match, and the
// null test keeps later ones from replacing it. Rows made by a view need not be QObject children
// of the window, which is why the item tree is searched.
QQuickItem* item_named(QQuickWindow* window, const QString& name) {
  QQuickItem* found = nullptr;
  each_item(root_item(window), [&](QQuickItem* item) {
    if (found == nullptr && item->objectName() == name && item->isVisible()) found = item;
  });
  return found;
}

// The Open dialog's rows and its folder path stay readable in both schemes: the selected row's
// name and date on its background, another row's, and the path's folder names on the path bar.
TEST_F(MainWindowUi, TheOpenDialogIsReadableInBothSchemes) {
  corvexia::testing::ScratchDir dir;
  // Two files give one row that is selected and one that is not.
  for (const char* name : {"a.zip", "b.zip"}) std::ofstream(dir / name) << "x";
  QQuickWindow* w = window_->window();
  for (const ColorScheme scheme : {ColorScheme::Light, ColorScheme::Dark}) {
    window_->theme()->set_scheme(scheme);
    // Raises the request on the state directly, with the title, the name filters and the folder to
    // start in, so no menu or button is involved.
    emit state().open_dialog_requested("Open archive", {"Archives (*.zip)"},
                                       QUrl::fromLocalFile(QString::fromStdString(dir.path().string())));
    QQuickItem* rows[2] = {nullptr, nullptr};
    // The folder is listed in the background, so the rows are polled for: up to 100 rounds of 20
    // ms, about 2 seconds. Both are looked up anew each round, so a row that was replaced in the
    // meantime is not kept.
    for (int round = 0; round < 100 && (rows[0] == nullptr || rows[1] == nullptr); ++round) {
      QTest::qWait(20);
      rows[0] = item_named(w, "fileDialogDelegate0");
      rows[1] = item_named(w, "fileDialogDelegate1");
    }
    ASSERT_TRUE(rows[0] && rows[1]) << int(scheme);
    settle();
    // The first row must be selected without any input. The colour checks below rely on having one
    // row of each kind.
    EXPECT_TRUE(rows[0]->property("highlighted").toBool());
    EXPECT_FALSE(rows[1]->property("highlighted").toBool());
    // Serves as the opaque base for row or bar backgrounds that are partly transparent.
    const QColor window_colour = window_->theme()->background();
    for (QQuickItem* row : rows) {
      auto* background = row->property("background").value<QQuickItem*>();
      ASSERT_NE(background, nullptr);
      const QColor back = background->property("color").value<QColor>();
      int texts = 0;
      each_item(row, [&](QQuickItem* part) {
        // Picks out whatever draws text, without naming types: the item needs a non-empty text, a
        // colour and to be visible.
        if (part->metaObject()->indexOfProperty("text") < 0 || part->property("text").toString().isEmpty() ||
            part->metaObject()->indexOfProperty("color") < 0 || !part->isVisible())
          return;
        ++texts;
        const QColor fore = part->property("color").value<QColor>();
        // 4.5 is the WCAG minimum (level AA) for text of normal size.
        EXPECT_GE(contrast(fore, back, window_colour), 4.5)
            << int(scheme) << " " << row->objectName().toStdString() << " "
            << part->property("text").toString().toStdString() << ": " << fore.name(QColor::HexArgb).toStdString()
            << " on " << back.name(QColor::HexArgb).toStdString();
      });
      // Guards against passing with nothing checked: a row has to show at least its name and its
      // date.
      EXPECT_GE(texts, 2) << row->objectName().toStdString();
    }
    // The path bar: the folder names on the bar's own background.
    QQuickItem* bar = nullptr;
    each_item(root_item(w), [&](QQuickItem* item) {
      if (bar == nullptr && item->inherits("QQuickFolderBreadcrumbBar") && item->isVisible()) bar = item;
    });
    ASSERT_NE(bar, nullptr);
    auto* crumbs = bar->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(crumbs, nullptr);
    // Starts out invalid, so the check after the loop fails if no background was found.
    QColor bar_colour;
    // The bar's background is found as the child stacked below the others, with a negative z, that
    // has a colour.
    for (QQuickItem* part : crumbs->childItems())
      if (part->z() < 0 && part->metaObject()->indexOfProperty("color") >= 0) bar_colour = part->property("color").value<QColor>();
    ASSERT_TRUE(bar_colour.isValid());
    int names = 0;
    each_item(crumbs, [&](QQuickItem* part) {
      // Only the name of the scratch folder is compared. It is known to the test, while the
      // folders above it depend on the machine.
      if (part->property("text").toString() != QString::fromStdString(dir.path().filename().string()) ||
          part->metaObject()->indexOfProperty("color") < 0)
        return;
      ++names;
      EXPECT_GE(contrast(part->property("color").value<QColor>(), bar_colour, window_colour), 4.5)
          << int(scheme) << " " << part->property("color").value<QColor>().name(QColor::HexArgb).toStdString()
          << " on " << bar_colour.name(QColor::HexArgb).toStdString();
    });
    EXPECT_GE(names, 1);
    // The dialog is closed and settled before the other scheme asks for it again, so the next
    // round does not pick up rows of this one.
    QMetaObject::invokeMethod(w->findChild<QObject*>("openDialog"), "close");
    settle();
  }
}

// At the smallest size, in every language, the entries list keeps its minimum height (81: the
// header, the divider and 50 for the rows), the disk-space column scrolls down to its verdict,
// and the options panel scrolls down to its buttons, which Tab brings into view.
TEST_F(MainWindowUi, SmallestWindowKeepsTheListAndScrollsTheRest) {
  QQuickWindow* w = window_->window();
  // The same size as the window's declared minimum.
  w->resize(640, 440);
  state().set_page(2);
  state().set_archive_name("photos-2024.7z");
  state().set_archive_info("7Z archive · 3.4 GB · 1,234 entries · 3.6 GB uncompressed");
  state().set_destination("/home/ana/Pictures/photos-2024");
  state().set_remove_archive(true);
  SpacePlanData plan;
  plan.available_text = "2.3 GB";
  plan.required_removed_text = "3.1 GB";
  plan.required_kept_text = "9.8 GB";
  plan.reserved_text = "2.0 GB";
  plan.available_after_text = "-";
  // The texts are made to agree with each other: 3.1 required with the archive removed, plus 2.0
  // reserved, less 2.3 available, leaves 2.8 missing.
  plan.headline = "Insufficient disk space. 2.8 GB more is required.";
  plan.present = true;
  state().set_space_plan(SpacePlanView(plan));
  // Whether `target` lies whole inside the visible part of `view`.
  auto in_view = [](QQuickItem* view, QQuickItem* target) {
    const qreal top = target->mapToItem(view, QPointF(0, 0)).y();
    const qreal end = target->mapToItem(view, QPointF(0, target->height())).y();
    return top >= -0.5 && end <= view->height() + 0.5;
  };
  for (int language : {0, 1, 2}) {
    window_->language()->set_index(language);
    settle();
    settle();
    QQuickItem* list = item("entriesView");
    ASSERT_NE(list, nullptr);
    EXPECT_GE(list->height(), 81) << "the list is squeezed, language " << language;

    QQuickItem* scroll = item("diskSpaceScroll");
    QQuickItem* verdict = item("diskSpaceStatus");
    ASSERT_TRUE(scroll && verdict);
    // The scroll view's content item is the flickable that does the scrolling. Its contentHeight
    // and contentY are read and written below.
    auto* flick = scroll->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(flick, nullptr);
    const qreal content = flick->property("contentHeight").toReal();
    // Measured against the flickable's moving content, not its frame, so the value is the same at
    // any scroll position and can be compared with the content's height.
    const qreal bottom = verdict->mapToItem(flick->property("contentItem").value<QQuickItem*>(),
                                            QPointF(0, verdict->height())).y();
    EXPECT_GE(content, bottom);
    // Scrolled to its end, the verdict is inside the column.
    flick->setProperty("contentY", std::max<qreal>(0, content - flick->height()));
    settle();
    const QPointF shown = verdict->mapToItem(scroll, QPointF(0, verdict->height()));
    EXPECT_LE(shown.y(), scroll->height() + 0.5);

    // The options end inside the window once scrolled; the focus on the main button shows it.
    QQuickItem* options = item("archiveBottomScroll");
    QQuickItem* extract = item("extractButton");
    ASSERT_TRUE(options && extract) << language;
    const QPointF options_bottom = options->mapToScene(QPointF(0, options->height()));
    EXPECT_LE(options_bottom.y(), w->height() + 0.5) << language;
    auto* options_flick = options->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(options_flick, nullptr);
    // Put back to the top first, so that if the button ends up in view, it is the focus that
    // brought it there.
    options_flick->setProperty("contentY", 0);
    extract->forceActiveFocus(Qt::TabFocusReason);
    settle();
    EXPECT_TRUE(in_view(options, extract)) << language;
  }
  window_->language()->set_index(0);
  // Lower still (as larger fonts make it): the focus scrolls the options to what it enters.
  w->resize(640, 300);
  settle();
  QQuickItem* options = item("archiveBottomScroll");
  QQuickItem* field = item("destinationField");
  QQuickItem* extract = item("extractButton");
  ASSERT_TRUE(options && field && extract);
  EXPECT_GE(item("entriesView")->height(), 81);
  auto* flick = options->property("contentItem").value<QQuickItem*>();
  // Makes sure there is really something to scroll, by more than 100. If all the options fitted,
  // the focus checks below would pass without any scrolling.
  EXPECT_GT(flick->property("contentHeight").toReal(), options->height() + 100);
  // The field comes a second time after the button, so the view also has to return to an item it
  // may have scrolled away from.
  for (QQuickItem* target : {field, extract, field}) {
    target->forceActiveFocus(Qt::TabFocusReason);
    settle();
    EXPECT_TRUE(in_view(options, target)) << target->objectName().toStdString();
  }
}

TEST_F(MainWindowUi, ProgressPageFollowsThePhase) {
  state().set_page(2);
  // Expected presence of the status line, the details and the button for another archive, given a
  // phase and whether anything was extracted.
  struct Case {
    JobPhase phase;
    bool extracted;
    bool status, details, open_another;
  };
  // All rows run on the same window, so a part shown for one phase must also go away in a later
  // one. Complete appears twice: only with `extracted` set does it offer another archive.
  const Case cases[] = {
      {JobPhase::Checking, false, true, false, false},  {JobPhase::Verifying, false, false, true, false},
      {JobPhase::Extracting, false, false, true, false}, {JobPhase::Paused, false, false, true, false},
      {JobPhase::Complete, true, false, false, true},    {JobPhase::Complete, false, false, false, false},
      {JobPhase::Failed, false, false, false, false},    {JobPhase::InsufficientSpace, false, false, false, false},
  };
  for (const Case& c : cases) {
    TaskViewData data;
    data.phase = c.phase;
    data.extracted = c.extracted;
    data.title = "Extracting a.zip";
    state().set_task(TaskView(data));
    settle();
    ASSERT_NE(item("mainProgressPage"), nullptr);
    EXPECT_EQ(item("progressStatus") != nullptr, c.status) << int(c.phase);
    EXPECT_EQ(item("progressDetails") != nullptr, c.details) << int(c.phase);
    EXPECT_EQ(item("progressOpenAnotherArchive") != nullptr, c.open_another) << int(c.phase);
  }
  // A default task view stands for no task, and then the whole progress page is gone, not just its
  // parts.
  state().set_task(TaskView());
  settle();
  EXPECT_EQ(item("mainProgressPage"), nullptr);
}

TEST_F(MainWindowUi, AboutWindowIsKeptHiddenByCloseAndShownAgain) {
  std::vector<QUrl> opened;
  main_window::Services services;
  // Records the address instead of opening it, so the test starts no browser.
  services.open_url = [&](const QUrl& url) { opened.push_back(url); };
  QQuickWindow* about = main_window::make_about_window(*window_->engine(), *window_->theme(), services);
  ASSERT_NE(about, nullptr);
  // The test has to delete the window itself. It is declared after `services` and `opened`, so it
  // is destroyed before the list that the callback writes to.
  std::unique_ptr<QQuickWindow> owned(about);
  EXPECT_EQ(about->title(), "About Corvexia");
  // The version is written out here, so this text has to change along with the version the window
  // shows.
  EXPECT_EQ(about->findChild<QQuickItem*>("aboutVersion")->property("text").toString(), "Version 0.1.10");
  EXPECT_EQ(about->findChild<QQuickItem*>("aboutLicence")->property("text").toString(),
            QString("Built with Qt %1, under the GNU LGPL v3.").arg(qVersion()));
  about->show();
  EXPECT_TRUE(about->isVisible());
  // Stands in for the close button. The window is only hidden by it, and the same pointer is used
  // and shown again below.
  QMetaObject::invokeMethod(about, "close_clicked");
  EXPECT_FALSE(about->isVisible());
  QMetaObject::invokeMethod(about, "open_project_page");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], main_window::project_page());
  about->show();
  EXPECT_TRUE(about->isVisible());
}

TEST_F(MainWindowUi, AboutWindowIsAChildOfTheMainWindowCentredOnIt) {
  QQuickWindow* main = window_->window();
  // A known position away from the origin, so a window left at its default place would not pass as
  // centred by chance.
  main->setPosition(100, 60);
  QQuickWindow* about = main_window::make_about_window(*window_->engine(), *window_->theme(), {}, main);
  ASSERT_NE(about, nullptr);
  std::unique_ptr<QQuickWindow> owned(about);
  EXPECT_EQ(about->transientParent(), main);
  main_window::present_about(*about);
  EXPECT_TRUE(about->isVisible());
  // With 980 by 660 at (100, 60) the integer centre is (589, 389). A tolerance of 1 covers the
  // halving of odd and even sizes.
  const QPoint centre = main->geometry().center();
  EXPECT_NEAR(about->geometry().center().x(), centre.x(), 1);
  EXPECT_NEAR(about->geometry().center().y(), centre.y(), 1);
  // Shown again after the main window has moved, it is centred where the main window is now.
  QMetaObject::invokeMethod(about, "close_clicked");
  // Moved while the other window is hidden, so the position has to be worked out at each showing
  // and not just when the window is made.
  main->setPosition(300, 200);
  main_window::present_about(*about);
  EXPECT_NEAR(about->geometry().center().x(), main->geometry().center().x(), 1);
  EXPECT_NEAR(about->geometry().center().y(), main->geometry().center().y(), 1);
}

// Role and name of every accessible item that is shown, in tree order.
std::vector<std::pair<QAccessible::Role, std::string>> walk(QQuickItem* root) {
  std::vector<std::pair<QAccessible::Role, std::string>> found;
  std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
    if (!item->isVisible()) return;
    if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item)) {
      const QAccessible::Role role = a->role();
      if (role == QAccessible::StaticText || role == QAccessible::Button || role == QAccessible::CheckBox ||
          role == QAccessible::ProgressBar)
        found.emplace_back(role, a->text(QAccessible::Name).toStdString());
    }
    for (QQuickItem* child : item->childItems()) visit(child);
  };
  visit(root);
  return found;
}

TEST_F(MainWindowUi, AccessibilityWalkOfEachPageMatchesTheCatalogue) {
  using R = QAccessible::Role;
  state().set_archive_name("a.zip");
  state().set_context_menu_available(true);
  state().set_context_menu_label("Show in the file manager's context menu");
  state().set_rar_supported(true);
  state().set_page(0);
  settle();
  auto found = walk(item("emptyState"));
  const std::vector<std::pair<R, std::string>> start = {
      {R::StaticText, "No archive open"},
      {R::StaticText,
       "The archive is removed progressively during extraction, so only the space for the extracted files is required."},
      {R::Button, "Open archive…"},
      {R::StaticText,
       "Or drag an archive onto this window. Supported formats: ZIP, 7z, tar, tar.gz, tar.xz, RAR, and split archives."},
      {R::CheckBox, "Show in the file manager's context menu"},
  };
  // The whole list is compared, so an extra item, a missing one or a changed order fails just as a
  // wrong text does.
  EXPECT_EQ(found, start);

  state().set_page(1);
  settle();
  const std::vector<std::pair<R, std::string>> opening = {
      {R::ProgressBar, ""}, {R::StaticText, "Opening a.zip…"}, {R::Button, "Cancel"}};
  EXPECT_EQ(walk(item("openingState")), opening);

  // The page has two texts: a title built from the archive's name, which was set at the top, and
  // the error as it was given.
  state().set_page(3);
  state().set_open_error("Not an archive.");
  settle();
  const std::vector<std::pair<R, std::string>> failed = {
      {R::StaticText, "Unable to open a.zip"}, {R::StaticText, "Not an archive."}, {R::Button, "Open another archive…"}};
  EXPECT_EQ(walk(item("openFailedState")), failed);

  state().set_notice("Context menu entries added.");
  settle();
  const std::vector<std::pair<R, std::string>> notice = {{R::StaticText, "Context menu entries added."}};
  // The notice is walked from its own root, since the status line is shown over any page and is
  // not part of one.
  EXPECT_EQ(walk(item("statusLine")), notice);

  state().set_page(2);
  state().set_archive_info("ZIP archive · 1 kB · 1 entry · 1 kB uncompressed");
  TaskViewData data;
  data.phase = JobPhase::Complete;
  data.extracted = true;
  data.title = "Extraction complete";
  data.message = "All entries were extracted. The archive was removed.";
  // A complete task with `extracted` set brings the message and both buttons. They are compared in
  // a walk of their own below.
  state().set_task(TaskView(data));
  settle();
  found = walk(item("archiveView"));
  const std::vector<std::pair<R, std::string>> head = {
      {R::StaticText, "a.zip"}, {R::StaticText, "ZIP archive · 1 kB · 1 entry · 1 kB uncompressed"}};
  // Must be a fatal check, since the next line reads two elements from the start of the list.
  ASSERT_GE(found.size(), 2u);
  // Only the heading of this page is compared in full. From the rest, the last check just looks
  // for the title of the disk-space column, wherever it comes in the order.
  EXPECT_EQ(std::vector(found.begin(), found.begin() + 2), head);
  const std::vector<std::pair<R, std::string>> progress = {
      {R::StaticText, "Extraction complete"},
      {R::StaticText, "All entries were extracted. The archive was removed."},
      {R::Button, "Open another archive…"},
      {R::Button, "Open folder"},
  };
  EXPECT_EQ(walk(item("mainProgressPage")), progress);
  EXPECT_NE(std::find(found.begin(), found.end(), std::make_pair(R::StaticText, std::string("Disk space"))),
            found.end());
}

}  // namespace
}  // namespace corvexia::gui

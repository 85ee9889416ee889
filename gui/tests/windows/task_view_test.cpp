// The task buttons: which exist in each phase and window, in which order and where, their
// texts in each language, and what pressing each one raises.
#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/qml_harness.h"

namespace corvexia::gui {
namespace {

using testing::QmlHarness;
using testing::WindowState;

// Builds the value given to the view's `task` property. The flags default to false, so a call that
// names only a phase gives that phase in its plainest state, and a test spells out just the flags
// it depends on.
TaskView task(JobPhase phase, bool restorable = false, bool extracted = false, bool retryable = false) {
  TaskViewData data;
  data.phase = phase;
  data.restorable = restorable;
  data.extracted = extracted;
  data.retryable = retryable;
  // Set for every task. Button texts are compared in full below, so a message that leaked into one
  // would fail the comparison.
  data.message = "<b>not read by the row</b>";
  return TaskView(data);
}

// One button as a case table expects it. The defaults describe an ordinary button, enabled and not
// highlighted, so entries name only the exceptions: a lone `false` after the text means disabled,
// and a highlighted button has to write `true, true` because `enabled` comes first.
struct Expected {
  const char* name;  // object name
  const char* text;  // English
  bool enabled = true;
  bool primary = false;
};

// The order here is the left-to-right order the tests demand. present() collects in this order and
// the position checks then compare neighbours, so a new button has to be inserted at its place in
// the row; one left out of the list would not be looked at.
const char* const kButtons[] = {"taskViewRestoreButton", "taskViewBackButton",   "taskViewCancelButton",
                                "taskViewPauseButton",   "taskViewResumeButton", "taskViewRetryButton",
                                "taskViewOpenFolderButton"};

// The present buttons, left to right.
std::vector<QQuickItem*> present(QQuickItem* view) {
  std::vector<QQuickItem*> out;
  for (const char* name : kButtons) {
    // Every button has a holder named after it plus "Part", which must exist even while the button
    // does not. A missing holder is reported and skipped, so the remaining names are still
    // examined.
    auto* part = testing::find_item(view, QString::fromLatin1(name) + "Part");
    EXPECT_NE(part, nullptr) << name;
    // An inactive holder is the normal sign that the phase has no such button, so it is passed
    // over without a failure.
    if (part == nullptr || !part->property("active").toBool()) continue;
    auto* button = qobject_cast<QQuickItem*>(part->property("item").value<QObject*>());
    EXPECT_NE(button, nullptr) << name;
    if (button != nullptr) out.push_back(button);
  }
  return out;
}

// An attached Layout value of `item` as its host's layout reads it.
qreal layout_value(QQuickItem* item, const char* name) {
  // Attached objects are QObject children of the item they are attached to. The class is matched
  // by its name, which avoids including a private Qt header. `name` must be a real property of it,
  // since an unknown one reads as 0.
  for (QObject* child : item->children()) {
    if (child->inherits("QQuickLayoutAttached")) return child->property(name).toReal();
  }
  ADD_FAILURE() << "no Layout values on " << item->objectName().toStdString();
  // No expected minimum is negative, so this value also fails the caller's comparison.
  return -1;
}

// An item's own x() is relative to its parent, so it has to be mapped before buttons can be
// compared with each other or with the row's edges.
qreal x_in_view(QQuickItem* view, QQuickItem* item) { return item->mapToItem(view, QPointF(0, 0)).x(); }

// One view serves all cases in turn, so each case also checks the change from the previous one:
// buttons that no longer belong must go and the others must move to their new places.
TEST(TaskView, ButtonsPerPhaseWindowAndFlags) {
  struct Case {
    bool in_task_window;
    JobPhase phase;
    bool restorable, extracted, retryable;
    std::vector<Expected> buttons;
  };
  using P = JobPhase;
  // taskViewCancelButton carries two texts: "Cancel" while checking or verifying, "Close" in the
  // other phases that show it. It appears only in the task window; the main window has "Back" or
  // nothing in its place. A restorable task puts its button first, even in phase None.
  const std::vector<Case> cases = {
      {true, P::None, false, false, false, {{"taskViewCancelButton", "Close"}}},
      {false, P::None, false, false, false, {}},
      {true, P::Checking, false, false, false, {{"taskViewCancelButton", "Cancel"}}},
      {false, P::Checking, false, false, false, {}},
      {true, P::Verifying, false, false, false, {{"taskViewCancelButton", "Cancel"}}},
      {false, P::Verifying, false, false, false, {}},
      {true, P::Extracting, false, false, false, {{"taskViewPauseButton", "Pause"}}},
      {false, P::Extracting, true, false, false,
       {{"taskViewRestoreButton", "Restore archive"}, {"taskViewPauseButton", "Pause"}}},
      {true, P::Pausing, true, false, false,
       {{"taskViewRestoreButton", "Restore archive"}, {"taskViewPauseButton", "Pausing…", false}}},
      {false, P::Pausing, false, false, false, {{"taskViewPauseButton", "Pausing…", false}}},
      {true, P::Paused, false, false, false,
       {{"taskViewCancelButton", "Close"}, {"taskViewResumeButton", "Resume", true, true}}},
      {false, P::Paused, false, false, false,
       {{"taskViewBackButton", "Back"}, {"taskViewResumeButton", "Resume", true, true}}},
      {true, P::Complete, false, true, false,
       {{"taskViewCancelButton", "Close"}, {"taskViewOpenFolderButton", "Open folder", true, true}}},
      {true, P::Complete, false, false, false, {{"taskViewCancelButton", "Close"}}},
      {false, P::Complete, false, true, false, {{"taskViewOpenFolderButton", "Open folder", true, true}}},
      {false, P::Complete, false, false, false, {{"taskViewBackButton", "Back"}}},
      {true, P::Failed, false, false, false, {{"taskViewCancelButton", "Close"}}},
      {true, P::Failed, false, false, true, {{"taskViewCancelButton", "Close"}, {"taskViewRetryButton", "Retry"}}},
      {false, P::Failed, false, false, true, {{"taskViewBackButton", "Back"}, {"taskViewRetryButton", "Retry"}}},
      {false, P::Failed, true, false, false, {{"taskViewRestoreButton", "Restore archive"}, {"taskViewBackButton", "Back"}}},
      {true, P::InsufficientSpace, false, false, true,
       {{"taskViewCancelButton", "Close"}, {"taskViewRetryButton", "Check again"}}},
      {false, P::InsufficientSpace, false, false, false, {{"taskViewBackButton", "Back"}}},
      {false, P::None, true, false, false, {{"taskViewRestoreButton", "Restore archive"}}},
  };
  constexpr qreal W = 600;
  QmlHarness qml;
  WindowState state;
  // The expected texts in the table are the English ones, which index 0 selects.
  state.language.set_index(0);
  auto view = qml.load("TaskView", state.with({}));
  ASSERT_TRUE(view);
  qml.show(view.get(), W);
  for (const Case& c : cases) {
    const std::string label = std::to_string(int(c.phase)) + (c.in_task_window ? " task" : " main") +
                              (c.restorable ? " restorable" : "") + (c.extracted ? " extracted" : "") +
                              (c.retryable ? " retryable" : "");
    view->setProperty("in_task_window", c.in_task_window);
    view->setProperty("task", QVariant::fromValue(task(c.phase, c.restorable, c.extracted, c.retryable)));
    // The two properties change one after the other, and layouts place their items later, so
    // positions are read only once the row has settled with both values.
    qml.settle(view.get());
    const std::vector<QQuickItem*> buttons = present(view.get());
    // This has to stop the test, because the loop below uses one index for both lists.
    ASSERT_EQ(buttons.size(), c.buttons.size()) << label;
    // Packed against the right edge, 8 apart, each at its preferred width and 32 or more tall.
    qreal right = W;
    qreal preferred = 0;
    // Walks from the last button to the first. The test happens before the decrement, so the
    // unsigned index ends at 0 without wrapping and an empty row skips the loop. With W = 600, a
    // last button 70 wide must start at 530, and the next one must end at 522.
    for (size_t i = buttons.size(); i-- > 0;) {
      QQuickItem* b = buttons[i];
      const Expected& e = c.buttons[i];
      EXPECT_EQ(b->objectName().toStdString(), e.name) << label;
      EXPECT_EQ(b->property("text").toString().toStdString(), e.text) << label;
      EXPECT_EQ(b->isEnabled(), e.enabled) << label << " " << e.name;
      EXPECT_EQ(b->property("highlighted").toBool(), e.primary) << label << " " << e.name;
      EXPECT_FALSE(b->property("checkable").toBool());
      // (Layouts place cells on whole pixels.)
      EXPECT_EQ(b->width(), std::ceil(std::max<qreal>(32, b->implicitWidth()))) << label << " " << e.name;
      EXPECT_GE(b->height(), 32);
      EXPECT_EQ(b->mapToItem(view.get(), QPointF(0, 0)).y(), 0);
      EXPECT_EQ(x_in_view(view.get(), b) + b->width(), right) << label << " " << e.name;
      right = x_in_view(view.get(), b) - 8;
      // Adds a gap for every button but the last: widths 70 and 90 give 90, then 70 + 8, so 168 in
      // all.
      preferred += b->width() + (i + 1 < buttons.size() ? 8 : 0);
    }
    // What the row asks of its host's layout: preferred the buttons' widths and gaps, minimum
    // 32 a button and the gaps, nothing at all without a button.
    const qreal n = qreal(buttons.size());
    EXPECT_EQ(view->implicitWidth(), preferred) << label;
    // Three buttons need 32 * 3 + 8 * 2 = 112. The empty row is a case of its own because the
    // formula would give -8 for it.
    EXPECT_EQ(layout_value(view.get(), "minimumWidth"), n == 0 ? 0 : 32 * n + 8 * (n - 1)) << label;
    EXPECT_EQ(layout_value(view.get(), "minimumHeight"), n == 0 ? 0 : 32) << label;
    if (buttons.empty()) EXPECT_EQ(view->implicitHeight(), 0) << label;
  }
}

TEST(TaskView, TextsFollowTheLanguage) {
  struct Case {
    int index;
    const char* close;
    const char* resume;
    const char* pausing;
    const char* check_again;
  };
  // Index 3 expects the same texts as index 0, and the last row returns to an index used earlier,
  // so coming back to a language is covered as well.
  const Case cases[] = {{0, "Close", "Resume", "Pausing…", "Check again"},
                        {1, "Cerrar", "Reanudar", "Pausando…", "Comprobar de nuevo"},
                        {2, "बंद करें", "फिर शुरू करें", "रोका जा रहा है…", "फिर जाँचें"},
                        {3, "Close", "Resume", "Pausing…", "Check again"},
                        {1, "Cerrar", "Reanudar", "Pausando…", "Comprobar de nuevo"}};
  QmlHarness qml;
  WindowState state;
  // Paused shows taskViewCancelButton only in the task window; the main window would have "Back"
  // there and the `close` column could not be checked.
  auto view = qml.load("TaskView", state.with({{"in_task_window", true}}));
  ASSERT_TRUE(view);
  qml.show(view.get(), 600);
  auto text_of = [&](const char* name) {
    auto* part = testing::find_item(view.get(), QString::fromLatin1(name) + "Part");
    auto* button = part ? part->property("item").value<QObject*>() : nullptr;
    return button ? button->property("text").toString().toStdString() : std::string("<none>");
  };
  for (const Case& c : cases) {
    // The row stays as it is; only the language changes under it.
    state.language.set_index(c.index);
    view->setProperty("task", QVariant::fromValue(task(JobPhase::Paused)));
    EXPECT_EQ(text_of("taskViewCancelButton"), c.close) << c.index;
    EXPECT_EQ(text_of("taskViewResumeButton"), c.resume) << c.index;
    view->setProperty("task", QVariant::fromValue(task(JobPhase::Pausing)));
    EXPECT_EQ(text_of("taskViewPauseButton"), c.pausing) << c.index;
    view->setProperty("task", QVariant::fromValue(task(JobPhase::InsufficientSpace, false, false, true)));
    // The retry button already exists here, so going to index 0 and back makes a living button
    // follow the language, not just pick it up when it is made.
    state.language.set_index(0);
    state.language.set_index(c.index);
    EXPECT_EQ(text_of("taskViewRetryButton"), c.check_again) << c.index;
  }
}

using testing::click;

using testing::press_accessibly;

// Each case presses one button in four ways and watches all the signals in `all`, so a press that
// raises a second, unrelated signal fails too.
TEST(TaskView, EachButtonRaisesItsSignalOnce) {
  struct Case {
    bool in_task_window;
    TaskView task;
    const char* button;
    const char* signal;
  };
  // Retry has no signal of its own: in both Failed and InsufficientSpace it raises resume().
  const Case cases[] = {
      {true, task(JobPhase::Extracting, true), "taskViewRestoreButton", SIGNAL(restore_archive())},
      {false, task(JobPhase::Failed), "taskViewBackButton", SIGNAL(back())},
      {true, task(JobPhase::Checking), "taskViewCancelButton", SIGNAL(close())},
      {false, task(JobPhase::Extracting), "taskViewPauseButton", SIGNAL(pause())},
      {true, task(JobPhase::Paused), "taskViewResumeButton", SIGNAL(resume())},
      {false, task(JobPhase::Failed, false, false, true), "taskViewRetryButton", SIGNAL(resume())},
      {true, task(JobPhase::InsufficientSpace, false, false, true), "taskViewRetryButton", SIGNAL(resume())},
      {false, task(JobPhase::Complete, false, true), "taskViewOpenFolderButton", SIGNAL(open_folder())},
  };
  const char* const all[] = {SIGNAL(restore_archive()), SIGNAL(back()), SIGNAL(close()),
                             SIGNAL(pause()),           SIGNAL(resume()), SIGNAL(open_folder())};
  // Accessibility is otherwise switched on when an assistive tool asks for it, so the test turns
  // it on before pressing through that interface.
  QAccessible::setActive(true);
  QmlHarness qml;
  WindowState state;
  auto view = qml.load("TaskView", state.with({}));
  ASSERT_TRUE(view);
  qml.show(view.get(), 600);
  for (const Case& c : cases) {
    view->setProperty("in_task_window", c.in_task_window);
    view->setProperty("task", QVariant::fromValue(c.task));
    qml.settle(view.get());
    QQuickItem* button = testing::find_item(view.get(), c.button);
    ASSERT_NE(button, nullptr) << c.button;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    // Made anew for each case and after the row has settled, so counts start at 0 and exclude
    // anything raised by the change of task. The pointers are needed because a QSignalSpy is a
    // QObject and cannot be copied or moved into the vector.
    for (const char* signal : all) spies.push_back(std::make_unique<QSignalSpy>(view.get(), signal));
    // A pointer click, the keyboard's Space on the focused button, an assistive tool's press.
    click(qml.window, button);
    // Key events go to the window, which passes them to the item with active focus.
    button->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&qml.window, Qt::Key_Space);
    press_accessibly(button);
    // Return presses the focused button as Space does; Escape does nothing here.
    QTest::keyClick(&qml.window, Qt::Key_Return);
    QTest::keyClick(&qml.window, Qt::Key_Escape);
    for (size_t i = 0; i < std::size(all); ++i) {
      // Compared as strings, because each use of SIGNAL() is a literal of its own and equal names
      // need not share an address.
      const bool mine = std::string(all[i]) == c.signal;
      // Four is the click, Space, the accessible press and Return. Escape would show up as a
      // fifth.
      EXPECT_EQ(spies[i]->count(), mine ? 4 : 0) << c.button << " " << all[i];
    }
  }
}

TEST(TaskView, DisabledPauseIgnoresEveryActivation) {
  QAccessible::setActive(true);
  QmlHarness qml;
  WindowState state;
  auto view = qml.load("TaskView", state.with({{"task", QVariant::fromValue(task(JobPhase::Extracting))}}));
  ASSERT_TRUE(view);
  qml.show(view.get(), 400);
  QQuickItem* pause = testing::find_item(view.get(), "taskViewPauseButton");
  ASSERT_NE(pause, nullptr);
  // Focus is given while the button is still enabled, so it is a focused button that becomes
  // disabled.
  pause->forceActiveFocus(Qt::TabFocusReason);
  // 3 to 4 keeps the same button, now "Pausing…" and disabled.
  view->setProperty("task", QVariant::fromValue(task(JobPhase::Pausing)));
  qml.settle(view.get());
  EXPECT_EQ(testing::find_item(view.get(), "taskViewPauseButton"), pause);
  EXPECT_FALSE(pause->isEnabled());
  // Created after the change of phase, so only the three attempts below can be counted.
  QSignalSpy paused(view.get(), SIGNAL(pause()));
  click(qml.window, pause);
  QTest::keyClick(&qml.window, Qt::Key_Space);
  press_accessibly(pause);
  EXPECT_EQ(paused.count(), 0);
}

TEST(TaskView, ButtonMadeAgainIsANewOne) {
  QmlHarness qml;
  WindowState state;
  auto view = qml.load("TaskView", state.with({{"task", QVariant::fromValue(task(JobPhase::Paused))}}));
  ASSERT_TRUE(view);
  qml.show(view.get(), 400);
  // A QPointer turns null when its object is destroyed, which is what the test checks; a plain
  // pointer would dangle.
  QPointer<QQuickItem> resume = testing::find_item(view.get(), "taskViewResumeButton");
  ASSERT_TRUE(resume);
  resume->forceActiveFocus(Qt::TabFocusReason);
  EXPECT_TRUE(resume->hasActiveFocus());
  const qreal x = resume->mapToItem(view.get(), QPointF(0, 0)).x();
  view->setProperty("task", QVariant::fromValue(task(JobPhase::Extracting)));
  // Objects released with deleteLater() wait for the event loop. Sending those events by hand
  // makes the deletion happen now, so the null check shows that the button is destroyed and not
  // merely hidden.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(resume.isNull());
  view->setProperty("task", QVariant::fromValue(task(JobPhase::Paused)));
  qml.settle(view.get());
  QQuickItem* again = testing::find_item(view.get(), "taskViewResumeButton");
  ASSERT_NE(again, nullptr);
  // The old button had focus when it went away; the new one must not take it over.
  EXPECT_FALSE(again->hasActiveFocus());
  EXPECT_EQ(again->mapToItem(view.get(), QPointF(0, 0)).x(), x);
}

TEST(TaskView, NarrowRowStartsAtTheLeft) {
  QmlHarness qml;
  WindowState state;
  auto view = qml.load("TaskView", state.with({{"in_task_window", true},
                                               {"task", QVariant::fromValue(task(JobPhase::Paused, true))}}));
  ASSERT_TRUE(view);
  qml.show(view.get(), 600);
  const qreal preferred = view->implicitWidth();
  // Too narrow by 20 for every button to have its preferred width, so the row can no longer be
  // both complete and packed to the right.
  view->setWidth(preferred - 20);
  qml.settle(view.get());
  const std::vector<QQuickItem*> buttons = present(view.get());
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(x_in_view(view.get(), buttons.front()), 0);
  // Uses the widths the buttons really have, so the gap of 8 is checked whichever of them gave
  // way.
  for (size_t i = 1; i < buttons.size(); ++i)
    EXPECT_EQ(x_in_view(view.get(), buttons[i]), x_in_view(view.get(), buttons[i - 1]) + buttons[i - 1]->width() + 8);
  // A taller row makes every button as tall as itself.
  view->setHeight(44);
  qml.window.resize(600, 400);
  // Layouts resize their items during polish, so heights are read after it. The buttons collected
  // earlier are still the current ones, as the task has not changed.
  EXPECT_TRUE(QQuickTest::qWaitForPolish(&qml.window));
  for (QQuickItem* b : buttons) EXPECT_EQ(b->height(), 44);
}

}  // namespace
}  // namespace corvexia::gui

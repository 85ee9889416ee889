// The main window's state object without a window: defaults, the computed properties, and which
// writes raise the window's callbacks.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "windows/main/main_window_state.h"

namespace corvexia::gui {
namespace {

// Nothing has been attached to this state, so these are the values a window has before the
// controller writes to it. The two structs are compared with default-made ones, so a state that
// starts with leftover task or plan figures fails here.
TEST(MainWindowState, StartsWithTheWindowsDefaults) {
  MainWindowState state;
  EXPECT_EQ(state.page(), 0);
  EXPECT_EQ(state.extraction_state(), 0);
  EXPECT_EQ(state.reserved_space(), "2");
  EXPECT_EQ(state.reserved_space_unit(), "GB");
  EXPECT_TRUE(state.reserved_space_valid());
  EXPECT_FALSE(state.verify_first());
  EXPECT_TRUE(state.remove_archive());
  EXPECT_TRUE(state.close_when_done());
  EXPECT_FALSE(state.context_menu_available());
  EXPECT_FALSE(state.rar_supported());
  EXPECT_EQ(state.entries(), nullptr);
  EXPECT_EQ(state.task_data(), TaskViewData{});
  EXPECT_EQ(state.space_plan_data(), SpacePlanData{});
  EXPECT_EQ(state.title(), "Corvexia");
}

// Only page 2 puts the archive's name in front. The last case has no name and still gets the dash,
// so the title is a plain join with no fallback for an empty name.
TEST(MainWindowState, TitleNamesTheArchiveOnlyOnTheArchivePage) {
  struct Case {
    int page;
    QString name;
    QString title;
  };
  const Case cases[] = {{0, "a.zip", "Corvexia"},           {1, "a.zip", "Corvexia"},
                        {2, "a.zip", "a.zip - Corvexia"},   {3, "a.zip", "Corvexia"},
                        {2, "", " - Corvexia"}};
  for (const Case& c : cases) {
    MainWindowState state;
    QSignalSpy spy(&state, &MainWindowState::titleChanged);
    state.set_archive_name(c.name);
    state.set_page(c.page);
    EXPECT_EQ(state.title(), c.title) << c.page;
    // A lower bound, since the name write and the page write may both raise the signal. In the
    // page 0 case the text is "Corvexia" before and after, yet a signal is still required.
    EXPECT_GE(spy.count(), 1);
  }
}

// Phases are made from their numbers, so renumbering JobPhase changes what 0 and 6 mean here. One
// state serves the whole loop: phase 7 has to turn off what phase 6 turned on.
TEST(MainWindowState, OpenIsOfferedWithoutATaskAndAfterACompletedOne) {
  MainWindowState state;
  for (int phase = 0; phase <= 8; ++phase) {
    TaskViewData data;
    data.phase = JobPhase(phase);
    state.set_task(TaskView(data));
    EXPECT_EQ(state.open_enabled(), phase == 0 || phase == 6) << phase;
  }
}

TEST(MainWindowState, UserChoicesFlipFirstAndRaiseTheirCallbackControllerWritesNone) {
  struct Case {
    void (MainWindowState::*choose)(bool);
    void (MainWindowState::*set)(bool);
    bool (MainWindowState::*get)() const;
    void (MainWindowState::*callback)();
  };
  const Case cases[] = {
      {&MainWindowState::choose_verify_first, &MainWindowState::set_verify_first, &MainWindowState::verify_first,
       &MainWindowState::verify_first_changed},
      {&MainWindowState::choose_remove_archive, &MainWindowState::set_remove_archive,
       &MainWindowState::remove_archive, &MainWindowState::remove_archive_changed},
      {&MainWindowState::choose_close_when_done, &MainWindowState::set_close_when_done,
       &MainWindowState::close_when_done, &MainWindowState::close_when_done_changed},
      {&MainWindowState::choose_in_context_menu, &MainWindowState::set_in_context_menu,
       &MainWindowState::in_context_menu, &MainWindowState::context_menu_changed},
  };
  for (const Case& c : cases) {
    MainWindowState state;
    // The starting values differ (verify_first is false, remove_archive is true), so the choice is
    // the negation of what was read and is a real change in each case.
    const bool before = (state.*c.get)();
    std::vector<bool> seen;
    QObject::connect(&state, c.callback, [&] { seen.push_back((state.*c.get)()); });
    (state.*c.choose)(!before);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], !before);  // the handler reads the new value
    (state.*c.set)(before);
    EXPECT_EQ((state.*c.get)(), before);
    EXPECT_EQ(seen.size(), 1u);  // a controller's write raises nothing
  }
}

// The comma stays as typed: the state neither parses nor rewrites the text. The check inside the
// handler runs during the edit call, and the one on `seen` proves that the handler ran.
TEST(MainWindowState, ReservedSpaceEditKeepsTheTextThenRaises) {
  MainWindowState state;
  QString seen;
  QObject::connect(&state, &MainWindowState::reserved_space_edited, [&](const QString& text) {
    EXPECT_EQ(state.reserved_space(), text);
    seen = text;
  });
  state.edit_reserved_space("0,5");
  EXPECT_EQ(seen, "0,5");
}

}  // namespace
}  // namespace corvexia::gui

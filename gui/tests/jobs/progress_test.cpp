/*
 * Checks the words and figures a window shows while a job runs, from small formatters up to the
 * view state as a whole. The formatters are driven by tables of input and expected output.
 * TaskViewState is driven from two sides: apply_event moves it between phases, and update_progress
 * reads the counters of a JobControl that the tests fill by hand. The time is an argument of
 * update_progress, so windows of several seconds are tested without sleeping. Texts are compared
 * whole, so a change of wording in the code under test has to be made here too.
 */
#include "jobs/progress.h"

#include <gtest/gtest.h>

#include "text/ui_text.h"

namespace corvexia::gui {
namespace {

using namespace std::chrono_literals;
using Clock = TaskViewState::Clock;

// The cases sit on the edges of grouping: 999 has no comma and 1000 gets the first. The last is
// the largest uint64_t, with six commas, which would not survive a conversion to a signed or
// floating type.
TEST(FormatCount, GroupsOfThree) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
      {18446744073709551615ULL, "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(progress::format_count(n), text);
}

// Trailing white space goes first, including the wide space U+3000, and text made of nothing else
// becomes empty without a period. The first character is then put in upper case, and a period is
// added after a letter, a digit or a closing parenthesis. Text that ends in a period, a quote or a
// colon gets none. Upper case can be longer than the original: "ß" becomes "SS", so the change
// cannot be made character for character in place.
TEST(TrimEndOwned, MakesASentence) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {" \t\n\u3000", ""},
      {"x", "X."},
      {"reading a.zip: disk full", "Reading a.zip: disk full."},
      {"damaged (crc)", "Damaged (crc)."},
      {"already a sentence.", "Already a sentence."},
      {"quoted 'a'", "Quoted 'a'"},
      {"ends with a line break\n", "Ends with a line break."},
      {"ends with a colon:\n", "Ends with a colon:"},
      {"ßtraße", "SStraße."},
      {"éa 12", "Éa 12."},
      {"नमस्ते", "नमस्ते."},  // ends with a vowel sign, which is alphabetic
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(progress::trim_end_owned(in), out) << in;
}

// Builds a consistent plan from four figures. Keeping the archive is set to need twice the
// required space and removing it just the required space, so plan(10000000, 1000000, 2000000,
// true) needs 2,000,000 or 1,000,000 and leaves 9,000,000. Fields not set here keep their
// defaults; tests overwrite them for special cases.
engine::SpacePlan plan(uint64_t available, uint64_t required, uint64_t reserved, bool fits) {
  engine::SpacePlan p;
  p.available = available;
  p.required = required;
  p.reserved = reserved;
  p.fits = fits;
  // The operands are unsigned: for 1000 available and 3000 required the difference would wrap to a
  // huge number, so a plan that does not fit gets 0.
  p.available_after = fits ? available - required : 0;
  p.need_if_kept = required * 2;
  p.need_if_removed = required;
  p.same_volume = true;
  return p;
}

TEST(SpacePlanTexts, HeadlineNotesFiguresAndBar) {
  engine::SpacePlan fits = plan(10000000, 1000000, 2000000, true);
  SpacePlanData d = progress::space_plan_texts(fits);
  EXPECT_EQ(d.headline, "Sufficient disk space");
  EXPECT_EQ(d.notes, "There is also enough space to keep the archive.");
  // Sizes use decimal units, so 10,000,000 bytes is exactly 10.0 MB.
  EXPECT_EQ(d.available_text, "10.0 MB");
  EXPECT_EQ(d.required_text, "1.0 MB");
  EXPECT_EQ(d.reserved_text, "2.0 MB");
  EXPECT_EQ(d.required_kept_text, "2.0 MB");
  EXPECT_EQ(d.required_removed_text, "1.0 MB");
  EXPECT_EQ(d.available_after_text, "9.0 MB");
  // The bar is the share of the available space that is spoken for, the reserve included:
  // (1,000,000 + 2,000,000) / 10,000,000 = 0.3.
  EXPECT_FLOAT_EQ(d.bar, 0.3f);
  EXPECT_TRUE(d.present && d.fits && !d.keep_archive);

  // Changes one field of the plan that fits, to show that the note on the other drive is appended
  // to the first note and does not replace it.
  fits.same_volume = false;
  EXPECT_EQ(progress::space_plan_texts(fits).notes,
            "There is also enough space to keep the archive. The destination is on another drive, so removing the "
            "archive does not free space there.");

  // A plan that fails while the archive is kept but would succeed if it were removed: 400,000
  // bytes are needed then, against 1,000,000 available. That gives the first note, and the two
  // flags below add one sentence each, in a fixed order.
  engine::SpacePlan short_plan = plan(1000000, 3000000, 500000, false);
  short_plan.keep_archive = true;
  short_plan.need_if_removed = 400000;
  short_plan.solid_block_too_large = true;
  short_plan.no_release_inside = true;
  d = progress::space_plan_texts(short_plan);
  // The shortfall counts the reserve as well: 3,000,000 + 500,000 - 1,000,000 = 2,500,000 bytes.
  EXPECT_EQ(d.headline, "Insufficient disk space. 2.5 MB more is required.");
  EXPECT_EQ(d.notes,
            "Removing the archive during extraction requires only 400.0 KB. Most of the required space is one solid "
            "block, which can only be released after it is fully extracted. This drive cannot release space inside a "
            "file, so the compressed archive remains whole until extraction completes.");
  // The plan holds 0 here, but a dash is shown, since "0 B" would read as a real remainder.
  EXPECT_EQ(d.available_after_text, "-");
  // The raw share would be 3.5, so the bar is capped at full.
  EXPECT_FLOAT_EQ(d.bar, 1.0f);

  // With nothing available there is no share to compute; the bar is full even though the plan
  // fits, and no division by zero reaches the view.
  EXPECT_FLOAT_EQ(progress::space_plan_texts(plan(0, 0, 0, true)).bar, 1.0f);

  // A resumed extraction: the mode that can no longer be chosen shows "-".
  engine::SpacePlan resumed = plan(10000000, 1000000, 0, true);
  resumed.new_extraction = false;
  resumed.keep_archive = true;
  EXPECT_EQ(progress::space_plan_texts(resumed).required_removed_text, "-");
  EXPECT_NE(progress::space_plan_texts(resumed).required_kept_text, "-");
  resumed.keep_archive = false;
  EXPECT_EQ(progress::space_plan_texts(resumed).required_kept_text, "-");
  // Keeping the archive would need 2,000,000 of 10,000,000 bytes, yet the note about it is left
  // out, because the choice was settled when the extraction began.
  EXPECT_EQ(progress::space_plan_texts(resumed).notes, "");
}

// Each pair of neighbours straddles a change of unit. From 60 seconds on, minutes are rounded up,
// so 61 seconds gives 2 minutes and 3599 gives 60 minutes; hours begin at 3600. The singular is
// checked for both minutes and hours.
TEST(TimeLeft, Boundaries) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "less than 5 seconds"}, {4, "less than 5 seconds"}, {5, "5 seconds"},       {59, "59 seconds"},
      {60, "1 minute"},           {61, "2 minutes"},          {3599, "60 minutes"},   {3600, "1 hour 0 minutes"},
      {3660, "1 hour 1 minute"},  {7200, "2 hours 0 minutes"}, {7320, "2 hours 2 minutes"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(time_left_text(s), text) << s;
}

// The state of an extraction that has begun, with figures from `control`.
struct Extraction {
  JobControl control;
  TaskViewState state = TaskViewState::new_extract(false, "a.zip");
  // An invented instant; only differences from it matter.
  Clock::time_point t0 = Clock::time_point(std::chrono::hours(1000));

  Extraction() {
    // The false flag says that the archive is not kept. With true, the text for the rest of the
    // archive stays empty.
    state.apply_event(event::Extracting{"/out", false});
    control.total.store(1000000);
    control.archive_length.store(5000000);
  }
  // Stores the counter before the update, because update_progress samples it at the moment of the
  // call. Successive calls on one object must use increasing times, as each adds a sample to the
  // same window.
  void at(Clock::duration after, uint64_t done) {
    control.done.store(done);
    state.update_progress(t0 + after, control);
  }
};

TEST(TaskViewState, SpeedOverTheFiveSecondWindow) {
  Extraction e;
  e.at(0s, 0);
  // One sample spans no time, so there is no speed yet, while the amounts are already shown.
  EXPECT_EQ(e.state.rate, std::nullopt);
  EXPECT_EQ(e.state.view.rate_text, "");
  EXPECT_EQ(e.state.view.progress_text, "0 B of 1.0 MB");
  EXPECT_EQ(e.state.view.archive_text, "Archive remaining: 5.0 MB");
  // Half a second is too short a span to give a speed, although 100,000 bytes have been done.
  e.at(500ms, 100000);
  EXPECT_EQ(e.state.view.rate_text, "");
  e.at(2s, 200000);  // 100 KB/s over 2 s, 800 KB left
  ASSERT_TRUE(e.state.rate);
  EXPECT_EQ(e.state.rate->first, 100000u);
  EXPECT_EQ(e.state.rate->second, 8u);
  EXPECT_EQ(e.state.view.rate_text, "100.0 KB/s, 8 seconds remaining");
  EXPECT_FLOAT_EQ(e.state.view.progress, 0.2f);
  // Samples older than 5 s leave the window: the speed comes from the last 5 s only.
  e.at(6s, 300000);
  e.at(8s, 900000);  // oldest kept: 6 s (the 2 s sample is 6 s old)
  ASSERT_TRUE(e.state.rate);
  EXPECT_EQ(e.state.samples.front().first, e.t0 + 6s);
  // From the sample at 6 s to the one at 8 s: (900,000 - 300,000) / 2 = 300,000 bytes a second.
  // Counting from the start would give 112,500. The 100,000 bytes left need under a second, hence
  // the shortest time text.
  EXPECT_EQ(e.state.rate->first, 300000u);
  EXPECT_EQ(e.state.view.rate_text, "300.0 KB/s, less than 5 seconds remaining");
  // No progress over a full second: waiting for the disk.
  Extraction stalled;
  stalled.at(0s, 10);
  stalled.at(3s, 10);
  // A stall leaves the rate empty instead of zero, so no time left is worked out from it.
  EXPECT_EQ(stalled.state.rate, std::nullopt);
  EXPECT_EQ(stalled.state.view.rate_text, "Waiting for disk");
}

TEST(TaskViewState, TimeLeftAndTotals) {
  Extraction e;
  e.control.total.store(100000000);
  e.at(0s, 0);
  e.at(10s, 1000000);  // 10 s window, but samples stay until older than 5 s: 100 KB/s
  ASSERT_TRUE(e.state.rate);
  EXPECT_EQ(e.state.rate->first, 100000u);
  // 99,000,000 bytes left at 100,000 a second is 990 seconds. That is 16.5 minutes, shown as 17
  // because minutes round up.
  EXPECT_EQ(e.state.rate->second, 990u);
  EXPECT_EQ(e.state.view.rate_text, "100.0 KB/s, 17 minutes remaining");

  // A total of zero is treated as one byte, which keeps the fraction defined: 0 / 1 = 0.
  Extraction empty;
  empty.control.total.store(0);
  empty.at(0s, 0);
  EXPECT_EQ(empty.state.view.progress_text, "0 B of 1 B");
  EXPECT_FLOAT_EQ(empty.state.view.progress, 0.0f);
}

TEST(TaskViewState, ReadingPercentOnlyAfterHalfASecondAndBelowAll) {
  JobControl control;
  TaskViewState s = TaskViewState::new_extract(false, "a.zip");
  const Clock::time_point t0{std::chrono::hours(5)};
  control.reading->total.store(1000);
  control.reading->read.store(420);
  // The first update starts the half second, so the percentage is absent at 499 ms and present at
  // exactly 500 ms. 420 of 1000 bytes gives 42.
  s.update_progress(t0, control);
  EXPECT_EQ(s.view.status, "Checking disk space…");
  s.update_progress(t0 + 499ms, control);
  EXPECT_EQ(s.read_percent, std::nullopt);
  s.update_progress(t0 + 500ms, control);
  EXPECT_EQ(s.read_percent, 42);
  EXPECT_EQ(s.view.status, "Reading archive… 42%");
  // Once everything has been read, the status goes back to the disk space text instead of showing
  // 100%.
  control.reading->read.store(1000);
  s.update_progress(t0 + 600ms, control);
  EXPECT_EQ(s.view.status, "Checking disk space…");
}

TEST(TaskViewState, TestsAndKeptArchivesNeverShowTheArchiveLeft) {
  JobControl control;
  control.archive_length.store(123);
  control.total.store(10);
  TaskViewState test = TaskViewState::new_test("a.zip");
  test.apply_event(event::Verifying{});
  // The real clock will do here, since each state gets a single update and no elapsed time is
  // checked.
  test.update_progress(Clock::now(), control);
  EXPECT_EQ(test.view.archive_text, "");
  EXPECT_EQ(test.view.message, "");

  TaskViewState kept = TaskViewState::new_extract(false, "a.zip");
  kept.apply_event(event::Extracting{"/out", true});
  kept.update_progress(Clock::now(), control);
  EXPECT_EQ(kept.view.archive_text, "");

  // Verification before an extraction keeps the last archive text.
  TaskViewState verifying = TaskViewState::new_extract(false, "a.zip");
  verifying.apply_event(event::Verifying{});
  EXPECT_EQ(verifying.view.message, "Verifying archive before extracting…");
  // Set by hand to have something to preserve. Had the update rewritten it, the text would come
  // from the archive_length of 123 stored above.
  verifying.view.archive_text = "Archive remaining: 1 B";
  verifying.update_progress(Clock::now(), control);
  EXPECT_EQ(verifying.view.archive_text, "Archive remaining: 1 B");
}

TEST(TaskViewState, EveryPhaseTitleMessageAndFlags) {
  const struct {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to, so each row makes a
    // fresh state of its own kind.
    TaskViewState (*make)();
    JobEvent event;
    JobPhase phase;
    const char* title;
    const char* message;
    // The flags are independent. A failed extraction can be retried whether or not progress was
    // saved, but restored only if it was. A failed restore can be retried but not restored, and a
    // failed test offers neither.
    bool restorable, retryable, extracted;
  } cases[] = {
      {"paused", [] { return TaskViewState::new_extract(false, "a.zip"); }, event::Paused{}, JobPhase::Paused,
       "Extraction paused", "Progress is saved. The extraction can be resumed now or later.", true, false, false},
      {"extracted, removed", [] { return TaskViewState::new_extract(false, "a.zip"); },
       event::Extracted{"/out", std::nullopt, false}, JobPhase::Complete, "Extraction complete",
       "All entries were extracted. The archive was removed.", false, false, true},
      {"extracted, kept", [] { return TaskViewState::new_extract(false, "a.zip"); },
       event::Extracted{"/out", "w", true}, JobPhase::Complete, "Extraction complete",
       "All entries were extracted. The archive was kept.", false, false, true},
      {"failed, saved", [] { return TaskViewState::new_extract(false, "a.zip"); },
       event::Failed{"Disk full.", true}, JobPhase::Failed, "Extraction failed",
       "Disk full. Progress is saved; the extraction can be resumed.", true, true, false},
      {"failed, not saved", [] { return TaskViewState::new_extract(false, "a.zip"); },
       event::Failed{"Bad.", false}, JobPhase::Failed, "Extraction failed", "Bad.", false, true, false},
      {"test failed", [] { return TaskViewState::new_test("a.zip"); }, event::Failed{"Bad.", false}, JobPhase::Failed,
       "Test failed", "Bad.", false, false, false},
      {"tested 1", [] { return TaskViewState::new_test("a.zip"); }, event::Tested{1}, JobPhase::Complete,
       "Test complete", "Test passed: 1 entry verified.", false, false, false},
      {"tested 1234", [] { return TaskViewState::new_test("a.zip"); }, event::Tested{1234}, JobPhase::Complete,
       "Test complete", "Test passed: 1,234 entries verified.", false, false, false},
      {"restore failed", [] { return TaskViewState::new_restore("a.zip"); }, event::Failed{"Bad.", true},
       JobPhase::Failed, "Restore failed", "Bad. Progress is saved; the extraction can be resumed.", false, true,
       false},
      {"restore finished the extraction", [] { return TaskViewState::new_restore("a.zip"); },
       event::Extracted{"/out", std::nullopt, false}, JobPhase::Complete, "Extraction complete",
       "All entries were extracted. The archive was removed.", false, false, true},
      {"insufficient", [] { return TaskViewState::new_extract(false, "a.zip"); },
       event::InsufficientSpace{plan(1000, 3000, 0, false)}, JobPhase::InsufficientSpace, "Insufficient disk space",
       "Insufficient disk space. 2.0 KB more is required.", false, true, false},
      {"extracting", [] { return TaskViewState::new_extract(false, "a.zip"); }, event::Extracting{"/out", false},
       JobPhase::Extracting, "Extracting a.zip", "", false, false, false},
  };
  for (const auto& c : cases) {
    TaskViewState s = c.make();
    // A single event is applied to a new state, so the result may not depend on having passed
    // through Extracting first.
    s.apply_event(c.event);
    EXPECT_EQ(s.view.phase, c.phase) << c.name;
    EXPECT_EQ(s.view.title, c.title) << c.name;
    EXPECT_EQ(s.view.message, c.message) << c.name;
    EXPECT_EQ(s.view.restorable, c.restorable) << c.name;
    EXPECT_EQ(s.view.retryable, c.retryable) << c.name;
    EXPECT_EQ(s.view.extracted, c.extracted) << c.name;
  }
}

TEST(TaskViewState, PausingAndTheEventsAroundIt) {
  TaskViewState s = TaskViewState::new_extract(false, "a.zip");
  EXPECT_FALSE(s.begin_pause());  // checking
  EXPECT_EQ(s.view.phase, JobPhase::Checking);
  s.apply_event(event::SpacePlan{plan(10000000, 1000000, 0, true)});
  EXPECT_EQ(s.view.space_text, "Required: 1.0 MB. Available: 10.0 MB.");
  EXPECT_TRUE(s.space.present);
  s.apply_event(event::Extracting{"/out/a", false});
  EXPECT_EQ(s.view.detail, "Destination: /out/a");
  // A pause is accepted once, while extracting. The second call below returns false because the
  // phase is already Pausing, so a caller can tell whether its request did anything.
  EXPECT_TRUE(s.begin_pause());
  EXPECT_EQ(s.view.phase, JobPhase::Pausing);
  EXPECT_EQ(s.view.message, "Pausing after the current batch…");
  EXPECT_FALSE(s.begin_pause());
  s.apply_event(event::PasswordAccepted{"pw"});
  EXPECT_EQ(s.view.message, "");  // any event clears it

  // A new attempt clears the figures but keeps the detail and the plan.
  s.apply_event(event::Checking{});
  EXPECT_EQ(s.view.phase, JobPhase::Checking);
  EXPECT_EQ(s.view.detail, "Destination: /out/a");
  EXPECT_TRUE(s.space.present);
  EXPECT_EQ(s.view.space_text, "");
  EXPECT_EQ(s.view.title, "Extracting a.zip");
}

TEST(TaskViewState, RestoreSentence) {
  // Outcomes list the folder, the entries not extracted, the replaced files left over and whether
  // progress was discarded. The rows cover singular and plural for both counts, and show that the
  // sentence on replaced files is added to either ending.
  const struct {
    RestoreOutcome outcome;
    std::string message;
  } cases[] = {
      {{"/out", 1, 0, false},
       "Archive restored. It contains the 1 entry not yet extracted. Extracted files remain in /out."},
      {{"/out", 1234, 0, false},
       "Archive restored. It contains the 1,234 entries not yet extracted. Extracted files remain in /out."},
      {{"/out", 5, 0, true},
       "Extraction progress discarded. The archive was not modified. Extracted files remain in /out."},
      {{"/out", 2, 1, false},
       "Archive restored. It contains the 2 entries not yet extracted. Extracted files remain in /out. 1 replaced "
       "file remains in /out/.corvexia-replaced, since the file extracted at its path is no longer in the archive."},
      {{"/out", 2, 3, true},
       "Extraction progress discarded. The archive was not modified. Extracted files remain in /out. 3 replaced "
       "files remain in /out/.corvexia-replaced, since the files extracted at their paths are no longer in the "
       "archive."},
  };
  for (const auto& c : cases) {
    TaskViewState s = TaskViewState::new_restore("a.zip");
    EXPECT_EQ(s.view.title, "Restoring a.zip");
    EXPECT_EQ(s.view.detail, "Converting it back to a standard archive. Extracted files are kept.");
    // The counts are passed by position and both are plain numbers, so swapping them would still
    // compile; the rows with 2 and 1, and 2 and 3, would catch it.
    s.apply_event(event::Restored{c.outcome.folder, c.outcome.not_extracted, c.outcome.replaced_left,
                                  c.outcome.discarded});
    EXPECT_EQ(s.view.message, c.message);
    EXPECT_EQ(s.view.title, "Restore complete");
    EXPECT_FALSE(s.view.restorable);
  }
}

// The runner's texts are English whatever the UI language.
TEST(TaskViewState, TextsAreEnglishInEveryLanguage) {
  // The language is shared by the whole process, so the old index is saved and put back at the end
  // for the tests that follow. The checks between are EXPECT, which do not return early and skip
  // that step.
  const int old = language_index();
  set_language_index(2);
  TaskViewState s = TaskViewState::new_extract(false, "a.zip");
  s.apply_event(event::Extracting{"/out", false});
  EXPECT_EQ(s.view.title, "Extracting a.zip");
  EXPECT_EQ(s.view.detail, "Destination: /out");
  // The English texts must not be obtained by leaving the user's language switched.
  EXPECT_EQ(language_index(), 2);
  set_language_index(old);
}

}  // namespace
}  // namespace corvexia::gui

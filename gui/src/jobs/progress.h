// What the progress view shows for the one job a window runs: the job's phase, its figures
// (bytes done and total, speed and time left, archive left, entries tested, how much of the
// index is read), its outcome and its texts; and the size, count and disk-space texts. Every
// text here is English; the main window rebuilds translated ones from the structured fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jobs/job.h"
#include "text/job_phase.h"
#include "engine/space_plan.h"

namespace corvexia::gui {

namespace fs = std::filesystem;

namespace progress {

// Decimal digits with "," between groups of three, in every language.
std::string format_count(uint64_t count);
// Trailing white space removed, the first character upper-cased (full mapping), and "." added
// when the text ends with a letter, a digit or ")": an error chain made a sentence.
std::string trim_end_owned(std::string_view text);

}  // namespace progress

// The disk-space panel's record.
struct SpacePlanData {
  std::string available_after_text;
  std::string available_text;
  std::string required_removed_text;
  std::string reserved_text;
  std::string required_text;
  std::string required_kept_text;
  std::string notes;
  std::string headline;
  float bar = 0.0f;
  bool fits = false;
  bool keep_archive = false;
  bool present = false;
  bool operator==(const SpacePlanData&) const = default;
};

namespace progress {
SpacePlanData space_plan_texts(const engine::SpacePlan& plan);
}  // namespace progress

// The progress view's record, set whole into a window.
struct TaskViewData {
  std::string progress_text;
  std::string archive_text;
  std::string status;
  std::string detail;
  std::string title;
  std::string message;
  std::string rate_text;
  std::string space_text;
  std::string queue_text;
  float progress = 0.0f;
  JobPhase phase = JobPhase::None;
  bool restorable = false;
  bool extracted = false;
  bool retryable = false;
  bool is_test = false;
  bool operator==(const TaskViewData&) const = default;
};

// The restore outcome as the view keeps it.
using RestoreOutcome = event::Restored;

class TaskViewState {
 public:
  using Clock = std::chrono::steady_clock;

  static TaskViewState new_extract(bool is_test, std::string name);
  static TaskViewState new_test(std::string name);
  static TaskViewState new_restore(std::string name);

  void set_destination(const fs::path& path);
  // Phase 3 becomes 4 with its message; false (and no change) in any other phase.
  bool begin_pause();
  // A close waits for a step of an active job that must not be cut off: the pausing line shows
  // until the job stops, whatever events come meanwhile.
  void begin_closing();
  // Refreshes the figures from the job's counters.
  void update_progress(Clock::time_point now, const JobControl& control);
  void apply_event(JobEvent event);
  std::string title() const;

  // A restore job that found every entry extracted finishes the extraction instead: from then on
  // the view shows an extraction's outcome.
  bool restore_shown() const { return is_restore && !view.extracted; }
  JobPhase phase() const { return view.phase; }
  bool active() const { return is_active(view.phase); }

  std::optional<std::pair<uint64_t, uint64_t>> counts;  // bytes done, total (at least 1)
  std::optional<uint64_t> archive_remaining;
  std::optional<uint64_t> tested_entries;
  std::optional<std::pair<uint64_t, uint64_t>> rate;  // bytes per second, whole seconds left
  std::string name;
  std::deque<std::pair<Clock::time_point, uint64_t>> samples;
  Clock::duration window = std::chrono::seconds(5);
  std::optional<fs::path> destination;
  std::optional<RestoreOutcome> restore;
  std::optional<std::string> failure_message;
  std::optional<std::string> warnings;
  std::optional<int32_t> read_percent;
  std::optional<Clock::time_point> checking_since;
  SpacePlanData space;
  TaskViewData view;
  bool is_test = false;
  bool is_restore = false;
  bool progress_saved = false;
  bool keep_archive = false;
  bool closing = false;
};

// In the thread's language: "less than 5 seconds", "{} seconds", "{} minutes", "{} hours {} minutes".
std::string time_left_text(uint64_t seconds);
// In the thread's language: the restore's summary, and the sentence on replaced files still set
// aside when there are any.
std::string restore_text(const RestoreOutcome& outcome);

}  // namespace corvexia::gui

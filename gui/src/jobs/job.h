// Jobs of the graphical program: what a job thread is asked to do (extract, test, restore), the
// events it posts to the UI thread, the counters and pause flag it shares with its runner, and
// the job's body, which drives the engine along the same road as the console program.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "archive/archive.h"
#include "archive/storage.h"
#include "engine/engine.h"
#include "session/session.h"
#include "engine/space_plan.h"

namespace corvexia::gui {

namespace fs = std::filesystem;

// An archive that the main window opened read-only to show it: its plan workers read it under the
// lock, and an extraction job takes it out under the same lock, reusing it instead of reading the
// index again while `parts` still describes the archive's files. `poisoned` records that a holder
// failed while holding it.
struct PlanSlot {
  std::mutex lock;
  archive::ArchivePtr archive;
  std::optional<session::PartsSnapshot> parts;  // none: the archive is never reused
  bool poisoned = false;
};
using PlanSlotPtr = std::shared_ptr<PlanSlot>;

struct ExtractJob {
  fs::path archive;                     // as the user gave it: any volume of a set
  std::optional<fs::path> destination;  // none lets the session choose
  std::optional<std::string> password;
  uint64_t keep_free = 0;
  bool verify_first = false;
  bool keep_archive = false;
  bool extract_here = false;  // the destination follows from the archive itself
  PlanSlotPtr opened;         // the window's opening of the archive, offered to the job; may be empty
};
struct TestJob {
  fs::path archive;
  std::optional<std::string> password;
};
struct RestoreJob {
  fs::path archive;
};
using Job = std::variant<ExtractJob, TestJob, RestoreJob>;

const fs::path& job_archive(const Job& job);

namespace event {
struct Checking {};
struct PasswordAccepted {
  std::string password;
};
struct SpacePlan {
  engine::SpacePlan plan;
};
struct InsufficientSpace {
  engine::SpacePlan plan;
};
struct Verifying {};
struct Extracting {
  fs::path destination;
  bool archive_kept = false;
};
struct Paused {};
struct Extracted {
  fs::path destination;
  std::optional<std::string> warnings;  // none when there were none
  bool archive_kept = false;
};
struct Tested {
  uint64_t entry_count = 0;
};
struct Restored {
  fs::path folder;
  uint64_t not_extracted = 0;
  uint64_t replaced_left = 0;
  bool discarded = false;
};
struct Failed {
  std::string message;  // a full sentence
  bool progress_saved = false;
  // Whether running the job again could end otherwise: not for a damaged archive or a feature
  // this program does not read.
  bool retryable = true;
};
}  // namespace event

using JobEvent = std::variant<event::Checking, event::PasswordAccepted, event::SpacePlan, event::InsufficientSpace,
                              event::Verifying, event::Extracting, event::Paused, event::Extracted, event::Tested,
                              event::Restored, event::Failed>;

// A job posts exactly one final event, last.
bool is_final(const JobEvent& event);

// `session::resolve_archive`, and a failure under the same "resolving {}" context when neither
// the archive's first volume nor a journal of it is there.
Result<session::ResolvedArchive> resolve_present_archive(const fs::path& archive);

// Shared by a runner and the job threads it starts. The UI thread writes only `pause` (and the
// reset before a start); every figure is an atomic read without ordering.
struct JobControl {
  std::shared_ptr<archive::ReadProgress> reading = std::make_shared<archive::ReadProgress>();
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> archive_length{0};
  engine::PauseFlag pause{false};
  // Set while the job is in a step that renames and moves files and must not be cut off by the
  // process ending (starting an extraction, which sets replaced files aside, and finishing one):
  // closing the window then waits for that step, and the job stops right after it.
  std::atomic<bool> writing{false};
  // Set by the UI thread before it starts a job and run by the job's thread before anything else:
  // the window hands over an archive it still holds open (the plan slot) this way. A reset keeps it.
  std::function<void()> before_open;

  void reset();
};
using JobControlPtr = std::shared_ptr<JobControl>;

// The existing files a new extraction would overwrite, with the user's decisions.
using ReplaceDecisions = session::ReplacePolicy;

using PostEvent = std::function<void(JobEvent)>;
// Blocks until the user answers; none when the question was cancelled or never reached anyone.
using AskPassword = std::function<std::optional<std::string>(bool incorrect)>;
using AskReplace = std::function<std::optional<ReplaceDecisions>(
    const std::vector<archive::RelPath>& existing, const fs::path& destination, bool archive_removed)>;

// The body of a job thread: runs the job and posts its events, the final one last. Never throws:
// an exception that escapes the engine ends the job with a Failed event.
void run_job(const Job& job, const JobControlPtr& control, const PostEvent& post_event,
             const AskPassword& ask_password, const AskReplace& ask_replace);

// The failure texts of the job itself.
inline constexpr std::string_view kCannotTestPartial =
    "this archive is partially extracted and cannot be tested. Resume or restore it first";
inline constexpr std::string_view kCannotKeep =
    "this archive is partially extracted in place, so part of it is already removed and it cannot be kept. "
    "Resume without --keep-archive, or run restore first";
inline constexpr std::string_view kReplaceCancelled = "extraction cancelled. The archive was not modified";

}  // namespace corvexia::gui

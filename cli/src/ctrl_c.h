// Ctrl+C during an extraction: the first press (or SIGTERM / SIGHUP) asks the engine to pause
// after the current batch, the second ends the process at once with exit code 130.
#pragma once

#include <atomic>
#include <csignal>

#include "util/error.h"

namespace corvexia::cli {

// The flag an extraction run polls between units; set, never cleared.
using PauseFlag = std::atomic<bool>;
inline PauseFlag PAUSE_REQUESTED{false};

inline constexpr const char* kPauseNotice =
    "Pausing after the current batch. Partly written files are redone on resume. Press Ctrl+C again to exit "
    "immediately.";

// Whether the archive being extracted has its progress in a journal, so that ending the process
// now leaves a run that the same command resumes; set once the journal exists, cleared when the
// next archive of the command starts.
inline std::atomic<bool> PROGRESS_SAVED{false};

inline constexpr const char* kStoppedSaved = "Stopped. Progress is saved. Run the same command to resume.";
inline constexpr const char* kStoppedUnstarted = "Stopped before the extraction of this archive started; it was not modified.";

// The current value of PAUSE_REQUESTED (the cancel check of long checks).
bool pause_requested();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it starts later)
// and starts the "ctrl-c" thread that waits for them. Call from the main thread before any other
// thread exists; later calls do nothing.
Result<void> install_ctrl_c_handler();

// The body of the "ctrl-c" thread: waits for the signals in `signals`; the first sets
// PAUSE_REQUESTED and prints the notice on standard error, the next puts the terminal settings
// back, prints one closing line (kStoppedSaved or kStoppedUnstarted, from PROGRESS_SAVED) and
// ends the process with 130.
[[noreturn]] void ctrl_c_thread(sigset_t signals);

}  // namespace corvexia::cli

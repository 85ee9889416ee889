// The phases of a job as the progress view shows them.
#pragma once

#include <cstdint>

namespace corvexia::gui {

enum class JobPhase : uint8_t {
  None = 0,        // no job yet
  Checking = 1,    // opening the archive and checking disk space
  Verifying = 2,   // decoding every entry without writing
  Extracting = 3,
  Pausing = 4,     // a pause was asked for; the engine stops after the current batch
  Paused = 5,      // stopped with the progress saved
  Complete = 6,
  Failed = 7,
  InsufficientSpace = 8,
};

// Phases 1 to 4: a job thread is running.
inline bool is_active(JobPhase phase) { return phase >= JobPhase::Checking && phase <= JobPhase::Pausing; }

}  // namespace corvexia::gui

// What the run's routes share inside the engine.
#pragma once

#include "engine.h"

namespace corvexia::engine {

// The run's state besides its parameters.
struct RunContext {
  RunParams& params;
  const platform::Tree& output;
  bool same_volume = false;
};

// The large-entry route for unit i with its span: true when the unit was extracted and committed,
// false when this build has no such route (the unit then goes through a batch).
Result<bool> run_large_entry(RunContext& run, size_t i, const archive::RawSpan& span);
// The compressed-tar route from unit i: the index after the last unit it committed.
Result<size_t> run_compressed_tar(RunContext& run, size_t i);
// The close of every message that stops the run for lack of space.
inline constexpr std::string_view kProgressSaved = "Progress is saved; free up space and resume the extraction.";
// Free bytes on the output volume less the reserve (0 when fewer).
Result<uint64_t> available_space(const RunParams& params);

}  // namespace corvexia::engine

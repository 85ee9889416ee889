// What the run's routes share inside the engine.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"

namespace corvexia::engine {

// How every stop for lack of disk space ends.
inline constexpr std::string_view kProgressSaved = "Progress is saved; free up space and resume the extraction.";

// Consecutive batches extracted and not yet recorded, the units [first, end): their files are
// settled together (settle_batch), with one volume flush, on a thread of their own while the run
// extracts on. A group is formed of the batches extracted while the group before was settled.
struct BatchGroup {
  size_t first = 0;
  size_t end = 0;
  size_t batches = 0;
  std::vector<journal::Link> links;
  std::unique_ptr<BatchFiles> files;
};
// The group being settled.
struct PendingCommit {
  BatchGroup group;
  std::future<Result<void>> settled;
};

// The run's state besides its parameters. A group goes from waiting to pending (being settled) to
// settled; a settled group is recorded once the next group's settling (or a flush of its own)
// has flushed its volumes again.
struct RunContext {
  RunParams& params;
  const platform::Tree& output;
  bool same_volume = false;
  platform::Folders* folders = nullptr;  // the output's folders, created once per run
  std::optional<BatchGroup> waiting;
  std::optional<BatchGroup> settled;
  bool recorded = false;  // a group was recorded
  // Declared last, so that a run left early still waits for the settling (which may flush the
  // settled group's volumes) before the rest goes.
  std::optional<PendingCommit> pending;
};

// Waits for the pending group, if any; once it is settled, the settled group before it is
// recorded and the pending one becomes the settled group.
Result<void> settle_pending(RunContext& run);
// Settles every group (the waiting one after the pending one), then flushes the last one's
// volumes and records its commit; nothing is waiting, pending or settled afterwards. The group
// before a failed settling is still recorded.
Result<void> finish_pending(RunContext& run);

// The large-entry route for unit i with its span: true when the unit was extracted and committed,
// false when it goes through a batch instead.
Result<bool> run_large_entry(RunContext& run, size_t i, const archive::RawSpan& span);
// The compressed-tar route from unit i: the index after the last unit it committed.
Result<size_t> run_compressed_tar(RunContext& run, size_t i);
// Free space below this, beyond the reserve, stops a route that has no resume point within the
// last stretch of its output.
inline constexpr uint64_t kPointlessFreeMinimum = 2097152;

// Free bytes on the output volume less the reserve (0 when fewer).
Result<uint64_t> available_space(const RunParams& params);

// Succeeds when the output volume has room for the next part of `what` (need bytes, capped at
// what one stretch between resume points can take when the archive's bytes are released behind
// the points); otherwise the stop that tells how much is missing. A failure to read the free
// space is that stop too.
Result<void> space_error(const RunParams& params, const std::string& what, uint64_t need,
                         bool release, uint64_t granularity);
// Reopens the work file of a file continued from a resume point, cut back to written bytes. When
// only dest is left (a stop between its rename and the commit) it is moved back to the work name;
// with neither, written 0 gets a new work file and anything else is the "is missing" stop. dest
// and work are relative to the output tree.
Result<platform::File> reopen_partial(const platform::Tree& output, const fs::path& dest,
                                      const fs::path& work, uint64_t written, uint32_t mode = 0666);

}  // namespace corvexia::engine

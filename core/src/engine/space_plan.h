// The disk-space plan: how much room an extraction needs at its peak, modelled unit by unit from
// the archive's end the way the run will go (batches, large entries decoded with resume points,
// a compressed tar released behind its points), with and without giving the archive's space back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "archive/archive.h"
#include "engine/engine.h"
#include "util/error.h"

namespace corvexia::engine {

namespace fs = std::filesystem;

struct SpacePlan {
  uint64_t available = 0;        // free bytes of the output volume plus this archive's files already there
  uint64_t required = 0;         // need_if_kept when the archive is kept, else need_if_removed
  uint64_t reserved = 0;         // the reserve asked for (keep-free)
  uint64_t available_after = 0;  // free bytes expected when the extraction has finished
  uint64_t need_if_kept = 0;     // peak need when nothing of the archive is given back
  uint64_t need_if_removed = 0;  // peak need when the archive is given back as units finish
  bool fits = false;             // available >= required + reserved
  bool keep_archive = false;
  bool new_extraction = true;
  bool same_volume = false;
  // The plan does not fit, the archive is not one compressed stream, and a unit of two or more
  // entries alone holds more than is available.
  bool solid_block_too_large = false;
  // One compressed stream on the output's volume, which cannot release ranges inside a file.
  bool no_release_inside = false;
};

struct UnitFigures {
  uint64_t peak = 0;    // the most extra space in use at any moment, never below 0
  __int128 final = 0;   // net change of used space at the end; negative when more is freed
};

// The plan for extracting the archive to output. `resuming`: a journal exists (the tail copy is
// already on disk). Fails only when the case check or the free-space query fails.
Result<SpacePlan> plan_space(archive::Archive& archive, const fs::path& output, bool resuming,
                             uint64_t reserve, bool keep_archive, const Tuning& tuning = {});

// The simulation of every unit in extraction order. `count_tail`: the tail copy is still to be
// written; `release`: every finished unit gives its archive bytes back.
UnitFigures unit_figures(archive::Archive& archive, bool count_tail, bool release,
                         const Tuning& tuning = {});

// (remaining, written): the bytes the archive's resume point has already written (0 without
// one), and the saturating sum of all entry sizes less that, never below 0.
std::pair<uint64_t, uint64_t> remaining_bytes(const archive::Archive& archive);

// Extra room a route that records resume points may need beyond the last point before it can
// record the next: the point spacing plus one chunk, plus two release granules.
uint64_t point_allowance(const Tuning& tuning, uint64_t granularity);

}  // namespace corvexia::engine

// The disk-space plan. Every figure is a model of the run in engine_run.cpp: units are taken in
// the archive's extraction order, each one adds its output, and when the archive is given back
// each finished unit removes its archive bytes. What decides is the peak, not the balance.
#include "engine/space_plan.h"

#include <algorithm>
#include <limits>

#include "archive/compressed_tar.h"
#include "archive/space.h"
#include "util/paths.h"
#include "platform/paths.h"
#include "engine/leftovers.h"

namespace corvexia::engine {

using archive::Entry;
using archive::Unit;

namespace {

using i128 = __int128;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Tests b against the room left above a, because a + b itself would wrap before it could be
// compared.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

uint64_t clamp_u64(i128 v) {
  if (v <= 0) return 0;
  if (v >= static_cast<i128>(kU64Max)) return kU64Max;
  return static_cast<uint64_t>(v);
}

uint64_t entry_size_sum(const Unit& unit) {
  uint64_t total = 0;
  for (const Entry& entry : unit.entries) total = saturating_add(total, entry.size);
  return total;
}

// The result points into archive.resume, so it lasts only as long as that value does. It is null
// for every unit except the one the resume point belongs to.
const archive::Resume* resume_in(const archive::Archive& archive, const Unit& unit) {
  return archive.resume && archive.resume->unit == unit.id ? &*archive.resume : nullptr;
}

// Need and net change of one unit of a compressed tar, from the scan's figures.
std::pair<i128, i128> stream_unit(archive::Archive& archive, const Unit& unit, i128 span, bool release,
                                  const archive::StreamFigures& figures, const Tuning& tuning) {
  const i128 all = static_cast<i128>(figures.file_space) + figures.other_space;
  if (!release) return {all, all};
  const archive::Resume* resume = resume_in(archive, unit);
  const i128 skip = resume ? resume->bit / 8 : 0;
  // Archive bytes before the resume point bring no further space, so they are taken off the gain.
  // With span 1000, a resume bit of 3200 and all = 5000, skip is 400 and net is 400 + 5000 - 1000
  // = 4400: only 600 bytes are still to be freed.
  const i128 net = skip + all - span;
  const archive::VolumeProbe probe = archive.volume_probe();
  i128 inside = all;
  if (probe.releases_inside) {
    inside = std::min<i128>(figures.file_space, std::max<i128>(0, figures.peak) + figures.max_gap +
                                                    point_allowance(tuning, probe.granularity));
  }
  // net includes other_space, while inside is capped at file_space, so net can be the larger. With
  // file_space 100, other_space 20 and span 10, net is 110, and the need must not fall below it.
  return {std::max(inside, net), net};
}

// Need and net change of a unit the large-entry route decodes itself.
std::pair<i128, i128> large_unit(archive::Archive& archive, const Unit& unit, i128 span, bool release,
                                 const archive::RawSpan& raw, const Tuning& tuning) {
  const i128 out = rounded_unit_size(unit);
  i128 done = 0;
  i128 pos = raw.offset;
  if (const archive::Resume* resume = resume_in(archive, unit)) {
    // Rounds down to whole 4096-byte blocks, so a partly written block still counts as output to
    // come: 10000 bytes written give 8192 done.
    done = resume->written / 4096 * 4096;
    pos = resume->bit / 8;
  }
  const i128 rem_out = std::max<i128>(0, out - done);
  const i128 rem_in = std::max<i128>(0, static_cast<i128>(raw.offset) + raw.length - pos);
  if (!release) return {rem_out, rem_out};
  // pos and raw.offset share one origin. With offset 100, pos 600, rem_out 3000 and span 2000, net
  // is 500 + 3000 - 2000 = 1500.
  const i128 net = std::max<i128>(0, pos - raw.offset) + rem_out - span;
  const archive::VolumeProbe probe = archive.volume_probe();
  i128 need = rem_out;
  if (probe.releases_inside) {
    const i128 window = raw.method == archive::RawSpanMethod::Deflate ? rem_out / 1024 : 0;
    // Output needs new room only where it outgrows the input released behind it, plus the
    // allowance between points. With rem_out 1000 and rem_in 400 that is 600 + window + allowance,
    // capped at 1000, the cost of releasing nothing until the end.
    need = std::min<i128>(rem_out, std::max<i128>(0, rem_out - rem_in) + window +
                                       point_allowance(tuning, probe.granularity));
  }
  return {need, net};
}

}  // namespace

uint64_t point_allowance(const Tuning& tuning, uint64_t granularity) {
  return saturating_add(saturating_add(tuning.point_spacing, tuning.buffer_size),
                        saturating_add(granularity, granularity));
}

std::pair<uint64_t, uint64_t> remaining_bytes(const archive::Archive& archive) {
  uint64_t total = 0;
  for (const Unit& unit : archive.units) total = saturating_add(total, entry_size_sum(unit));
  const uint64_t written = archive.resume ? archive.resume->written : 0;
  return {total > written ? total - written : 0, written};
}

// Keeps a running balance, net, and tests each unit's need on top of it before applying that
// unit's own change. Two units with (need, change) of (100, -50) and (80, 80), without a tail,
// give a peak of max(100, -50 + 80) = 100 and a balance of 30.
UnitFigures unit_figures(archive::Archive& archive, bool count_tail, bool release, const Tuning& tuning) {
  const i128 length = archive.length;
  const uint64_t stored_end = archive.storage ? archive.storage->joined_length() : 0;
  const i128 tail = stored_end > archive.tail_start ? stored_end - archive.tail_start : 0;
  archive::ResumableStream* stream = archive.format ? archive.format->resumable() : nullptr;

  i128 net = count_tail ? tail : 0;
  i128 peak = net;
  for (size_t i = 0; i < archive.units.size(); ++i) {
    const Unit& unit = archive.units[i];
    // Units run from the archive's end towards its start, so each one reaches from its id to the
    // id of the unit before it. With length 1000 and ids 700 and 300, the spans are 300 and 400.
    // Ids that did not descend would make a span negative.
    const i128 span = (i == 0 ? length : static_cast<i128>(archive.units[i - 1].id)) - unit.id;
    std::pair<i128, i128> figures;  // need, net change
    if (stream != nullptr) {
      figures = stream_unit(archive, unit, span, release, stream->figures(), tuning);
    } else if (auto raw = archive.format ? direct_span_route(archive, i, release, tuning) : std::nullopt) {
      figures = large_unit(archive, unit, span, release, *raw, tuning);
    } else {
      // The whole output must exist before the archive bytes go, so release lowers only the net
      // change, never the need.
      const i128 out = rounded_unit_size(unit);
      figures = {out, out - (release ? span : 0)};
    }
    peak = std::max(peak, net + figures.first);
    net += figures.second;
  }
  // This lowers only the final balance, since peak is already settled. With length 1000 and a last
  // id of 300, the head is 300 bytes, which together with the spans makes up the whole length.
  if (release) {
    // The tail copy and the archive's remaining head go when the extraction completes.
    net -= tail + (archive.units.empty() ? length : static_cast<i128>(archive.units.back().id));
  }
  return UnitFigures{clamp_u64(peak), net};
}

Result<SpacePlan> plan_space(archive::Archive& archive, const fs::path& output, bool resuming,
                             uint64_t reserve, bool keep_archive, const Tuning& tuning) {
  CVX_TRY(check_case_collisions(archive, output, tuning));
  const bool same = archive.storage && platform::same_volume(storage::first_part_path(*archive.storage), output);

  uint64_t existing = 0;
  for (const engine::ExtractedFile& file : engine::list_extracted_files(archive, output))
    existing = saturating_add(existing, file.size);
  existing = saturating_add(existing, engine::measure_partial_file(archive, output));
  const uint64_t free = CVX_TRY(archive::space::free_space(output));

  SpacePlan plan;
  plan.available = saturating_add(free, existing);
  plan.reserved = reserve;
  plan.keep_archive = keep_archive;
  plan.new_extraction = !resuming;
  plan.same_volume = same;

  const UnitFigures kept = unit_figures(archive, !resuming, false, tuning);
  // Release is simulated only when both sit on one volume, since freeing archive bytes elsewhere
  // gives the output no room. A resumed run that keeps its archive reuses the first simulation, so
  // both needs are then equal.
  const UnitFigures removed =
      keep_archive && resuming ? kept : unit_figures(archive, !resuming, same, tuning);
  plan.need_if_kept = kept.peak;
  plan.need_if_removed = removed.peak;
  archive::ResumableStream* stream = archive.format ? archive.format->resumable() : nullptr;
  if (keep_archive) {
    const uint64_t stored_end = archive.storage ? archive.storage->joined_length() : 0;
    // Without release, unit_figures never takes the tail copy off its balance, so it is credited
    // here. With 1000 available, a tail of 10 and 300 of output, a new run ends at 1000 - 310 + 10
    // = 700.
    const i128 tail = same && stored_end > archive.tail_start ? stored_end - archive.tail_start : 0;
    plan.required = kept.peak;
    plan.available_after = clamp_u64(static_cast<i128>(plan.available) - kept.final + tail);
  } else {
    plan.required = removed.peak;
    // A negative final raises the result above what is available now: 500 available and a final of
    // -200 give 700.
    plan.available_after = clamp_u64(static_cast<i128>(plan.available) - removed.final);
  }
  // Summed in 128 bits, because a saturated required plus a reserve would wrap to a small number
  // and seem to fit.
  plan.fits = static_cast<i128>(plan.available) >= static_cast<i128>(plan.required) + reserve;
  if (!keep_archive) {
    if (!plan.fits && stream == nullptr) {
      plan.solid_block_too_large = std::any_of(archive.units.begin(), archive.units.end(), [&](const Unit& unit) {
        // Compares plain entry sizes, not the rounded ones used for the peak, so a unit that is
        // too large only through rounding does not set the flag.
        return unit.entries.size() >= 2 && entry_size_sum(unit) > plan.available;
      });
    }
    // Set whether or not the plan fits. The volume is probed here only once the two cheaper tests
    // have passed.
    plan.no_release_inside = same && stream != nullptr && !archive.volume_probe().releases_inside;
  }
  return plan;
}

}  // namespace corvexia::engine

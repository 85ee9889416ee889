// The extraction run: units from the archive's end, in batches that fit the free space, each
// committed before the archive gives its bytes back; then finishing.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "engine/engine_internal.h"
#include "journal/folders.h"
#include "engine/replace.h"
#include "archive/space.h"
#include "util/format.h"
#include "util/paths.h"
#include "platform/paths.h"
#include "engine/leftovers.h"

namespace corvexia::engine {

using archive::EntryKind;
using archive::Unit;

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// A full disk while writing stops the run like any lack of space: progress is saved.
Error space_stop_or(Error error) {
  int code = error.os_code();
  if (code != ENOSPC && code != EDQUOT) return error;
  return Error::fmt("not enough disk space to continue: {}.\n{}", error.chain(), kProgressSaved);
}

Error batch_space_error(const Unit& unit, uint64_t need, uint64_t available, uint64_t reserve) {
  std::string what = unit.entries.size() == 1
                         ? fmt::format("'{}'", unit.entries.front().path.str())
                         : fmt::format("the next block of {} files", unit.entries.size());
  return Error::fmt(
      "not enough disk space to continue: {} requires {} and {} is available ({} reserved).\n{} "
      "more is required. {}",
      what, util::format_size(need), util::format_size(available), util::format_size(reserve),
      util::format_size(need - available), kProgressSaved);
}

bool single_plain_file(const Unit& unit) {
  return unit.entries.size() == 1 && unit.entries.front().kind.tag == EntryKind::File && !unit.encrypted;
}

// Starts settling the waiting group, with nothing pending: its flush also makes the names of the
// settled group last.
void settle_waiting(RunContext& run) {
  BatchGroup group = std::move(*run.waiting);
  run.waiting.reset();
  const archive::Archive& archive = *run.params.archive;
  const bool resuming = run.params.journal.resume.has_value();
  BatchFiles* files = group.files.get();
  const BatchFiles* before = run.settled ? run.settled->files.get() : nullptr;
  auto settled = std::async(std::launch::async, [&archive, resuming, first = group.first, end = group.end,
                                                 &output = run.output, files, before] {
    return settle_batch(archive, resuming, first, end, output, files, before);
  });
  run.pending = PendingCommit{std::move(group), std::move(settled)};
}

// The batch route from unit i: the index after the batch, or the outcome that ends the run. The
// batch's files are settled on a thread of their own while the next batches are extracted; the
// batches extracted while a group is settled wait and are settled together after it. The batches
// are the same as one after another as long as the free space holds a whole batch besides those
// not recorded; when it does not, those are recorded first.
Result<size_t> run_batch_route(RunContext& run, size_t i) {
  RunParams& params = run.params;
  archive::Archive& archive = *params.archive;
  const Tuning& tuning = params.tuning;
  uint64_t available = CVX_TRY(available_space(params));
  const uint64_t first_size = rounded_unit_size(archive.units[i]);
  const uint64_t full_budget = std::max(first_size, tuning.batch_budget);
  if ((run.pending || run.settled || run.waiting) && available < full_budget) {
    // The commits of the batches before give the archive's bytes back first.
    CVX_TRY(finish_pending(run));
    available = CVX_TRY(available_space(params));
  }
  if (first_size > available) {
    return fail(batch_space_error(archive.units[i], first_size, available, params.reserve));
  }
  const uint64_t budget = std::min(full_budget, available);
  size_t j = i + 1;
  uint64_t total = first_size;
  while (j < archive.units.size() && j - i < tuning.batch_units) {
    uint64_t next = saturating_add(total, rounded_unit_size(archive.units[j]));
    if (next > budget) break;
    total = next;
    ++j;
  }

  BatchInput input;
  input.units = std::span<const Unit>(archive.units).subspan(i, j - i);
  // A volume flush covers what is written from now.
  const platform::OutputFlush how = choose_output_flush(input.units, tuning);
  platform::File volume;
  if (how == platform::OutputFlush::Volume) {
    volume = CVX_TRY_CTX(platform::open_volume(run.output), "opening {}", run.output.root().string());
  }
  auto batch = std::make_unique<BatchFiles>(*run.folders, how, std::move(volume));
  input.batch = batch.get();
  input.format = archive.format.get();
  input.output = &run.output;
  input.pause = params.pause;
  input.on_written = &params.on_written;
  input.tuning = tuning;
  Result<std::vector<journal::Link>> links;
  if (archive.format->decodes_serially()) {
    input.threads = 1;
    links = run_batch_serial(input);
  } else {
    input.threads = thread_budget(j - i);
    links = gather_outcomes(run_batch_parallel(input));
  }
  // Folder handles last a batch: a folder removed or replaced since is opened anew.
  run.folders->close_handles();
  // The batches before are recorded even when this one failed or was paused (run_units).
  if (!links) return fail(std::move(links).error());
  if (run.waiting && run.waiting->files->how() != batch->how()) {
    CVX_TRY(settle_pending(run));
    settle_waiting(run);
  }
  if (run.waiting) {
    run.waiting->end = j;
    ++run.waiting->batches;
    run.waiting->links.insert(run.waiting->links.end(), std::make_move_iterator(links->begin()),
                              std::make_move_iterator(links->end()));
    run.waiting->files->absorb(std::move(*batch));
  } else {
    run.waiting = BatchGroup{i, j, 1, std::move(*links), std::move(batch)};
  }
  // Until a group is recorded, batches are settled one at a time, so that the archive starts
  // shrinking early (settle_pending records the first one at once).
  const bool settling = run.pending && run.pending->settled.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  const uint64_t most = run.recorded ? std::max<uint64_t>(tuning.waiting_batches, 1) : 1;
  if (!settling || run.waiting->batches >= most) {
    CVX_TRY(settle_pending(run));
    settle_waiting(run);
  }
  if (!tuning.overlap_batches) CVX_TRY(finish_pending(run));
  return j;
}

// The unit loop; a pause comes back as an error that is_interrupted recognises. Every route but
// the batch route starts with nothing pending.
Result<void> run_unit_loop(RunContext& run) {
  RunParams& params = run.params;
  archive::Archive& archive = *params.archive;
  size_t i = 0;
  while (i < archive.units.size()) {
    if (params.pause != nullptr && params.pause->load()) return fail(pause_signal());
    const Unit& unit = archive.units[i];
    if (archive.format->resumable() != nullptr) {
      CVX_TRY(finish_pending(run));
      i = CVX_TRY(run_compressed_tar(run, i));
      continue;
    }
    if (archive.resume && archive.resume->unit == unit.id) {
      CVX_TRY(finish_pending(run));
      std::optional<archive::RawSpan> span;
      if (single_plain_file(unit)) {
        if (auto s = archive.format->raw_span(unit)) span = *s;
      }
      if (span && CVX_TRY(run_large_entry(run, i, *span))) {
        ++i;
        continue;
      }
      return failf("the journal records '{}' as partially extracted, but it cannot be resumed",
                   unit.entries.empty() ? std::string() : unit.entries.front().path.str());
    }
    if (auto span = direct_span_route(archive, i, run.same_volume, params.tuning)) {
      CVX_TRY(finish_pending(run));
      const uint64_t available = CVX_TRY(available_space(params));
      if (rounded_unit_size(unit) > available && CVX_TRY(run_large_entry(run, i, *span))) {
        ++i;
        continue;
      }
    }
    i = CVX_TRY(run_batch_route(run, i));
  }
  return {};
}

// The unit loop, and the commit of the batch it leaves pending. A failure to settle or record
// that batch outweighs a pause.
Result<void> run_units(RunContext& run) {
  auto ran = run_unit_loop(run);
  auto recorded = finish_pending(run);
  if (!ran && !(is_interrupted(ran.error()) && !recorded)) return ran;
  return recorded;
}

// Whether the journal records nothing extracted yet: no commit, no resume point, the archive
// whole.
bool nothing_recorded(const journal::Journal& journal) {
  uint64_t recorded = 0;
  for (const storage::PartRecord& part : journal.parts) recorded += part.size;
  return !journal.done && !journal.resume && journal.links.empty() && journal.committed_len == recorded;
}

// A run that fails before the journal records anything leaves nothing to resume: the files it
// completed go (while the files it moved aside are still aside, so that none of them is taken for
// one), the files it moved aside come back, then the state files go (the journal first). The
// archive was never changed. Any failure here leaves the rest for the next run.
Result<void> undo_unrecorded(RunParams& params) {
  archive::Archive& archive = *params.archive;
  journal::Journal& journal = params.journal;
  archive.committed_at_ns = journal::journal_written_at(params.paths);
  archive.own_files_present = !journal.replace || journal.replace->moved;
  CVX_TRY(engine::remove_stale_parts(archive, journal.output));
  CVX_TRY(engine::replace::put_back_replaced(journal, params.paths, true));
  CVX_TRY(journal::delete_state_files(params.paths));
  return {};
}

// The outcome of a run that stopped on an error. A stop for lack of space keeps its state even
// before anything is recorded: its message says that progress is saved, and freeing space resumes.
RunOutcome failed(RunParams& params, Error error) {
  error = space_stop_or(std::move(error));
  const bool space_stop = error.chain().find(kProgressSaved) != std::string::npos;
  if (!space_stop && nothing_recorded(params.journal) && undo_unrecorded(params)) return Failed{std::move(error), true};
  return Failed{std::move(error)};
}

RunOutcome finish_run(RunParams& params, const platform::Tree& output) {
  journal::Journal& journal = params.journal;
  if (auto done = engine::replace::finish_replaced(journal, params.paths, output.root()); !done) {
    return Failed{std::move(done).error()};
  }
  auto applied = journal::folders::apply_folder_metadata(journal, params.paths.folders, output.root());
  if (!applied) return Failed{std::move(applied).error()};
  Finished finished;
  if (*applied) finished.warnings.push_back(std::move(**applied));
  if (!journal.keep) {
    storage::StoragePtr storage = params.archive->storage;
    params.archive->format.reset();
    params.archive->storage.reset();
    if (storage.use_count() != 1) return Failed{error_archive_in_use()};
    if (auto deleted = storage::delete_archive(std::move(storage)); !deleted) {
      return Failed{std::move(deleted).error()};
    }
    platform::testing::reached(platform::testing::Step::ArchiveDeleted);
  }
  auto removed = journal::delete_state_files(params.paths);
  if (!removed) return Failed{std::move(removed).error()};
  for (std::string& left : *removed) finished.warnings.push_back(std::move(left));
  return finished;
}

}  // namespace

namespace {

Result<void> settle_and_record(RunContext& run) {
  if (!run.pending) return {};
  PendingCommit pending = std::move(*run.pending);
  run.pending.reset();
  auto settled = pending.settled.get();
  // Folder handles last a batch: a folder removed or replaced since is opened anew.
  run.folders->close_handles();
  CVX_TRY(std::move(settled));
  if (run.settled) {
    // The pending group's settling flushed the settled group's volumes after its renames.
    BatchGroup before = std::move(*run.settled);
    run.settled.reset();
    CVX_TRY(record_commit(run.params, before.end, std::move(before.links)));
  }
  if (!run.recorded) {
    // The first group is flushed again and recorded at once, so that the archive starts
    // shrinking as early as when every batch had two flushes.
    CVX_TRY(pending.group.files->flush_volumes());
    CVX_TRY(record_commit(run.params, pending.group.end, std::move(pending.group.links)));
    run.recorded = true;
    return {};
  }
  run.settled = std::move(pending.group);
  return {};
}

}  // namespace

Result<void> settle_pending(RunContext& run) {
  auto settled = settle_and_record(run);
  // A group is recorded only after every group before it: after a failure, the waiting one never is.
  if (!settled) run.waiting.reset();
  return settled;
}

Result<void> finish_pending(RunContext& run) {
  auto waited = settle_pending(run);
  if (waited && run.waiting) {
    settle_waiting(run);
    waited = settle_pending(run);
  }
  run.waiting.reset();
  if (run.settled) {
    BatchGroup last = std::move(*run.settled);
    run.settled.reset();
    CVX_TRY(last.files->flush_volumes());
    CVX_TRY(record_commit(run.params, last.end, std::move(last.links)));
  }
  return waited;
}

uint64_t rounded_size(uint64_t size) {
  if (size > std::numeric_limits<uint64_t>::max() - 4095) return std::numeric_limits<uint64_t>::max();
  return (size + 4095) / 4096 * 4096;
}

uint64_t rounded_unit_size(const Unit& unit) {
  uint64_t total = 0;
  for (const auto& entry : unit.entries) {
    if (entry.kind.tag == EntryKind::File) total = saturating_add(total, rounded_size(entry.size));
  }
  return total;
}

std::optional<archive::RawSpan> direct_span_route(archive::Archive& archive, size_t i,
                                                  bool same_volume, const Tuning& tuning) {
  const Unit& unit = archive.units[i];
  auto span_of = [&]() -> std::optional<archive::RawSpan> {
    auto s = archive.format->raw_span(unit);
    if (!s) return std::nullopt;
    return *s;
  };
  if (archive.resume && archive.resume->unit == unit.id) {
    return single_plain_file(unit) ? span_of() : std::nullopt;
  }
  if (!same_volume) return std::nullopt;
  uint64_t total = 0;
  for (const auto& entry : unit.entries) total = saturating_add(total, entry.size);
  if (total < tuning.large_entry) return std::nullopt;
  if (!archive.volume_probe().releases_inside || !single_plain_file(unit)) return std::nullopt;
  return span_of();
}

Result<uint64_t> available_space(const RunParams& params) {
  const uint64_t free = CVX_TRY(archive::space::free_space(params.journal.output));
  return free > params.reserve ? free - params.reserve : 0;
}

Error error_archive_in_use() { return Error::msg("archive still in use at the end of extraction"); }

RunOutcome run_extraction(RunParams params) {
  journal::Journal& journal = params.journal;
  const fs::path output_path = journal.output;
  // The output folder must outlast a crash once the journal records files in it: every folder
  // made for it is flushed into the one that holds it.
  if (auto made = platform::create_folder_path(output_path); !made) {
    return failed(params,
                  std::move(made).error().context(fmt::format("creating output folder {}", output_path.string())));
  }
  auto output = platform::Tree::open(output_path);
  if (!output) {
    return failed(params,
                  std::move(output).error().context(fmt::format("creating output folder {}", output_path.string())));
  }
  platform::Folders folders(*output);
  RunContext run{params, *output, false, &folders};
  if (journal.keep) {
    params.archive->storage->set_keep_guard(true);
  } else {
    run.same_volume = platform::same_volume(storage::first_part_path(*params.archive->storage), output_path);
  }
  if (journal.replace && !journal.replace->moved) {
    if (auto moved = engine::replace::move_aside(*params.archive, journal, params.paths, *output); !moved) {
      return failed(params, std::move(moved).error());
    }
  }
  if (auto ran = run_units(run); !ran) {
    if (is_interrupted(ran.error())) return Paused{ran.error().find<PauseSignal>()->again};
    return failed(params, std::move(ran).error());
  }
  return finish_run(params, *output);
}

}  // namespace corvexia::engine

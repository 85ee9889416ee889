// Batches of units, extracted in parallel on the thread pool or serially, and their commits.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

#include "engine/decode_ahead.h"
#include "engine/engine.h"
#include "platform/platform.h"

namespace corvexia::engine {

using archive::EntryKind;
using archive::Unit;

namespace {

Error opening_failed(Error error) { return std::move(error).context("opening the archive"); }

}  // namespace

uint32_t thread_budget(size_t units) {
  unsigned p = platform::logical_processors();
  if (p == 0) p = 1;
  return std::max<uint32_t>(1, static_cast<uint32_t>(p / std::max<size_t>(units, 1)));
}

bool decodes_ahead(const Unit& unit, size_t units) {
  const size_t processors = std::max<size_t>(platform::logical_processors(), 2);
  return unit.entries.size() > 1 && units * 2 <= processors;
}

std::vector<UnitOutcome> run_batch_parallel(const BatchInput& input) {
  const size_t n = input.units.size();
  std::vector<std::optional<UnitOutcome>> slots(n);
  // Each piece opens the archive for its extractor: pieces of several units, so that a batch of
  // many small units is not opened once for each.
  const size_t grain = std::max<size_t>(1, n / (std::max<size_t>(platform::logical_processors(), 1) * 4));
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain), [&](const tbb::blocked_range<size_t>& piece) {
    auto extractor = input.format->make_extractor(input.threads);
    if (!extractor) {
      for (size_t i = piece.begin(); i != piece.end(); ++i) slots[i] = fail(opening_failed(extractor.error()));
      return;
    }
    EntryWriter writer(*input.output, input.pause, input.on_written, input.tuning, input.batch);
    auto handler = writer.handler();
    for (size_t i = piece.begin(); i != piece.end(); ++i) {
      const Unit& unit = input.units[i];
      auto done = decodes_ahead(unit, n) ? extract_ahead(**extractor, unit, handler, input.tuning.buffer_size,
                                                         input.tuning.decode_ahead)
                                         : (*extractor)->extract(unit, handler);
      if (done) {
        slots[i] = writer.take_links();
      } else {
        writer.take_links();
        slots[i] = fail(std::move(done).error());
      }
    }
  });
  std::vector<UnitOutcome> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

Result<std::vector<journal::Link>> run_batch_serial(const BatchInput& input) {
  auto extractor = input.format->make_extractor(1);
  if (!extractor) return fail(opening_failed(std::move(extractor).error()));
  EntryWriter writer(*input.output, input.pause, input.on_written, input.tuning, input.batch);
  auto handler = writer.handler();
  for (size_t i = input.units.size(); i-- > 0;) CVX_TRY((*extractor)->extract(input.units[i], handler));
  return writer.take_links();
}

Result<std::vector<journal::Link>> gather_outcomes(std::vector<UnitOutcome> outcomes) {
  std::vector<journal::Link> links;
  std::optional<Error> pause;
  for (auto& outcome : outcomes) {
    if (outcome) {
      links.insert(links.end(), std::make_move_iterator(outcome->begin()),
                   std::make_move_iterator(outcome->end()));
    } else if (is_interrupted(outcome.error())) {
      if (!pause) pause = std::move(outcome).error();
    } else {
      return fail(std::move(outcome).error());
    }
  }
  if (pause) return fail(std::move(*pause));
  return links;
}

Result<void> settle_batch(const archive::Archive& archive, bool resuming, size_t first, size_t end,
                          const platform::Tree& output, BatchFiles* batch, const BatchFiles* before) {
  if (!(first < end && end <= archive.units.size())) {
    fmt::print(stderr, "batches are never empty\n");
    std::abort();
  }
  // Files flushed with their volume reach their names only now.
  if (batch != nullptr) CVX_TRY(batch->place(before));
  std::optional<platform::Folders> own_folders;
  if (batch == nullptr) own_folders.emplace(output);
  platform::Folders& handles = batch != nullptr ? batch->folders() : *own_folders;
  std::set<fs::path> folders;
  std::vector<const archive::Entry*> files;
  for (size_t u = first; u < end; ++u) {
    for (const auto& entry : archive.units[u].entries) {
      // A link is only recorded now and created at the end, so its folder may not exist yet.
      if (entry.kind.tag == EntryKind::HardLink || entry.kind.tag == EntryKind::Symlink) continue;
      for (fs::path up = entry.path.to_path().parent_path(); !up.empty(); up = up.parent_path()) {
        if (!folders.insert(up).second) break;
      }
      if (resuming || entry.kind.tag != EntryKind::File) continue;
      files.push_back(&entry);
    }
  }
  // Every file written is where it was put, whole; the files are looked at side by side, and the
  // first of them in the archive's order that is not is told.
  std::vector<std::optional<Error>> failures(files.size());
  auto check = [&](const archive::Entry& entry) -> Result<void> {
    const std::string shown = entry.path.str();
    auto info = handles.stat(entry.path.to_path());
    if (!info) {
      if (info.error().os_code() == ENOENT) {
        return failf(
            "'{}' disappeared while it was extracted. Antivirus software sometimes removes files "
            "as they are written. The archive still holds it ({} bytes), so running the same "
            "command again extracts it",
            shown, entry.size);
      }
      return fail(std::move(info).error().context(fmt::format("checking '{}' after extracting it", shown)));
    }
    if (info->type != platform::FileType::Regular) {
      return failf(
          "'{}' is no longer a file after it was extracted, but the archive has a file there. The "
          "archive still holds it, so move what is in its place away and run the same command "
          "again",
          shown);
    }
    if (info->size != entry.size) {
      return failf(
          "'{}' changed while it was extracted: the archive records {} bytes, but the file has {}. "
          "The archive still holds it, so move it away and run the same command again",
          shown, entry.size, info->size);
    }
    return {};
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, files.size(), 256), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t k = range.begin(); k != range.end(); ++k) {
      if (auto checked = check(*files[k]); !checked) failures[k] = std::move(checked).error();
    }
  });
  for (auto& failure : failures) {
    if (failure) return fail(std::move(*failure));
  }
  // Renames and new folders last only once their folders are flushed; do it once per folder
  // for the whole batch (unless the batch's volume flush after the renames does), before the
  // journal relies on them. A folder on another volume than those flushed (one mounted inside
  // the output, where the batch made only folders) is flushed on its own.
  folders.insert(fs::path());
  for (const auto& folder : folders) {
    if (batch != nullptr && batch->flushes_folders()) {
      auto info = handles.stat(folder);
      if (!info) {
        return fail(std::move(info).error().context(fmt::format("flushing {}", output.full(folder).string())));
      }
      if (batch->flushes_volume(platform::volume_of(*info, output.full(folder)))) continue;
    }
    CVX_TRY_CTX(output.sync_folder(folder), "flushing {}", output.full(folder).string());
  }
  return {};
}

Result<void> record_commit(RunParams& params, size_t end, std::vector<journal::Link> links) {
  archive::Archive& archive = *params.archive;
  journal::Journal& journal = params.journal;
  const uint64_t t = archive.units[end - 1].id;
  journal.committed_len = t;
  journal.links.insert(journal.links.end(), std::make_move_iterator(links.begin()),
                       std::make_move_iterator(links.end()));
  journal.resume.reset();
  journal.done = end == archive.units.size();
  archive.resume.reset();
  CVX_TRY(journal::save_journal(journal, params.paths));
  if (journal.done) platform::testing::reached(platform::testing::Step::LastCommitSaved);
  if (!journal.keep) {
    CVX_TRY_CTX(storage::shrink_to(*archive.storage, t), "shrinking the archive");
    if (params.on_archive_size) params.on_archive_size(t);
    if (journal.done) {
      // Written again once the archive is cut, so that a later run finishing from the journal
      // alone can tell the emptied archive (changed no later than the journal) from a file put
      // at its path since. Only that evidence rests on it: a failure leaves the archive to stay.
      (void)journal::write_journal(journal, params.paths);
      platform::testing::reached(platform::testing::Step::ArchiveEmptied);
    }
  }
  return {};
}

Result<void> commit_batch(RunParams& params, size_t first, size_t end,
                          std::vector<journal::Link> links, const platform::Tree& output,
                          BatchFiles* batch) {
  CVX_TRY(settle_batch(*params.archive, params.journal.resume.has_value(), first, end, output, batch));
  if (batch != nullptr) CVX_TRY(batch->flush_volumes());
  return record_commit(params, end, std::move(links));
}

}  // namespace corvexia::engine

// Undoing a restore that was interrupted: the archive is put back as the extraction left it.
#include <algorithm>
#include <utility>

#include "archive/storage.h"
#include "platform/platform.h"
#include "journal/journal.h"

namespace corvexia::journal {

namespace {

// The parts before committed_len must be as the extraction left them: a restore only writes from
// committed_len on and patches saved ranges before it. A file that is shorter, or a part wholly
// before committed_len that grew, is not the archive this journal describes and is not written.
Result<void> check_committed_parts(const std::vector<storage::Part>& parts, uint64_t committed_len) {
  for (const storage::Part& part : parts) {
    if (part.start >= committed_len) break;
    auto info = CVX_TRY_CTX(platform::stat_path(part.path, true), "reading {}", part.path.string());
    const uint64_t needed = std::min(part.size, committed_len - part.start);
    if (info.size < needed) {
      return failf("{} is shorter than Corvexia left it and will not be modified", part.path.string());
    }
    if (part.start + part.size <= committed_len && info.size > part.size) {
      return failf("{} has grown since extraction started and will not be modified", part.path.string());
    }
  }
  return {};
}

}  // namespace

Result<void> undo_restore(Journal& journal, const StatePaths& paths) {
  if (!journal.restoring) return {};
  {
    auto opened = storage::open_recorded_parts(journal.parts, true);
    if (!opened) return fail(in_use_refusal(std::move(opened).error()));
    storage::StoragePtr storage = std::move(*opened);
    CVX_TRY(check_committed_parts(storage->parts(), journal.committed_len));
    auto put_back = [&]() -> Result<void> {
      // The restore wrote its index at committed_len; everything from there on is its own.
      CVX_TRY(storage::shorten_to(*storage, journal.committed_len));
      for (const RestoringRange& range : *journal.restoring) {
        CVX_TRY(storage::write_at(*storage, range.offset, std::as_bytes(std::span(range.bytes))));
      }
      // The bytes must be on disk before the journal stops recording them.
      for (size_t i = 0; i < storage->parts().size(); ++i) {
        const storage::Part& part = storage->parts()[i];
        const bool touched = std::ranges::any_of(*journal.restoring, [&](const RestoringRange& r) {
          return !r.bytes.empty() && r.offset < part.start + part.size && part.start < r.offset + r.bytes.size();
        });
        if (!touched) continue;
        const platform::File* file =
            CVX_TRY_CTX(storage::part_for_writing(*storage, i), "writing to {}", part.path.string());
        CVX_TRY_CTX(file->sync(), "writing to {}", part.path.string());
      }
      return {};
    };
    if (auto done = put_back(); !done) {
      return fail(std::move(done).error().context("undoing an interrupted restore"));
    }
  }
  // The journal on disk keeps `restoring` until this write succeeds, so a failure here is
  // repaired by the next run doing the same writes again.
  Journal undone = journal;
  undone.restoring.reset();
  CVX_TRY(write_journal(undone, paths));
  journal.restoring.reset();
  return {};
}

}  // namespace corvexia::journal

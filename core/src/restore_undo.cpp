#include <algorithm>
#include <utility>

#include "archive/storage.h"
#include "platform/platform.h"
#include "restore.h"
#include "session.h"

namespace corvexia::restore {

Result<void> undo_restore(journal::Journal& journal, const journal::StatePaths& paths) {
  if (!journal.restoring) return {};
  {
    auto opened = storage::open_recorded_parts(journal.parts, true);
    if (!opened) return fail(session::in_use_refusal(std::move(opened).error()));
    storage::StoragePtr storage = std::move(*opened);
    auto put_back = [&]() -> Result<void> {
      // The restore wrote its index at committed_len; everything from there on is its own.
      CVX_TRY(storage::shorten_to(*storage, journal.committed_len));
      for (const journal::RestoringRange& range : *journal.restoring) {
        CVX_TRY(storage::write_at(*storage, range.offset, std::as_bytes(std::span(range.bytes))));
      }
      // The bytes must be on disk before the journal stops recording them.
      for (const storage::Part& part : storage->parts()) {
        const bool touched = std::ranges::any_of(*journal.restoring, [&](const journal::RestoringRange& r) {
          return !r.bytes.empty() && r.offset < part.start + part.size && part.start < r.offset + r.bytes.size();
        });
        if (!touched) continue;
        auto file = CVX_TRY_CTX(platform::File::open_write(part.path), "writing to {}", part.path.string());
        CVX_TRY_CTX(file.sync(), "writing to {}", part.path.string());
      }
      return {};
    };
    if (auto done = put_back(); !done) {
      return fail(std::move(done).error().context("undoing an interrupted restore"));
    }
  }
  // The journal on disk keeps `restoring` until this write succeeds, so a failure here is
  // repaired by the next run doing the same writes again.
  journal::Journal undone = journal;
  undone.restoring.reset();
  CVX_TRY(journal::write_journal(undone, paths));
  journal.restoring.reset();
  return {};
}

}  // namespace corvexia::restore

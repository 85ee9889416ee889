// Restore: the archive cut by an in-place extraction gets a new index listing the entries still
// in it, written under the journal's `restoring` record and proved by opening the result anew.
#include <algorithm>
#include <cerrno>
#include <map>

#include "engine/case_names.h"
#include "engine/links.h"
#include "journal/outputs.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "platform/tree.h"
#include "engine/replace.h"
#include "restore/restore.h"
#include "restore/restore_internal.h"
#include "session/session.h"
#include "util/format.h"
#include "engine/leftovers.h"

namespace corvexia::restore {

namespace {

using archive::RelPath;

std::vector<RelPath> case_folders(const journal::Journal& journal) {
  std::vector<RelPath> out;
  for (const std::string& folder : journal.case_folders) out.push_back(RelPath::parse(folder));
  return out;
}

void sort_records(std::vector<EntryRecord>& records) {
  std::ranges::sort(records, [](const EntryRecord& a, const EntryRecord& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.kind.tag != b.kind.tag) return a.kind.tag < b.kind.tag;
    if (a.kind.target != b.kind.target) return a.kind.target < b.kind.target;
    return a.size < b.size;
  });
}

EntryRecord record_of(const archive::Entry& entry) { return EntryRecord{entry.path, entry.kind, entry.size}; }

// The journal's links split in journal order: hard links whose target is still an entry of the
// archive go back into it; every other link is created in the output folder.
struct LinkPartition {
  std::vector<LinkBack> put_back;
  std::vector<journal::Link> create;
};

LinkPartition partition_links(const std::vector<journal::Link>& links,
                              const std::map<RelPath, const archive::Entry*>& entries) {
  LinkPartition out;
  for (const journal::Link& link : links) {
    RelPath target = RelPath::parse(link.target);
    if (link.hard && entries.contains(target)) {
      out.put_back.push_back(LinkBack{RelPath::parse(link.path), std::move(target)});
    } else {
      out.create.push_back(link);
    }
  }
  return out;
}

// The bytes each patch will overwrite, read from the archive as it is now.
Result<std::vector<journal::RestoringRange>> previous_bytes(const archive::Archive& archive,
                                                            const std::vector<Patch>& patches,
                                                            const fs::path& archive_path) {
  std::vector<journal::RestoringRange> out;
  auto read = [&](const Patch& patch) -> Result<std::vector<uint8_t>> {
    auto reader = storage::reader_at(*archive.storage);
    CVX_TRY(reader.seek_to(patch.offset));
    std::vector<std::byte> bytes(patch.bytes.size());
    if (CVX_TRY(reader.read_full(bytes)) != bytes.size()) return fail("failed to fill whole buffer");
    std::vector<uint8_t> copy(bytes.size());
    std::ranges::transform(bytes, copy.begin(), [](std::byte b) { return static_cast<uint8_t>(b); });
    return copy;
  };
  for (const Patch& patch : patches) {
    auto bytes = read(patch);
    if (!bytes) return fail(std::move(bytes).error().context(fmt::format("reading {}", archive_path.string())));
    out.push_back(journal::RestoringRange{patch.offset, std::move(*bytes)});
  }
  return out;
}

Result<void> write_index(archive::Archive& archive, uint64_t committed_len, const RebuiltIndex& rebuilt) {
  // write_at flushes every piece, so the new index is on disk before the journal lets go of it.
  // The patches go first: once the index is appended, the last part may be longer than when the
  // extraction started (a 7z header written anew can outgrow the old one), and writing inside
  // a part that grew is refused.
  for (const Patch& patch : rebuilt.patches) CVX_TRY(storage::write_at(*archive.storage, patch.offset, patch.bytes));
  CVX_TRY(storage::write_at(*archive.storage, committed_len, rebuilt.index));
  return {};
}

bool same_records(const Result<std::vector<EntryRecord>>& found, const std::vector<EntryRecord>& expected) {
  return found && *found == expected;
}

Result<void> remove_state_files(const journal::StatePaths& paths) {
  CVX_TRY(remove_state_file(paths.journal));
  CVX_TRY(remove_state_file(paths.tail));
  CVX_TRY(remove_state_file(paths.folders));
  CVX_TRY(remove_state_file(paths.links));
  journal::outputs::remove_record(paths.archive);
  return {};
}

Error error_only_links_left() {
  return Error::msg(
      "every entry is already extracted, so there is nothing to restore; only the links remain to be created. Run "
      "extract to create them");
}

// The refusals that need only the journal; nothing has been modified when one applies.
Result<void> check_restorable(const journal::Journal& j, const fs::path& archive_path) {
  if (j.parts.empty()) return fail("all entries are already extracted. Run extract to complete the cleanup");
  if (!platform::stat_path(j.parts.front().path, true)) {
    return fail(engine::error_unfinished_archive_missing(j.parts.front().path));
  }
  if (j.resume) {
    if (j.resume->stream) {
      return failf(
          "{} cannot be restored: part of its compressed data may already be released, and a compressed tar cannot "
          "be rebuilt from what remains. Run extract to complete the extraction instead",
          archive_path.string());
    }
    return failf(
        "{} cannot be restored: a large entry was being extracted, and the archive space of its first {} may "
        "already be released. Run extract to complete the extraction instead",
        archive_path.string(), util::format_size(j.resume->written));
  }
  return {};
}

// Nothing is left to restore once every entry is extracted: the extraction is finished the way
// extract finishes it, with the archive's parts held meanwhile.
Result<Finished> finish_extracted(journal::Journal& journal, const fs::path& archive_path,
                                  const journal::StatePaths& paths) {
  const storage::StoragePtr held = CVX_TRY(session::hold_finished_parts(journal));
  Finished out{archive_path, journal.output, journal.keep, {}};
  out.warnings = CVX_TRY(engine::finish_extraction(journal, paths));
  return out;
}

}  // namespace

Error map_password_error(const fs::path& archive, Error error, std::string_view word) {
  if (!error.has<PasswordNeeded>()) return error;
  return Error::fmt(
      "{} has encrypted file names, so this extraction cannot be {}: that needs the password, which restore does "
      "not take. Run extract with the password to complete the extraction instead",
      archive.string(), word);
}

Result<void> remove_state_file(const fs::path& path) {
  auto removed = platform::remove_file(path);
  if (!removed && removed.error().os_code() != ENOENT) {
    return fail(std::move(removed).error().context(fmt::format("removing {}", path.string())));
  }
  return {};
}

Result<std::vector<EntryRecord>> verify_restored(const fs::path& archive) {
  auto opened = CVX_TRY(archive::open_archive(archive, false, std::nullopt, std::make_shared<archive::ReadProgress>()));
  std::vector<EntryRecord> records;
  for (const archive::Unit& unit : opened->units) {
    for (const archive::Entry& entry : unit.entries) records.push_back(record_of(entry));
  }
  sort_records(records);
  return records;
}

Result<Discarded> discard_extraction(journal::Journal journal, std::shared_ptr<const storage::SavedTail> tail,
                                     const journal::StatePaths& paths) {
  Discarded out;
  const std::optional<int64_t> committed_at = journal::journal_written_at(paths);
  if (!journal.parts.empty()) out.first_part = journal.parts.front().path;
  out.output = journal.output;
  // The archive is held, as by every run, until the state files are gone, so that no extraction
  // of it runs meanwhile; its keep guard stops any write to it.
  archive::ArchivePtr archive;
  storage::StoragePtr held;
  const bool archive_found = !out.first_part.empty() && platform::stat_path(out.first_part, true).has_value();
  if (archive_found && journal.done) {
    // Every entry was written: no entry is left to count and no work file to remove, and a
    // clean-up stopped midway may already have deleted the saved tail that reopening reads.
    held = CVX_TRY(session::hold_finished_parts(journal));
    out.format = journal.format;
  } else if (archive_found) {
    auto opened = session::reopen_archive(journal, tail, true, std::nullopt, std::make_shared<archive::ReadProgress>());
    if (!opened) return fail(map_password_error(out.first_part, std::move(opened).error(), "discarded"));
    archive = std::move(*opened);
    archive->committed_at_ns = committed_at;
    CVX_TRY(engine::remove_stale_parts(*archive, journal.output));
    for (const archive::Unit& unit : archive->units) out.entries += unit.entries.size();
    out.format = archive->format_name;
  }
  // The archive still holds every entry, so a file this extraction wrote may give way.
  const bool archive_there = !out.first_part.empty() && platform::stat_path(out.first_part, true).has_value();
  out.replaced_left = CVX_TRY(engine::replace::put_back_replaced(journal, paths, archive_there));
  CVX_TRY(journal::delete_state_files(paths));
  return out;
}

Result<RestoreOutcome> restore_archive(const fs::path& argument, const std::optional<fs::path>& output) {
  const session::ResolvedArchive resolved = CVX_TRY(session::resolve_archive(argument));
  const fs::path& archive_path = resolved.archive;
  const journal::StatePaths& paths = resolved.state;
  if (!platform::stat_path(paths.journal, false)) {
    // State files and a registry record without a journal are what a run stopped before its
    // first journal write leaves behind; they name nothing to resume.
    session::remove_orphaned_state(paths);
    return failf("{} is not partially extracted; there is nothing to restore", archive_path.string());
  }
  journal::ReadJournal read = CVX_TRY(journal::read_journal(paths));
  const std::optional<int64_t> committed_at = journal::journal_written_at(paths);
  journal::Journal& j = read.journal;
  CVX_TRY(session::check_output_folder(j, archive_path, output, "restore"));
  CVX_TRY(engine::case_names::check_output_keeps_case(j.output, case_folders(j), j.case_beyond_ascii));
  // An extraction that keeps its archive is discarded even when every entry is written: finishing
  // it would delete the files it replaced, which discarding puts back.
  if (j.keep) return CVX_TRY(discard_extraction(j, read.tail, paths));
  if (j.done) return CVX_TRY(finish_extracted(j, archive_path, paths));
  CVX_TRY(check_restorable(j, archive_path));

  CVX_TRY(journal::undo_restore(j, paths));
  auto reopened = session::reopen_archive(j, read.tail, true, std::nullopt, std::make_shared<archive::ReadProgress>());
  if (!reopened) return fail(map_password_error(archive_path, std::move(reopened).error(), "restored"));
  archive::ArchivePtr archive = std::move(*reopened);
  archive->committed_at_ns = committed_at;
  if (archive->units.empty()) {
    if (!j.links.empty()) return fail(error_only_links_left());
    return fail("all entries are already extracted. Run extract to complete the extraction");
  }

  std::map<RelPath, const archive::Entry*> entries;
  std::vector<EntryRecord> expected;
  for (const archive::Unit& unit : archive->units) {
    for (const archive::Entry& entry : unit.entries) {
      entries.emplace(entry.path, &entry);
      expected.push_back(record_of(entry));
    }
  }
  const LinkPartition links = partition_links(j.links, entries);
  for (const LinkBack& link : links.put_back) {
    expected.push_back(EntryRecord{link.path, archive::EntryKind::hard_link(link.target), entries.at(link.target)->size});
  }
  sort_records(expected);

  uint64_t recorded_end = 0;
  for (const storage::PartRecord& part : j.parts) recorded_end += part.size;
  std::optional<RebuiltIndex> rebuilt;
  if (recorded_end != j.committed_len) {
    rebuilt = CVX_TRY(rebuild_index(archive->format_name, archive->storage->parts(), read.tail, j.committed_len,
                                    links.put_back));
  }

  CVX_TRY(engine::remove_stale_parts(*archive, j.output));
  if (!links.create.empty()) {
    auto created = [&]() -> Result<void> {
      const platform::Tree tree = CVX_TRY(platform::Tree::open(j.output));
      return engine::links::create_links(links.create, tree);
    }();
    if (!created) {
      return failf("{}\nThe archive was not modified. Resolve the problem shown for each link, then run restore again",
                   created.error().chain());
    }
  }

  if (rebuilt) {
    j.restoring = CVX_TRY(previous_bytes(*archive, rebuilt->patches, archive_path));
    CVX_TRY(journal::write_journal(j, paths));
    // From here on an interruption is undone by the next extract or restore.
    if (after_restoring_written) CVX_TRY(after_restoring_written());
    if (auto written = write_index(*archive, j.committed_len, *rebuilt); !written) {
      return fail(std::move(written).error().context("writing the new index"));
    }
    if (before_verification) before_verification();
    auto found = verify_restored(archive_path);
    if (!same_records(found, expected)) {
      archive.reset();
      CVX_TRY(journal::undo_restore(j, paths));
      const std::string why = found ? std::string("it does not list the same entries as the remaining archive")
                                    : found.error().chain();
      return failf(
          "the restored archive failed verification ({}) and the restore was reverted. No data was lost. Run "
          "extract to complete the extraction, and report this issue",
          why);
    }
  }

  Restored out{archive_path, j.output, archive->format_name, expected.size(), 0};
  // The archive stays held until its state files are gone, so that no extraction started
  // meanwhile takes the restored archive for the cut one the journal describes.
  const storage::StoragePtr held = archive->storage;
  archive.reset();
  out.replaced_left = CVX_TRY(engine::replace::put_back_replaced(j, paths));
  CVX_TRY(remove_state_files(paths));
  return out;
}

}  // namespace corvexia::restore

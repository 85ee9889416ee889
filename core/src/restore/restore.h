// Giving a partly extracted archive back as a standard archive, discarding the progress of an
// extraction that kept its archive, and undoing a restore that was interrupted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "archive/archive.h"
#include "archive/storage.h"
#include "journal/journal.h"
#include "util/error.h"

namespace corvexia::restore {

namespace fs = std::filesystem;

// The archive is a standard archive again, holding the entries not yet extracted.
struct Restored {
  fs::path archive;      // the first volume, as resolve_archive gives it
  fs::path output;       // as the journal records it
  std::string format;    // "zip", "7z", "tar" or "rar"
  uint64_t entries = 0;  // entries the restored archive lists
  uint64_t replaced_left = 0;
};

// The progress of an extraction that kept its archive was dropped; the archive was not written.
struct Discarded {
  fs::path first_part;   // as the journal records it
  fs::path output;
  std::string format;    // empty when the archive was not found
  uint64_t entries = 0;  // 0 when the archive was not found
  uint64_t replaced_left = 0;
};

// Every entry was already extracted, so nothing was left to restore: the extraction was finished
// instead, as extract finishes it (links created, replaced files settled, the emptied archive and
// the state files removed).
struct Finished {
  fs::path archive;   // the first volume, as resolve_archive gives it
  fs::path output;    // as the journal records it
  bool kept = false;  // the extraction kept its archive
  std::vector<std::string> warnings;
};

using RestoreOutcome = std::variant<Restored, Discarded, Finished>;

// What one entry lists, to compare two archives.
struct EntryRecord {
  archive::RelPath path;
  archive::EntryKind kind;
  uint64_t size = 0;
  bool operator==(const EntryRecord&) const = default;
};

// A hard link put back into the archive: its path and the entry it links to.
struct LinkBack {
  archive::RelPath path;
  archive::RelPath target;
};

// Bytes to write at an archive offset.
struct Patch {
  uint64_t offset = 0;
  std::vector<std::byte> bytes;
};

// What turns the cut archive into a standard one: the index written at committed_len (the
// archive's new end) and the patches before it.
struct RebuiltIndex {
  std::vector<std::byte> index;
  std::vector<Patch> patches;
};

// Restores the archive named by the argument, discards the progress of an extraction that kept
// its archive, or finishes an extraction whose every entry is extracted. `output` is the folder
// the extraction was started with, only checked against the journal. Never asks for a password
// and never decodes entry data.
Result<RestoreOutcome> restore_archive(const fs::path& argument, const std::optional<fs::path>& output);

// Drops the progress of an extraction that kept its archive: leftover work files, replaced
// files put back, state files and the registry record removed. The archive is never written.
Result<Discarded> discard_extraction(journal::Journal journal,
                                     std::shared_ptr<const storage::SavedTail> tail,
                                     const journal::StatePaths& paths);

// The entry records of the archive opened from scratch (no password), sorted by path.
Result<std::vector<EntryRecord>> verify_restored(const fs::path& archive);

// An error whose chain holds PasswordNeeded becomes the refusal for encrypted file names, with
// `word` ("restored" or "discarded"); any other error is returned unchanged.
Error map_password_error(const fs::path& archive, Error error, std::string_view word = "restored");

// Removes one state file; a missing file counts as removed.
Result<void> remove_state_file(const fs::path& path);

// Computes the new index of an archive cut at committed_len, from the saved tail (and, for 7z
// and RAR, the bytes still in the archive). Writes nothing.
Result<RebuiltIndex> rebuild_index(std::string_view format, const std::vector<storage::Part>& parts,
                                   std::shared_ptr<const storage::SavedTail> tail, uint64_t committed_len,
                                   std::span<const LinkBack> links);

}  // namespace corvexia::restore

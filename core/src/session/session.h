// Deciding what a run on an archive is (a new extraction, the continuation of one a journal
// records, finishing only, or a refusal) before anything is modified; the output folder and the
// destination checks; leftover work files of an interrupted run; and the start of a new
// extraction, which writes its state files.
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

namespace corvexia::session {

namespace fs = std::filesystem;

// An archive argument resolved to its set's first volume (absolute, not canonical; the file
// need not exist) and the state files beside it.
struct ResolvedArchive {
  fs::path archive;
  journal::StatePaths state;
};

// What open_session decided. A refusal is an error returned instead.
struct Session {
  // No journal: the archive is opened and every destination was checked.
  struct New {
    archive::ArchivePtr archive;
    fs::path output;  // absolute
  };
  // A journal records an unfinished extraction: the archive reopened and proved unchanged.
  struct Resume {
    archive::ArchivePtr archive;
    journal::Journal journal;
  };
  // Every entry is written; only finishing remains.
  struct Finish {
    journal::Journal journal;
    // When extracting and the archive is still there: its parts held for the session, so that
    // no second run works on them at the same time.
    storage::StoragePtr held;
  };
  std::variant<New, Resume, Finish> value;
};

// The state files are beside the archive, unless its folder cannot take them (a read-only volume,
// a folder the user may only read) or they were kept in the user's state folder before.
Result<ResolvedArchive> resolve_archive(const fs::path& argument);

// Decides the run. `extracting` opens the archive for writing and turns on the destination
// tests and the journal-side repairs (undoing an interrupted restore, cutting an archive that is
// longer than the journal committed); inspection opens it read-only and changes nothing.
Result<Session> open_session(const fs::path& archive_path, const journal::StatePaths& state,
                             std::optional<fs::path> output, bool extracting,
                             std::optional<std::string> password,
                             std::shared_ptr<archive::ReadProgress> progress);

// The files of an opened archive's parts as they were after the opening: which file each path
// named, its size and its change times; to tell later whether the archive is still the one read.
struct PartsSnapshot {
  struct File {
    fs::path path;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const File&) const = default;
  };
  std::vector<File> files;
  bool operator==(const PartsSnapshot&) const = default;
};
// None when a part cannot be examined or its size is no longer the one the storage was opened with.
std::optional<PartsSnapshot> snapshot_parts(const storage::Storage& storage);

// A new extraction's session made from an archive that a read-only opening for inspection read
// (Session::New), without reading its index again: the parts are opened for writing (locked) and
// handed to the archive, and the destination checks of an extraction run. None, and the archive
// is let go, when it cannot be reused: a journal exists now, the archive is not a new one, or a
// part is not the file `snapshot` recorded (changed, replaced, another part found); the caller
// then opens the session again. Errors are the refusals the opening itself would give.
Result<std::optional<Session>> reuse_for_extraction(archive::ArchivePtr archive, const PartsSnapshot& snapshot,
                                                    const fs::path& archive_path,
                                                    const journal::StatePaths& state,
                                                    std::optional<fs::path> output);

// Removes the state files and the registry record found without a journal, with the temporary
// files of interrupted atomic writes of theirs: what a run stopped before its first journal write,
// or after finishing removed its journal, leaves. Only while no run can rely on them: the archive
// is gone, or this run could hold it. Never fails.
void remove_orphaned_state(const journal::StatePaths& state);

// Reopens the archive a journal records, checks that it is the one the extraction left and
// gives it the journal's resume point and case record.
Result<archive::ArchivePtr> reopen_archive(const journal::Journal& journal,
                                           std::shared_ptr<const storage::SavedTail> tail,
                                           bool extracting, const std::optional<std::string>& password,
                                           std::shared_ptr<archive::ReadProgress> progress);

// The recorded parts of an extraction that only needs finishing, held (locked) so that no second
// run works on them meanwhile; none when they cannot be opened (the archive is gone). Refuses
// when another run holds them.
Result<storage::StoragePtr> hold_finished_parts(const journal::Journal& journal);

// Accepts a continued extraction's output folder only when it is the journal's and either the
// user named it or this computer's registry of started extractions chose it. `command` ("extract"
// or "restore") is used in the hint of the refusals.
Result<void> check_output_folder(const journal::Journal& journal, const fs::path& archive_path,
                                 const std::optional<fs::path>& output, std::string_view command);

// The first part's file name, with "(+1 more part)" or "(+N more parts)" for a split archive.
std::string describe_archive(const archive::Archive& archive);

// --- output folder and destination checks --------------------------------------------------

// The default output folder beside the archive: its name without the volume and archive
// suffixes, or the whole name followed by "-extracted".
fs::path derive_output_folder(const fs::path& archive_path);
// The canonical folder holding path, lower-cased; none when it cannot be canonicalised.
std::optional<std::string> folder_key(const fs::path& path);
Result<void> check_output_not_link(const fs::path& folder);
// Refuses entries that would land on the archive's own files, on an existing work-file name,
// on a file where a folder belongs or on a folder where a file belongs.
Result<void> check_destinations(const archive::Archive& archive, const fs::path& output);
// From `position`, the next entry whose destination exists as something other than a real
// folder; `position` moves past it. None when the entries are used up.
const archive::Entry* find_existing_destination(const fs::path& output,
                                                std::span<const archive::Entry> entries,
                                                size_t& position);
// Refuses an entry with a name longer than the system allows, or whose destination, with the
// work-file or replaced-folder names added, would be longer than the system's path limit.
Result<void> check_path_lengths(const archive::Archive& archive, const fs::path& output);

// The longest path the system accepts, in bytes, and the longest name.
inline constexpr size_t kMaxPathBytes = 4095;
inline constexpr size_t kMaxNameBytes = 255;

// --- leftover work files -----------------------------------------------------------------------

// A continued extraction told to replace (or, with `keep`, to keep) the files that
// find_foreign_files reported: they are recorded as existing files of the journal's replace
// record, which the run moves aside before it extracts anything, as for a new extraction.
Result<void> replace_foreign_files(archive::Archive& archive, journal::Journal& journal,
                                   const journal::StatePaths& state, const std::vector<archive::RelPath>& files,
                                   bool keep);

// --- start of a new extraction ---------------------------------------------------------------

// The front end's decision on existing files: paths relative to the output folder.
struct ReplacePolicy {
  std::vector<archive::RelPath> keep;  // the existing file stays instead of the archive's copy
  std::vector<archive::RelPath> both;  // both copies stay
};

// The last checks before anything is changed, then the state files of a new extraction: the
// registry record, the tail file, the folders file and the first journal.
Result<journal::Journal> start_extraction(archive::Archive& archive, const journal::StatePaths& state,
                                          fs::path output, bool keep,
                                          const std::optional<ReplacePolicy>& policy);

}  // namespace corvexia::session

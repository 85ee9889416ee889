// The persisted state of one in-place extraction: the journal beside the archive's first volume,
// its companion files (tail, folders) and the atomic write that every state file goes through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/storage.h"
#include "util/error.h"

namespace corvexia::journal::folders {
struct Folder;
}

namespace corvexia::journal {

namespace fs = std::filesystem;

// The archive's first volume and the three state files beside it.
struct StatePaths {
  fs::path archive;  // absolute path of the first volume
  fs::path journal;  // archive + ".corvexia"
  fs::path tail;     // archive + ".corvexia-tail"
  fs::path folders;  // archive + ".corvexia-folders"
  fs::path links;    // archive + ".corvexia-links"
};

// A link entry met during extraction, created when every file exists.
struct Link {
  std::string path;    // relative to the output folder, as the archive names the entry
  std::string target;  // symbolic link: the link text; hard link: the relative path it links to
  bool hard = false;
  bool operator==(const Link&) const = default;
};

// Existing files the archive replaces.
struct Replace {
  bool moved = false;               // moved into .corvexia-replaced
  std::vector<std::string> keep;    // the existing file stays instead of the archive's
  std::vector<std::string> both;    // both stay; the extracted one gets a " (N)" name
  bool operator==(const Replace&) const = default;
};

// Fingerprint of the folders file.
struct Saved {
  uint64_t count = 0;
  uint32_t crc = 0;
  bool operator==(const Saved&) const = default;
};

// The links kept in the links file: its first `count` records, `length` bytes whose CRC-32 is
// `crc`. The file is only appended to, so recording a commit's links costs what they take, not
// what every earlier commit recorded; bytes after `length` are from a write that the journal
// never relied on.
struct LinksFile {
  uint64_t count = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
  bool operator==(const LinksFile&) const = default;
};

// A byte range a restore overwrites, with the bytes that were there before.
struct RestoringRange {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const RestoringRange&) const = default;
};

struct Journal {
  uint32_t version = 3;  // 3 to 9 by the content (version_for); a version-2 journal reads as 3
  std::string format;
  std::vector<storage::PartRecord> parts;
  uint64_t tail_start = 0;
  uint32_t tail_crc = 0;
  fs::path output;
  uint64_t total_size = 0;
  uint64_t committed_len = 0;
  std::vector<Link> links;
  std::optional<archive::Resume> resume;
  bool done = false;
  std::optional<std::vector<RestoringRange>> restoring;
  bool keep = false;
  std::optional<Replace> replace;
  std::vector<std::string> case_folders;
  bool case_beyond_ascii = false;
  std::optional<Saved> folders;
  bool folders_left = false;
  // The first links_file->count of `links` are in the links file, the rest in the journal.
  std::optional<LinksFile> links_file;
};

// Equal content; resume points inside compressed streams are compared by value.
bool operator==(const Journal& a, const Journal& b);

// What a reader looks at first, so that another format version is refused by its number.
struct Versioned {
  uint32_t version = 0;
};

// The journal format versions that are read; 2 reads as 3 and is never written.
inline constexpr uint32_t kOldestVersion = 2;
inline constexpr uint32_t kNewestVersion = 9;
// The largest journal file that is read, and so the largest that is written.
inline constexpr uint64_t kJournalLimit = 64ULL << 20;
// The most of the links file that is read, and so the most that is written.
inline constexpr uint64_t kLinksLimit = 256ULL << 20;

// Marker: an atomic write renamed its file over the target but could not flush the folder, so
// after a crash the target may hold either content. Shows the wrapped error.
class RenameUnflushed final : public ErrorNode {
 public:
  explicit RenameUnflushed(Error inner) : inner_(std::move(inner)) { cause = inner_.node().cause; }
  std::string text() const override { return inner_.text(); }
  std::string debug() const override { return "RenameUnflushed(" + inner_.debug() + ")"; }
  const ErrorNode* wrapped() const override { return &inner_.node(); }

 private:
  Error inner_;
};
// Whether a failed write may still have replaced its target: whoever relies on the old content
// must keep what the new content needs too.
inline bool may_have_replaced(const Error& error) { return error.has<RenameUnflushed>(); }

// A journal read back, with the tail file it relies on.
struct ReadJournal {
  Journal journal;
  std::shared_ptr<const storage::SavedTail> tail;
};

// The version a journal with this content is written with: 9 with a links file, otherwise 3 to 8
// (content_version).
uint32_t version_for(const Journal& journal);
// The version by the content other than the links file (3 to 8).
uint32_t content_version(const Journal& journal);

// The state files beside the first volume.
StatePaths derive_state_paths(const fs::path& first_volume);
// The state files of first_volume elsewhere: `base` with the same suffixes.
StatePaths derive_state_paths(const fs::path& first_volume, const fs::path& base);
// The temporary file of an atomic write to target: target with ".tmp" appended.
fs::path temporary_path(const fs::path& target);
// The temporary files that interrupted atomic writes of the journal, tail and folders files leave.
std::vector<fs::path> temporary_files(const StatePaths& paths);
// Replaces target's content so that it holds either its old or its new bytes, never a part:
// <target>.tmp is removed, created anew (never through a link), written, flushed, renamed over
// target, and the folder is flushed. When only that flush fails, the error is RenameUnflushed.
// The file is created with the permission bits `mode` (less the umask).
Result<void> write_file_atomically(const fs::path& target, std::span<const std::byte> bytes,
                                   uint32_t mode = 0644);
bool journal_exists(const StatePaths& paths);
// Serialises the journal in its compact JSON form and writes it atomically.
Result<void> write_journal(const Journal& journal, const StatePaths& paths);
// Appends the links that the links file does not hold yet to it (after cutting off anything past
// what the journal records), flushes it and notes them in links_file; then writes the journal,
// which relies on them. Links never pile up in the journal, which is rewritten at every commit.
// The links file is bounded by kLinksLimit: a write that would pass it fails with nothing written.
Result<void> save_journal(Journal& journal, const StatePaths& paths);
// The compact JSON bytes of a journal, with the links that the links file does not hold; fails
// for a path that is not valid UTF-8 and for a journal larger than kJournalLimit.
Result<std::string> serialize_journal(const Journal& journal);

// Writes the state of a new extraction in this order: the registry record (a failure is
// ignored), the tail file (the archive's bytes from tail_start to its end), the folders file
// (only when there are folders) and the first journal. Everything is encoded before the first
// write, so a name that cannot be recorded leaves nothing behind.
Result<Journal> create_state_files(const StatePaths& paths, const storage::Storage& storage,
                                   const fs::path& output, std::vector<std::string> case_folders,
                                   const std::vector<journal::folders::Folder>& folders,
                                   std::optional<Replace> replace, std::string format,
                                   uint64_t tail_start, uint64_t total_size, bool keep,
                                   bool case_beyond_ascii);
// Removes the journal first (a journal without the links or tail it relies on could never finish),
// then the links, tail and folders files and any temporary files of theirs, and last the registry
// record (with a temporary file of its own). Fails, with nothing
// removed, only while the journal stays. Once it is gone the extraction's state is gone with it:
// a later file that cannot be removed is left (a later run's clean-up removes it), the others
// still go, and the answer names each file left, as a warning.
Result<std::vector<std::string>> delete_state_files(const StatePaths& paths);

// Reads and checks the journal and its tail file; refuses, before anything is modified, a
// journal of another format version, one that is damaged or disagrees with its version, one
// of another archive, one that records bytes outside the archive or links outside the output
// folder, and a tail file that changed.
Result<ReadJournal> read_journal(const StatePaths& paths);
// The journal's text read as a Journal: version gate, record rules and the content's agreement
// with its version; `version` comes back recomputed. Errors name journal_path.
Result<Journal> parse_journal(std::string_view text, const fs::path& journal_path);
// The checks of a journal against its archive: parts, restore ranges and links.
Result<void> validate_journal(const Journal& journal, const StatePaths& paths);
// Puts the links that links_file records in the links file in front of the journal's own;
// refuses a links file that does not hold exactly those records.
Result<void> load_links(Journal& journal, const StatePaths& paths);

// When the journal was last written, for the Archive's `committed_at_ns`; none when that
// cannot be read. Taken before anything rewrites the journal.
std::optional<int64_t> journal_written_at(const StatePaths& state);

// An error saying that the archive is held by another run becomes the refusal "{} is in use by
// another Corvexia run. Nothing was modified"; any other error passes unchanged.
Error in_use_refusal(Error error);

// Puts the archive back exactly as the extraction left it when the journal records an
// interrupted restore: cuts it back to committed_len, writes the saved bytes back, then writes
// the journal without `restoring` (cleared in memory too). Does nothing without `restoring`.
// Until the journal is written the next run repeats the same writes with the same result.
Result<void> undo_restore(Journal& journal, const StatePaths& paths);

}  // namespace corvexia::journal

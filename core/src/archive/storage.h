// The files of an archive set opened as one byte stream (part 0 first), the reader over it,
// volume names and discovery, and giving the archive's space back.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "util/error.h"

namespace corvexia::archive {
// Shared counters filled while an archive's index is read and while volumes are SFV-checked.
struct ReadProgress {
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> total{0};
  // Set by whoever waits for the reading when it is no longer wanted: from then on every read of
  // a storage reader counting into these counters fails with ReadCancelled, so the reading ends
  // at its next read.
  std::atomic<bool> cancelled{false};
};

// Marker: the reading was given up (ReadProgress::cancelled); nothing is wrong with the archive.
class ReadCancelled final : public ErrorNode {
 public:
  std::string text() const override { return "the reading of the archive was cancelled"; }
  std::string debug() const override { return "ReadCancelled"; }
};
}  // namespace corvexia::archive

namespace corvexia::storage {

namespace fs = std::filesystem;
using archive::ReadProgress;

// Marker: part 0 is held by another run (its lock is taken). Shows the opening's refusal.
class InUse final : public ErrorNode {
 public:
  explicit InUse(fs::path path) : path_(std::move(path)) {}
  std::string text() const override {
    return path_.string() + " is in use by another program or Corvexia process";
  }
  std::string debug() const override { return "InUse(" + path_.string() + ")"; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One file of an archive set.
struct Part {
  fs::path path;
  uint64_t start = 0;  // offset of its first byte in the joined stream
  uint64_t size = 0;   // its length when the set was opened, or as the journal recorded it
};

// A part as the journal's `parts` list keeps it.
struct PartRecord {
  fs::path path;
  uint64_t size = 0;
  bool operator==(const PartRecord&) const = default;
};

// The archive's bytes from `offset` to its end, kept in memory (the journal's tail file), so a
// reader can still read an index that lay in the archive's released end.
struct SavedTail {
  uint64_t offset = 0;
  std::vector<std::byte> bytes;
};

class StorageReader;

// The opened set. Shared (std::shared_ptr) by the archive, its format object and readers.
class Storage {
 public:
  Storage(std::vector<Part> parts, platform::File part0, bool writable);
  // files: the handle of every part (closed for a part that was missing).
  Storage(std::vector<Part> parts, std::vector<platform::File> files, bool writable);

  const std::vector<Part>& parts() const { return *parts_; }
  const std::shared_ptr<const std::vector<Part>>& shared_parts() const { return parts_; }
  // End of the joined stream: the last part's start plus its size (0 without parts).
  uint64_t joined_length() const;
  bool writable() const { return writable_; }
  // Why a set opened for writing was opened read-only instead (the system's refusal to write its
  // first part: a read-only volume, a file the user may only read); none otherwise.
  const std::optional<Error>& write_refusal() const { return write_refusal_; }
  void set_write_refusal(Error error) { write_refusal_ = std::move(error); }

  // Read counters: every StorageReader made from this storage adds each count it returns.
  std::shared_ptr<ReadProgress> progress() const;
  void set_progress(std::shared_ptr<ReadProgress> progress);

  // While set, every operation that would change a part fails with
  // "refusing to modify {}: this extraction keeps the archive".
  void set_keep_guard(bool keep) { keep_guard_.store(keep); }
  bool keep_guard() const { return keep_guard_.load(); }
  // Set by a successful SFV check of the set.
  void set_sfv_checked(bool v) { sfv_checked_.store(v); }
  bool sfv_checked() const { return sfv_checked_.load(); }

  const platform::File& part0() const { return files_.front(); }
  // The handle part i has held since the set was opened for writing; none for a read-only set, a
  // part that was missing then, or one whose file was deleted since. Every change to a part goes
  // through it, so a file put at a part's path later is never the one changed.
  const platform::File* held_part(size_t i) const;
  // Lets go of part i's handle (its file was deleted: the space comes back with the last handle).
  void close_part(size_t i);

  // The keep-guard refusal, or success when the guard is clear.
  Result<void> check_not_kept() const;

 private:
  std::shared_ptr<const std::vector<Part>> parts_;
  mutable std::mutex progress_mutex_;
  std::shared_ptr<ReadProgress> progress_;
  std::vector<platform::File> files_;
  bool writable_ = false;
  std::optional<Error> write_refusal_;
  std::atomic<bool> keep_guard_{false};
  std::atomic<bool> sfv_checked_{false};
};

using StoragePtr = std::shared_ptr<Storage>;

enum class SeekFrom { Start, End, Current };

// Reads and seeks over the joined bytes of all parts. Each reader opens its own handles, so
// readers on different threads never share one. Within [0, end) a read never reports the end:
// bytes of parts that were deleted or cut read as zeros.
class StorageReader {
 public:
  StorageReader(std::shared_ptr<const std::vector<Part>> parts, std::shared_ptr<ReadProgress> progress,
                std::shared_ptr<const SavedTail> tail);

  // Reads at most buf.size() bytes, never across a part boundary; 0 only at or beyond the end.
  Result<size_t> read(std::span<std::byte> buf);
  // Repeats reads until buf is full or the end is reached; returns the count read.
  Result<size_t> read_full(std::span<std::byte> buf);
  // Fails with "bad seek" when the result would be below 0 or above the 64-bit range.
  Result<uint64_t> seek(SeekFrom from, int64_t amount);
  Result<uint64_t> seek_to(uint64_t position);
  Result<uint64_t> seek_relative(int64_t amount) { return seek(SeekFrom::Current, amount); }
  void rewind() { position_ = 0; }
  uint64_t position() const { return position_; }
  uint64_t stream_length() const { return end_; }

 private:
  std::shared_ptr<const std::vector<Part>> parts_;
  std::shared_ptr<ReadProgress> progress_;
  std::shared_ptr<const SavedTail> tail_;
  uint64_t end_ = 0;
  uint64_t position_ = 0;
  std::optional<size_t> cached_index_;
  platform::File cached_;
};

// --- opening -------------------------------------------------------------------------------

// Opens the parts (never empty) read-only or for reading and writing. For writing, a part that
// is a link is refused, every part's handle is kept, and part 0 is locked so that no second run
// changes it at the same time.
// When `writable` and the system refuses to write the first part (EROFS, EACCES, EPERM), the set
// is opened read-only instead, still locked against other runs, with the refusal kept
// (write_refusal): an extraction that keeps the archive never writes it.
Result<StoragePtr> open_parts(std::vector<Part> parts, bool writable);
// Opens the parts a journal recorded: sizes as recorded, starts summed; files not measured.
Result<StoragePtr> open_recorded_parts(const std::vector<PartRecord>& records, bool writable);
std::vector<PartRecord> part_records(const Storage& storage);
fs::path first_part_path(const Storage& storage);
// The first part whose file has more than one hard link.
std::optional<fs::path> find_linked_part(const std::vector<Part>& parts);
// The current length of a set that may have been shrunk; refuses parts that grew and holes.
Result<uint64_t> check_parts(const std::vector<Part>& parts);
StorageReader reader_at(const Storage& storage, std::shared_ptr<const SavedTail> tail = nullptr);
// Puts bytes back into the archive at offset (at most the current length).
Result<void> write_at(Storage& storage, uint64_t offset, std::span<const std::byte> bytes);
// The handle to change part i through (Storage::held_part); ENOENT for a part without one.
Result<const platform::File*> part_for_writing(const Storage& storage, size_t i);

// --- volume names and discovery ----------------------------------------------------------------

enum class VolumeNaming { PartStyle, OldStyle };

struct VolumeName {
  VolumeNaming naming = VolumeNaming::OldStyle;
  fs::path prefix;  // the path cut before the volume suffix, in the given spelling
  size_t width = 0; // digits after ".part" (part style only)
  uint64_t index = 0;
  bool upper_case = false;
};

struct NumberedName {
  fs::path prefix;  // the path cut before its last dot
  size_t width = 0;
  uint64_t number = 0;
};

std::optional<VolumeName> parse_volume_name(const fs::path& path);
std::optional<VolumeName> recognise_rar_volume(const fs::path& path);
std::optional<fs::path> rar_volume_path(const VolumeName& name, uint64_t index);
bool volume_exists(const VolumeName& name, uint64_t index);
std::optional<NumberedName> parse_numbered_name(const fs::path& path);
fs::path numbered_volume_path(const fs::path& prefix, size_t width, uint64_t n);
// Splits at the last occurrence of ".part".
std::optional<std::pair<std::string, std::string>> split_part_suffix(std::string_view text);
fs::path first_volume_path(const fs::path& path);
std::optional<fs::path> volume_path(const fs::path& first, uint64_t i);
Result<StoragePtr> open_volumes(const fs::path& path, bool writable);
// For numbered pieces of which the first count were found from first: the first missing piece
// and a piece further on that exists, when there is one a few numbers on. Such a set may be
// shorter than the file it was cut from.
std::optional<std::pair<fs::path, fs::path>> piece_after_gap(const fs::path& first, uint64_t count);

// --- giving space back -----------------------------------------------------------------------

// Cuts the joined stream back to length: deletes the parts wholly behind it, cuts the one that
// holds the new end. No flush.
Result<void> shrink_to(Storage& storage, uint64_t length);
// As shrink_to, flushing after every cut and cutting every part back to its recorded size.
Result<void> shorten_to(Storage& storage, uint64_t length);
// Releases [start, end) (whole 64 KiB blocks inside it); false when the volume cannot.
Result<bool> release_range(Storage& storage, uint64_t start, uint64_t end);
// Deletes every part whose path still names the file opened as it, letting go of its handle.
Result<void> delete_archive(StoragePtr storage);

}  // namespace corvexia::storage

// The archive model: an opened Archive is a list of units (groups of entries decoded together)
// in extraction order, the archive's last data first, plus its format object.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/storage.h"
#include "util/error.h"

namespace corvexia::archive {

namespace fs = std::filesystem;

// Windows file time: 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using FileTime = uint64_t;
inline constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// A relative path held as its components. Ordered component by component, each by its bytes,
// a shorter path first when it is a prefix. Shown joined with '/'.
struct RelPath {
  std::vector<std::string> components;

  RelPath() = default;
  explicit RelPath(std::vector<std::string> c) : components(std::move(c)) {}
  // Splits at '/' (and nothing else); empty pieces are dropped. For tests and internal paths.
  static RelPath parse(std::string_view text);

  bool empty() const { return components.empty(); }
  std::string str() const;  // joined with '/'
  fs::path to_path() const; // relative filesystem path
  RelPath parent() const;
  RelPath join(const std::string& name) const;
  bool starts_with(const RelPath& prefix) const;

  auto operator<=>(const RelPath&) const = default;
  bool operator==(const RelPath&) const = default;
};

struct RelPathHash {
  size_t operator()(const RelPath& p) const;
};

struct EntryKind {
  enum Tag { File, Folder, Symlink, HardLink };
  Tag tag = File;
  RelPath target;  // HardLink only: the entry it links to

  static EntryKind file() { return {File, {}}; }
  static EntryKind folder() { return {Folder, {}}; }
  static EntryKind symlink() { return {Symlink, {}}; }
  static EntryKind hard_link(RelPath target) { return {HardLink, std::move(target)}; }
  bool operator==(const EntryKind&) const = default;
};

// One archive member. It holds no checksum: each reader checks its own CRCs while decoding.
struct Entry {
  RelPath path;
  EntryKind kind;
  std::optional<uint32_t> mode;  // Unix mode bits recorded in the archive
  uint64_t size = 0;             // bytes of decoded data (0 for folders)
  std::optional<FileTime> modified;
};

// One decoding unit: a lone entry or a group decoded together.
struct Unit {
  std::vector<Entry> entries;  // in the order the unit's decoder produces them
  uint64_t id = 0;             // archive offset where the unit's bytes begin
  uint64_t index = 0;          // position in the format object's own table
  bool encrypted = false;
};

enum class RawSpanMethod { Stored, Deflate };

// Where an entry's bytes lie in the joined stream, so the engine can decode it itself.
struct RawSpan {
  std::optional<uint32_t> crc;
  uint64_t offset = 0;
  uint64_t length = 0;
  RawSpanMethod method = RawSpanMethod::Stored;
};

// The archive's record of entry names that differ only in case.
struct CaseRecord {
  std::vector<RelPath> recorded_folders;
  std::optional<std::pair<RelPath, RelPath>> first_beyond_ascii;
  std::map<RelPath, std::pair<RelPath, RelPath>> pairs;
  bool beyond_ascii = false;
};

struct VolumeProbe {
  bool releases_inside = false;
  uint64_t granularity = 1048576;
};

enum class PasswordCheck : uint8_t { Probe = 0, Headers = 1, ProbeUnlimited = 2 };

struct StreamPoint;  // a resume point inside a compressed tar stream (tar family)

// The journal's resume point.
struct Resume {
  uint64_t unit = 0;     // id of the unit the point lies in
  uint64_t written = 0;  // bytes of the current file already written
  uint64_t bit = 0;      // bit offset in the archive at which decoding restarts
  uint32_t crc = 0;      // CRC-32 of the file's data written so far
  std::shared_ptr<const StreamPoint> stream;
};

// A reader of one entry's decoded bytes. Reports the format's own errors (CRC mismatch,
// truncated data, wrong password) as read errors; 0 means the end of the entry's data.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  virtual Result<size_t> read(std::span<std::byte> buf) = 0;
};

// Called once per entry with the entry and a reader of its data.
using EntryHandler = std::function<Result<void>(const Entry&, EntryReader&)>;

class Extractor {
 public:
  virtual ~Extractor() = default;
  // Decodes the unit's entries in order, calling the handler exactly once per entry.
  virtual Result<void> extract(const Unit& unit, const EntryHandler& handler) = 0;
};

class ResumableStream;  // the compressed-tar view of a format object (tar family)

// The format object of one opened archive.
class ArchiveFormat {
 public:
  virtual ~ArchiveFormat() = default;
  // A fresh, independent extractor with its own StorageReader.
  virtual Result<std::unique_ptr<Extractor>> make_extractor(uint32_t threads) const = 0;
  // Asked only for a unit of one unencrypted File entry.
  virtual Result<std::optional<RawSpan>> raw_span(const Unit& unit) const { return std::nullopt; }
  virtual ResumableStream* resumable() { return nullptr; }
  virtual bool decodes_serially() const { return false; }
  virtual std::optional<std::string> in_place_refusal() const { return std::nullopt; }
  virtual PasswordCheck password_check_kind() const { return PasswordCheck::Probe; }
  virtual Result<void> verify_password() const { return {}; }
};

// What open_format gives: units in the reader's order, the format's journal name, the format
// object and where the archive's tail begins.
struct OpenedFormat {
  std::vector<Unit> units;
  std::string format_name;  // "zip", "tar", "7z", "rar", "tar.gz", "tar.xz"
  std::unique_ptr<ArchiveFormat> format;
  uint64_t tail_start = 0;
};

// What a resume passes to open_format.
struct JournalRecord {
  std::string format;
  std::shared_ptr<const storage::SavedTail> tail;
  const Resume* resume = nullptr;
};

struct Archive {
  std::optional<Resume> resume;
  std::vector<Unit> units;  // strictly descending id
  storage::StoragePtr storage;
  std::string format_name;
  std::unique_ptr<ArchiveFormat> format;
  CaseRecord case_record;
  uint64_t tail_start = 0;
  uint64_t length = 0;
  bool own_files_present = false;
  // When the journal of a continued extraction was last written (nanoseconds since 1970): the
  // files an interrupted run left at the destinations still to extract were written after it.
  // None: no file there is taken for this extraction's own.
  std::optional<int64_t> committed_at_ns;

  // The entry a resume point inside a file continues: the first of the first unit. None for a
  // point inside a compressed stream, whose file the units no longer hold.
  const Entry* continued_entry() const {
    if (!resume || resume->stream || units.empty() || units.front().entries.empty()) return nullptr;
    return &units.front().entries.front();
  }

  // The volume probe, computed once on first use (space::probe_volume).
  VolumeProbe volume_probe();

 private:
  std::once_flag probe_once_;
  VolumeProbe probe_;
};

using ArchivePtr = std::unique_ptr<Archive>;

// Opens the set whose first volume is path, detects its format, builds the units and runs the
// layout checks.
Result<ArchivePtr> open_archive(const fs::path& first_volume, bool writable,
                                std::optional<std::string> password,
                                std::shared_ptr<ReadProgress> progress);
// Detects the format (or takes the journal's) and opens it.
Result<OpenedFormat> open_format(const storage::StoragePtr& storage, const JournalRecord* journal,
                                 const std::optional<std::string>& password);
// Refuses layouts that in-place extraction cannot handle safely and assembles the Archive.
Result<ArchivePtr> check_layout(const storage::StoragePtr& storage, OpenedFormat opened,
                                uint64_t length);
// The tail limit of open_archive: at most 1,000,000,000 bytes after the last entry.
Result<void> check_tail_limit(uint64_t joined_length, uint64_t tail_start);

// Turns an archive name into a safe relative path, or none.
std::optional<RelPath> safe_relative_path(std::string_view name);
Error error_outside_destination(std::string_view name);

inline constexpr uint64_t kTailLimit = 1000000000ULL;

}  // namespace corvexia::archive

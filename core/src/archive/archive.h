// The archive model: an opened Archive is a list of units (groups of entries decoded together)
// in extraction order, the archive's last data first, plus its format object.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/storage.h"
#include "util/error.h"

namespace corvexia::archive {

namespace fs = std::filesystem;

// Windows file time: 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using FileTime = uint64_t;
inline constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// The components of a relative path, kept in one string with a '/' between two of them (no
// component holds a '/'), so that a path takes one allocation at most however many components it
// has. Read as a sequence of std::string_view; it grows and shrinks at its end. Indexing and size()
// walk the text, so loops over a path's components iterate instead. A path of one empty component
// cannot be told from the empty path.
class PathComponents {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return text_.substr(begin_, end_ - begin_); }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const { return begin_ == other.begin_; }

   private:
    friend class PathComponents;
    const_iterator(std::string_view text, size_t begin);
    std::string_view text_;
    size_t begin_ = 0;  // text_.size() + 1 at the end
    size_t end_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  PathComponents() = default;

  const_iterator begin() const { return const_iterator(text_, 0); }
  const_iterator end() const { return const_iterator(text_, text_.size() + 1); }
  bool empty() const { return text_.empty(); }
  size_t size() const;
  std::string_view front() const;
  std::string_view back() const;
  std::string_view operator[](size_t i) const;

  void push_back(std::string_view component);
  void emplace_back(std::string_view component) { push_back(component); }
  void pop_back();
  void shrink_to_fit() { text_.shrink_to_fit(); }

  // The components joined with '/'.
  const std::string& text() const { return text_; }

  bool operator==(const PathComponents&) const = default;
  // Component by component, each by its bytes, a shorter sequence first when it is a prefix.
  std::strong_ordering operator<=>(const PathComponents& other) const;

 private:
  std::string text_;
};

// A relative path held as its components. Ordered component by component, each by its bytes,
// a shorter path first when it is a prefix. Shown joined with '/'.
struct RelPath {
  PathComponents components;

  RelPath() = default;
  explicit RelPath(const std::vector<std::string>& c);
  // Splits at '/' (and nothing else); empty pieces are dropped. For tests and internal paths.
  static RelPath parse(std::string_view text);

  bool empty() const { return components.empty(); }
  std::string str() const { return components.text(); }  // joined with '/'
  std::string_view view() const { return components.text(); }  // joined with '/'
  fs::path to_path() const; // relative filesystem path
  RelPath parent() const;
  RelPath join(std::string_view name) const;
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

// Whether a hard link may point at an entry of this kind: a file, or a symbolic link (the hard link
// is then a second name of the symbolic link itself).
inline bool can_be_hard_link_target(const EntryKind& kind) {
  return kind.tag == EntryKind::File || kind.tag == EntryKind::Symlink;
}

// One archive member. It holds no checksum: each reader checks its own CRCs while decoding.
struct Entry {
  RelPath path;
  EntryKind kind;
  std::optional<uint32_t> mode;  // Unix mode bits recorded in the archive
  uint64_t size = 0;             // bytes of decoded data (0 for folders)
  std::optional<FileTime> modified;
  uint8_t modified_ns = 0;       // nanoseconds below modified's 100 ns units (0-99), where recorded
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

  // The volume probe, computed once on first use (archive::space::probe_volume).
  VolumeProbe volume_probe();

 private:
  std::once_flag probe_once_;
  VolumeProbe probe_;
};

using ArchivePtr = std::unique_ptr<Archive>;

// The most memory an archive's entry list may take, as entry_footprint counts it: the entry
// records and the texts of their paths (and, for a reader that keeps more per entry, what it
// keeps). Reading an index whose list would pass it stops there, so that a small archive of many
// entries cannot make the opening run out of memory. About six million entries of 60-byte paths
// fit; opening and checking such a list takes about twice the limit at its peak, while the list
// moves into place.
inline constexpr uint64_t kEntryListLimit = 1000000000ULL;

// The bytes that one entry takes in memory: its record and the heap texts of its paths.
uint64_t entry_footprint(const Entry& entry);

// Marker: an archive's entry list would pass the limit. Shows the refusal; nothing is modified
// when it is returned.
class TooManyEntries final : public ErrorNode {
 public:
  explicit TooManyEntries(uint64_t limit) : limit_(limit) {}
  std::string text() const override;
  std::string debug() const override { return "TooManyEntries"; }

 private:
  uint64_t limit_;
};

// Adds up the memory of an entry list while a reader builds it, and refuses (TooManyEntries)
// once it passes the limit.
class EntryListBudget {
 public:
  EntryListBudget();
  Result<void> add(uint64_t bytes);
  Result<void> add(const Entry& entry) { return add(entry_footprint(entry)); }

 private:
  uint64_t used_ = 0;
  uint64_t limit_;
};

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

// What separates folders in a name: '/' and '\' (names made on Windows), or '/' alone (POSIX
// tar names, where a backslash is an ordinary character).
enum class Separators { SlashAndBackslash, Slash };
// Turns an archive name into a safe relative path, or none.
std::optional<RelPath> safe_relative_path(std::string_view name,
                                          Separators separators = Separators::SlashAndBackslash);
Error error_outside_destination(std::string_view name);

inline constexpr uint64_t kTailLimit = 1000000000ULL;

}  // namespace corvexia::archive

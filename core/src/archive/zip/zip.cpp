// The ZIP format object: opens the central directory (as stated, else by searching for it),
// refuses what in-place extraction cannot handle (overlapping entries, repeated names, names
// that leave the destination, methods we cannot decode), and makes one unit per entry.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "archive/readers.h"
#include "archive/zip/zip_internal.h"
#include "archive/names.h"

namespace corvexia::zip {

namespace {

using archive::Entry;
using archive::EntryKind;
using archive::Unit;

// Held jointly by the format object and its extractors, so an extractor stays usable after the
// format object is gone. The directory is const once it is in here.
struct ZipShared {
  storage::StoragePtr storage;
  std::shared_ptr<const Directory> directory;
  std::optional<std::string> password;
};

// Turns a unit back into its directory entry through unit.index and streams that entry to the
// handler. Each extractor has a reader of its own, so the read position is not shared between
// extractors.
class ZipExtractor final : public archive::Extractor {
 public:
  explicit ZipExtractor(std::shared_ptr<const ZipShared> shared)
      : shared_(std::move(shared)), reader_(storage::reader_at(*shared_->storage)) {}

  Result<void> extract(const Unit& unit, const archive::EntryHandler& handler) override {
    // Tested before anything is read, and reported as its own error type so that a caller can tell
    // a missing password from a damaged archive.
    if (unit.encrypted && !shared_->password) return fail(Error::make<PasswordNeeded>());
    const auto& entries = shared_->directory->entries;
    // open_zip puts exactly one entry in a unit; a unit of any other shape did not come from it.
    if (unit.index >= entries.size() || unit.entries.size() != 1) return fail("this unit is not in the archive");
    auto stream = CVX_TRY(open_entry(reader_, entries[unit.index], shared_->password));
    // The stream belongs to this call and is destroyed on return, so the handler must not keep a
    // reference to it.
    return handler(unit.entries.front(), *stream);
  }

 private:
  // Must stay declared before reader_: members are initialised in declaration order, and reader_
  // is built from shared_->storage.
  std::shared_ptr<const ZipShared> shared_;
  storage::StorageReader reader_;
};

class ZipFormat final : public archive::ArchiveFormat {
 public:
  explicit ZipFormat(std::shared_ptr<const ZipShared> shared) : shared_(std::move(shared)) {}

  Result<std::unique_ptr<archive::Extractor>> make_extractor(uint32_t) const override {
    return std::unique_ptr<archive::Extractor>(std::make_unique<ZipExtractor>(shared_));
  }

  // Tells where an entry's compressed bytes lie in the file, for use without a decoding stream.
  // Empty, rather than an error, when the entry is encrypted or uses a method other than stored or
  // deflate.
  Result<std::optional<archive::RawSpan>> raw_span(const Unit& unit) const override {
    const auto& entries = shared_->directory->entries;
    if (unit.index >= entries.size()) return fail("this unit is not in the archive");
    const DirEntry& e = entries[unit.index];
    if (unit.encrypted || e.encrypted || (e.method != kMethodStored && e.method != kMethodDeflate))
      return std::nullopt;
    auto reader = storage::reader_at(*shared_->storage);
    // Looked up again instead of taken from e.data_start, because check_layout, which fills that
    // field, does not run when open_zip was given a saved tail.
    uint64_t start = CVX_TRY(find_data_start(reader, e));
    archive::RawSpan span;
    span.crc = e.crc;
    span.offset = start;
    span.length = e.compressed;
    span.method = e.method == kMethodStored ? archive::RawSpanMethod::Stored : archive::RawSpanMethod::Deflate;
    return span;
  }

 private:
  std::shared_ptr<const ZipShared> shared_;
};

// Wording for the refusal in check_decodable only; a number without a known name is printed as it
// is.
std::string method_text(uint16_t method) {
  switch (method) {
    case 1: return "method 1 (Shrink)";
    case 2: case 3: case 4: case 5: return fmt::format("method {} (Reduce)", method);
    case 6: return "method 6 (Implode)";
    case 10: return "method 10 (PKWARE DCL Implode)";
    case 18: return "method 18 (IBM TERSE)";
    case 19: return "method 19 (IBM LZ77 z)";
    case 96: return "method 96 (JPEG)";
    case 97: return "method 97 (WavPack)";
    case 98: return "method 98 (PPMd)";
    default: return fmt::format("method {}", method);
  }
}

// An in-place extraction must never meet an entry it cannot decode halfway, so those are
// refused before anything is planned.
Result<void> check_decodable(const Directory& dir) {
  for (const auto& e : dir.entries) {
    // Bit 6 of the general purpose flags marks strong encryption, which is a different scheme from
    // the AES one tested next.
    if (e.flags & 0x40)
      return fail(unsupported(Error::fmt(
          "'{}' uses PKWARE strong encryption, which Corvexia cannot decode. Nothing was modified", e.name)));
    if (e.aes && (e.aes->version < 1 || e.aes->version > 2))
      return fail(unsupported(Error::fmt(
          "'{}' is encrypted with AES version {}, which Corvexia cannot decode. Nothing was modified", e.name,
          e.aes->version)));
    // Strengths 1, 2 and 3 stand for 128, 192 and 256-bit keys.
    if (e.aes && (e.aes->strength < 1 || e.aes->strength > 3))
      return fail(unsupported(Error::fmt(
          "'{}' is encrypted with an unknown AES strength ({}), which Corvexia cannot decode. Nothing was modified",
          e.name, e.aes->strength)));
    switch (e.method) {
      case kMethodStored: case kMethodDeflate: case kMethodDeflate64: case kMethodBzip2:
      case kMethodLzma: case kMethodZstd: case kMethodXz:
        break;
      default:
        return fail(unsupported(Error::fmt(
            "'{}' is compressed with {}, which Corvexia cannot decode. Nothing was modified", e.name,
            method_text(e.method))));
    }
  }
  return {};
}

// Refuses entries whose bytes overlap one another or the central directory, and names that
// repeat. Returns where the last entry's data ends.
Result<uint64_t> check_layout(storage::StorageReader& reader, Directory& dir) {
  // One pair per entry, from its local header to the end of its compressed data. A data descriptor
  // after the data is not counted.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(dir.entries.size());
  uint64_t tail_start = 0;
  prefetch_data_starts(reader, dir.entries);
  for (auto& e : dir.entries) {
    uint64_t start = CVX_TRY(find_data_start(reader, e));
    // Stored in the directory itself, which is why it is taken by non-const reference.
    e.data_start = start;
    uint64_t end = start + e.compressed;  // find_data_start refuses an overflow
    spans.emplace_back(e.local_offset, end);
    tail_start = std::max(tail_start, end);
  }
  // Once sorted by start, comparing neighbours is enough: if no span runs past the start of the
  // next one, no two spans overlap.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 0; i < spans.size(); ++i) {
    // Spans may touch. With (0, 100), (100, 250) and the central directory at 250 all is well; a
    // second span starting at 90 fails, as do two entries that share one local header. The last
    // span has no neighbour and is held against the directory.
    uint64_t limit = i + 1 < spans.size() ? spans[i + 1].first : dir.cd_offset;
    if (spans[i].second > limit || spans[i].second > dir.cd_offset)
      return fail("entries in this archive overlap, which in-place extraction cannot handle safely");
  }
  // The views point into the entries' raw_name strings, so dir.entries must not change while the
  // set is in use.
  std::unordered_set<std::string_view> names;
  names.reserve(dir.entries.size());
  for (const auto& e : dir.entries) {
    if (!names.insert(e.raw_name).second)
      return failf("'{}' appears more than once in the archive; extraction refused", e.name);
  }
  // Stays 0 for an archive without entries.
  return tail_start;
}

// Gives the path to create, or the most fitting refusal. An empty path is accepted only for a
// folder.
Result<archive::RelPath> entry_path(const DirEntry& e, bool folder) {
  auto path = enclosed_name(e.name);
  if (path && (!path->empty() || folder)) return std::move(*path);
  // From here the result is a failure either way; the second parse only picks the message. A name
  // that stays inside the destination but has a component Windows cannot create gets that reason,
  // anything else is reported as leaving the destination.
  if (auto safe = archive::safe_relative_path(e.name)) {
    for (const auto& c : safe->components) {
      if (auto reason = archive::names::windows_name_problem(c))
        return failf("'{}' cannot be created at this location: {}. The archive was not modified", e.name, *reason);
    }
  }
  return fail(archive::error_outside_destination(e.name));
}

}  // namespace

// Opens in a fixed order: directory, decodability, layout, then units. A failure in any of these
// returns before a format object exists.
Result<archive::OpenedFormat> open_zip(const storage::StoragePtr& storage, std::shared_ptr<const storage::SavedTail> tail,
                                       const std::optional<std::string>& password) {
  auto reader = storage::reader_at(*storage, tail);
  auto dir = read_directory(reader, false);
  // The searching attempt replaces the first result, so the error reported below is the one from
  // the search.
  if (!dir) dir = read_directory(reader, true);
  if (!dir) {
    // A file that starts with a local header is a ZIP archive whose end is missing or damaged.
    std::array<std::byte, 4> head{};
    // Read without a seek, so it needs a new reader; the first one has been moved by the directory
    // search. A failed read counts as 0 bytes and so as no local header.
    auto start = storage::reader_at(*storage, tail);
    const bool local_header = start.read_full(head).value_or(0) == head.size() && head[0] == std::byte{'P'} &&
                              head[1] == std::byte{'K'} && head[2] == std::byte{3} && head[3] == std::byte{4};
    // An Unsupported error means the directory was understood but not accepted, so it must not be
    // described as truncation.
    if (local_header && !dir.error().has<Unsupported>()) {
      return fail(std::move(dir).error().context(
          "this ZIP archive looks truncated (cut short, as an incomplete download or copy leaves it) or its index "
          "at the end is damaged. Nothing was modified"));
    }
    return fail(std::move(dir).error().context("this is not a ZIP archive Corvexia can read"));
  }
  CVX_TRY(check_decodable(*dir));

  // With a saved tail its offset is taken as it is and check_layout is not run, so the entries'
  // data_start fields are not filled in here.
  uint64_t tail_start = tail ? tail->offset : CVX_TRY(check_layout(reader, *dir));

  archive::OpenedFormat out;
  out.units.reserve(dir->entries.size());
  for (size_t i = 0; i < dir->entries.size(); ++i) {
    const DirEntry& e = dir->entries[i];
    // The name alone decides, with either slash, and it takes precedence over a symlink mode
    // below.
    bool folder = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    Entry entry;
    entry.path = CVX_TRY(entry_path(e, folder));
    entry.mode = entry_mode(e.made_by, e.external_attributes);
    // A high byte of 3 in made_by means Unix, as in 0x0314. Otherwise, attributes above 0xFFFF
    // show that the upper half, where a Unix mode is kept, is in use.
    bool unix_made = (e.made_by >> 8) == 3 || e.external_attributes > 0xFFFF;
    if (folder) {
      entry.kind = EntryKind::folder();
    } else if (entry.mode && (*entry.mode & 0xF000) == 0xA000 && unix_made) {
      entry.kind = EntryKind::symlink();
    } else {
      entry.kind = EntryKind::file();
    }
    entry.size = e.size;
    entry.modified = extra_field_time(e.extra);
    // The DOS fields are the fallback: they count in steps of two seconds and carry no time zone.
    if (!entry.modified) entry.modified = dos_time_to_file_time(e.dos_date, e.dos_time);
    Unit unit;
    unit.entries.push_back(std::move(entry));
    // The id is the local header's offset, while index is the position in the directory. The
    // extractor and raw_span look entries up by index, so the directory's order must not change
    // after this.
    unit.id = e.local_offset;
    unit.index = i;
    unit.encrypted = e.encrypted;
    out.units.push_back(std::move(unit));
  }
  auto shared = std::make_shared<ZipShared>();
  shared->storage = storage;
  // Moves the directory out, so this has to follow the loop above, which still refers to its
  // entries.
  shared->directory = std::make_shared<const Directory>(std::move(*dir));
  shared->password = password;
  out.format_name = "zip";
  out.format = std::make_unique<ZipFormat>(std::move(shared));
  out.tail_start = tail_start;
  return out;
}

}  // namespace corvexia::zip

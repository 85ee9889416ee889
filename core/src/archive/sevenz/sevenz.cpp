// The 7z format object: opening with the layout refusals of in-place extraction, one unit per
// block plus one for the entries without data, and the extractor that decodes a block once
// and hands its files over in order.
#include <algorithm>
#include <limits>

#include "archive/readers.h"
#include "archive/sevenz/sevenz_internal.h"
#include "archive/storage.h"
#include "util/crc32.h"

namespace corvexia::sevenz {

using archive::Entry;
using archive::EntryKind;
using archive::Unit;

namespace {

// Stands in Unit::index for the unit of entries that need no block, so extract must test it before
// using the index.
constexpr uint64_t kNoBlock = std::numeric_limits<uint64_t>::max();

// Holds what extraction needs after opening. Extractors keep a reference to this object, so it
// must outlive them, and they read the header without changing it.
class SevenZFormat final : public archive::ArchiveFormat {
 public:
  SevenZFormat(Header header, std::vector<uint64_t> offsets, std::u16string password,
               storage::StoragePtr storage)
      : header_(std::move(header)),
        offsets_(std::move(offsets)),
        password_(std::move(password)),
        storage_(std::move(storage)) {}

  Result<std::unique_ptr<archive::Extractor>> make_extractor(uint32_t threads) const override;

  const Header& header() const { return header_; }
  // Archive offsets of the packed streams.
  const std::vector<uint64_t>& offsets() const { return offsets_; }
  const std::u16string& password() const { return password_; }
  const storage::StoragePtr& storage() const { return storage_; }

 private:
  Header header_;
  std::vector<uint64_t> offsets_;
  std::u16string password_;
  storage::StoragePtr storage_;
};

class EmptyReader final : public archive::EntryReader {
 public:
  Result<size_t> read(std::span<std::byte>) override { return 0; }
};

// Exactly one file's bytes from the block's decoded stream, with its CRC checked at the end.
class FileReader final : public archive::EntryReader {
 public:
  FileReader(codec::ByteSource& block, const FileRecord& file)
      : block_(block), file_(file), left_(file.size) {}

  Result<size_t> read(std::span<std::byte> buf) override {
    // A file without data ends at once, before its CRC would be looked at.
    if (left_ == 0 || buf.empty()) return 0;
    // The block's stream runs on into the next file, so a large buffer must be cut to this file's
    // end.
    if (buf.size() > left_) buf = buf.first(size_t(left_));
    const size_t n = CVX_TRY(block_.read(buf));
    if (n == 0) return failf("the data of '{}' ends early in its 7z block", file_.name);
    crc_.update(buf.first(n));
    left_ -= n;
    // Tested on the read that delivers the last byte, so that read returns the error in place of
    // its count. A handler that stops early has not seen the check; drain() completes it.
    if (left_ == 0 && file_.crc && crc_.value() != *file_.crc)
      return failf("'{}' fails its CRC check", file_.name);
    return n;
  }
  // Reads what the handler left unread, so the next file starts at its place.
  Result<void> drain() {
    std::vector<std::byte> buf(1 << 16);
    while (left_ > 0)
      if (CVX_TRY(read(buf)) == 0) break;
    return {};
  }

 private:
  codec::ByteSource& block_;
  const FileRecord& file_;
  uint64_t left_;
  util::Crc32 crc_;
};

class SevenZExtractor final : public archive::Extractor {
 public:
  SevenZExtractor(storage::StorageReader reader, const SevenZFormat& format, uint32_t threads)
      : reader_(std::move(reader)), format_(format), threads_(threads) {}

  // The block's decoded stream can only move forward, so files are served in stored order, each
  // from where the one before it ended. An error from a handler or a file ends the whole unit.
  Result<void> extract(const Unit& unit, const archive::EntryHandler& handler) override {
    if (unit.index == kNoBlock) {
      for (const Entry& e : unit.entries) {
        EmptyReader empty;
        CVX_TRY(handler(e, empty));
      }
      return {};
    }
    const Header& h = format_.header();
    if (unit.index >= h.blocks.size()) return fail(std::string(kInconsistent));
    if (unit.encrypted && format_.password().empty()) return fail(Error::make<PasswordNeeded>());
    const auto read = read_at(reader_);
    auto block = open_block(h, size_t(unit.index), read, format_.password(), format_.offsets());
    if (!block) return fail(std::move(block).error().context("decoding a 7z block"));
    const auto [first, end] = h.block_files[size_t(unit.index)];
    // Entries are matched to files by position, so the unit must list the block's range in full,
    // as open_7z builds it.
    if (end - first != unit.entries.size()) return fail(std::string(kInconsistent));
    for (size_t f = first; f < end; ++f) {
      const Entry& entry = unit.entries[f - first];
      const FileRecord& file = h.files[f];
      // Such an entry lies between files of the block but owns none of its bytes, so the stream is
      // left alone.
      if (!file.has_data) {
        EmptyReader empty;
        CVX_TRY(handler(entry, empty));
        continue;
      }
      FileReader reader(**block, file);
      CVX_TRY(handler(entry, reader));
      // Without this, a handler that skips a file or reads part of it would leave the next file
      // starting in the wrong bytes.
      CVX_TRY(reader.drain());
    }
    return {};
  }

 private:
  storage::StorageReader reader_;
  const SevenZFormat& format_;
  [[maybe_unused]] uint32_t threads_;
};

Result<std::unique_ptr<archive::Extractor>> SevenZFormat::make_extractor(uint32_t threads) const {
  // Each extractor gets a reader of its own, so the seeks of one do not move another.
  return std::make_unique<SevenZExtractor>(storage::reader_at(*storage_), *this, threads);
}

std::string method_name(std::span<const uint8_t> id) {
  const auto m = codec::sz_method_number(id);
  if (m == codec::sz_method::kDeflate64) return "the DEFLATE64 compression method";
  if (m == codec::sz_method::kLzs) return "the LZS compression method";
  if (m == codec::sz_method::kLizard) return "the LIZARD compression method";
  return fmt::format("a compression method this build does not know ({})", method_hex(id));
}

// Looks through the coders of each block before any unit is built, so an unknown method stops the
// open and not an extraction halfway. A resumed archive has been changed already, hence the
// wording tied to fresh.
Result<void> check_methods(const Header& h, bool fresh) {
  for (const Block& b : h.blocks)
    for (const Coder& c : b.coders) {
      const auto m = codec::sz_method_number(c.method);
      if (m && codec::sz_method_supported(*m)) continue;
      return fail(unsupported(Error::fmt("this 7z archive uses {}, which this build does not decode.{}",
                                         method_name(c.method), fresh ? " Nothing was modified" : "")));
    }
  return {};
}

// Decodes the same number form as ByteReader::number, but straight from storage, for a header
// whose raw bytes are not kept. Nine bytes are the longest form; a shorter read near the end is
// fine as long as the bytes this number needs are there.
Result<uint64_t> read_number_at(storage::StorageReader& reader, uint64_t pos) {
  std::array<std::byte, 9> b{};
  CVX_TRY(reader.seek_to(pos));
  const size_t n = CVX_TRY(reader.read_full(b));
  if (n == 0) return fail("the 7z header lies beyond the end of the archive");
  const uint8_t first = uint8_t(b[0]);
  uint8_t mask = 0x80;
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    if ((first & mask) == 0) return value | (uint64_t(first & (mask - 1u)) << (8 * i));
    if (i + 1 >= n) return fail("the 7z header lies beyond the end of the archive");
    value |= uint64_t(uint8_t(b[i + 1])) << (8 * i);
    mask >>= 1;
  }
  return value;
}

// The refusals of a fresh open: packed streams out of order or unused, and a header that
// lies among the packed data.
Result<void> check_fresh_layout(const Header& h, storage::StorageReader& reader,
                                const StartHeader& start, uint64_t packed_end) {
  uint64_t used = 0;
  for (const Block& b : h.blocks) {
    if (b.first_packed != used) return fail(std::string(kInconsistent));
    uint64_t in = 0;
    for (const Coder& c : b.coders) in += c.in_streams;
    // Keeps the next line from wrapping.
    if (in + 1 < b.coders.size()) return fail(std::string(kInconsistent));
    // With one output per coder, all but one output are bound to inputs, and the inputs left over
    // come from packed streams. Four coders with 7 inputs in total give 7 - 4 + 1 = 4. The next
    // block has to begin exactly there.
    used += in - b.coders.size() + 1;
  }
  if (used > h.pack_sizes.size()) return fail(std::string(kInconsistent));
  if (used < h.pack_sizes.size())
    return fail(
        "this 7z archive holds packed data that no block uses, which cannot be extracted in place "
        "safely. Nothing was modified");
  const uint64_t header_pos = kStartHeaderSize + start.next_offset;
  // A sum smaller than one of its parts has wrapped.
  if (header_pos < start.next_offset) return fail(std::string(kInconsistent));
  std::vector<uint64_t> positions{header_pos};
  std::array<std::byte, 2> first{};
  CVX_TRY(reader.seek_to(header_pos));
  if (CVX_TRY(reader.read_full(first)) == 2 && uint8_t(first[0]) == kEncodedHeader &&
      uint8_t(first[1]) == kPackInfo) {
    // An encoded header has packed data of its own elsewhere, and losing that would lose the
    // header too. Its position is the number right after the two ids, counted from the end of the
    // start header.
    const uint64_t pos = CVX_TRY(read_number_at(reader, header_pos + 2));
    if (pos > std::numeric_limits<uint64_t>::max() - kStartHeaderSize)
      return fail(std::string(kInconsistent));
    positions.push_back(kStartHeaderSize + pos);
  }
  for (uint64_t p : positions)
    if (p < packed_end)
      return fail(
          "the header of this 7z archive lies among its packed data instead of after it, so "
          "extracting in place would destroy it before the extraction completes. Nothing was "
          "modified");
  return {};
}

}  // namespace

Result<Entry> entry_from_7z(const FileRecord& file) {
  Entry e;
  auto path = archive::safe_relative_path(file.name);
  if (!path) return fail(archive::error_outside_destination(file.name));
  e.path = std::move(*path);
  e.kind = file.is_dir ? EntryKind::folder() : EntryKind::file();
  // With bit 0x8000 set, the upper 16 bits are taken as a Unix mode. For 0xA1FF8000 the mode is
  // 0xA1FF, octal 120777, whose type bits mark a symbolic link. An entry already marked as a
  // folder stays one.
  if (file.attributes && (*file.attributes & 0x8000)) {
    e.mode = *file.attributes >> 16;
    if (!file.is_dir && (*file.attributes & 0xF0000000u) == 0xA0000000u) e.kind = EntryKind::symlink();
  }
  e.size = file.size;
  // A time of 2^63 or more is not a valid file time: left out.
  if (file.mtime && *file.mtime < (uint64_t(1) << 63)) e.modified = *file.mtime;
  return e;
}

// Returns where each block's packed data starts, and where the packed data as a whole ends. With
// pack_pos 0 and streams of 10, 20 and 30 bytes, the streams start at 32, 42 and 62 and the end is
// 92. A block's own end is the next block's start, so callers depend on blocks being in stream
// order.
Result<std::pair<std::vector<uint64_t>, uint64_t>> block_offsets(const Header& h) {
  const auto inconsistent = [] { return fail(std::string(kInconsistent)); };
  uint64_t base = kStartHeaderSize + h.pack_pos;
  if (base < h.pack_pos) return inconsistent();
  std::vector<uint64_t> stream_start;
  stream_start.reserve(h.pack_sizes.size());
  uint64_t at = base;
  for (uint64_t s : h.pack_sizes) {
    stream_start.push_back(at);
    if (at + s < at) return inconsistent();
    at += s;
  }
  std::vector<uint64_t> starts;
  for (const Block& b : h.blocks) {
    if (b.first_packed >= stream_start.size()) {
      // A block without packed streams starts where the packed data ends.
      if (b.packed_in.empty() && b.first_packed == stream_start.size()) {
        starts.push_back(at);
        continue;
      }
      return inconsistent();
    }
    starts.push_back(stream_start[size_t(b.first_packed)]);
  }
  if (starts.size() != h.blocks.size()) return inconsistent();
  return std::make_pair(std::move(starts), at);
}

// A null tail means a first open, which must pass the layout checks before anything is changed.
// With a saved tail, the reader is given that tail and the checks are left out, as the extraction
// has already begun.
Result<archive::OpenedFormat> open_7z(const storage::StoragePtr& storage,
                                      std::shared_ptr<const storage::SavedTail> tail,
                                      const std::optional<std::string>& password) {
  const bool fresh = tail == nullptr;
  auto reader = storage::reader_at(*storage, tail);
  const uint64_t length = reader.stream_length();
  const std::u16string pw = password ? utf16_password(*password) : std::u16string();

  std::array<std::byte, kStartHeaderSize> sh{};
  const size_t got = CVX_TRY(reader.read_full(sh));
  // Tested ahead of read_header so that a blank start header gets its own message and not the
  // general one for a failed parse.
  if (fresh && got == sh.size() && std::equal(kSignature.begin(), kSignature.end(), sh.begin(),
                                              [](uint8_t a, std::byte b) { return a == uint8_t(b); }) &&
      std::all_of(sh.begin() + 8, sh.end(), [](std::byte b) { return b == std::byte{0}; }))
    return fail(
        "the start header of this 7z archive is blank, as an interrupted write leaves it, so it "
        "cannot be extracted in place safely. Nothing was modified");

  auto parsed = read_header(read_at(reader), length, pw);
  if (!parsed) {
    HeaderError& e = parsed.error();
    if (e.kind == HeaderFailure::PasswordNeeded) return fail(Error::make<PasswordNeeded>());
    // A wrong key yields noise that may fail at any later step, so with a password given, such
    // failures of an encrypted header are reported as a wrong password.
    if (e.kind == HeaderFailure::Other && e.encrypted && !pw.empty())
      return fail(Error::make<WrongPassword>());
    // A start header that points past the end: the file was cut short.
    if (e.kind == HeaderFailure::Truncated)
      return fail(std::move(e.error).context(
          "this 7z archive looks truncated (cut short, as an incomplete download or copy leaves it). Nothing was "
          "modified"));
    return fail(Error::fmt("not a readable 7z archive: {}", e.error.chain()));
  }
  Header h = std::move(*parsed);

  if (std::any_of(h.files.begin(), h.files.end(), [](const FileRecord& f) { return f.is_anti; }))
    return fail("this 7z archive contains deletion records (anti-items), which are not supported");
  CVX_TRY(check_methods(h, fresh));
  auto [starts, packed_end] = CVX_TRY(block_offsets(h));
  if (fresh) {
    // Parsed a second time because read_header returns the header alone, and the layout check
    // needs the header's position.
    const StartHeader start = CVX_TRY(parse_start_header(sh));
    CVX_TRY(check_fresh_layout(h, reader, start, packed_end));
  }

  archive::OpenedFormat out;
  std::vector<bool> taken(h.files.size(), false);
  for (size_t b = 0; b < h.blocks.size(); ++b) {
    const uint64_t s = starts[b];
    const uint64_t e = b + 1 < starts.size() ? starts[b + 1] : packed_end;
    const auto [first, end] = h.block_files[b];
    if (end > h.files.size() || first > end) return fail(std::string(kInconsistent));
    // No packed bytes can only mean empty files. They are not marked as taken, so they end up in
    // the unit for entries without data.
    if (s == e) {
      for (size_t f = first; f < end; ++f)
        if (h.files[f].size != 0) return fail(std::string(kInconsistent));
      continue;
    }
    Unit unit;
    unit.id = s;
    unit.index = b;
    unit.encrypted = block_encrypted(h.blocks[b]);
    // The entries must cover the range in order and without gaps, because extract pairs them with
    // files by position.
    for (size_t f = first; f < end; ++f) {
      unit.entries.push_back(CVX_TRY(entry_from_7z(h.files[f])));
      taken[f] = true;
    }
    out.units.push_back(std::move(unit));
  }
  // On a first open the tail begins where the packed data ends; on a resumed one the saved offset
  // is kept.
  out.tail_start = fresh ? packed_end : tail->offset;
  Unit rest;
  // Collects what no block unit took: entries without data outside the block ranges and the files
  // of blocks without packed bytes.
  for (size_t f = 0; f < h.files.size(); ++f)
    if (!taken[f]) rest.entries.push_back(CVX_TRY(entry_from_7z(h.files[f])));
  if (!rest.entries.empty()) {
    rest.id = out.tail_start;
    rest.index = kNoBlock;
    out.units.push_back(std::move(rest));
  }
  out.format_name = "7z";
  // Must come before h is moved into the format object below.
  auto offsets = pack_stream_offsets(h);
  if (!offsets) return fail(std::string(kInconsistent));
  out.format = std::make_unique<SevenZFormat>(std::move(h), std::move(*offsets), pw, storage);
  return out;
}

}  // namespace corvexia::sevenz

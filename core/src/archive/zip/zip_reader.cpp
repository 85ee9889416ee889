/*
 * Reads a ZIP archive's central directory and decodes single entries. read_directory finds end
 * records in the archive's tail and hands each candidate to read_with_end, which settles ZIP64
 * values, places the directory and has read_records build the entries. open_entry then takes the
 * data start from find_data_start, or the one prefetch_data_starts stored, checks the password and
 * stacks a decoder on a decrypting SpanSource inside an EntryStream. Those streams share the
 * caller's reader, which must outlive them. Length, CRC-32 and the AES code are compared when an
 * entry is read to its end, so data handed out earlier is still unverified.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "archive/zip/zip_crypto.h"
#include "archive/zip/zip_internal.h"
#include "codec/zip_methods.h"
#include "util/crc32.h"
#include "util/utf8.h"

namespace corvexia::zip {

namespace {

using storage::StorageReader;

// Signatures as le32 reads them: the bytes 50 4B 03 04 ("PK" and two numbers) give 0x04034b50.
constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd = 0x06054b50;
constexpr uint32_t kSigZip64End = 0x06064b50;
constexpr uint32_t kSigZip64Locator = 0x07064b50;
// Sizes of the fixed parts; names, extra fields and comments of varying length follow some of
// them.
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kLocatorSize = 20;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 65535;
constexpr size_t kMaxEndCandidates = 16;

// Built byte by byte, so p needs no alignment and the host's byte order does not matter. The
// caller must have checked that the bytes are there.
uint16_t le16(const std::byte* p) {
  return static_cast<uint16_t>(std::to_integer<uint16_t>(p[0]) | std::to_integer<uint16_t>(p[1]) << 8);
}
uint32_t le32(const std::byte* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const std::byte* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Reads exactly buf.size() bytes at offset; a short read is an error naming what was read.
Result<void> read_exact_at(StorageReader& reader, uint64_t offset, std::span<std::byte> buf, std::string_view what) {
  CVX_TRY(reader.seek_to(offset));
  size_t got = CVX_TRY_CTX(reader.read_full(buf), "reading the {}", what);
  if (got != buf.size()) return failf("the {} runs past the end of the archive", what);
  return {};
}

// Sequential reads through one 1 MiB buffer.
class Buffered {
 public:
  // The buffer is no larger than the range, so a small directory costs little memory.
  Buffered(StorageReader& reader, uint64_t offset, uint64_t length)
      : reader_(reader), next_(offset), left_(length), buf_(std::min<uint64_t>(length, 1 << 20)) {}

  // Copies the next n bytes into out; false when fewer than n are left.
  Result<bool> take(std::span<std::byte> out) {
    // A request may span several refills. When it returns false, part of out may already be filled
    // and those bytes are used up.
    size_t done = 0;
    while (done < out.size()) {
      if (pos_ == len_) {
        if (left_ == 0) return false;
        CVX_TRY(reader_.seek_to(next_));
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buf_.size()));
        size_t got = CVX_TRY_CTX(reader_.read_full(std::span(buf_).first(want)), "reading the ZIP central directory");
        if (got == 0) return false;
        // A read may give less than was wanted, so the position moves by what came, and the next
        // round asks for the rest.
        next_ += got;
        left_ -= got;
        pos_ = 0;
        len_ = got;
      }
      size_t n = std::min(out.size() - done, len_ - pos_);
      std::memcpy(out.data() + done, buf_.data() + pos_, n);
      pos_ += n;
      done += n;
    }
    return true;
  }

  Result<bool> skip(size_t n) {
    // What is buffered goes first. Any remainder moves next_ on without reading: with 10 bytes
    // buffered, skipping 30 uses those 10 and starts the next refill 20 bytes later.
    size_t k = std::min(n, len_ - pos_);
    pos_ += k;
    n -= k;
    if (n == 0) return true;
    if (n > left_) return false;
    next_ += n;
    left_ -= n;
    return true;
  }

 private:
  StorageReader& reader_;
  uint64_t next_;
  // Bytes of the range not yet read from the archive; those still waiting in buf_ are not counted.
  uint64_t left_;
  std::vector<std::byte> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

struct EndRecord {
  uint64_t position = 0;  // archive offset of the end record
  uint32_t disk = 0;
  uint32_t cd_disk = 0;
  uint64_t entries_on_disk = 0;
  uint64_t entries = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;
  uint64_t cd_end = 0;  // where the directory must end: the ZIP64 end record or the end record
};

Error split_set_refusal(uint64_t disk) {
  return unsupported(Error::fmt(
      "this ZIP archive is the last piece of a split set (its end record names disk {}), which "
      "Corvexia cannot join; join the pieces into one file first (zip -s 0). Nothing was modified",
      disk));
}

// True when a field holds its all-ones marker. A plain archive can reach such a value by chance,
// 65535 entries for one, so this is asked only after a locator was seen and no ZIP64 record was
// found.
bool needs_zip64(const EndRecord& end) {
  return end.entries == 0xFFFF || end.entries_on_disk == 0xFFFF || end.cd_size == 0xFFFFFFFF ||
         end.cd_offset == 0xFFFFFFFF || end.disk == 0xFFFF || end.cd_disk == 0xFFFF;
}

// Fills in the ZIP64 end record when a locator stands before the end record. Bytes that only
// look like a locator (inside the last name of the directory, say) are ignored unless the end
// record itself says that its values live in a ZIP64 record.
Result<void> read_zip64_end(StorageReader& reader, EndRecord& end, bool search) {
  // Without room for a locator the subtraction below would wrap around.
  if (end.position < kLocatorSize) return {};
  std::array<std::byte, kLocatorSize> loc;
  CVX_TRY(read_exact_at(reader, end.position - kLocatorSize, loc, "ZIP64 end record locator"));
  // With no locator the end record's values stand as they are, even where they equal a marker.
  if (le32(loc.data()) != kSigZip64Locator) return {};
  uint32_t z64_disk = le32(loc.data() + 4);
  uint64_t stated = le64(loc.data() + 8);
  uint32_t disks = le32(loc.data() + 16);
  uint64_t locator_pos = end.position - kLocatorSize;
  std::array<std::byte, kZip64EndSize> rec;
  std::optional<uint64_t> at;
  if (search && locator_pos >= kZip64EndSize) {
    // The usual place, right before the locator; data before the archive moves the stated one.
    CVX_TRY(read_exact_at(reader, locator_pos - kZip64EndSize, rec, "ZIP64 end record"));
    if (le32(rec.data()) == kSigZip64End) at = locator_pos - kZip64EndSize;
  }
  // Compared by subtraction after the order check, so that a huge stated offset cannot overflow.
  // The record must fit whole before the locator.
  if (!at && stated <= locator_pos && locator_pos - stated >= kZip64EndSize) {
    CVX_TRY(read_exact_at(reader, stated, rec, "ZIP64 end record"));
    if (le32(rec.data()) == kSigZip64End) at = stated;
  }
  if (!at) {
    if (needs_zip64(end)) return fail("the ZIP64 end record is missing where its locator points");
    return {};
  }
  if (z64_disk != 0 || disks > 1) return fail(split_set_refusal(std::max<uint64_t>(z64_disk, disks - 1)));
  // The ZIP64 values replace all of the end record's, not just those holding a marker. The
  // directory must now end where this record begins, so cd_end moves there too.
  end.disk = le32(rec.data() + 16);
  end.cd_disk = le32(rec.data() + 20);
  end.entries_on_disk = le64(rec.data() + 24);
  end.entries = le64(rec.data() + 32);
  end.cd_size = le64(rec.data() + 40);
  end.cd_offset = le64(rec.data() + 48);
  end.cd_end = *at;
  return {};
}

// ZIP64 values of a central record: each present only where the record holds its marker.
Result<void> apply_zip64(DirEntry& e, uint32_t size32, uint32_t csize32, uint32_t offset32) {
  bool need_size = size32 == 0xFFFFFFFF, need_csize = csize32 == 0xFFFFFFFF, need_offset = offset32 == 0xFFFFFFFF;
  if (!need_size && !need_csize && !need_offset) return {};
  for (const auto& f : split_extra(e.extra)) {
    if (f.id != kExtraZip64) continue;
    size_t at = 0;
    // Takes the next 8-byte value of the field, or returns false when fewer than 8 bytes are left.
    auto next = [&](uint64_t& out) -> bool {
      if (at + 8 > f.data.size()) return false;
      out = le64(f.data.data() + at);
      at += 8;
      return true;
    };
    // The values stand in the fixed order size, compressed size, offset, with no gap for one that
    // is absent, so the order of these tests matters. If only the last two are marked, bytes 0 to
    // 7 go to compressed and bytes 8 to 15 to local_offset.
    if ((need_size && !next(e.size)) || (need_csize && !next(e.compressed)) ||
        (need_offset && !next(e.local_offset))) {
      return fail("its ZIP64 extra field is too short");
    }
    return {};
  }
  return fail("its ZIP64 extra field is missing");
}

std::string decode_name(const std::string& raw, uint16_t made_by, std::span<const std::byte> extra) {
  for (const auto& f : split_extra(extra)) {
    // Unicode path: version 1, the CRC-32 of the recorded name, then the name in UTF-8.
    if (f.id != kExtraUnicodePath || f.data.size() < 5 || std::to_integer<uint8_t>(f.data[0]) != 1) continue;
    uint32_t crc = le32(f.data.data() + 1);
    // The checksum ties the field to the recorded name. If a tool renamed the entry and left the
    // field behind, they differ and the field is passed over.
    if (crc != util::crc32(std::as_bytes(std::span(raw.data(), raw.size())))) continue;
    std::string name(reinterpret_cast<const char*>(f.data.data() + 5), f.data.size() - 5);
    if (is_utf8(name)) return name;
  }
  // The bytes themselves decide, not the entry's flags. Plain ASCII names end here as well.
  if (is_utf8(raw)) return raw;
  // DOS and Windows write names in the PC's code page; other systems write a name's bytes as
  // their file system holds them, which are kept apart as the tar reader keeps them.
  switch (made_by >> 8) {
    case 0:   // MS-DOS and FAT file systems
    case 6:   // OS/2 HPFS
    case 11:  // Windows NTFS
    case 14:  // Windows VFAT
      return cp437_to_utf8(raw);
    default:
      return util::name_bytes_as_text(raw, "/\\");
  }
}

// Parses end.entries records from cd_start on. shift is how far the archive's real offsets lie
// from the stated ones, and it is applied to every local header offset; it may be negative.
Result<Directory> read_records(StorageReader& reader, const EndRecord& end, uint64_t cd_start, int64_t shift) {
  // Each record takes at least 46 bytes, which bounds the count before anything is reserved.
  if (end.entries > end.cd_size / kCentralSize)
    return failf("the central directory is too small for the {} entries its end record states", end.entries);
  Directory dir;
  dir.cd_offset = cd_start;
  dir.cd_size = end.cd_size;
  dir.entries.reserve(static_cast<size_t>(end.entries));
  Buffered in(reader, cd_start, end.cd_size);
  std::array<std::byte, kCentralSize> rec;
  for (uint64_t i = 0; i < end.entries; ++i) {
    if (!CVX_TRY(in.take(rec))) return failf("the central directory ends after {} of its {} records", i, end.entries);
    if (le32(rec.data()) != kSigCentral) return failf("central directory record {} is damaged", i + 1);
    DirEntry e;
    e.made_by = le16(rec.data() + 4);
    e.flags = le16(rec.data() + 8);
    e.method = le16(rec.data() + 10);
    e.dos_time = le16(rec.data() + 12);
    e.dos_date = le16(rec.data() + 14);
    e.crc = le32(rec.data() + 16);
    // The 32-bit values are kept beside the entry's own fields because apply_zip64 needs them to
    // tell which ones are markers.
    uint32_t csize32 = le32(rec.data() + 20), size32 = le32(rec.data() + 24);
    e.compressed = csize32;
    e.size = size32;
    uint16_t name_len = le16(rec.data() + 28), extra_len = le16(rec.data() + 30), comment_len = le16(rec.data() + 32);
    e.external_attributes = le32(rec.data() + 38);
    uint32_t offset32 = le32(rec.data() + 42);
    e.local_offset = offset32;
    e.raw_name.resize(name_len);
    e.extra.resize(extra_len);
    // Name, extra fields and comment follow the fixed part in this order, and the calls must
    // consume them so, or the next record would start at the wrong byte.
    if (!CVX_TRY(in.take(std::as_writable_bytes(std::span(e.raw_name)))) || !CVX_TRY(in.take(e.extra)) ||
        !CVX_TRY(in.skip(comment_len))) {
      return failf("central directory record {} runs past the directory's end", i + 1);
    }
    // Decoded before the ZIP64 step so that its errors can name the entry.
    e.name = decode_name(e.raw_name, e.made_by, e.extra);
    CVX_TRY_CTX(apply_zip64(e, size32, csize32, offset32), "reading the record of '{}'", e.name);
    // Without this test a negative shift could wrap a small offset round to a huge one.
    if (shift < 0 && e.local_offset < static_cast<uint64_t>(-shift))
      return failf("the local header of '{}' lies before the start of the archive", e.name);
    // A negative shift becomes a large unsigned number, and the wrapping sum subtracts: offset 500
    // with shift -100 gives 400.
    e.local_offset += static_cast<uint64_t>(shift);
    e.encrypted = (e.flags & 1) != 0;
    if (e.method == kMethodAes) {
      for (const auto& f : split_extra(e.extra)) {
        // The fields read are the version at byte 0, the strength at byte 4 and the real method at
        // bytes 5 and 6, hence at least 7 bytes. Replacing e.method here lets open_entry pick the
        // decoder as for a plain entry.
        if (f.id != kExtraAes || f.data.size() < 7) continue;
        e.aes = AesInfo{le16(f.data.data()), std::to_integer<uint8_t>(f.data[4])};
        e.method = le16(f.data.data() + 5);
        break;
      }
      if (!e.aes) return failf("'{}' is AES-encrypted but has no AES extra field", e.name);
      e.encrypted = true;
    }
    dir.entries.push_back(std::move(e));
  }
  return dir;
}

// Tries one end record found at `position`.
Result<Directory> read_with_end(StorageReader& reader, uint64_t position, std::span<const std::byte> rec, bool search) {
  EndRecord end;
  end.position = position;
  end.disk = le16(rec.data() + 4);
  end.cd_disk = le16(rec.data() + 6);
  end.entries_on_disk = le16(rec.data() + 8);
  end.entries = le16(rec.data() + 10);
  end.cd_size = le32(rec.data() + 12);
  end.cd_offset = le32(rec.data() + 16);
  end.cd_end = position;
  CVX_TRY(read_zip64_end(reader, end, search));
  // Tested after the ZIP64 step, which may have replaced the disk numbers.
  if (end.disk != 0 || end.cd_disk != 0) return fail(split_set_refusal(std::max(end.disk, end.cd_disk)));
  if (end.entries_on_disk != end.entries)
    return failf("the end record's entry counts disagree ({} on this disk, {} in all)", end.entries_on_disk,
                 end.entries);
  uint64_t cd_start = end.cd_offset;
  int64_t shift = 0;
  if (search) {
    if (end.cd_size > end.cd_end) return fail("the central directory is larger than the data before its end record");
    // The directory is taken to end right at cd_end. Put 1000 bytes before an archive whose
    // directory of 300 bytes is stated at 5000: cd_end is then 6300, cd_start 6000 and shift 1000.
    cd_start = end.cd_end - end.cd_size;
    shift = static_cast<int64_t>(cd_start - end.cd_offset);
  } else if (end.cd_offset > end.cd_end || end.cd_end - end.cd_offset < end.cd_size) {
    return fail("the central directory's stated offset does not lie before its end record");
  }
  // An empty archive has no record to look at. Otherwise this small read turns down a false end
  // record before memory is reserved for its entries.
  if (end.entries > 0) {
    std::array<std::byte, 4> sig;
    CVX_TRY(read_exact_at(reader, cd_start, sig, "central directory"));
    if (le32(sig.data()) != kSigCentral)
      return failf("no central directory at offset {}", cd_start);
  }
  return read_records(reader, end, cd_start, shift);
}

}  // namespace

// The returned fields are views into block, which must outlive them. One to three bytes left at
// the end are too few for an id and a length and are ignored.
std::vector<ExtraField> split_extra(std::span<const std::byte> block) {
  std::vector<ExtraField> out;
  size_t at = 0;
  while (at + 4 <= block.size()) {
    uint16_t id = le16(block.data() + at);
    uint16_t len = le16(block.data() + at + 2);
    if (at + 4 + len > block.size()) break;
    out.push_back({id, block.subspan(at + 4, len)});
    at += 4 + len;
  }
  return out;
}

Result<Directory> read_directory(StorageReader& reader, bool search) {
  uint64_t length = reader.stream_length();
  if (length < kEndSize) return fail("the file is too short to hold a ZIP end record");
  // The comment's length has 16 bits, so the end record begins within the last 22 + 65535 = 65557
  // bytes.
  size_t window = static_cast<size_t>(std::min<uint64_t>(length, kEndSize + kMaxComment));
  std::vector<std::byte> tail(window);
  uint64_t tail_start = length - window;
  CVX_TRY(read_exact_at(reader, tail_start, tail, "end of the archive"));
  // Candidates from the end backwards; those whose comment reaches exactly the end of the
  // file first, so that an end record inside a comment does not win over the real one.
  std::vector<size_t> exact, other;
  // Runs from window - 22 down to 0; testing before the decrement keeps the unsigned index from
  // wrapping.
  for (size_t i = window - kEndSize + 1; i-- > 0;) {
    if (le32(tail.data() + i) != kSigEnd) continue;
    size_t comment = le16(tail.data() + i + 20);
    (i + kEndSize + comment == window ? exact : other).push_back(i);
  }
  exact.insert(exact.end(), other.begin(), other.end());
  if (exact.empty()) return fail("no ZIP end record was found");
  // Each candidate may read a whole directory; a comment full of look-alikes gets a few tries.
  if (exact.size() > kMaxEndCandidates) exact.resize(kMaxEndCandidates);
  std::optional<Error> first_error;
  for (size_t i : exact) {
    auto dir = read_with_end(reader, tail_start + i, std::span(tail).subspan(i, kEndSize), search);
    if (dir) return dir;
    // A split set is refused at once: another candidate cannot make it readable.
    if (dir.error().has<Unsupported>()) return fail(std::move(dir).error());
    // The first candidate is the likeliest end record, so its error is the one reported when all
    // of them fail.
    if (!first_error) first_error = std::move(dir).error();
  }
  return fail(std::move(*first_error));
}

namespace {

// The data start that a local header gives.
Result<uint64_t> data_start_from(const DirEntry& entry, const std::byte* rec) {
  // The lengths come from the local header, since its extra fields may differ from the central
  // record's. An offset of 100 with an 8-byte name and 20 extra bytes gives 100 + 30 + 8 + 20 =
  // 158.
  if (le32(rec) != kSigLocal) return failf("the local header of '{}' is missing", entry.name);
  uint64_t header_end = 0, start = 0, data_end = 0;
  if (__builtin_add_overflow(entry.local_offset, kLocalSize, &header_end) ||
      __builtin_add_overflow(header_end, uint64_t{le16(rec + 26)} + le16(rec + 28), &start))
    return fail("Local header end offset overflows u64");
  // data_end is computed just to prove that it fits, so open_entry can add the compressed size to
  // this start without wrapping.
  if (__builtin_add_overflow(start, entry.compressed, &data_end)) return fail("File data end offset overflows u64");
  return start;
}

}  // namespace

Result<uint64_t> find_data_start(StorageReader& reader, const DirEntry& entry) {
  if (entry.data_start) return *entry.data_start;
  std::array<std::byte, kLocalSize> rec;
  CVX_TRY(read_exact_at(reader, entry.local_offset, rec, "local header"));
  return data_start_from(entry, rec.data());
}

void prefetch_data_starts(StorageReader& reader, std::span<DirEntry> entries) {
  constexpr uint64_t kWindow = 65536;
  // Pointers are sorted rather than the entries, whose order in the caller's span stays as it was.
  std::vector<DirEntry*> order;
  order.reserve(entries.size());
  for (DirEntry& e : entries) {
    if (!e.data_start) order.push_back(&e);
  }
  std::ranges::sort(order, {}, &DirEntry::local_offset);
  std::vector<std::byte> window(kWindow);
  for (size_t i = 0; i < order.size();) {
    // One read from this header up to the end of the last header that fits in the window.
    const uint64_t at = order[i]->local_offset;
    size_t end = i + 1;
    // Sorted offsets keep the difference from going below zero. At the limit of 65536 - 30 = 65506
    // the last header still ends inside the window, so length cannot exceed it; entries sharing an
    // offset share the read.
    while (end < order.size() && order[end]->local_offset - at <= kWindow - kLocalSize) {
      ++end;
    }
    const uint64_t length = order[end - 1]->local_offset - at + kLocalSize;
    const std::span<std::byte> bytes(window.data(), length);
    size_t got = 0;
    // A failed seek or read counts as zero bytes, which leaves this window's entries without a
    // start.
    if (reader.seek_to(at)) got = reader.read_full(bytes).value_or(0);
    for (size_t k = i; k < end; ++k) {
      const uint64_t offset = order[k]->local_offset - at;
      // Later headers lie at the same offset or beyond, so after a short read they would not fit
      // either.
      if (got < offset + kLocalSize) break;
      if (auto start = data_start_from(*order[k], window.data() + offset)) order[k]->data_start = *start;
    }
    i = end;
  }
}

// --- times, names, modes -------------------------------------------------------------------

std::optional<archive::FileTime> extra_field_time(std::span<const std::byte> extra) {
  for (const auto& f : split_extra(extra)) {
    if (f.id == kExtraNtfs) {
      // 4 reserved bytes, then tagged attributes; tag 1 holds modification, access and
      // creation times.
      size_t at = 4;
      while (at + 4 <= f.data.size()) {
        uint16_t tag = le16(f.data.data() + at), size = le16(f.data.data() + at + 2);
        if (at + 4 + size > f.data.size()) break;
        if (tag == 1 && size >= 8) {
          uint64_t mtime = le64(f.data.data() + at + 4);
          // Zero is taken as no time recorded, and the search goes on.
          if (mtime != 0) return mtime;
        }
        at += 4 + size;
      }
    } else if (f.id == kExtraTimestamp) {
      // Bit 0 of the first byte says that a modification time follows. It counts seconds, while
      // FileTime counts units of 100 ns, hence the factor of 10000000.
      if (f.data.size() >= 5 && (std::to_integer<uint8_t>(f.data[0]) & 1) != 0)
        return archive::kUnixEpochAsFileTime + uint64_t{le32(f.data.data() + 1)} * 10000000ULL;
    }
  }
  return std::nullopt;
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    // The lead byte's high bits give n, the number of continuation bytes, and its low bits begin
    // the code point. C3 A9 has n = 1 and starts at 3; adding the six bits 0x29 gives U+00E9.
    if ((c >> 5) == 6) {
      n = 1, cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
      n = 2, cp = c & 0x0F;
    } else if ((c >> 3) == 30) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte is at i + n, so a sequence cut off by the end of the string is
    // refused before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string cp437_to_utf8(std::string_view bytes) {
  // Code points for the bytes 0x80 to 0xFF; the 129th element holds the literal's terminating
  // zero.
  static constexpr char16_t kHigh[129] =
      u"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
      u"αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes below 0x80 stay as they are. Byte 0x81 looks up ü, U+00FC, and is written as C3 BC.
    // All table values fit in 16 bits, so three bytes are the longest form needed.
    char32_t cp = c < 0x80 ? c : kHigh[c - 0x80];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::optional<archive::RelPath> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Going one step past the last character closes the final piece. Even an empty name gives one
  // piece, so pieces[0] exists below.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_sep(name[i])) {
      pieces.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  size_t first = 0;
  if (name.size() >= 2 && is_sep(name[0]) && is_sep(name[1])) {
    // \\server\share, \\?\C:, \\?\UNC\server\share, \\.\device: the whole prefix goes.
    first = 2;
    std::string_view head = first < pieces.size() ? pieces[first] : std::string_view{};
    // The two leading separators leave two empty pieces, so the prefix starts at index 2. For
    // \\server\share\a this ends with first at 4, for \\?\C:\a also at 4, and for
    // \\?\UNC\server\share\a at 6, each the index of "a". If first passes the end, the loop below
    // does nothing.
    if (head == "?" || head == ".") {
      ++first;
      if (first < pieces.size() && pieces[first] == "UNC") first += 3;
      else ++first;
    } else {
      first += 2;
    }
  } else if (name.size() >= 2 && name[1] == ':' &&
             ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    // A drive, with or without a root after it: "C:\x" and "C:x" both keep x.
    pieces[0] = pieces[0].substr(2);
  }
  archive::RelPath path;
  for (size_t i = first; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // "a/../b" gives b, while "../b" is refused because it would leave the target folder.
      if (path.components.empty()) return std::nullopt;
      path.components.pop_back();
      continue;
    }
    path.components.emplace_back(p);
  }
  // The path may be empty, as for "/" or "a/..", which is not the same as no result.
  return path;
}

std::optional<uint32_t> entry_mode(uint16_t made_by, uint32_t attrs) {
  if (attrs == 0) return std::nullopt;
  unsigned system = made_by >> 8;
  // The mode is in the upper 16 bits; 0xE00 is octal 7000, so the setuid, setgid and sticky bits
  // are dropped.
  auto unix_mode = [&] { return (attrs >> 16) & ~uint32_t{0xE00}; };
  if (system == 3) return unix_mode();
  if (system == 0) {
    // DOS attributes hold no mode, so one is made up: bit 0x10 marks a directory and bit 0x01
    // read-only. The mask 0xC16D is octal 140555, which turns 040775 into 040555 and 0100664 into
    // 0100444.
    uint32_t mode = (attrs & 0x10) ? 040775 : 0100664;
    if (attrs & 0x01) mode &= 0xC16D;
    return mode;
  }
  // Other systems may still store a mode in the upper half: 0x81A40000 gives octal 100644. With
  // that half empty there is nothing to go by.
  if (attrs > 0xFFFF) return unix_mode();
  return std::nullopt;
}

// --- the decoding stream ---------------------------------------------------------------------

namespace {

// The entry's bytes in the archive, decrypted as they are read.
class SpanSource final : public codec::ByteSource {
 public:
  SpanSource(StorageReader& reader, uint64_t start, uint64_t end) : reader_(reader), pos_(start), end_(end) {}

  void set_pkware(std::unique_ptr<PkwareCipher> c) { pkware_ = std::move(c); }
  void set_aes(std::unique_ptr<AesCipher> c) { aes_ = std::move(c); }
  AesCipher* aes() { return aes_.get(); }
  uint64_t position() const { return pos_; }

  Result<size_t> read(std::span<std::byte> buf) override {
    uint64_t left = end_ - pos_;
    if (left == 0 || buf.empty()) return 0;
    // Stops at end_, so an AES entry's authentication code is not taken for data.
    if (buf.size() > left) buf = buf.first(static_cast<size_t>(left));
    // The reader is shared, and other reads may have moved it since the last call.
    if (reader_.position() != pos_) CVX_TRY(reader_.seek_to(pos_));
    size_t got = CVX_TRY(reader_.read(buf));
    if (got == 0) return fail("the entry's data runs past the end of the archive");
    buf = buf.first(got);
    // The ciphers depend on every byte before, so exactly the bytes read are passed through, once
    // and in order. This source therefore cannot be rewound. open_entry sets at most one of the
    // two.
    if (pkware_) pkware_->decrypt(buf);
    if (aes_) CVX_TRY(aes_->decrypt(buf));
    pos_ += got;
    return got;
  }

 private:
  StorageReader& reader_;
  uint64_t pos_;
  uint64_t end_;
  std::unique_ptr<PkwareCipher> pkware_;
  std::unique_ptr<AesCipher> aes_;
};

class EntryStream final : public archive::EntryReader {
 public:
  EntryStream(StorageReader& reader, const DirEntry& entry, uint64_t start, uint64_t end)
      : reader_(reader), source_(reader, start, end), size_(entry.size), crc_expected_(entry.crc),
        check_crc_(!(entry.aes && entry.aes->version == 2)), auth_at_(end) {}

  SpanSource& source() { return source_; }
  void set_decoder(codec::DecoderPtr d) { decoder_ = std::move(d); }

  Result<size_t> read(std::span<std::byte> buf) override {
    if (done_ || buf.empty()) return 0;
    auto got = decoder_ ? decoder_->read(buf) : source_.read(buf);
    if (!got) {
      // A damaged byte of AES data shows best as the failed authentication code.
      if (source_.aes()) {
        if (auto auth = check_auth(); !auth) return fail(std::move(auth).error());
      }
      return fail(std::move(got).error());
    }
    size_t n = *got;
    if (n > 0) {
      // produced_ does not exceed size_, so the subtraction cannot wrap. The test comes before the
      // bytes are counted or returned, which stops an entry that expands past its recorded size.
      if (n > size_ - produced_) return fail("the entry decodes to more bytes than the archive records");
      produced_ += n;
      crc_.update(buf.first(n));
      return n;
    }
    // Set before the checks, so a failed check is reported once and later reads return 0; a caller
    // must treat the first error as final.
    done_ = true;
    // Authentication comes before the length and the CRC-32, so altered AES data is reported as
    // such.
    if (source_.aes()) CVX_TRY(check_auth());
    if (produced_ != size_)
      return failf("the entry's data ends after {} of its {} bytes", produced_, size_);
    if (check_crc_ && crc_.value() != crc_expected_)
      return failf("checksum error: the data does not match its CRC-32 (recorded {:08x}, decoded {:08x})",
                   crc_expected_, crc_.value());
    return 0;
  }

 private:
  // Authenticates the rest of the encrypted data and compares the code stored after it.
  Result<void> check_auth() {
    // A decoder can finish before it has read all of its input, but the code covers every
    // encrypted byte, so the rest is read through the source and thrown away.
    std::vector<std::byte> scratch(64 * 1024);
    while (CVX_TRY(source_.read(scratch)) > 0) {
    }
    std::array<std::byte, AesCipher::kAuthSize> code;
    CVX_TRY(read_exact_at(reader_, auth_at_, code, "AES authentication code"));
    return source_.aes()->finish(code);
  }

  StorageReader& reader_;
  SpanSource source_;
  codec::DecoderPtr decoder_;
  uint64_t size_;
  uint64_t produced_ = 0;
  uint32_t crc_expected_;
  util::Crc32 crc_;
  // False for AE-2 entries alone; an AE-1 entry must pass both its authentication code and the
  // CRC-32.
  bool check_crc_;
  // Archive offset just past the encrypted data, where the AES code stands.
  uint64_t auth_at_;
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<archive::EntryReader>> open_entry(StorageReader& reader, const DirEntry& entry,
                                                         const std::optional<std::string>& password) {
  if (entry.encrypted && !password) return fail(Error::make<PasswordNeeded>());
  uint64_t start = CVX_TRY(find_data_start(reader, entry));
  uint64_t end = start + entry.compressed;
  std::unique_ptr<PkwareCipher> pkware;
  std::unique_ptr<AesCipher> aes;
  // Tested first, because AES entries have encrypted set as well.
  if (entry.aes) {
    size_t salt_len = AesCipher::salt_size(entry.aes->strength);
    if (entry.aes->strength < 1 || entry.aes->strength > 3) return failf("unknown AES strength {}", entry.aes->strength);
    // The compressed size counts salt, verifier and code, so AES-256 needs at least 16 + 2 + 10 =
    // 28 bytes. Without this test, end could fall before start.
    if (entry.compressed < salt_len + AesCipher::kVerifierSize + AesCipher::kAuthSize)
      return fail("the encrypted data is too short to hold its AES header");
    std::vector<std::byte> head(salt_len + AesCipher::kVerifierSize);
    CVX_TRY(read_exact_at(reader, start, head, "AES header"));
    aes = std::make_unique<AesCipher>();
    CVX_TRY(aes->start(*password, entry.aes->strength, std::span(head).first(salt_len),
                       std::span<const std::byte, 2>(head.data() + salt_len, 2)));
    // Leaves just the encrypted data between start and end. An AES-256 entry of 128 bytes at
    // offset 1000 has its data from 1018 to 1118 and its code in the 10 bytes after that.
    start += head.size();
    end -= AesCipher::kAuthSize;
  } else if (entry.encrypted) {
    if (entry.compressed < PkwareCipher::kHeaderSize) return fail("the encrypted data is too short to hold its header");
    std::array<std::byte, PkwareCipher::kHeaderSize> head;
    CVX_TRY(read_exact_at(reader, start, head, "encryption header"));
    pkware = std::make_unique<PkwareCipher>(*password);
    // With a data descriptor the CRC is not known when the header is written, so the check
    // byte is the high byte of the MS-DOS time instead.
    uint8_t check = (entry.flags & 8) ? static_cast<uint8_t>(entry.dos_time >> 8) : static_cast<uint8_t>(entry.crc >> 24);
    CVX_TRY(pkware->start(head, check));
    start += head.size();
  }
  auto stream = std::make_unique<EntryStream>(reader, entry, start, end);
  // The cipher moves in with its keys already advanced past the header, and must be in place
  // before the first read.
  if (pkware) stream->source().set_pkware(std::move(pkware));
  if (aes) stream->source().set_aes(std::move(aes));
  // The decoder keeps reading from this source, which is part of the heap-allocated stream, so
  // returning the owning pointer does not move it.
  codec::ByteSource& src = stream->source();
  switch (entry.method) {
    // Without a decoder, EntryStream::read takes its bytes straight from the source.
    case kMethodStored: break;
    case kMethodDeflate: stream->set_decoder(codec::raw_inflate_decoder(src)); break;
    case kMethodDeflate64: stream->set_decoder(codec::inflate64_decoder(src)); break;
    case kMethodBzip2: stream->set_decoder(codec::bzip2_decoder(src)); break;
    case kMethodLzma: stream->set_decoder(codec::zip_lzma_decoder(src, entry.size)); break;
    case kMethodZstd: stream->set_decoder(codec::zstd_decoder(src, entry.size)); break;
    case kMethodXz: stream->set_decoder(codec::xz_decoder(src, entry.size)); break;
    default: return failf("compression method {} cannot be decoded", entry.method);
  }
  return std::unique_ptr<archive::EntryReader>(std::move(stream));
}

}  // namespace corvexia::zip

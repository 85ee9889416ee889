/*
 * Finds the streams of an xz file backwards, last one first: a footer gives the size of the index
 * before it, the index records give the room each block takes, and subtracting that room from the
 * index's start places the blocks and the stream header. read_streams drives this and has
 * read_block_header complete the positions and filters of the blocks at or after the resume
 * offset. Filters and checks that are well formed but not decodable pass through both;
 * check_support, run on the finished list, refuses them as unsupported.
 */
#include "archive/xz/xz_container.h"

#include <algorithm>
#include <cstring>

#include "util/crc32.h"

namespace corvexia::xz {

namespace {

// Built from shifts, so the result depends neither on the host's byte order nor on alignment. The
// span must hold at least four bytes; the length is not tested here.
uint32_t le32(std::span<const std::byte> b) {
  return std::to_integer<uint32_t>(b[0]) | (std::to_integer<uint32_t>(b[1]) << 8) |
         (std::to_integer<uint32_t>(b[2]) << 16) | (std::to_integer<uint32_t>(b[3]) << 24);
}

uint8_t u8(std::byte b) { return std::to_integer<uint8_t>(b); }

constexpr std::byte kStreamMagic[6] = {std::byte{0xFD}, std::byte{'7'}, std::byte{'z'},
                                       std::byte{'X'},  std::byte{'Z'}, std::byte{0}};

// The unpadded size counts the block header, the compressed data and the check field, but not the
// zero bytes that pad the data to a multiple of four.
struct IndexRecord {
  uint64_t unpadded = 0;
  uint64_t uncompressed = 0;
};

// Block header of one block (its index record already placed it).
Result<void> read_block_header(storage::StorageReader& reader, XzBlock& block, uint64_t check_size) {
  // The first byte gives the whole header's size: 2 means 4 * 2 + 4 = 12 bytes, CRC included. Zero
  // is refused because that value marks the start of an index.
  auto first = CVX_TRY(read_exact_at(reader, block.start, 1));
  if (u8(first[0]) == 0) return fail("a block header size is out of range");
  const uint64_t h = 4 * static_cast<uint64_t>(u8(first[0])) + 4;
  // Equality is refused too, so at least one byte of compressed data remains and the subtraction
  // below cannot wrap.
  if (block.unpadded_size <= check_size + h) return fail("a block header does not fit its index record");
  const uint64_t compressed = block.unpadded_size - h - check_size;
  auto rest = CVX_TRY(read_exact_at(reader, block.start + 1, static_cast<size_t>(h - 1)));
  std::vector<std::byte> hdr;
  hdr.reserve(h);
  hdr.push_back(first[0]);
  hdr.insert(hdr.end(), rest.begin(), rest.end());
  // The last four header bytes are the CRC of the rest. As h is at least 8, body is at least 4 and
  // the flags byte at hdr[1] exists.
  const size_t body = static_cast<size_t>(h - 4);
  if (util::crc32(std::span(hdr).first(body)) != le32(std::span(hdr).subspan(body)))
    return fail("the block header CRC32 does not match");
  const uint8_t flags = u8(hdr[1]);
  if (flags & 0x3C) return fail("reserved bits are set in a block header");
  // Starts past the size and flags bytes and ends at body, so no field can be read out of the CRC.
  Cursor cur{std::span<const std::byte>(hdr).first(body), 2};
  // Both sizes are optional in the header. When present they must equal what the index gave, since
  // the positions were computed from the index.
  if (flags & 0x40) {
    if (CVX_TRY(read_multibyte(cur)) != compressed) return fail("a block header's compressed size lies against the index");
  }
  if (flags & 0x80) {
    if (CVX_TRY(read_multibyte(cur)) != block.uncompressed_size)
      return fail("a block header's uncompressed size lies against the index");
  }
  // The low two bits hold the count less one, giving one to four filters.
  const size_t count = (flags & 0x03) + 1;
  std::vector<XzFilter> filters;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t id = CVX_TRY(read_multibyte(cur));
    const uint64_t psize = CVX_TRY(read_multibyte(cur));
    if (id >= (uint64_t{1} << 62) || psize > 64) return fail("an out of range filter entry");
    // Written as a subtraction because cur.pos never passes body, whereas adding psize to a
    // position would need its own overflow reasoning.
    if (psize > body - cur.pos) return fail("a truncated block header");
    auto props = cur.bytes.subspan(cur.pos, static_cast<size_t>(psize));
    cur.pos += static_cast<size_t>(psize);
    XzFilter f;
    f.id = id;
    if (id == kFilterLzma2) {
      if (psize != 1 || u8(props[0]) >= 64) return fail("bad LZMA2 properties");
      const uint8_t b = u8(props[0]);
      if (b > 40) return fail("an LZMA2 dictionary beyond the format");
      f.kind = FilterKind::Lzma2;
      // Sizes alternate between 2 and 3 times a power of two: b = 22 gives 2 << 22, 8 MiB, and b =
      // 23 gives 3 << 22, 12 MiB. At b = 40 the shift would push the only set bit out of 32 bits
      // and leave 0, so the largest 32-bit value is used.
      f.value = b == 40 ? 0xFFFFFFFFu : (2u | (b & 1u)) << (b / 2 + 11);
    } else if (id == kFilterDelta) {
      if (psize != 1) return fail("bad delta properties");
      f.kind = FilterKind::Delta;
      // The stored byte is the distance less one, so 0 to 255 stand for 1 to 256.
      f.value = u8(props[0]) + 1u;
    } else if (id >= 0x04 && id <= 0x0B) {
      if (psize == 0) {
        f.value = 0;
      } else if (psize == 4) {
        f.value = le32(props);
      } else {
        return fail("bad BCJ properties size");
      }
      // Indexed by filter ID less 4, which the range test above keeps within 0 to 7. ID 0x06 picks
      // 16, so a start offset of 8 is refused and 32 is accepted.
      static constexpr uint32_t kAlign[8] = {1, 4, 16, 4, 2, 4, 4, 2};
      if (f.value % kAlign[id - 0x04] != 0) return fail("a BCJ start offset is misaligned");
      f.kind = FilterKind::Bcj;
    } else {
      // Not an error yet: the entry is kept with its stored ID so that check_support can name it
      // in an Unsupported failure.
      f.kind = FilterKind::Unknown;
    }
    filters.push_back(f);
  }
  for (size_t i = cur.pos; i < body; ++i)
    if (u8(hdr[i]) != 0) return fail("a block header's padding is not null");
  if (filters.empty()) return fail("a block with no filters");
  // An unknown filter in last place passes here and is left to check_support.
  if (filters.back().kind == FilterKind::Delta || filters.back().kind == FilterKind::Bcj)
    return fail("the block's last filter cannot be last");
  for (size_t i = 0; i + 1 < filters.size(); ++i)
    if (filters[i].kind == FilterKind::Lzma2) return fail("LZMA2 must be the block's last filter");
  // The block is changed only from here on, after the last test, so a failed header leaves it as
  // the index pass set it.
  block.filters = std::move(filters);
  block.header_size = h;
  block.data_start = block.start + h;
  block.compressed_size = compressed;
  // The check follows the data padded to a multiple of four: 10 compressed bytes are followed by 2
  // of padding, 12 by none, which is what the outer % 4 is for.
  block.check_pos = block.data_start + compressed + ((4 - compressed % 4) % 4);
  block.header_read = true;
  return {};
}

}  // namespace

// The lowest seven bits come first and the high bit means another byte follows: 0xAC 0x02 gives
// 0x2C + (2 << 7) = 300. On failure the cursor may already have moved.
Result<uint64_t> read_multibyte(Cursor& cursor) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 9; ++i) {
    if (cursor.pos >= cursor.bytes.size()) return fail("a truncated block header");
    const uint8_t b = u8(cursor.bytes[cursor.pos++]);
    // A final zero byte would add nothing, so refusing it leaves one encoding per value. A lone
    // zero byte is still the value 0.
    if (i > 0 && b == 0) return fail("a multibyte integer continued into a zero byte");
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return fail("a multibyte integer overflows 63 bits");
}

Result<std::vector<std::byte>> read_exact_at(storage::StorageReader& reader, uint64_t offset, size_t n) {
  std::vector<std::byte> out(n);
  CVX_TRY(reader.seek_to(offset));
  const size_t got = CVX_TRY(reader.read_full(out));
  if (got < n) return fail("unexpected end of file");
  return out;
}

// Scans backwards a chunk at a time and goes on only while a whole chunk is zero. Returns 0 when
// nothing but zeros lies before end, or when end is 0; callers must handle that.
Result<uint64_t> skip_stream_padding(storage::StorageReader& reader, uint64_t end) {
  uint64_t pos = end;
  std::byte chunk[4096];
  while (pos > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, pos));
    auto seek = reader.seek_to(pos - n);
    auto got = seek ? reader.read_full(std::span(chunk, n)) : Result<size_t>(0);
    if (!got || *got < n) break;  // an unreadable byte counts as not zero
    size_t i = n;
    while (i > 0 && chunk[i - 1] == std::byte{0}) --i;
    pos -= n - i;
    if (i > 0) break;
  }
  if ((end - pos) % 4 != 0) return fail("the file ends in a partial run of stream padding");
  return pos;
}

// Each round of the loop handles the stream that ends at e, then moves e to the end of the one
// before it. A resume offset of 0 reads all headers.
Result<std::vector<XzStream>> read_streams(storage::StorageReader& reader, uint64_t length, uint64_t resume_offset) {
  const uint64_t r = resume_offset;
  std::vector<XzStream> streams;
  uint64_t e = CVX_TRY(skip_stream_padding(reader, length));
  for (;;) {
    // A stream takes at least 32 bytes: a 12-byte header, an 8-byte index and a 12-byte footer.
    // This also stops an empty or all-zero file, and keeps e - 12 and e - 16 below from wrapping.
    if (e < 32) return fail("the file ends before a whole stream");
    auto footer = CVX_TRY(read_exact_at(reader, e - 12, 12));
    if (u8(footer[10]) != 'Y' || u8(footer[11]) != 'Z') return fail("missing the footer magic bytes");
    if (util::crc32(std::span(footer).subspan(4, 6)) != le32(footer)) return fail("the stream footer CRC32 does not match");
    const uint64_t backward = le32(std::span(footer).subspan(4));
    // Tested before the index is read, so it also bounds the memory allocated for it. The largest
    // accepted value, 0xFFFFFF, gives an index of exactly 64 MiB.
    if (backward >= 0x1000000) return fail(unsupported(Error::msg("the index is larger than 64 MiB, which this build does not read")));
    const uint64_t index_size = 4 * backward + 4;
    if (e - 12 < index_size) return fail("the footer's backward size reaches past the file");
    const uint64_t index_start = e - 12 - index_size;
    XzStream s;
    s.check = XzCheck::from_id(u8(footer[9]) & 0x0F);
    s.index_start = index_start;
    s.end = e;

    // Leaves out the index's last four bytes, its CRC, which is read from e - 16 further down.
    // Parsing comes before that CRC comparison, so the steps between must withstand arbitrary
    // bytes.
    auto index = CVX_TRY(read_exact_at(reader, index_start, static_cast<size_t>(4 * backward)));
    if (index.empty()) return fail("a truncated block header");
    if (u8(index[0]) != 0) return fail("the index does not start with its indicator");
    Cursor cur{index, 1};
    const uint64_t count = CVX_TRY(read_multibyte(cur));
    // A record takes at least two bytes, one per integer, so a larger count cannot be true.
    if (count > index.size() / 2) return fail("the index claims more records than the file can hold");
    std::vector<IndexRecord> records;
    records.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1024)));
    for (uint64_t i = 0; i < count; ++i) {
      IndexRecord rec;
      rec.unpadded = CVX_TRY(read_multibyte(cur));
      rec.uncompressed = CVX_TRY(read_multibyte(cur));
      records.push_back(rec);
    }
    for (size_t i = cur.pos; i < index.size(); ++i)
      if (u8(index[i]) != 0) return fail("the index padding is not null");
    auto stored_crc = CVX_TRY(read_exact_at(reader, e - 16, 4));
    if (util::crc32(index) != le32(stored_crc)) return fail("the index CRC32 does not match");

    const uint64_t c = s.check.size;
    uint64_t p = index_start;
    s.blocks.resize(records.size());
    // Only the end of the last block is known, at the index's start, so positions are worked out
    // from the last record to the first.
    for (size_t i = records.size(); i-- > 0;) {
      const IndexRecord& rec = records[i];
      if (rec.unpadded < c) return fail("an index record is smaller than the check");
      // Rounds up the part before the check, which is what the padding aligns. Unpadded 30 with an
      // 8-byte check gives (22 + 3) / 4 * 4 + 8 = 32.
      const uint64_t occupied = (rec.unpadded - c + 3) / 4 * 4 + c;
      if (p < occupied) return fail("the index records do not fit the space of the stream");
      p -= occupied;
      XzBlock& b = s.blocks[i];
      // read_block_header later moves data_start and check_pos forward; a block whose header is
      // skipped keeps all three at its start.
      b.start = b.data_start = b.check_pos = p;
      b.unpadded_size = rec.unpadded;
      b.uncompressed_size = rec.uncompressed;
    }
    if (p < 12) return fail("the index records reach past the start of the stream");
    s.start = p - 12;

    // When resuming past the stream header, it is not read and the check kind rests on the footer
    // alone.
    if (r <= s.start) {
      auto header = CVX_TRY(read_exact_at(reader, s.start, 12));
      if (!std::equal(header.begin(), header.begin() + 6, kStreamMagic)) return fail("missing the stream magic bytes");
      if (u8(header[6]) != 0 || u8(header[7]) >= 0x10) return fail("bad stream flags");
      if (util::crc32(std::span(header).subspan(6, 2)) != le32(std::span(header).subspan(8)))
        return fail("the stream header CRC32 does not match");
      if (header[6] != footer[8] || header[7] != footer[9]) return fail("the footer flags differ from the header");
    }
    for (XzBlock& b : s.blocks) {
      // Blocks before the resume offset keep an empty filter list and header_read false.
      if (b.start < r) continue;
      CVX_TRY(read_block_header(reader, b, c));
    }
    for (const IndexRecord& rec : records) {
      if (rec.uncompressed > UINT64_MAX - s.uncompressed_total) return fail("the total uncompressed size overflows");
      s.uncompressed_total += rec.uncompressed;
    }
    const uint64_t start = s.start;
    streams.push_back(std::move(s));
    if (start == 0) break;
    // With a resume offset, the stream must begin at offset 0; otherwise another stream or padding
    // would have to be read before it.
    if (r != 0) return fail("a resume point names a stream that is not the file's only one");
    e = CVX_TRY(skip_stream_padding(reader, start));
    if (e == 0) return fail("the file starts in the middle of a stream");
  }
  // The streams were collected last first; callers get them in file order.
  std::reverse(streams.begin(), streams.end());
  uint64_t total = 0;
  for (const XzStream& s : streams) {
    if (s.uncompressed_total > UINT64_MAX - total) return fail("the total uncompressed size overflows");
    total += s.uncompressed_total;
  }
  return streams;
}

Result<void> check_support(const std::vector<XzStream>& streams) {
  if (streams.size() > 1)
    return fail(unsupported(Error::fmt(
        "the archive holds {} xz streams one after another, which is not supported. Extract them as separate archives",
        streams.size())));
  for (const XzStream& s : streams) {
    if (s.check.kind == CheckKind::Sha256)
      return fail(unsupported(Error::msg(
          "the archive checks every xz block with SHA-256, which is not supported. xz's default --check=crc64, or "
          "--check=crc32, works")));
    if (s.check.kind == CheckKind::Unknown)
      return fail(unsupported(Error::msg("the archive checks its xz blocks with a check of an unknown kind, which is not supported")));
    for (const XzBlock& b : s.blocks) {
      for (size_t k = 0; k < b.filters.size(); ++k) {
        const XzFilter& f = b.filters[k];
        // The RISC-V branch filter is decoded by our own stage after the liblzma chain, so it
        // must be the last stage of decoding: the first filter of the block.
        if (f.kind == FilterKind::Unknown || (f.id == kFilterRiscV && k != 0))
          return fail(unsupported(Error::fmt("a block of the archive uses the xz filter {:#x}, which is not supported", f.id)));
        // 1 GiB itself passes: property 36 gives 2 << 29 and is accepted, 37 gives 3 << 29 and is
        // refused.
        if (f.kind == FilterKind::Lzma2 && f.value > kMaxDictionary)
          return fail(unsupported(
              Error::msg("a block of the archive names an LZMA2 dictionary beyond 1 GiB, which is not supported")));
      }
    }
  }
  return {};
}

}  // namespace corvexia::xz

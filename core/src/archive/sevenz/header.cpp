// Reading the 7z header: the start header, plain and encoded headers, streams and files.
#include <algorithm>
#include <cstring>

#include "archive/storage.h"
#include "archive/sevenz/sevenz_internal.h"
#include "util/crc32.h"

namespace corvexia::sevenz {
namespace {

Error damaged_header() { return Error::msg("the 7z header is damaged"); }

// Bounds-checked reading of header bytes.
class ByteReader {
 public:
  // The reader keeps a view and copies nothing, so the bytes must outlive both the reader and the
  // spans that bytes() returns.
  explicit ByteReader(std::span<const std::byte> b) : b_(b) {}

  size_t left() const { return b_.size() - pos_; }
  size_t pos() const { return pos_; }

  Result<uint8_t> byte() {
    if (pos_ >= b_.size()) return fail(damaged_header());
    return uint8_t(b_[pos_++]);
  }
  // The leading one bits of the first byte tell how many bytes follow, lowest first; the bits
  // below its first zero bit are the top of the value. For 0x81 0x02 the loop takes 0x02 as the
  // low byte, then finds bit 0x40 clear and puts the remaining 0x01 in at bit 8, which gives
  // 0x0102, or 258. A first byte of 0xFF has no zero bit, and the eight bytes after it are the
  // whole value.
  Result<uint64_t> number() {
    const uint8_t first = CVX_TRY(byte());
    uint8_t mask = 0x80;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        const uint64_t high = first & (mask - 1u);
        return value | (high << (8 * i));
      }
      value |= uint64_t(CVX_TRY(byte())) << (8 * i);
      mask >>= 1;
    }
    return value;
  }
  // A count that cannot exceed what the remaining bytes could describe.
  Result<uint64_t> count() {
    const uint64_t n = CVX_TRY(number());
    // Callers size vectors from this count, so tying it to the header's length makes a huge count
    // fail here and not in an allocation.
    if (n > left() + 1) return fail(damaged_header());
    return n;
  }
  Result<uint32_t> u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(CVX_TRY(byte())) << (8 * i);
    return v;
  }
  Result<uint64_t> u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(CVX_TRY(byte())) << (8 * i);
    return v;
  }
  // The length is compared as 64 bits before it is narrowed to size_t, and pos_ moves only when
  // the whole range is there.
  Result<std::span<const std::byte>> bytes(uint64_t n) {
    if (n > left()) return fail(damaged_header());
    auto s = b_.subspan(pos_, size_t(n));
    pos_ += size_t(n);
    return s;
  }
  Result<void> skip(uint64_t n) {
    CVX_TRY(bytes(n));
    return {};
  }
  // Flags are packed from the top bit down, and a new byte is taken at every eighth flag: ten
  // flags use two bytes, and the low six bits of the second are ignored. With n of zero nothing is
  // read.
  Result<std::vector<bool>> bits(size_t n) {
    std::vector<bool> v(n);
    uint8_t cur = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i % 8 == 0) cur = CVX_TRY(byte());
      v[i] = (cur & (0x80 >> (i % 8))) != 0;
    }
    return v;
  }
  // "All defined" byte, else a bit vector.
  Result<std::vector<bool>> defined(size_t n) {
    const uint8_t all = CVX_TRY(byte());
    if (all != 0) return std::vector<bool>(n, true);
    return bits(n);
  }
  Result<std::vector<std::optional<uint32_t>>> digests(size_t n) {
    // Tested before anything is sized from n. A flag can take as little as one bit, so the bound
    // is loose; the reads below still fail when the bytes run out.
    if (n > left() * 8 + 8) return fail(damaged_header());
    const auto def = CVX_TRY(defined(n));
    std::vector<std::optional<uint32_t>> out(n);
    for (size_t i = 0; i < n; ++i)
      if (def[i]) out[i] = CVX_TRY(u32());
    return out;
  }

 private:
  std::span<const std::byte> b_;
  size_t pos_ = 0;
};

Result<void> expect(ByteReader& r, uint8_t id) {
  // The id is consumed even when it does not match, so this suits places where one id alone is
  // allowed.
  if (CVX_TRY(r.number()) != id) return fail(damaged_header());
  return {};
}

// The sizes start at zero and the CRCs undefined, so a section that leaves either out still yields
// vectors of n entries. keep_blocks cuts both with the same indexes and needs them equally long.
Result<void> read_pack_info(ByteReader& r, Header& h) {
  h.pack_pos = CVX_TRY(r.number());
  const uint64_t n = CVX_TRY(r.count());
  h.pack_sizes.assign(size_t(n), 0);
  h.pack_crcs.assign(size_t(n), std::nullopt);
  while (true) {
    const uint64_t id = CVX_TRY(r.number());
    if (id == kEnd) break;
    if (id == kSize) {
      for (auto& s : h.pack_sizes) s = CVX_TRY(r.number());
    } else if (id == kCrc) {
      h.pack_crcs = CVX_TRY(r.digests(size_t(n)));
    } else {
      return fail(damaged_header());
    }
  }
  return {};
}

// Reads one coder graph: the coders, then the pairs that tie an input to an output, then the
// inputs fed from packed streams. Neither the number of pairs nor that of packed inputs is stored;
// both follow from the stream totals. write_block must leave out the same things.
Result<Block> read_block(ByteReader& r) {
  Block b;
  const uint64_t coders = CVX_TRY(r.number());
  if (coders == 0 || coders > kMaxCoders) return failf("Too many coders: {}", coders);
  uint64_t total_in = 0, total_out = 0;
  for (uint64_t i = 0; i < coders; ++i) {
    const uint8_t flags = CVX_TRY(r.byte());
    if (flags & 0x80) return fail("Multi input/output stream coders are not supported");
    Coder c;
    // The low four bits of the flags are the length of the method id, 0x10 announces stream counts
    // and 0x20 announces properties. Without 0x10 the coder keeps its default counts.
    const auto id = CVX_TRY(r.bytes(flags & 0x0F));
    for (auto x : id) c.method.push_back(uint8_t(x));
    if (flags & 0x10) {
      const uint64_t in = CVX_TRY(r.number()), out = CVX_TRY(r.number());
      if (in == 0 || out == 0 || in > 32 || out > 32)
        return fail("Multi input/output stream coders are not supported");
      c.in_streams = uint32_t(in);
      c.out_streams = uint32_t(out);
    }
    if (flags & 0x20) {
      const auto props = CVX_TRY(r.bytes(CVX_TRY(r.number())));
      for (auto x : props) c.props.push_back(uint8_t(x));
    }
    total_in += c.in_streams;
    total_out += c.out_streams;
    b.coders.push_back(std::move(c));
  }
  // One output is the block's result and each other output is bound, hence one pair fewer than
  // outputs. Adding to i avoids the wrap that total_out - 1 would have at zero.
  for (uint64_t i = 0; i + 1 < total_out; ++i) {
    BindPair bp;
    bp.in_index = CVX_TRY(r.number());
    bp.out_index = CVX_TRY(r.number());
    if (bp.in_index >= total_in) return fail("pack position out of range");
    if (bp.out_index >= total_out) return fail("bind pair out index exceeds coder count");
    b.bind_pairs.push_back(bp);
  }
  if (total_in < b.bind_pairs.size()) return fail(damaged_header());
  // The check above keeps this from wrapping. Two coders with one input and one output each give
  // two inputs and one pair, so one packed input is left.
  const uint64_t packed = total_in - b.bind_pairs.size();
  if (packed == 1) {
    // A single packed input is not stored, so it is found as the first input without a pair. With
    // the pair (in 0, out 1) and two inputs, input 0 is bound and packed_in becomes {1}.
    for (uint64_t i = 0; i < total_in; ++i) {
      const bool bound = std::any_of(b.bind_pairs.begin(), b.bind_pairs.end(),
                                     [&](const BindPair& p) { return p.in_index == i; });
      if (!bound) {
        b.packed_in.push_back(i);
        break;
      }
    }
    if (b.packed_in.empty()) return fail("pack position out of range");
  } else {
    for (uint64_t i = 0; i < packed; ++i) {
      const uint64_t idx = CVX_TRY(r.number());
      if (idx >= total_in) return fail("pack position out of range");
      b.packed_in.push_back(idx);
    }
  }
  return b;
}

// Coders of the blocks come first, then the sizes of their outputs, then optional CRCs, so the
// sizes can only be read once each block's total_out() is known.
Result<void> read_unpack_info(ByteReader& r, Header& h) {
  CVX_TRY(expect(r, kFolder));
  const uint64_t n = CVX_TRY(r.count());
  if (CVX_TRY(r.byte()) != 0) return fail(damaged_header());  // external
  h.blocks.clear();
  uint64_t first = 0;
  for (uint64_t i = 0; i < n; ++i) {
    Block b = CVX_TRY(read_block(r));
    // Blocks take packed streams one after another. If three blocks use 1, 4 and 1 streams, their
    // first_packed values are 0, 1 and 5.
    b.first_packed = first;
    first += b.packed_in.size();
    h.blocks.push_back(std::move(b));
  }
  CVX_TRY(expect(r, kCodersUnpackSize));
  for (auto& b : h.blocks) {
    b.unpack_sizes.resize(size_t(b.total_out()));
    for (auto& s : b.unpack_sizes) s = CVX_TRY(r.number());
  }
  while (true) {
    const uint64_t id = CVX_TRY(r.number());
    if (id == kEnd) break;
    if (id != kCrc) return fail(damaged_header());
    const auto crcs = CVX_TRY(r.digests(h.blocks.size()));
    for (size_t i = 0; i < h.blocks.size(); ++i) h.blocks[i].crc = crcs[i];
  }
  for (auto& b : h.blocks) {
    // Until a sub-stream section says otherwise, a block holds one file that is as long as its
    // output and shares its CRC. These values stand when that section is absent.
    b.sub_sizes = {b.unpack_size()};
    b.sub_crcs = {b.crc};
  }
  return {};
}

// Splits each block's output into files. It replaces the defaults of read_unpack_info, so the
// blocks and their unpack sizes must already be in place.
Result<void> read_substreams_info(ByteReader& r, Header& h) {
  std::vector<uint64_t> counts(h.blocks.size(), 1);
  uint64_t id = CVX_TRY(r.number());
  if (id == kNumUnpackStream) {
    // Every sub-stream but a block's last needs a size of at least one byte further on.
    uint64_t sized = 0;
    for (auto& c : counts) {
      c = CVX_TRY(r.number());
      if (c > 0) sized += c - 1;
      // Testing inside the loop stops at the first bad count, before sub_sizes can grow from it. A
      // c large enough to wrap the sum is caught by the first half of the test.
      if (c > r.left() + 1 || sized > r.left()) return fail(damaged_header());
    }
    id = CVX_TRY(r.number());
  }
  const bool sizes = id == kSize;
  for (size_t i = 0; i < h.blocks.size(); ++i) {
    Block& b = h.blocks[i];
    const uint64_t c = counts[i];
    b.sub_sizes.clear();
    if (c == 0) continue;
    uint64_t sum = 0;
    if (sizes) {
      for (uint64_t k = 0; k + 1 < c; ++k) {
        const uint64_t s = CVX_TRY(r.number());
        // Comparing with what is left, instead of adding first, keeps sum at or below the block's
        // size and free of overflow.
        if (s > b.unpack_size() - sum) return fail(damaged_header());
        sum += s;
        b.sub_sizes.push_back(s);
      }
    } else if (c > 1) {
      return fail(damaged_header());
    }
    // The last size is not stored but is the remainder: for a block of 100 bytes with stored sizes
    // 30 and 50, the third file gets 20. A block with one sub-stream gets its whole size this way.
    b.sub_sizes.push_back(b.unpack_size() - sum);
  }
  // When no sizes were present, id already holds the next section's id and must not be read again.
  if (sizes) id = CVX_TRY(r.number());
  for (auto& b : h.blocks) {
    b.sub_crcs.assign(b.sub_sizes.size(), std::nullopt);
    if (b.sub_sizes.size() == 1 && b.crc) b.sub_crcs[0] = b.crc;
  }
  while (id != kEnd) {
    if (id != kCrc) return fail(damaged_header());
    // A block with one sub-stream and its own CRC has no entry in this list. Blocks with one such
    // file and with three files give three digests in total. The test in the loop below must match
    // this one exactly, or k would hand digests to the wrong files or run past the end.
    size_t missing = 0;
    for (auto& b : h.blocks)
      if (!(b.sub_sizes.size() == 1 && b.crc)) missing += b.sub_sizes.size();
    const auto crcs = CVX_TRY(r.digests(missing));
    size_t k = 0;
    for (auto& b : h.blocks) {
      if (b.sub_sizes.size() == 1 && b.crc) continue;
      for (auto& c : b.sub_crcs) c = crcs[k++];
    }
    id = CVX_TRY(r.number());
  }
  return {};
}

// The three sections are optional but their order is fixed. An id out of order falls through to
// the final test and fails.
Result<void> read_streams_info(ByteReader& r, Header& h) {
  uint64_t id = CVX_TRY(r.number());
  if (id == kPackInfo) {
    CVX_TRY(read_pack_info(r, h));
    id = CVX_TRY(r.number());
  }
  if (id == kUnpackInfo) {
    CVX_TRY(read_unpack_info(r, h));
    id = CVX_TRY(r.number());
  }
  if (id == kSubStreamsInfo) {
    CVX_TRY(read_substreams_info(r, h));
    id = CVX_TRY(r.number());
  }
  if (id != kEnd) return fail(damaged_header());
  return {};
}

// Picks the shortest form for the code point. For 0x20AC the three-byte branch gives 0xE2, 0x82,
// 0xAC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Names are UTF-16 with the low byte first, each ended by a zero unit. No count is stored: one
// name is read per file, so files must already have its final length, and too few names fail at
// the end of the bytes.
Result<void> read_names(ByteReader& r, std::vector<FileRecord>& files) {
  if (CVX_TRY(r.byte()) != 0) return fail(damaged_header());  // external
  for (auto& f : files) {
    std::string name;
    while (true) {
      uint32_t u = CVX_TRY(r.byte());
      u |= uint32_t(CVX_TRY(r.byte())) << 8;
      if (u == 0) break;
      if (u >= 0xD800 && u < 0xDC00) {
        uint32_t lo = CVX_TRY(r.byte());
        lo |= uint32_t(CVX_TRY(r.byte())) << 8;
        if (lo < 0xDC00 || lo >= 0xE000) return fail(damaged_header());
        // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which is
        // 0x1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      }
      append_utf8(name, u);
    }
    f.name = std::move(name);
  }
  return {};
}

// Properties are gathered first and turned into has_data, is_dir and is_anti after the loop,
// because those flags depend on several properties together.
Result<void> read_files_info(ByteReader& r, Header& h) {
  const uint64_t n = CVX_TRY(r.count());
  h.files.assign(size_t(n), FileRecord{});
  std::vector<bool> empty_stream(size_t(n), false), empty_file, anti;
  size_t empties = 0;
  while (true) {
    const uint64_t type = CVX_TRY(r.number());
    if (type == kEnd) break;
    const uint64_t size = CVX_TRY(r.number());
    if (size > r.left()) return fail(damaged_header());
    // A reader over just this property stops a bad one from running into the next, and moves r
    // past the property however much of it is used. That is how unknown types are skipped.
    ByteReader p(CVX_TRY(r.bytes(size)));
    switch (type) {
      case kEmptyStream:
        empty_stream = CVX_TRY(p.bits(size_t(n)));
        empties = size_t(std::count(empty_stream.begin(), empty_stream.end(), true));
        // The two vectors have one flag per entry without data, not per file, so they lose their
        // meaning once that set changes. It also means kEmptyStream has to come before them.
        empty_file.clear();
        anti.clear();
        break;
      case kEmptyFile: empty_file = CVX_TRY(p.bits(empties)); break;
      case kAnti: anti = CVX_TRY(p.bits(empties)); break;
      case kName: CVX_TRY(read_names(p, h.files)); break;
      case kCTime: case kATime: case kMTime: case kWinAttributes: {
        const auto def = CVX_TRY(p.defined(size_t(n)));
        if (CVX_TRY(p.byte()) != 0) return fail(damaged_header());
        for (size_t i = 0; i < n; ++i) {
          if (!def[i]) continue;
          auto& f = h.files[i];
          if (type == kWinAttributes) f.attributes = CVX_TRY(p.u32());
          else if (type == kCTime) f.ctime = CVX_TRY(p.u64());
          else if (type == kATime) f.atime = CVX_TRY(p.u64());
          else f.mtime = CVX_TRY(p.u64());
        }
        break;
      }
      default: break;  // start positions, padding and unknown properties
    }
  }
  // Counts entries without data and indexes empty_file and anti. With empty_stream 0, 1, 1 and
  // empty_file 0, 1, the second entry is a folder and the third an empty file. A missing flag
  // counts as false, so such an entry is a folder.
  size_t e = 0;
  for (size_t i = 0; i < n; ++i) {
    auto& f = h.files[i];
    f.has_data = !empty_stream[i];
    if (!f.has_data) {
      const bool is_file = e < empty_file.size() && empty_file[e];
      f.is_anti = e < anti.size() && anti[e];
      f.is_dir = !is_file;
      ++e;
    }
  }
  return {};
}

// Expects r just past the kHeader id, which parse_header and read_header each consume themselves.
// Archive properties are stepped over by their sizes.
Result<Header> parse_plain(ByteReader& r) {
  Header h;
  uint64_t id = CVX_TRY(r.number());
  if (id == kArchiveProperties) {
    while (true) {
      const uint64_t t = CVX_TRY(r.number());
      if (t == kEnd) break;
      CVX_TRY(r.skip(CVX_TRY(r.number())));
    }
    id = CVX_TRY(r.number());
  }
  if (id == kAdditionalStreamsInfo) return fail("additional header streams are not supported");
  if (id == kMainStreamsInfo) {
    CVX_TRY(read_streams_info(r, h));
    id = CVX_TRY(r.number());
  }
  if (id == kFilesInfo) {
    CVX_TRY(read_files_info(r, h));
    id = CVX_TRY(r.number());
  }
  if (id != kEnd) return fail(damaged_header());
  // Comes last because it matches has_data from the files section with the sub-streams of the
  // blocks.
  CVX_TRY(assign_files(h));
  return h;
}

}  // namespace

// The block's result is the first output that no pair feeds into another coder. Empty when each
// output is bound, which check_writable refuses.
std::optional<uint64_t> Block::main_out() const {
  const uint64_t outs = total_out();
  for (uint64_t o = 0; o < outs; ++o) {
    if (std::none_of(bind_pairs.begin(), bind_pairs.end(),
                     [&](const BindPair& p) { return p.out_index == o; }))
      return o;
  }
  return std::nullopt;
}

// Gives 0 when there is no main output or its size has not been read yet, so callers get a number
// and no error.
uint64_t Block::unpack_size() const {
  const auto o = main_out();
  if (!o || *o >= unpack_sizes.size()) return 0;
  return unpack_sizes[size_t(*o)];
}

uint64_t Block::total_in() const {
  uint64_t n = 0;
  for (const auto& c : coders) n += c.in_streams;
  return n;
}

uint64_t Block::total_out() const {
  uint64_t n = 0;
  for (const auto& c : coders) n += c.out_streams;
  return n;
}

bool block_encrypted(const Block& block) {
  return std::any_of(block.coders.begin(), block.coders.end(), [](const Coder& c) {
    return codec::sz_method_number(c.method) == codec::sz_method::kAes;
  });
}

// Pairs files that have data with sub-streams, both in stored order, and fails unless they come
// out even. block_files receives half-open ranges of file indexes. Entries without data that lie
// between two files of a block fall inside its range: data, folder, data in one block gives {0,
// 3}.
Result<void> assign_files(Header& h) {
  h.block_files.assign(h.blocks.size(), {0, 0});
  size_t b = 0, in_block = 0;
  size_t file = 0;
  for (; file < h.files.size(); ++file) {
    auto& f = h.files[file];
    if (!f.has_data) {
      f.size = 0;
      f.crc.reset();
      continue;
    }
    // Blocks without sub-streams take no file, so they get an empty range here and are passed
    // over.
    while (b < h.blocks.size() && h.blocks[b].sub_sizes.empty()) {
      h.block_files[b] = {file, file};
      ++b;
    }
    if (b >= h.blocks.size()) return fail(std::string(kInconsistent));
    if (in_block == 0) h.block_files[b].first = file;
    f.size = h.blocks[b].sub_sizes[in_block];
    f.crc = h.blocks[b].sub_crcs[in_block];
    ++in_block;
    h.block_files[b].second = file + 1;
    if (in_block == h.blocks[b].sub_sizes.size()) {
      ++b;
      in_block = 0;
    }
  }
  // Files ran out in the middle of a block. The loop below catches whole blocks that still expect
  // files.
  if (in_block != 0) return fail(std::string(kInconsistent));
  for (; b < h.blocks.size(); ++b) {
    if (!h.blocks[b].sub_sizes.empty()) return fail(std::string(kInconsistent));
    h.block_files[b] = {h.files.size(), h.files.size()};
  }
  return {};
}

Result<StartHeader> parse_start_header(std::span<const std::byte> bytes) {
  if (bytes.size() < kStartHeaderSize ||
      !std::equal(kSignature.begin(), kSignature.end(), bytes.begin(),
                  [](uint8_t a, std::byte b) { return a == uint8_t(b); }))
    return fail("not a 7z signature");
  if (uint8_t(bytes[6]) != 0) return failf("unsupported 7z version {}.{}", uint8_t(bytes[6]), uint8_t(bytes[7]));
  ByteReader r(bytes.subspan(8, 24));
  // The results are dereferenced without a test because the 24 bytes of the reader are exactly the
  // 4 + 8 + 8 + 4 read here. The CRC covers the 20 bytes that follow it.
  const uint32_t crc = *r.u32();
  StartHeader s;
  s.next_offset = *r.u64();
  s.next_size = *r.u64();
  s.next_crc = *r.u32();
  if (util::crc32(bytes.subspan(12, 20)) != crc) return fail("the 7z start header is damaged");
  return s;
}

// Accepts just a plain header: an encoded one fails at expect, as decoding it takes the archive's
// data, which read_header has.
Result<Header> parse_header(std::span<const std::byte> bytes) {
  ByteReader r(bytes);
  CVX_TRY(expect(r, kHeader));
  return parse_plain(r);
}

// The function holds a reference, so the reader must outlive it. It seeks on each call and
// therefore moves the position that other users of the same reader see.
ArchiveReadAt read_at(storage::StorageReader& reader) {
  return [&reader](uint64_t offset, std::span<std::byte> buf) -> Result<size_t> {
    CVX_TRY(reader.seek_to(offset));
    return reader.read_full(buf);
  };
}

// Checks the start header, loads the header it points to, and decodes encoded headers until a
// plain one appears. The failure kind and the encrypted flag let open_7z choose its message.
std::expected<Header, HeaderError> read_header(const ArchiveReadAt& read, uint64_t length,
                                               const std::u16string& password) {
  auto other = [](Error e, bool encrypted = false) {
    return std::unexpected(HeaderError{HeaderFailure::Other, std::move(e), encrypted});
  };
  std::array<std::byte, kStartHeaderSize> sh{};
  auto got = read(0, sh);
  if (!got) return other(std::move(got).error());
  auto start = parse_start_header(std::span(sh).first(*got));
  if (!start) return std::unexpected(HeaderError{HeaderFailure::NotSevenZ, std::move(start).error(), false});
  // An archive with nothing in it has no header to load.
  if (start->next_size == 0) return Header{};
  const uint64_t avail = length < kStartHeaderSize ? 0 : length - kStartHeaderSize;
  const auto truncated = [] {
    return std::unexpected(
        HeaderError{HeaderFailure::Truncated, Error::msg("the 7z header lies beyond the end of the archive"), false});
  };
  // The offset is tested first so that the subtraction cannot wrap, and both are tested before the
  // buffer is sized from next_size.
  if (start->next_offset > avail || start->next_size > avail - start->next_offset) return truncated();
  std::vector<std::byte> bytes(size_t(start->next_size));
  got = read(kStartHeaderSize + start->next_offset, bytes);
  if (!got) return other(std::move(got).error());
  if (*got != bytes.size()) return truncated();
  if (util::crc32(bytes) != start->next_crc) return other(Error::msg("the 7z header fails its CRC check"));

  bool encrypted = false;
  // An encoded header may unpack to another one. The limit ends such nesting: up to three encoded
  // layers can lead to a plain header.
  for (int level = 0; level < 4; ++level) {
    ByteReader r(bytes);
    auto id = r.number();
    if (!id) return other(std::move(id).error(), encrypted);
    if (*id == kHeader) {
      auto h = parse_plain(r);
      if (!h) return other(std::move(h).error(), encrypted);
      h->encrypted_header = encrypted;
      return std::move(*h);
    }
    if (*id != kEncodedHeader) return other(damaged_header(), encrypted);
    Header packed;
    if (auto s = read_streams_info(r, packed); !s) return other(std::move(s).error(), encrypted);
    if (packed.blocks.empty()) return other(damaged_header(), encrypted);
    // Stays set for the deeper layers, so an error in one of them is still reported as coming from
    // encrypted data.
    encrypted = encrypted || block_encrypted(packed.blocks[0]);
    if (encrypted && password.empty())
      return std::unexpected(HeaderError{HeaderFailure::PasswordNeeded, Error::make<PasswordNeeded>(), true});
    const uint64_t size = packed.blocks[0].unpack_size();
    if (size > (uint64_t(1) << 30)) return other(Error::msg("the 7z header is too large"), encrypted);
    auto decoded = [&]() -> Result<std::vector<std::byte>> {
      const auto offsets = CVX_TRY(pack_stream_offsets(packed));
      auto src = CVX_TRY(open_block(packed, 0, read, password, offsets));
      // Grown as the data decodes, so a false size allocates nothing up front.
      std::vector<std::byte> out;
      size_t have = 0;
      while (have < size) {
        // The buffer starts at 64 KiB, doubles, and is capped by size: 200000 bytes are reached as
        // 65536, 131072, 200000.
        out.resize(size_t(std::min<uint64_t>(size, std::max<uint64_t>(have * 2, 1 << 16))));
        while (have < out.size()) {
          const size_t n = CVX_TRY(src->read(std::span(out).subspan(have)));
          if (n == 0) return fail("the encoded 7z header ends early");
          have += n;
        }
      }
      if (packed.blocks[0].crc && util::crc32(out) != *packed.blocks[0].crc)
        return fail("the encoded 7z header fails its CRC check");
      return out;
    }();
    if (!decoded) {
      if (decoded.error().has<PasswordNeeded>())
        return std::unexpected(HeaderError{HeaderFailure::PasswordNeeded, std::move(decoded).error(), true});
      return other(std::move(decoded).error(), encrypted);
    }
    // The next pass makes a new reader over these bytes; the old one viewed the buffer replaced
    // here.
    bytes = std::move(*decoded);
  }
  return other(damaged_header(), encrypted);
}

}  // namespace corvexia::sevenz


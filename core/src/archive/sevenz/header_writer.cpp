// Writing a plain 7z header and its start header, used when a cut archive is restored.
#include <algorithm>
#include <cstring>

#include "archive/sevenz/sevenz_internal.h"
#include "util/crc32.h"

namespace corvexia::sevenz {
namespace {

class ByteWriter {
 public:
  std::vector<std::byte> out;

  void byte(uint8_t b) { out.push_back(std::byte(b)); }
  // The form that ByteReader::number reads, in the fewest bytes. Values of 2^56 and above take the
  // nine-byte form with 0xFF in front.
  void number(uint64_t v) {
    // First byte: n leading one bits announce n following bytes.
    int n = 0;
    while (n < 8 && v >= (uint64_t(1) << (7 * (n + 1)))) ++n;
    if (n == 8) {
      byte(0xFF);
      for (int i = 0; i < 8; ++i) byte(uint8_t(v >> (8 * i)));
      return;
    }
    // The mask puts n one bits at the top. For 258, n is 1 and the mask 0x80, so the bytes are
    // 0x81 and 0x02.
    const uint8_t mask = uint8_t(0xFF00 >> n);
    byte(uint8_t(mask | (v >> (8 * n))));
    for (int i = 0; i < n; ++i) byte(uint8_t(v >> (8 * i)));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(uint8_t(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(uint8_t(v >> (8 * i)));
  }
  // Fills bytes from the top bit down, as ByteReader::bits reads them. The flags 1, 0, 1 become
  // 0xA0, with the unused low bits zero.
  void bits(const std::vector<bool>& v) {
    uint8_t cur = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i]) cur |= uint8_t(0x80 >> (i % 8));
      if (i % 8 == 7) {
        byte(cur);
        cur = 0;
      }
    }
    if (v.size() % 8) byte(cur);
  }
  void defined(const std::vector<bool>& v) {
    // An empty list also counts as fully defined and is written as the single byte 1.
    if (std::all_of(v.begin(), v.end(), [](bool b) { return b; })) {
      byte(1);
    } else {
      byte(0);
      bits(v);
    }
  }
  // Flags for the whole list come first, then values for the defined entries alone, so a reader
  // needs the flags to place them.
  void digests(const std::vector<std::optional<uint32_t>>& d) {
    std::vector<bool> def;
    for (const auto& x : d) def.push_back(x.has_value());
    defined(def);
    for (const auto& x : d)
      if (x) u32(*x);
  }
  // A property with its size in front.
  void property(uint8_t id, const ByteWriter& body) {
    number(id);
    number(body.out.size());
    out.insert(out.end(), body.out.begin(), body.out.end());
  }
};

bool any_defined(const std::vector<std::optional<uint32_t>>& d) {
  return std::any_of(d.begin(), d.end(), [](const auto& x) { return x.has_value(); });
}

// Mirrors read_block. The id length shares a byte with the flags, so a method id must fit in four
// bits, at most 15 bytes.
void write_block(ByteWriter& w, const Block& b) {
  w.number(b.coders.size());
  for (const Coder& c : b.coders) {
    const bool complex = c.in_streams != 1 || c.out_streams != 1;
    uint8_t flags = uint8_t(c.method.size());
    if (complex) flags |= 0x10;
    if (!c.props.empty()) flags |= 0x20;
    w.byte(flags);
    for (uint8_t x : c.method) w.byte(x);
    if (complex) {
      w.number(c.in_streams);
      w.number(c.out_streams);
    }
    if (!c.props.empty()) {
      w.number(c.props.size());
      for (uint8_t x : c.props) w.byte(x);
    }
  }
  for (const BindPair& bp : b.bind_pairs) {
    w.number(bp.in_index);
    w.number(bp.out_index);
  }
  // A single packed input is left out because read_block works it out from the pairs; writing it
  // would shift what follows.
  if (b.packed_in.size() > 1)
    for (uint64_t i : b.packed_in) w.number(i);
}

// Writes the sections in the order read_streams_info accepts and leaves out what its defaults
// restore. The blocks must have passed check_writable.
void write_streams(ByteWriter& w, const Header& h) {
  w.number(kPackInfo);
  w.number(h.pack_pos);
  w.number(h.pack_sizes.size());
  w.number(kSize);
  for (uint64_t s : h.pack_sizes) w.number(s);
  if (any_defined(h.pack_crcs)) {
    w.number(kCrc);
    w.digests(h.pack_crcs);
  }
  w.number(kEnd);

  if (h.blocks.empty()) {
    // Ends the whole streams section, since the pack section was closed just above.
    w.number(kEnd);
    return;
  }
  w.number(kUnpackInfo);
  w.number(kFolder);
  w.number(h.blocks.size());
  w.byte(0);
  for (const Block& b : h.blocks) write_block(w, b);
  w.number(kCodersUnpackSize);
  for (const Block& b : h.blocks)
    for (uint64_t s : b.unpack_sizes) w.number(s);
  std::vector<std::optional<uint32_t>> block_crcs;
  for (const Block& b : h.blocks) block_crcs.push_back(b.crc);
  if (any_defined(block_crcs)) {
    w.number(kCrc);
    w.digests(block_crcs);
  }
  w.number(kEnd);

  w.number(kSubStreamsInfo);
  // The reader assumes one sub-stream per block, so the counts are needed once a block differs,
  // including one with none.
  if (std::any_of(h.blocks.begin(), h.blocks.end(), [](const Block& b) { return b.sub_sizes.size() != 1; })) {
    w.number(kNumUnpackStream);
    for (const Block& b : h.blocks) w.number(b.sub_sizes.size());
  }
  if (std::any_of(h.blocks.begin(), h.blocks.end(), [](const Block& b) { return b.sub_sizes.size() > 1; })) {
    w.number(kSize);
    for (const Block& b : h.blocks)
      for (size_t i = 0; i + 1 < b.sub_sizes.size(); ++i) w.number(b.sub_sizes[i]);
  }
  std::vector<std::optional<uint32_t>> sub_crcs;
  for (const Block& b : h.blocks) {
    // Must be the same condition as in read_substreams_info, which gives such a file its block's
    // CRC and expects no digest for it.
    if (b.sub_sizes.size() == 1 && b.crc) continue;
    sub_crcs.insert(sub_crcs.end(), b.sub_crcs.begin(), b.sub_crcs.end());
  }
  if (any_defined(sub_crcs)) {
    w.number(kCrc);
    w.digests(sub_crcs);
  }
  w.number(kEnd);
  // The first kEnd closes the sub-stream section, the second the streams section.
  w.number(kEnd);
}

// The member pointer lets one routine serve the three time fields. A property without a defined
// value is not written, and a file without the time gets a zero flag and no bytes.
void write_times(ByteWriter& w, uint8_t id, const std::vector<FileRecord>& files,
                 std::optional<uint64_t> FileRecord::*field) {
  std::vector<bool> def;
  for (const auto& f : files) def.push_back((f.*field).has_value());
  if (std::none_of(def.begin(), def.end(), [](bool b) { return b; })) return;
  ByteWriter body;
  body.defined(def);
  body.byte(0);
  for (const auto& f : files)
    if (f.*field) body.u64(*(f.*field));
  w.property(id, body);
}

// The flags for empty files and anti-items have one entry per item without data, in file order.
// They must follow kEmptyStream, from which the reader learns how many there are.
void write_files(ByteWriter& w, const std::vector<FileRecord>& files) {
  w.number(files.size());
  std::vector<bool> empty_stream, empty_file, anti;
  for (const auto& f : files) {
    empty_stream.push_back(!f.has_data);
    if (!f.has_data) {
      empty_file.push_back(!f.is_dir);
      anti.push_back(f.is_anti);
    }
  }
  auto any = [](const std::vector<bool>& v) { return std::any_of(v.begin(), v.end(), [](bool b) { return b; }); };
  if (any(empty_stream)) {
    ByteWriter b;
    b.bits(empty_stream);
    w.property(kEmptyStream, b);
    if (any(empty_file)) {
      ByteWriter e;
      e.bits(empty_file);
      w.property(kEmptyFile, e);
    }
    if (any(anti)) {
      ByteWriter a;
      a.bits(anti);
      w.property(kAnti, a);
    }
  }
  ByteWriter names;
  names.byte(0);
  for (const auto& f : files) {
    for (char16_t c : to_utf16(f.name)) {
      names.byte(uint8_t(c));
      names.byte(uint8_t(c >> 8));
    }
    names.byte(0);
    names.byte(0);
  }
  // Names are written even when blank, because the reader expects one ended name per file.
  w.property(kName, names);
  write_times(w, kCTime, files, &FileRecord::ctime);
  write_times(w, kATime, files, &FileRecord::atime);
  write_times(w, kMTime, files, &FileRecord::mtime);
  std::vector<bool> def;
  for (const auto& f : files) def.push_back(f.attributes.has_value());
  if (any(def)) {
    ByteWriter a;
    a.defined(def);
    a.byte(0);
    for (const auto& f : files)
      if (f.attributes) a.u32(*f.attributes);
    w.property(kWinAttributes, a);
  }
  w.number(kEnd);
}

// The writer's checks: each block's files agree with its sub-streams.
Result<void> check_writable(const Header& h) {
  // A flag adds 1 when set. The totals must match because assign_files will hand out the
  // sub-streams one by one when the header is read back.
  size_t data_files = 0;
  for (const auto& f : h.files) data_files += f.has_data;
  size_t subs = 0;
  for (const Block& b : h.blocks) {
    // write_streams takes sizes from one list and digests from the other, so a difference in
    // length would give later files the wrong CRCs.
    if (b.sub_sizes.size() != b.sub_crcs.size()) return fail("a block's sub-stream sizes and CRCs differ in number");
    subs += b.sub_sizes.size();
    if (!b.main_out()) return fail("a block's coder graph has no output");
  }
  if (subs != data_files)
    return failf("the blocks hold {} files with data, but {} are listed", subs, data_files);
  return {};
}

}  // namespace

// The lead byte gives the length and the first bits. A byte that cannot lead a sequence becomes
// 0xFFFD and one byte is passed; a sequence cut off by the end of the string becomes one 0xFFFD
// and ends the loop.
std::u16string to_utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c >> 3) == 30) {
      cp = c & 0x07;
      len = 4;
    } else {
      cp = 0xFFFD;
      len = 1;
    }
    if (i + len > s.size()) {
      cp = 0xFFFD;
      len = s.size() - i;
    } else {
      for (size_t k = 1; k < len; ++k) cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
    }
    i += len;
    if (cp >= 0x10000) {
      // Splits a code point above 16 bits into two units: 0x1F600 less 0x10000 is 0xF600, which
      // gives 0xD83D and 0xDE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::u16string utf16_password(const std::string& utf8) { return to_utf16(utf8); }

// header_offset is where the caller will place the header, counted from the start of the archive.
// Nothing is written to storage here; both parts are returned as bytes.
Result<WrittenHeader> write_header(const Header& h, uint64_t header_offset) {
  if (header_offset < kStartHeaderSize) return fail("the header cannot start inside the start header");
  CVX_TRY(check_writable(h));
  ByteWriter w;
  w.number(kHeader);
  if (!h.pack_sizes.empty() || !h.blocks.empty()) {
    w.number(kMainStreamsInfo);
    write_streams(w, h);
  }
  if (!h.files.empty()) {
    w.number(kFilesInfo);
    write_files(w, h.files);
  }
  w.number(kEnd);

  WrittenHeader out;
  out.header = std::move(w.out);
  // The header has to be finished first, since its length and CRC go into the tail, and the tail's
  // own CRC goes in front of it. The stored offset counts from the end of the start header.
  ByteWriter s;
  for (uint8_t b : kSignature) s.byte(b);
  s.byte(0);
  s.byte(4);
  ByteWriter tail;
  tail.u64(header_offset - kStartHeaderSize);
  tail.u64(out.header.size());
  tail.u32(util::crc32(out.header));
  s.u32(util::crc32(tail.out));
  s.out.insert(s.out.end(), tail.out.begin(), tail.out.end());
  std::copy(s.out.begin(), s.out.end(), out.start_header.begin());
  return out;
}

// Builds a header with just the chosen blocks, given in strictly rising order. pack_pos is kept,
// so the kept blocks' packed data must still lie back to back from there; rebuild_header sees to
// this by dropping only blocks without packed bytes.
Result<Header> keep_blocks(const Header& h, std::span<const size_t> keep) {
  Header out;
  out.pack_pos = h.pack_pos;
  for (size_t i = 0; i < keep.size(); ++i) {
    const size_t b = keep[i];
    if (b >= h.blocks.size() || (i > 0 && b <= keep[i - 1])) return fail(std::string(kInconsistent));
    Block block = h.blocks[b];
    const uint64_t first = block.first_packed, count = block.packed_in.size();
    if (first > h.pack_sizes.size() || count > h.pack_sizes.size() - first)
      return fail(std::string(kInconsistent));
    // Renumbered for the shorter list. With blocks of 1, 2 and 1 packed streams and keep {0, 2},
    // the last block moves from stream 3 to stream 1.
    block.first_packed = out.pack_sizes.size();
    out.pack_sizes.insert(out.pack_sizes.end(), h.pack_sizes.begin() + std::ptrdiff_t(first),
                          h.pack_sizes.begin() + std::ptrdiff_t(first + count));
    out.pack_crcs.insert(out.pack_crcs.end(), h.pack_crcs.begin() + std::ptrdiff_t(first),
                         h.pack_crcs.begin() + std::ptrdiff_t(first + count));
    out.blocks.push_back(std::move(block));
    const auto [from, end] = h.block_files[b];
    if (end > h.files.size() || from > end) return fail(std::string(kInconsistent));
    // Copies the files of this block's range, including entries without data inside it. Those
    // outside the ranges of kept blocks are dropped.
    out.files.insert(out.files.end(), h.files.begin() + std::ptrdiff_t(from), h.files.begin() + std::ptrdiff_t(end));
  }
  // The copied files changed their indexes, so the ranges are worked out afresh.
  CVX_TRY(assign_files(out));
  return out;
}

// Describes an archive cut at committed_len, where the new header will go. With block starts 32,
// 100, 300 and an end of 500, a cut at 300 keeps two blocks; a cut at 250 falls inside the second
// and is refused.
Result<WrittenHeader> rebuild_header(const Header& h, uint64_t committed_len) {
  const auto layout = [] {
    return fail("the layout of this 7z archive cannot be restored. Run extract to complete the extraction");
  };
  if (h.pack_pos != 0 || committed_len < kStartHeaderSize) return layout();
  const auto [starts, packed_end] = CVX_TRY(block_offsets(h));
  size_t leading = 0;
  while (leading < starts.size() && starts[leading] < committed_len) ++leading;
  // A later block that starts before the cut means the blocks are not stored in order, so no
  // single cut separates them.
  for (size_t b = leading; b < starts.size(); ++b)
    if (starts[b] < committed_len) return layout();
  // The kept blocks' packed data must end exactly at the cut.
  const uint64_t kept_end = leading < starts.size() ? starts[leading] : packed_end;
  if (kept_end != committed_len) return layout();
  // A block without packed bytes is left out (its files were listed without data).
  std::vector<size_t> keep;
  for (size_t b = 0; b < leading; ++b)
    if (starts[b] < (b + 1 < starts.size() ? starts[b + 1] : packed_end)) keep.push_back(b);
  auto kept = keep_blocks(h, keep);
  if (!kept) return fail(Error::fmt("writing the new 7z header: {}", kept.error().chain()));
  auto w = write_header(*kept, committed_len);
  if (!w) return fail(Error::fmt("writing the new 7z header: {}", w.error().chain()));
  return w;
}

}  // namespace corvexia::sevenz

/*
 * Builds a list of malformed or misleading tar, zip, 7z, xz and RAR archives in memory, as input
 * for testing how archive readers cope with them. Small helpers append little-endian numbers,
 * variable-length numbers and checksums, and the writers for each format lay out whole archives
 * from them; the RAR bytes come from rar_writer.h. Where a tar, 7z or xz header carries its own
 * checksum, it is computed after the misleading values are in place, so a reader that verifies it
 * still goes on to meet them. hostile_archives() gathers the results, and nothing is kept between
 * calls.
 */
#include "support/hostile_archives.h"

#include <zlib.h>

#include <cstring>

#include "support/rar_writer.h"

namespace corvexia::test {

namespace {

// The length is narrowed to uInt, so one call covers less than 4 GiB. Empty data gives 0.
uint32_t crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(n))); }
uint32_t crc(const Bytes& b) { return crc(b.data(), b.size()); }
// Writes the low n bytes of v, lowest first, and drops anything above them: 0x0800 in two bytes
// becomes 00 08. n must not exceed 8, the width of v.
void le(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Puts seven bits in each byte, lowest first, with the top bit set while more follow. 300 becomes
// AC 02, and 2^62 takes nine bytes. The do loop makes zero come out as one 00 byte.
void vli(Bytes& b, uint64_t v) {
  do {
    uint8_t x = v & 0x7F;
    v >>= 7;
    if (v) x |= 0x80;
    b.push_back(x);
  } while (v);
}

// --- tar ---------------------------------------------------------------------------------------

void octal(uint8_t* field, size_t width, uint64_t v) {
  std::string s(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && v;) {
    s[i] = char('0' + (v & 7));
    v >>= 3;
  }
  std::memcpy(field, s.data(), width - 1);
  field[width - 1] = 0;
}

Bytes tar_header(const std::string& name, uint64_t size, char type, const std::string& link, bool base256,
                 uint64_t declared) {
  Bytes h(512, 0);
  // Longer names are cut at the 100 bytes of the field; write_tar() carries them in a pax record
  // when the member asks for it.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  octal(&h[100], 8, 0644);
  octal(&h[108], 8, 0);
  octal(&h[116], 8, 0);
  if (base256) {
    h[124] = 0x80;
    // Stores declared with its highest byte first in bytes 128 to 135 of the header; 125 to 127
    // stay zero. This form can hold sizes that eleven octal digits cannot. Without base256,
    // declared is ignored and the real size is written.
    for (int i = 0; i < 8; ++i) h[124 + 11 - i] = uint8_t(declared >> (8 * i));
  } else {
    octal(&h[124], 12, size);
  }
  octal(&h[136], 12, 1700000000);
  h[156] = uint8_t(type);
  std::memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
  // The literal is split because "\000" would be read as a single escape, losing the two digits of
  // the version.
  std::memcpy(&h[257], "ustar\0" "00", 8);
  // The checksum counts its own field as eight spaces, so the field is blanked before summing. It
  // must come after every other field is set, or the sum would not match the header.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (uint8_t c : h) sum += c;
  // Leaves six digits in bytes 148 to 153 and a NUL in 154; the space after it completes the
  // field.
  octal(&h[148], 7, sum);
  h[155] = ' ';
  return h;
}

void tar_data(Bytes& out, const Bytes& data) {
  append(out, data);
  // Rounds up to whole 512-byte blocks: 5 bytes of data take 512, and empty data adds nothing.
  // This relies on out already ending on a block boundary.
  out.resize((out.size() + 511) / 512 * 512, 0);
}

}  // namespace

Bytes write_tar(const std::vector<TarMember>& members) {
  Bytes out;
  for (const TarMember& m : members) {
    std::string name = m.name;
    if (m.pax_path) {
      std::string record = " path=" + m.name + "\n";
      // The length prefix counts itself.
      size_t len = record.size() + 1;
      while (std::to_string(len).size() + record.size() != len) ++len;
      // The loop above settles the prefix by trial. A record of 8 bytes gives 9, but one of 9
      // bytes gives 11, because the length itself has grown to two digits.
      Bytes pax = text(std::to_string(len) + record);
      append(out, tar_header("PaxHeader", pax.size(), 'x', "", false, 0));
      tar_data(out, pax);
      // A reader that honours the pax record replaces this name with the real path, so seeing it
      // in a listing means the record was ignored.
      name = "placeholder";
    }
    // The header may declare far more than the member holds; only the real bytes of m.data follow
    // it.
    append(out, tar_header(name, m.data.size(), m.type, m.link, m.base256_size, m.declared_size));
    tar_data(out, m.data);
  }
  // Two zero blocks mark the end of a tar archive.
  out.resize(out.size() + 1024, 0);
  return out;
}

// --- zip ---------------------------------------------------------------------------------------

Bytes write_zip(const std::vector<ZipMember>& members, uint16_t count_override) {
  Bytes out, central;
  for (const ZipMember& m : members) {
    // 0xFFFFFFFF stands for the real size, so that one value cannot be declared. A declared size
    // goes into the local header and the central record alike, so the two agree with each other
    // and only the data contradicts them.
    uint32_t size = m.declared_size == 0xFFFFFFFF ? uint32_t(m.data.size()) : m.declared_size;
    // Taken before the local header is written, because the central record has to point at the
    // start of that header.
    uint64_t offset = out.size();
    le(out, 0x04034b50, 4);
    le(out, 10, 2);                // version needed
    le(out, 0x0800, 2);            // UTF-8 names
    le(out, 0, 2);                 // stored
    le(out, 0, 4);                 // time, date
    le(out, crc(m.data), 4);
    le(out, size, 4);
    le(out, size, 4);
    le(out, m.name.size(), 2);
    le(out, 0, 2);
    append(out, m.name);
    append(out, m.data);
    le(central, 0x02014b50, 4);
    le(central, 0x031E, 2);        // made by Unix
    le(central, 10, 2);
    le(central, 0x0800, 2);
    le(central, 0, 2);
    le(central, 0, 4);
    le(central, crc(m.data), 4);
    le(central, size, 4);
    le(central, size, 4);
    le(central, m.name.size(), 2);
    le(central, 0, 2);             // extra
    le(central, 0, 2);             // comment
    le(central, 0, 2);             // disk
    le(central, 0, 2);             // internal attributes
    le(central, uint32_t(0100644) << 16, 4);
    le(central, offset, 4);
    append(central, m.name);
  }
  uint64_t cd_offset = out.size();
  append(out, central);
  uint16_t count = count_override ? count_override : uint16_t(members.size());
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, count, 2);
  le(out, count, 2);
  le(out, central.size(), 4);
  le(out, cd_offset, 4);
  le(out, 0, 2);
  return out;
}

namespace {

// A ZIP64 end record declaring 2^62 entries in a central directory of 2^62 bytes.
Bytes zip64_huge_counts() {
  Bytes out = write_zip({{"a.txt", text("a")}});
  // 22 is the full length of the end record that write_zip() wrote, as it adds no comment: 4 + 4 +
  // 2 + 2 + 4 + 4 + 2.
  out.resize(out.size() - 22);  // drop the plain end record
  uint64_t at = out.size();
  le(out, 0x06064b50, 4);
  // The record's size leaves out its first 12 bytes, the signature and this field: 2 + 2 + 4 + 4
  // and four 8-byte values make 44.
  le(out, 44, 8);
  le(out, 45, 2);
  le(out, 45, 2);
  le(out, 0, 4);
  le(out, 0, 4);
  le(out, uint64_t(1) << 62, 8);
  le(out, uint64_t(1) << 62, 8);
  le(out, uint64_t(1) << 62, 8);
  le(out, 0, 8);
  le(out, 0x07064b50, 4);  // locator
  le(out, 0, 4);
  le(out, at, 8);
  le(out, 1, 4);
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  // All ones in the plain end record tell a reader to take the counts, size and offset from the
  // ZIP64 record instead.
  le(out, 0xFFFF, 2);
  le(out, 0xFFFF, 2);
  le(out, 0xFFFFFFFF, 4);
  le(out, 0xFFFFFFFF, 4);
  le(out, 0, 2);
  return out;
}

// Two central records naming one local entry: extracting either cuts the other's bytes.
Bytes zip_same_local_entry() {
  // Equal data and names of equal length keep the arithmetic below simple, and sizes and CRC still
  // match once both records point at the first local entry.
  Bytes out = write_zip({{"a.txt", text("shared\n")}, {"b.txt", text("shared\n")}});
  // The second record's local-header offset (at 42 in its record) made the first's.
  const size_t local_len = 30 + 5 + 7;
  // Each local entry takes 42 bytes, so the directory starts at 84 and its second record at 84 +
  // 46 + 5 = 135. The four bytes at 177 then change from 42 to 0. Other names or contents need new
  // numbers here.
  const size_t second_record = local_len * 2 + 46 + 5;
  for (int i = 0; i < 4; ++i) out[second_record + 42 + i] = 0;
  return out;
}

// A quoted overlap: the first entry's stored data quotes the local entries after it, so its bytes
// cover theirs; `count` entries nest that way, each spanning all the later ones.
Bytes zip_quoted_overlap(size_t count) {
  // Built from the last entry back: each local entry's data is every later local entry.
  Bytes tail;
  std::vector<std::pair<std::string, Bytes>> locals;
  for (size_t i = count; i-- > 0;) {
    std::string name = "q" + std::to_string(i);
    // The innermost entry holds the only real payload; each other one holds the complete local
    // entries after it. With count 2, q1 takes 32 + 8 = 40 bytes, and q0 stores those 40 behind
    // its own 32-byte header.
    Bytes data = i + 1 == count ? text("payload\n") : tail;
    Bytes local;
    le(local, 0x04034b50, 4);
    le(local, 10, 2);
    le(local, 0, 2);
    le(local, 0, 2);
    le(local, 0, 4);
    le(local, crc(data), 4);
    le(local, data.size(), 4);
    le(local, data.size(), 4);
    le(local, name.size(), 2);
    le(local, 0, 2);
    append(local, name);
    append(local, data);
    tail = local;
    // Inserted at the front because the loop runs backwards; the offsets below need q0 first.
    locals.insert(locals.begin(), {name, data});
  }
  // Declares two buffers: out starts as a copy of tail, which by now is the first local entry with
  // all the others inside it, and central starts empty.
  Bytes out = tail, central;
  uint64_t offset = 0;
  for (const auto& [name, data] : locals) {
    le(central, 0x02014b50, 4);
    le(central, 0x031E, 2);
    le(central, 10, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 4);
    le(central, crc(data), 4);
    le(central, data.size(), 4);
    le(central, data.size(), 4);
    le(central, name.size(), 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, uint32_t(0100644) << 16, 4);
    le(central, offset, 4);
    append(central, name);
    offset += 30 + name.size();  // the next local entry starts where this one's data starts
  }
  const uint64_t cd_offset = out.size();
  append(out, central);
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, locals.size(), 2);
  le(out, locals.size(), 2);
  le(out, central.size(), 4);
  le(out, cd_offset, 4);
  le(out, 0, 2);
  return out;
}

// --- 7z ----------------------------------------------------------------------------------------

Bytes sevenz_start(uint64_t next_offset, uint64_t next_size, uint32_t next_crc) {
  Bytes tail;
  le(tail, next_offset, 8);
  le(tail, next_size, 8);
  le(tail, next_crc, 4);
  Bytes out = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  le(out, crc(tail), 4);
  append(out, tail);
  return out;
}

// A header of only a property id after the start header.
Bytes sevenz_with_header(const Bytes& header, uint64_t declared_size) {
  // The CRC is taken over the real header, whatever size is declared.
  Bytes out = sevenz_start(0, declared_size, crc(header));
  append(out, header);
  return out;
}

// --- xz ----------------------------------------------------------------------------------------

Bytes xz_stream_header() {
  Bytes out = {0xFD, '7', 'z', 'X', 'Z', 0};
  Bytes flags = {0, 1};  // CRC32 check
  append(out, flags);
  le(out, crc(flags), 4);
  return out;
}

// The size is stored in units of four bytes less one, so an index of 8 bytes is written as 1. An
// override of 0 means the real size is used. The CRC precedes the fields it covers, so they are
// built first.
Bytes xz_footer(uint64_t index_size, uint32_t backward_override = 0) {
  Bytes body;
  le(body, backward_override ? backward_override : uint32_t(index_size / 4 - 1), 4);
  body.push_back(0);
  body.push_back(1);
  Bytes out;
  le(out, crc(body), 4);
  append(out, body);
  append(out, "YZ");
  return out;
}

// The count is passed apart from the records so that the two can disagree. Padding to a multiple
// of four comes before the CRC, which covers it.
Bytes xz_index(const std::vector<std::pair<uint64_t, uint64_t>>& records, uint64_t count) {
  Bytes idx = {0};
  vli(idx, count);
  for (auto [unpadded, uncompressed] : records) {
    vli(idx, unpadded);
    vli(idx, uncompressed);
  }
  while (idx.size() % 4) idx.push_back(0);
  le(idx, crc(idx), 4);
  return idx;
}

// A block whose header declares sizes near 2^62, then an index that agrees with it.
Bytes xz_absurd_block() {
  Bytes bh = {0, 0xC0};
  vli(bh, uint64_t(1) << 62);
  vli(bh, uint64_t(1) << 62);
  append(bh, Bytes{0x21, 1, 0x16});  // LZMA2, dictionary property
  while ((bh.size() + 4) % 4) bh.push_back(0);
  // Set once the padding is known and before the CRC, which covers this byte too. Here 24 bytes
  // and the 4 of the CRC make 28, giving 28 / 4 - 1 = 6.
  bh[0] = uint8_t((bh.size() + 4) / 4 - 1);
  le(bh, crc(bh), 4);
  Bytes out = xz_stream_header();
  append(out, bh);
  append(out, Bytes{0x00});  // LZMA2 end marker
  while (out.size() % 4) out.push_back(0);
  le(out, 0, 4);             // the check
  Bytes idx = xz_index({{(uint64_t(1) << 62) + 4, uint64_t(1) << 62}}, 1);
  append(out, idx);
  append(out, xz_footer(idx.size()));
  return out;
}

// An index declaring 2^62 records.
Bytes xz_absurd_index() {
  Bytes out = xz_stream_header();
  Bytes idx = xz_index({}, uint64_t(1) << 62);
  append(out, idx);
  append(out, xz_footer(idx.size()));
  return out;
}

// A footer whose backward size points 16 GiB back.
Bytes xz_absurd_backward_size() {
  Bytes out = xz_stream_header();
  Bytes idx = xz_index({}, 0);
  append(out, idx);
  // Read back as (0xFFFFFFFF + 1) * 4 bytes, this gives the 16 GiB, while the real index has 8
  // bytes.
  append(out, xz_footer(idx.size(), 0xFFFFFFFF));
  return out;
}

// Two levels give "d/d/f". 10,000 give 20,001 bytes, which still fits the 16-bit name length of a
// zip; beyond 32,767 levels it would not.
std::string deep_path(size_t levels) {
  std::string p;
  for (size_t i = 0; i < levels; ++i) p += "d/";
  return p + "f";
}

}  // namespace

std::vector<HostileArchive> hostile_archives() {
  std::vector<HostileArchive> out;
  const Bytes data = text("evil\n");
  const std::string outside[] = {"../evil.txt", "a/../../evil.txt", "/abs/evil.txt", "C:\\evil.txt", "C:evil.txt",
                                 "..\\evil.txt", "a\\..\\..\\evil.txt", "\\\\server\\share\\evil.txt"};
  // Each path is tried in four formats, behind a harmless ok.txt. The RAR4 and RAR5 variants share
  // a file name, so only the first string tells them apart. Tags come from the position, so
  // inserting a path in the middle renames the later cases.
  for (size_t i = 0; i < std::size(outside); ++i) {
    const std::string& n = outside[i];
    std::string tag = "slip" + std::to_string(i);
    out.push_back({"zip-" + tag, tag + ".zip", write_zip({{"ok.txt", data}, {n, data}})});
    out.push_back({"tar-" + tag, tag + ".tar", write_tar({{"ok.txt", data}, {n, data}})});
    out.push_back({"rar4-" + tag, tag + ".rar", write_rar4({.entries = {{.name = "ok.txt", .data = data}, {.name = n, .data = data}}})});
    out.push_back({"rar5-" + tag, tag + ".rar", write_rar5({.entries = {{.name = "ok.txt", .data = data}, {.name = n, .data = data}}})});
  }
  // Links: a symbolic link out of the tree and a file written through it; hard links leaving it.
  out.push_back({"tar-symlink-then-file", "symlink-then-file.tar",
                 write_tar({{"link", {}, '2', "/tmp"}, {"link/evil.txt", data}})});
  // The link has to come before the file, or there would be nothing to write through. This target
  // climbs with a relative path where the case above uses an absolute one.
  out.push_back({"tar-symlink-up-then-file", "symlink-up-then-file.tar",
                 write_tar({{"link", {}, '2', "../.."}, {"link/evil.txt", data}})});
  out.push_back({"tar-hardlink-outside", "hardlink-outside.tar", write_tar({{"h", {}, '1', "../../etc/passwd"}})});
  out.push_back({"tar-hardlink-absolute", "hardlink-absolute.tar", write_tar({{"h", {}, '1', "/etc/passwd"}})});
  // Declared sizes and counts far beyond the file.
  out.push_back({"tar-base256-size-near-2^63", "base256.tar",
                 write_tar({{.name = "big", .data = data, .base256_size = true, .declared_size = (uint64_t(1) << 63) - 1}})});
  // Unlike 2^63 - 1, this size can be rounded up to a 512-byte block without overflowing a signed
  // 64-bit number, so it gets past a check for that overflow alone.
  out.push_back({"tar-base256-size-2^62", "base256-62.tar",
                 write_tar({{.name = "big", .data = data, .base256_size = true, .declared_size = uint64_t(1) << 62}})});
  // Just below 0xFFFFFFFF, which write_zip() would replace with the real size.
  out.push_back({"zip-sizes-beyond-file", "sizes.zip", write_zip({{"big", data, 0xFFFFFFF0}})});
  // The end record claims 65,535 entries, while the directory holds one.
  out.push_back({"zip-count-beyond-directory", "count.zip", write_zip({{"a", data}}, 0xFFFF)});
  out.push_back({"zip64-counts-near-2^62", "zip64.zip", zip64_huge_counts()});
  // Entries sharing bytes: in place, cutting one would destroy the other.
  out.push_back({"zip-two-records-one-local-entry", "same-local.zip", zip_same_local_entry()});
  out.push_back({"zip-quoted-overlap-2", "quoted2.zip", zip_quoted_overlap(2)});
  // The local entries take only 6,698 bytes together, since each level adds just its header and
  // name, but the declared sizes add up to far more.
  out.push_back({"zip-quoted-overlap-bomb-200", "quoted200.zip", zip_quoted_overlap(200)});
  out.push_back({"7z-next-header-beyond-file", "next-header.7z", sevenz_start(0, uint64_t(1) << 40, 0)});
  out.push_back({"7z-next-header-offset-beyond-file", "next-offset.7z", sevenz_start(uint64_t(1) << 62, 16, 0)});
  // Adding the 32 bytes of the start header to 2^64 - 9 wraps around to 23, so an unchecked sum
  // would seem to end inside the file.
  out.push_back({"7z-next-header-size-near-2^64", "next-size.7z", sevenz_start(0, ~uint64_t(0) - 8, 0)});
  {
    // A header that declares 2^62 pack streams.
    Bytes h = {0x01, 0x04, 0x06, 0x00};
    vli(h, 0);
    Bytes seven_number = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x00};
    h.insert(h.end(), seven_number.begin(), seven_number.end());
    // Size and CRC match the header here, so a reader gets as far as parsing its contents.
    out.push_back({"7z-pack-stream-count-near-2^62", "pack-count.7z", sevenz_with_header(h, h.size())});
  }
  out.push_back({"xz-block-sizes-near-2^62", "block.tar.xz", xz_absurd_block()});
  out.push_back({"xz-index-count-near-2^62", "index.tar.xz", xz_absurd_index()});
  out.push_back({"xz-backward-size-16GiB", "backward.tar.xz", xz_absurd_backward_size()});
  out.push_back({"rar5-unpacked-size-near-2^63", "size.rar",
                 write_rar5({.entries = {{.name = "big", .data = data, .unpacked = (uint64_t(1) << 63) - 1}}})});
  out.push_back({"rar4-unpacked-size-4GiB", "size4.rar",
                 write_rar4({.entries = {{.name = "big", .data = data, .unpacked = 0xFFFFFFFF}}})});
  // Names with control characters and invalid UTF-8.
  const std::string odd[] = {std::string("ctl\x01\x1f.txt"), std::string("bad\xff\xfe.txt"), std::string("nul\0x.txt", 9),
                             std::string("over\xc0\xaf.txt"), std::string("cr\r\nlf.txt")};
  // One of these names contains a NUL and is built with an explicit length of 9, since a plain
  // literal would end after "nul". These cases have no RAR4 variant.
  for (size_t i = 0; i < std::size(odd); ++i) {
    std::string tag = "name" + std::to_string(i);
    out.push_back({"zip-" + tag, tag + ".zip", write_zip({{odd[i], data}})});
    out.push_back({"tar-" + tag, tag + ".tar", write_tar({{odd[i], data}})});
    out.push_back({"rar5-" + tag, tag + ".rar", write_rar5({.entries = {{.name = odd[i], .data = data}}})});
  }
  // 10,000 levels of folders.
  out.push_back({"zip-nesting-10000", "deep.zip", write_zip({{deep_path(10000), data}})});
  // The path is far longer than the 100-byte name field, so it needs the pax record.
  out.push_back({"tar-nesting-10000", "deep.tar", write_tar({{.name = deep_path(10000), .data = data, .pax_path = true}})});
  out.push_back({"rar5-nesting-10000", "deep.rar", write_rar5({.entries = {{.name = deep_path(10000), .data = data}}})});
  return out;
}

}  // namespace corvexia::test

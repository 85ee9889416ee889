/*
 * Lays out a new archive as a row of segments and answers reads of it at any position. build
 * appends header bytes and data segments in stream order, with length_ as the running end, so
 * segments leave no gaps. A data segment holds just a file index and a length; its bytes are
 * fetched when read_at reaches it, through read_plain, which decrypts, and read_packed or
 * read_source, which find the bytes in the set. Each file header must state the same packed length
 * as the data segment behind it, or the decoder would look for the next header in the wrong place.
 */
#include "archive/rar/rewrap.h"

#include <cstring>

#include "util/crc32.h"

namespace corvexia::rar {

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void append32(Bytes& b, uint32_t v) {
  uint8_t t[4];
  put32(t, v);
  b.insert(b.end(), t, t + 4);
}
// Seven bits go into each byte, lowest first, and the top bit says that more follow: 300 becomes
// AC 02. The do loop makes zero one byte long, not none.
void append_vint(Bytes& b, uint64_t v) {
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    b.push_back(byte);
  } while (v);
}
uint32_t crc_of(std::span<const uint8_t> bytes) { return util::crc32(std::as_bytes(bytes)); }

const uint8_t kSig4[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
const uint8_t kSig5[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

// Sets HEAD_SIZE and HEAD_CRC of a RAR 1.5-4.x header.
Bytes seal4(Bytes h) {
  // The size goes in first because the CRC covers everything from byte 2 on, the size field
  // included. The header keeps the low 16 bits of the CRC-32.
  put16(&h[5], static_cast<uint16_t>(h.size()));
  put16(&h[0], static_cast<uint16_t>(crc_of(std::span<const uint8_t>(h).subspan(2)) & 0xFFFF));
  return h;
}

// A RAR 5 header block around a header body.
Bytes seal5(const Bytes& body) {
  // The size counts the body alone, neither itself nor the CRC, while the CRC covers the size and
  // the body.
  Bytes sized;
  append_vint(sized, body.size());
  sized.insert(sized.end(), body.begin(), body.end());
  Bytes out;
  append32(out, crc_of(sized));
  out.insert(out.end(), sized.begin(), sized.end());
  return out;
}

}  // namespace

// Rebuilds the first piece's header for the merged, decrypted data. The raw header must hold its
// fixed part and the whole name, as both are copied by offset.
Bytes rar4_file_header(const RarFile& f, uint64_t packed) {
  const Bytes& r = f.first.raw;
  uint16_t flags = le16(&r[3]);
  bool big = flags & 0x0100;
  size_t fixed = big ? 40 : 32;
  size_t name_size = le16(&r[26]);
  // Where the optional 8-byte salt after the name ends; what follows it is kept. The min stops a
  // short header from giving a start past its end.
  size_t after = std::min(r.size(), fixed + name_size + ((flags & 0x0400) ? 8 : 0));
  uint64_t unpacked = f.first.unpacked_size;
  // The one merged piece is neither split nor encrypted, so the split, password and salt flags go,
  // just as the salt bytes are left out below.
  uint16_t nflags = flags & ~(0x0001 | 0x0002 | 0x0004 | 0x0400);
  // Pieces that each fit 32 bits can add up to more. Three of 2 GB make 0x180000000, written as a
  // low half of 0x80000000 and a high half of 1.
  bool nbig = big || packed > 0xFFFFFFFFull || unpacked > 0xFFFFFFFFull;
  if (nbig) nflags |= 0x0100;
  Bytes h(7, 0);
  h[2] = 0x74;
  put16(&h[3], nflags);
  // These 25 bytes bring the header to its 32-byte fixed part, so the sizes and the CRC can then
  // be overwritten at their usual offsets.
  h.insert(h.end(), r.begin() + 7, r.begin() + 32);
  put32(&h[7], uint32_t(packed));
  put32(&h[11], uint32_t(unpacked));
  put32(&h[16], f.first.crc32.value_or(0));
  // The high halves stand between the fixed part and the name, so they must be appended before it.
  if (nbig) {
    append32(h, uint32_t(packed >> 32));
    append32(h, uint32_t(unpacked >> 32));
  }
  h.insert(h.end(), r.begin() + fixed, r.begin() + fixed + name_size);
  h.insert(h.end(), r.begin() + after, r.end());
  return seal4(std::move(h));
}

Bytes rar5_file_header(const RarFile& f, uint64_t packed, bool drop_checksums) {
  // The last piece's header is the base, since that piece carries the checksums of the whole file.
  // The raw bytes start at the header type, after the block's CRC and size.
  const Bytes& raw = f.last_raw.empty() ? f.first.raw : f.last_raw;
  Cursor c{raw};
  uint64_t type = *c.vint();
  uint64_t hflags = *c.vint();
  uint64_t extra_size = (hflags & 1) ? *c.vint() : 0;
  // The old data size covers one piece; it is read just to get past it, and packed takes its
  // place.
  if (hflags & 2) (void)*c.vint();
  size_t fields_start = c.pos;
  size_t extra_start = raw.size() - extra_size;
  // The type's own fields, with the CRC dropped when it is MAC'd.
  Cursor fc{std::span<const uint8_t>(raw).subspan(fields_start, extra_start - fields_start)};
  uint64_t file_flags = *fc.vint();
  uint64_t unpacked = *fc.vint();
  uint64_t attributes = *fc.vint();
  Bytes fields;
  uint64_t nfile_flags = file_flags;
  // The flag and the four CRC bytes must go together, or a reader would take the next field for
  // the CRC.
  if (drop_checksums) nfile_flags &= ~uint64_t(0x0004);
  append_vint(fields, nfile_flags);
  append_vint(fields, unpacked);
  append_vint(fields, attributes);
  if (file_flags & 0x0002) {
    auto t = *fc.take(4);
    fields.insert(fields.end(), t.begin(), t.end());
  }
  if (file_flags & 0x0004) {
    auto t = *fc.take(4);
    if (!drop_checksums) fields.insert(fields.end(), t.begin(), t.end());
  }
  auto rest = fc.bytes.subspan(fc.pos);
  fields.insert(fields.end(), rest.begin(), rest.end());
  // The extra area without the encryption record (and the MAC'd hash).
  Bytes extra;
  auto area = std::span<const uint8_t>(raw).subspan(extra_start);
  size_t pos = 0;
  while (pos < area.size()) {
    Cursor rc{area, pos};
    uint64_t size = *rc.vint();
    // A record's size counts from its type on, so the end is measured from here, before the type
    // is read. A size byte of 11 at position 0 puts the next record at 12.
    size_t body = rc.pos;
    uint64_t rtype = *rc.vint();
    size_t end = body + size;
    // The encryption record goes (the data is served decrypted), and so does the version
    // record, whose number the decoder would append to the name.
    bool drop = rtype == 1 || rtype == 4 || (drop_checksums && rtype == 2);
    if (!drop) extra.insert(extra.end(), area.begin() + pos, area.begin() + end);
    pos = end;
  }
  Bytes body;
  append_vint(body, type);
  // The extra-area flag is set again only if a record is left, because the size written below
  // depends on it. The data flag is set even for an empty file, since packed is always written.
  uint64_t nh = (hflags & ~uint64_t(0x0001 | 0x0002 | 0x0008 | 0x0010)) | 0x0002 | (extra.empty() ? 0 : 0x0001);
  append_vint(body, nh);
  if (!extra.empty()) append_vint(body, extra.size());
  append_vint(body, packed);
  body.insert(body.end(), fields.begin(), fields.end());
  body.insert(body.end(), extra.begin(), extra.end());
  return seal5(body);
}

void RewrappedArchive::add_bytes(Bytes bytes) {
  Segment s;
  s.start = length_;
  // The length must be taken before the bytes are moved away.
  s.length = bytes.size();
  s.bytes = std::move(bytes);
  length_ += s.length;
  segments_.push_back(std::move(s));
}

void RewrappedArchive::add_data(size_t file, uint64_t length) {
  Segment s;
  s.start = length_;
  s.length = length;
  s.file = static_cast<int64_t>(file);
  length_ += length;
  segments_.push_back(std::move(s));
}

Result<void> RewrappedArchive::read_source(uint64_t pos, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    size_t k = CVX_TRY(source_->read_at(pos + got, out.subspan(got)));
    // A short read is continued, but zero bytes mean the source has ended, and going on would loop
    // forever.
    if (k == 0) return fail(Error::os(ENODATA, "failed to fill whole buffer"));
    got += k;
  }
  return {};
}

Result<void> RewrappedArchive::read_packed(const RarFile& f, uint64_t off, std::span<uint8_t> out) {
  size_t done = 0;
  // The ranges count as one run of bytes. With pieces of 100 and 50 bytes, a read of 30 at 90
  // takes 10 from the first and 20 from the start of the second.
  for (const Range& r : f.ranges) {
    if (done == out.size()) break;
    if (off >= r.length) {
      off -= r.length;
      continue;
    }
    uint64_t n = std::min<uint64_t>(r.length - off, out.size() - done);
    CVX_TRY(read_source(r.offset + off, out.subspan(done, n)));
    done += n;
    off = 0;
  }
  if (done != out.size()) return fail(Error::os(ENODATA, "failed to fill whole buffer"));
  return {};
}

// Plain bytes of a file's data: decrypted where the file is encrypted. CBC decrypts any block
// from the ciphertext block before it, so reads need not start at a piece's start. RAR 1.5-4.x
// encrypt a file's packed data once, with the key and IV of its first header's salt, and cut
// that stream at the volume boundaries: the pieces are one CBC stream. RAR 5 pieces are each
// decrypted on their own, with their own header's IV.
Result<void> RewrappedArchive::read_plain(size_t file, uint64_t off, std::span<uint8_t> out) {
  const RarFile& f = format_.files[file];
  if (!f.first.encrypted) return read_packed(f, off, out);
  if (!f.first.rar5) return read_plain_rar3(f, off, out);
  size_t done = 0;
  uint64_t base = 0;
  for (const Range& r : f.ranges) {
    if (done == out.size()) break;
    uint64_t pos = off + done;
    if (pos >= base + r.length) {
      base += r.length;
      continue;
    }
    uint64_t lo = pos - base;
    size_t n = static_cast<size_t>(std::min<uint64_t>(r.length - lo, out.size() - done));
    // The read is widened to whole cipher blocks. For 10 bytes at 20 it decrypts 16 to 32, takes
    // bytes 0 to 16 as the IV and copies from 4 bytes into the result.
    uint64_t first = lo & ~uint64_t(15);
    uint64_t end = std::min((lo + n + 15) & ~uint64_t(15), r.length & ~uint64_t(15));
    if (end < lo + n) return fail(Error::msg("the encrypted data is not a whole number of blocks"));
    crypt::Block16 iv = r.iv;
    if (first != 0) CVX_TRY(read_source(r.offset + first - 16, iv));
    Bytes block(end - first);
    CVX_TRY(read_source(r.offset + first, block));
    auto key = std::make_pair(r.salt16, r.kdf_count);
    auto it = keys5_.find(key);
    // Keys are kept by salt and count, so pieces that share both derive the key once per archive
    // object.
    if (it == keys5_.end()) it = keys5_.emplace(key, format_.rar5_key(r.salt16, r.kdf_count)).first;
    crypt::decrypt_aes256_cbc(it->second, iv, block);
    std::memcpy(out.data() + done, block.data() + (lo - first), n);
    done += n;
    base += r.length;
  }
  if (done != out.size()) return fail(Error::os(ENODATA, "failed to fill whole buffer"));
  return {};
}

Result<void> RewrappedArchive::read_plain_rar3(const RarFile& f, uint64_t off, std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (!f.ranges.front().salt8) return fail(Error::msg("an encrypted piece has no salt"));
  const crypt::Rar3Key& k = format_.rar3_key(*f.ranges.front().salt8);
  uint64_t first = off & ~uint64_t(15);
  uint64_t end = std::min((off + out.size() + 15) & ~uint64_t(15), f.packed_length() & ~uint64_t(15));
  if (end < off + out.size()) return fail(Error::msg("the encrypted data is not a whole number of blocks"));
  crypt::Block16 iv = k.iv;
  // Going through read_packed matters here: with pieces of 1000 bytes, the block at 992 lies half
  // in one volume and half in the next.
  if (first != 0) CVX_TRY(read_packed(f, first - 16, iv));
  Bytes block(end - first);
  CVX_TRY(read_packed(f, first, block));
  crypt::decrypt_aes128_cbc(k.key, iv, block);
  std::memcpy(out.data(), block.data() + (off - first), out.size());
  return {};
}

// The end of the last compressed block of a RAR 5 file, found by walking the block headers,
// or the packed length when the walk does not end cleanly.
Result<uint64_t> RewrappedArchive::rar5_compressed_end(size_t file, uint64_t packed) {
  uint64_t pos = 0;
  while (pos + 3 <= packed) {
    uint8_t head[5] = {};
    // Near the end fewer than five bytes may be left; the check below then sees whether the size
    // bytes still fit.
    uint64_t n = std::min<uint64_t>(5, packed - pos);
    CVX_TRY(read_plain(file, pos, std::span<uint8_t>(head, n)));
    uint8_t flags = head[0];
    // The size takes one to three bytes. Flags 0x48 give two; with 10 01 they make 272, the check
    // byte must be 0x03, and the block ends 276 bytes after pos.
    size_t count = ((flags >> 3) & 3) + 1;
    if (count == 4 || 2 + count > n) return packed;
    uint64_t size = 0;
    uint8_t check = 0x5A ^ flags;
    for (size_t i = 0; i < count; ++i) {
      size |= uint64_t(head[2 + i]) << (8 * i);
      check ^= head[2 + i];
    }
    if (check != head[1]) return packed;
    uint64_t next = pos + 2 + count + size;
    if (next > packed) return packed;
    // This flag marks the last block, so what lies behind its end is padding and is not served.
    if (flags & 0x40) return next;
    pos = next;
  }
  return packed;
}

Result<std::unique_ptr<RewrappedArchive>> RewrappedArchive::build(const RarFormat& format, std::vector<size_t> files,
                                                                  bool listing) {
  std::unique_ptr<ByteSource> source = CVX_TRY(format.open_source());
  std::unique_ptr<RewrappedArchive> a(new RewrappedArchive(format, std::move(source)));
  a->files_ = files;
  bool rar5 = !format.old_format;
  if (rar5) {
    a->add_bytes(Bytes(kSig5, kSig5 + 8));
    Bytes body;
    append_vint(body, 1);
    append_vint(body, 0);
    // The solid mark is carried over because a solid file is decoded with the data of the files
    // before it.
    append_vint(body, format.solid ? 0x0004 : 0);
    a->add_bytes(seal5(body));
  } else {
    a->add_bytes(Bytes(kSig4, kSig4 + 7));
    Bytes main(13, 0);
    main[2] = 0x73;
    put16(&main[3], format.solid ? 0x0008 : 0);
    a->add_bytes(seal4(std::move(main)));
  }
  for (size_t i : files) {
    const RarFile& f = format.files[i];
    uint64_t packed = f.packed_length();
    bool encrypted = f.first.encrypted;
    if (encrypted && f.first.stored) {
      // Encryption pads stored data to whole blocks: a file of 100 bytes takes 112, and serving
      // those would add 12 bytes to it.
      packed = std::min(packed, f.first.unpacked_size);
    } else if (encrypted && rar5 && !listing) {
      packed = CVX_TRY(a->rar5_compressed_end(i, packed));
    }
    // With this flag the checksums are keyed with the password, so they would not match a plain
    // checksum of the decoded data.
    bool mac = rar5 && encrypted && (f.first.crypt_flags & 0x0002);
    a->add_bytes(rar5 ? rar5_file_header(f, packed, mac) : rar4_file_header(f, packed));
    a->add_data(i, packed);
  }
  if (rar5) {
    Bytes body;
    append_vint(body, 5);
    append_vint(body, 0);
    append_vint(body, 0);
    a->add_bytes(seal5(body));
  } else {
    Bytes end(7, 0);
    end[2] = 0x7B;
    a->add_bytes(seal4(std::move(end)));
  }
  return a;
}

uint64_t RewrappedArchive::data_length(size_t file) const {
  for (const Segment& s : segments_) {
    // This is the length served, which for encrypted files can be below the packed length in the
    // set.
    if (s.file == static_cast<int64_t>(file)) return s.length;
  }
  return 0;
}

Result<size_t> RewrappedArchive::read_at(uint64_t pos, std::span<uint8_t> buf) {
  if (pos >= length_ || buf.empty()) return size_t(0);
  // Segments are few; a linear search is enough.
  for (const Segment& s : segments_) {
    // This also passes over the zero-length segment of an empty file, so a read before the end
    // never returns 0 by stopping at one.
    if (pos >= s.start + s.length) continue;
    uint64_t off = pos - s.start;
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), s.length - off));
    if (s.file < 0) {
      std::memcpy(buf.data(), s.bytes.data() + off, n);
    } else {
      CVX_TRY(read_plain(static_cast<size_t>(s.file), off, buf.subspan(0, n)));
    }
    return n;
  }
  return size_t(0);
}

}  // namespace corvexia::rar

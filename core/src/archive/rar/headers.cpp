// The RAR 1.5-4.x header reader and what both generations share.
#include <cerrno>
#include <cstring>

#include "archive/file_time.h"
#include "archive/rar/rar_internal.h"
#include "util/crc32.h"

namespace corvexia::rar {

namespace {

// Recognises a RAR volume by its opening signature and walks its headers into a RarHeaders that
// the volumes of a set share. RAR 5 volumes go to a separate reader, while older ones are walked
// here block by block: read, decrypt if needed, check the CRC, then act on the block type. What
// one volume leaves in RarHeaders (encryption state, key cache, solid flag, proof of the password)
// steers how the next is read, so the first volume must come first. The byte reading, error and
// encryption agreement helpers lie outside the anonymous namespaces, so other sources can use them
// too.
constexpr uint8_t kSig4[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr uint8_t kSig5[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

uint32_t crc_of(std::span<const uint8_t> bytes) {
  return util::crc32(std::as_bytes(bytes));
}

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes) {
  // The round trip through UTF-16 does the replacing. text_from_wide stops at the first unit 0, so
  // the result also ends at the first NUL in the field.
  std::string_view v(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::u16string w = wide_from_text(v);
  return text_from_wide(w, w.size());
}

// A Unicode name field holds a plain name, a NUL, a default high byte and then a packed stream of
// 2-bit operations that rebuilds the UTF-16 name, partly by copying from the plain name. A stream
// that ends in the middle of an operation keeps the units decoded so far.
std::string decode_rar4_name(std::span<const uint8_t> field, bool unicode) {
  if (!unicode) return utf8_lossy(field);
  size_t zero = field.size();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == 0) {
      zero = i;
      break;
    }
  }
  auto plain = utf8_lossy(field.subspan(0, zero));
  // With no NUL, or nothing after it, there is no packed form and the plain name is the whole
  // answer.
  if (zero == field.size() || zero + 1 == field.size()) return plain;
  const size_t name_size = field.size();
  uint8_t high = field[zero + 1];
  size_t in = zero + 2;
  std::u16string out;
  uint8_t flags = 0;
  int flag_bits = 0;
  while (in < field.size()) {
    if (flag_bits == 0) {
      if (in + 1 >= field.size()) break;  // a flags byte needs a byte after it
      flags = field[in++];
      flag_bits = 8;
    }
    // Operations are taken from the top bits down: a flags byte of 0x1B (00 01 10 11) gives
    // operations 0, 1, 2 and 3 in turn.
    flag_bits -= 2;
    int op = (flags >> flag_bits) & 3;
    if (op == 0) {
      if (in >= field.size()) break;
      out += char16_t(field[in++]);
    } else if (op == 1) {
      if (in >= field.size()) break;
      out += char16_t(high * 256 + field[in++]);
    } else if (op == 2) {
      if (in + 1 >= field.size()) break;
      out += char16_t(field[in] | (field[in + 1] << 8));
      in += 2;
    } else {
      if (in >= field.size()) break;
      uint8_t l = field[in++];
      uint8_t corr = 0;
      if (l & 0x80) {
        if (in >= field.size()) break;
        corr = field[in++];
      }
      // A run copies from the field at the current output position, so 0x03 copies 5 bytes as they
      // are. With the top bit set, as in 0x82, 4 units are made from the byte plus corr, wrapping
      // at 8 bits, under the default high byte. The bound on out.size() keeps the index inside the
      // field, whatever run length the data asks for.
      for (int k = 0; k < (l & 0x7F) + 2 && out.size() < name_size; ++k) {
        uint8_t base = field[out.size()];
        if (l & 0x80) {
          out += char16_t(high * 256 + uint8_t(base + corr));
        } else {
          out += char16_t(base);
        }
      }
    }
  }
  if (out.empty()) return plain;
  return text_from_wide(out, out.size());
}

// Encrypted headers fill whole AES blocks: 16 stays 16, and 17 becomes 32.
size_t round16(size_t n) { return (n + 15) & ~size_t(15); }

}  // namespace

// Near the end the count is shorter than the buffer, and at or past the end it is 0; callers that
// need every byte have to loop.
Result<size_t> MemorySource::read_at(uint64_t pos, std::span<uint8_t> buf) {
  if (pos >= bytes_.size()) return size_t(0);
  size_t n = std::min<uint64_t>(buf.size(), bytes_.size() - pos);
  std::memcpy(buf.data(), bytes_.data() + pos, n);
  return n;
}

Error header_error(std::string text) { return Error::msg(std::move(text)); }

// Tells a failed read from bad content by the operating system code, so that a read failure is not
// reported as a wrong password.
bool is_io_error(const Error& e) { return e.os_code() != 0; }

// Returns exactly count bytes or fails. offset is relative to the volume's start, and the range
// must lie within the bytes present.
Result<Bytes> read_volume_bytes(const RarVolume& volume, uint64_t offset, uint64_t count) {
  // The first comparison catches a sum that wraps past 64 bits, which would otherwise pass the
  // second.
  if (offset + count < offset || offset + count > volume.present) {
    return fail(header_error("a header runs past the end of the volume"));
  }
  Bytes out(count);
  size_t done = 0;
  while (done < count) {
    size_t n = CVX_TRY(volume.source->read_at(volume.start + offset + done,
                                              std::span<uint8_t>(out).subspan(done)));
    // The source ended before the length the volume claims. The error carries a system code, so
    // is_io_error counts it as a read failure rather than as a bad header.
    if (n == 0) return fail(Error::os(ENODATA, "failed to fill whole buffer"));
    done += n;
  }
  return out;
}

// The first volume to report settles the answer for the set; each later one must match it. The
// message counts volumes from 1.
Result<void> encryption_agreement(RarHeaders& headers, uint64_t index, bool encrypted) {
  if (headers.headers_encrypted == Tri::Unknown) {
    headers.headers_encrypted = encrypted ? Tri::Yes : Tri::No;
    return {};
  }
  bool set = headers.headers_encrypted == Tri::Yes;
  if (set != encrypted) {
    return failf("volume {} {} encrypted file names, and the first volume {}", index + 1,
                 encrypted ? "has" : "does not have", set ? "does" : "does not");
  }
  return {};
}

namespace {

// How much of a header its checksum covers. RAR 1.5-2.x keep comments inside the main header
// (flag 0x0002) and file headers (flag 0x0008) and checksum only the fields before them; their
// old-style blocks (0x75-0x79) checksum their data as well, so nothing of the header is checked.
size_t checked_length(const Bytes& h) {
  uint8_t type = h[2];
  uint16_t flags = le16(&h[3]);
  if (type == 0x73 && (flags & 0x0002) && h.size() > 13) return 13;
  if (type == 0x74 && (flags & 0x0008) && h.size() >= 32) {
    // With a 10-byte name and no 64-bit sizes, the covered part ends at 32 + 10 = 42, and the
    // comment behind it is left out.
    size_t end = ((flags & 0x0100) ? 40 : 32) + le16(&h[26]);
    if (end < h.size()) return end;
  }
  if (type >= 0x75 && type <= 0x79) return 0;
  return h.size();
}

// The modification time of a RAR 1.5-4.x file header: its MS-DOS time (local time), refined by
// the extended time record (flag 0x1000) at `at` when there is one. The record starts with 16
// bits of flags, four for each time (modification time in the top four): 8 present, 4 one second
// more, and the low two the count of bytes that follow with 100 ns units in their top bytes. The
// modification time has no MS-DOS time of its own there; it refines the header's.
void read_rar4_time(const Bytes& h, uint16_t flags, size_t at, RarFileHeader& f) {
  const uint32_t dos = le32(&h[20]);
  f.modified = archive::dos_time_to_file_time(static_cast<uint16_t>(dos >> 16), static_cast<uint16_t>(dos));
  if (!f.modified || !(flags & 0x1000) || h.size() < at + 2) return;
  const unsigned mode = le16(&h[at]) >> 12;
  if (!(mode & 8)) return;
  const size_t count = mode & 3;
  // A record that is cut short leaves the MS-DOS time unrefined.
  if (h.size() < at + 2 + count) return;
  uint32_t units = 0;
  // Fewer bytes mean lower precision, not a smaller value: one byte 0x10 is shifted by 16 and
  // gives 1,048,576 units, about 0.1 seconds.
  for (size_t j = 0; j < count; ++j) units |= uint32_t(h[at + 2 + j]) << ((j + 3 - count) * 8);
  *f.modified += units + ((mode & 4) ? 10000000ULL : 0);
}

// Both length checks come before the fields they guard, because flag 0x0100 adds 8 bytes of high
// size halves ahead of the name. The header's offsets are not known here; the caller fills them
// in.
Result<RarFileHeader> parse_rar4_file(const Bytes& h, uint16_t flags, uint64_t index) {
  bool big = flags & 0x0100;
  size_t fixed = big ? 40 : 32;
  if (h.size() < fixed) return fail(header_error("a header is cut short"));
  size_t name_size = le16(&h[26]);
  if (h.size() < fixed + name_size) return fail(header_error("a header is cut short"));
  RarFileHeader f;
  f.raw = h;
  f.data_size = le32(&h[7]);
  f.unpacked_size = le32(&h[11]);
  if (big) {
    f.data_size |= uint64_t(le32(&h[32])) << 32;
    f.unpacked_size |= uint64_t(le32(&h[36])) << 32;
  }
  f.unix_host = h[15] == 3;
  f.crc32 = le32(&h[16]);
  f.unpack_version = h[24];
  f.stored = h[25] == 0x30;
  f.attributes = le32(&h[28]);
  f.name = decode_rar4_name(std::span<const uint8_t>(h).subspan(fixed, name_size), flags & 0x0200);
  f.split_before = flags & 0x0001;
  f.split_after = flags & 0x0002;
  f.encrypted = flags & 0x0004;
  f.solid = flags & 0x0010;
  // All three bits together mark a folder; any other combination of them leaves the entry a file.
  f.folder = (flags & 0x00E0) == 0x00E0;
  f.link = f.unix_host && (f.attributes & 0xF000) == 0xA000;
  f.volume = index;
  f.rar5 = false;
  f.known_method = true;
  if ((flags & 0x0400) && h.size() >= fixed + name_size + 8) {
    crypt::Salt8 s;
    std::memcpy(s.data(), &h[fixed + name_size], 8);
    f.salt8 = s;
  }
  // The time record follows the name and, when flag 0x0400 is set, the 8-byte salt, so its
  // position depends on both.
  read_rar4_time(h, flags, fixed + name_size + ((flags & 0x0400) ? 8 : 0), f);
  return f;
}

// Walks the blocks from just after the 7-byte signature until an end header, the end of a volume
// that has none, or the end of the bytes present. File headers are appended to those of earlier
// volumes.
Result<void> read_rar4_volume(const RarVolume& volume, uint64_t index,
                              const std::optional<std::string>& password, RarHeaders& headers) {
  headers.old_format = true;
  uint64_t pos = 7;
  bool main_seen = false;
  uint16_t main_flags = 0;
  bool encrypted = false;
  bool before_29 = true;  // every file header so far needs an unpack version below 2.9
  // Marks where this volume's headers begin, so that an earlier volume's last file is not taken
  // for this one's.
  size_t first_header = headers.headers.size();
  std::u16string wide_password;
  while (true) {
    if (pos >= volume.present) {
      // Only part of the volume is here, so running out of bytes is no error and the headers found
      // so far stand.
      if (volume.present < volume.recorded) return {};
      // RAR 1.5-2.x wrote no end of archive header: such a volume ends with its last block, and
      // another follows when its last file continues there. A volume cut between two headers
      // looks the same, so the set remembers that it could not tell.
      if (pos == volume.present && before_29 && main_seen) {
        headers.more_volumes = (main_flags & 0x0001) && headers.headers.size() > first_header &&
                               headers.headers.back().split_after;
        if (!headers.unterminated_volume) headers.unterminated_volume = index;
        return {};
      }
      return fail(header_error("the volume has no end of archive header"));
    }
    Bytes h;
    uint64_t end = 0;
    bool decrypted = false;
    auto read_one = [&]() -> Result<void> {
      if (!encrypted) {
        Bytes base = CVX_TRY(read_volume_bytes(volume, pos, 7));
        uint16_t size = le16(&base[5]);
        if (size < 7) return fail(header_error("a header has an impossible size"));
        h = CVX_TRY(read_volume_bytes(volume, pos, size));
        end = pos + size;
      } else {
        Bytes salt_bytes = CVX_TRY(read_volume_bytes(volume, pos, 8));
        crypt::Salt8 salt;
        std::memcpy(salt.data(), salt_bytes.data(), 8);
        const crypt::Rar3Key& k = crypt::rar3_key_cached(headers.rar3_keys, wide_password, salt);
        // The first block is decrypted alone to learn the header's size. The whole header is then
        // read again and decrypted from the same IV, since a CBC chain has to start at its first
        // block. A size of 45 is padded to 48, so the block ends at pos + 8 + 48, counting the
        // salt.
        Bytes first = CVX_TRY(read_volume_bytes(volume, pos + 8, 16));
        crypt::decrypt_aes128_cbc(k.key, k.iv, first);
        uint16_t size = le16(&first[5]);
        if (size < 7) return fail(header_error("a header has an impossible size"));
        size_t padded = round16(size);
        h = CVX_TRY(read_volume_bytes(volume, pos + 8, padded));
        crypt::decrypt_aes128_cbc(k.key, k.iv, h);
        h.resize(size);
        end = pos + 8 + padded;
        decrypted = true;
      }
      // The stored checksum is the low 16 bits of a CRC-32 that starts after the checksum's own
      // two bytes.
      uint16_t want = le16(&h[0]);
      size_t checked = checked_length(h);
      if (checked != 0 && (crc_of(std::span<const uint8_t>(h).subspan(2, checked - 2)) & 0xFFFF) != want) {
        return fail(header_error("a header fails its checksum"));
      }
      if (decrypted) headers.password_proven = true;
      return {};
    };
    if (auto r = read_one(); !r) {
      // Until a header has decrypted properly, a bad size or checksum most likely comes from a
      // wrong key and is reported so. After that the same failure means damage, and read errors
      // are passed on unchanged in either case.
      if (encrypted && !headers.password_proven && !is_io_error(r.error())) {
        return fail(Error::make<WrongPassword>());
      }
      return fail(std::move(r).error());
    }
    uint8_t type = h[2];
    uint16_t flags = le16(&h[3]);
    uint64_t data_size = 0;
    if (type == 0x74 || type == 0x7A) {
      if (h.size() < 11) return fail(header_error("a header is cut short"));
      data_size = le32(&h[7]);
      if (flags & 0x0100) {
        if (h.size() < 36) return fail(header_error("a header is cut short"));
        data_size |= uint64_t(le32(&h[32])) << 32;
      }
    } else if (flags & 0x8000) {
      if (h.size() < 11) return fail(header_error("a header is cut short"));
      data_size = le32(&h[7]);
    }
    uint64_t next = end + data_size;
    // Measured against the recorded size, not the bytes present, so a partly present volume can
    // still list a file whose data is not all here.
    if (next < end || next > volume.recorded) {
      return fail(header_error("a header's data runs past the end of the volume"));
    }
    if (type == 0x73) {
      if (main_seen) return fail(header_error("the volume has a second main header"));
      bool enc = flags & 0x0080;
      CVX_TRY(encryption_agreement(headers, index, enc));
      if (enc) {
        if (!password) return fail(Error::make<PasswordNeeded>());
        // Must be set before the next pass, which derives the key from it for every header after
        // this one.
        wide_password = wide_from_text(crypt::normalize_password(*password));
        encrypted = true;
      }
      if (flags & 0x0008) headers.solid = true;
      main_flags = flags;
      main_seen = true;
    } else if (type == 0x74) {
      RarFileHeader f = CVX_TRY(parse_rar4_file(h, flags, index));
      if (f.unpack_version >= 29) before_29 = false;
      f.header_offset = volume.start + pos;
      f.data_offset = volume.start + end;
      f.data_size = data_size;
      headers.headers.push_back(std::move(f));
    } else if (type == 0x7B) {
      if (!main_seen) return fail(header_error("the volume has no main header"));
      headers.more_volumes = flags & 0x0001;
      return {};
    }
    // Block types not handled above are skipped along with their data. next is at least 7 bytes
    // past pos, so the walk always moves on.
    pos = next;
  }
}

}  // namespace

Result<void> read_rar_volume_headers(const RarVolume& volume, uint64_t index,
                                     const std::optional<std::string>& password, RarHeaders& headers) {
  // A volume of exactly 7 bytes can still match the older signature, so fewer than 8 bytes is not
  // an error at this point.
  uint64_t n = std::min<uint64_t>(8, volume.present);
  Bytes sig = CVX_TRY(read_volume_bytes(volume, 0, n));
  if (sig.size() == 8 && std::memcmp(sig.data(), kSig5, 8) == 0) {
    return read_rar5_volume(volume, index, password, headers);
  }
  if (sig.size() >= 7 && std::memcmp(sig.data(), kSig4, 7) == 0) {
    return read_rar4_volume(volume, index, password, headers);
  }
  return fail(header_error("not a RAR volume (no signature at its start)"));
}

}  // namespace corvexia::rar

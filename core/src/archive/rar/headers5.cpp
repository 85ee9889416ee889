// The RAR 5 header reader: header blocks, file headers, archive encryption and the quick-open
// check.
#include <openssl/sha.h>

#include <cstring>

#include "archive/rar/rar_internal.h"
#include "util/crc32.h"

namespace corvexia::rar {

namespace {
// The casts come before the shifts because a byte of 0x80 or more shifted left by 24 as a plain
// int would not fit. The caller must make sure four bytes are there.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint32_t crc_of(std::span<const uint8_t> bytes) { return util::crc32(std::as_bytes(bytes)); }
Error cut_short() { return header_error("a header is cut short"); }
size_t round16(size_t n) { return (n + 15) & ~size_t(15); }

// A vint at the start of bytes: value and length.
Result<std::pair<uint64_t, size_t>> vint_at(std::span<const uint8_t> bytes) {
  // Each byte gives seven bits, lowest group first, and its high bit says that another byte
  // follows. AC 02 gives 0x2C + (2 << 7) = 300 with length 2.
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= bytes.size()) return fail(cut_short());
    uint8_t b = bytes[i];
    // Nine bytes have already filled 63 bits, so the tenth can add just bit 63 and must end the
    // number.
    if (i == 9) {
      if (b & 0x80) return fail(header_error("a header holds an oversized number"));
      v |= uint64_t(b & 1) << 63;
      return std::make_pair(v, i + 1);
    }
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return std::make_pair(v, i + 1);
  }
  return fail(cut_short());
}

// Bounds what a header's size field can make the reader fetch and hold, as the size is used before
// any checksum can be tested. Quick-open copies obey the same limit.
constexpr uint64_t kMaxHeaderSize = 0x200000;
}  // namespace

// The position moves only on success, so a failed read leaves the cursor where it was.
Result<uint64_t> Cursor::vint() {
  auto [v, n] = CVX_TRY(vint_at(bytes.subspan(pos)));
  pos += n;
  return v;
}

Result<uint8_t> Cursor::byte() {
  if (pos >= bytes.size()) return fail(cut_short());
  return bytes[pos++];
}

// The result is a view into the cursor's bytes, not a copy, and lives no longer than they do.
// Comparing n with left() avoids a sum that could wrap for a huge n.
Result<std::span<const uint8_t>> Cursor::take(size_t n) {
  if (n > left()) return fail(cut_short());
  auto s = bytes.subspan(pos, n);
  pos += n;
  return s;
}

// Without a key the block is a 4-byte checksum, a size number and that many bytes. With a key, a
// 16-byte IV comes first and the same layout follows, encrypted and padded to 16 bytes. Both paths
// return bytes from the size field on, because the checksum covers that field too.
Result<HeaderBlock> decrypt_header(const RarVolume& volume, uint64_t pos, const crypt::Key32* key) {
  HeaderBlock out;
  if (!key) {
    // Sixteen bytes hold the checksum and the longest possible size number (4 + 10). The count is
    // clamped because a short last header may end sooner; a position past the present bytes gives
    // 0 and fails as cut short.
    uint64_t n = std::min<uint64_t>(16, pos < volume.present ? volume.present - pos : 0);
    Bytes prefix = CVX_TRY(read_volume_bytes(volume, pos, n));
    if (prefix.size() < 5) return fail(cut_short());
    uint32_t crc = le32(prefix.data());
    auto [size, len] = CVX_TRY(vint_at(std::span<const uint8_t>(prefix).subspan(4)));
    if (size == 0 || size > kMaxHeaderSize) return fail(header_error("a header has an impossible size"));
    out.bytes = CVX_TRY(read_volume_bytes(volume, pos + 4, len + size));
    out.type_offset = len;
    // With a one-byte size field holding 13, 14 bytes are read at pos + 4 and the next block
    // starts at pos + 18.
    out.next = pos + 4 + len + size;
    if (crc_of(out.bytes) != crc) return fail(header_error("a header fails its checksum"));
    return out;
  }
  Bytes iv_bytes = CVX_TRY(read_volume_bytes(volume, pos, 16));
  crypt::Block16 iv;
  std::memcpy(iv.data(), iv_bytes.data(), 16);
  Bytes first = CVX_TRY(read_volume_bytes(volume, pos + 16, 16));
  // Only the first block is decrypted here, to learn the size. The whole header is then read and
  // decrypted again from its start, so iv must still hold the bytes read from the volume.
  crypt::decrypt_aes256_cbc(*key, iv, first);
  uint32_t crc = le32(first.data());
  auto [size, len] = CVX_TRY(vint_at(std::span<const uint8_t>(first).subspan(4)));
  // A wrong key usually shows up here or at the checksum below, as the decrypted size is then
  // noise. read_rar5_volume relies on that failure to recognise a wrong password.
  if (size == 0 || size > kMaxHeaderSize) return fail(header_error("a header has an impossible size"));
  size_t n = 4 + len + size;
  Bytes all = CVX_TRY(read_volume_bytes(volume, pos + 16, round16(n)));
  crypt::decrypt_aes256_cbc(*key, iv, all);
  out.bytes.assign(all.begin() + 4, all.begin() + n);
  out.type_offset = len;
  // The padding belongs to the block. A size of 40 with a one-byte size field gives n = 45, so 48
  // encrypted bytes are read and the next block starts at pos + 64.
  out.next = pos + 16 + round16(n);
  if (crc_of(out.bytes) != crc) return fail(header_error("a header fails its checksum"));
  return out;
}

Result<CryptRecord> read_crypt_record(std::span<const uint8_t> bytes) {
  Cursor c{bytes};
  CryptRecord r;
  r.version = CVX_TRY(c.vint());
  r.flags = CVX_TRY(c.vint());
  // The count is a plain byte, not a variable-length number. Values above 24 are refused before a
  // key is derived from them.
  r.kdf_count = CVX_TRY(c.byte());
  if (r.version != 0 || r.kdf_count > 24) {
    return fail(unsupported(
        Error::msg("this RAR archive uses an encryption method this build of Corvexia cannot decode")));
  }
  auto salt = CVX_TRY(c.take(16));
  std::memcpy(r.salt.data(), salt.data(), 16);
  // The two users of this record differ from here on: an archive encryption header goes straight
  // to the password check, while a file's record has a 16-byte IV first.
  r.after_salt = c.pos;
  return r;
}

Result<std::optional<crypt::PasswordCheckData>> read_password_check(std::span<const uint8_t> bytes, size_t pos,
                                                                    uint64_t flags, uint8_t kdf_count,
                                                                    const crypt::Salt16& salt) {
  // An empty result means that the password cannot be tested in advance, not that it is wrong.
  if (!(flags & 0x0001)) return std::optional<crypt::PasswordCheckData>();
  // The first test keeps the subtraction in the second from wrapping. The 12 bytes are 8 check
  // bytes and 4 bytes of their SHA-256.
  if (pos > bytes.size() || bytes.size() - pos < 12) return fail(cut_short());
  uint8_t digest[32];
  SHA256(bytes.data() + pos, 8, digest);
  // A damaged check value is dropped instead of failing the header, so a right password is not
  // rejected because of it.
  if (std::memcmp(digest, bytes.data() + pos + 8, 4) != 0) return std::optional<crypt::PasswordCheckData>();
  crypt::PasswordCheckData d;
  d.salt = salt;
  d.kdf_count = kdf_count;
  std::memcpy(d.check.data(), bytes.data() + pos, 8);
  return std::optional<crypt::PasswordCheckData>(d);
}

namespace {

// A view into the header's bytes, so the header block must outlive the record.
struct ExtraRecord {
  uint64_t type = 0;
  std::span<const uint8_t> data;  // after the type field
};

// Walks an extra area record by record.
Result<std::vector<ExtraRecord>> extra_records(std::span<const uint8_t> extra) {
  std::vector<ExtraRecord> out;
  size_t pos = 0;
  while (pos < extra.size()) {
    auto [size, slen] = CVX_TRY(vint_at(extra.subspan(pos)));
    size_t body = pos + slen;
    // At least one byte must follow the size field, since each record needs a type. This also
    // makes the subtraction in the next test at least 1.
    if (body >= extra.size()) return fail(cut_short());
    if (size > extra.size() - body) return fail(header_error("a header's extra record runs past its end"));
    auto rec = extra.subspan(body, size);
    auto t = vint_at(rec);
    // The type is read inside the record alone, so it cannot borrow bytes from the next one. If
    // the record reaches the end of the area, the header was cut short; otherwise the record's own
    // size is too small.
    if (!t) {
      if (size == extra.size() - body) return fail(cut_short());
      return fail(header_error("a header's extra record runs past its end"));
    }
    out.push_back({t->first, rec.subspan(t->second)});
    pos = body + size;
  }
  return out;
}

// The modification time of a file time record (extra record type 3): a Windows file time, or
// Unix seconds with nanoseconds when the record has them. A record that is cut short or holds
// no modification time leaves the header's own time.
void read_time_record(std::span<const uint8_t> data, RarFileHeader& f) {
  Cursor c{data};
  auto flags = c.vint();
  if (!flags || !(*flags & 0x0002)) return;
  const bool unix_time = *flags & 0x0001;
  const bool has_ns = unix_time && (*flags & 0x0010);
  const size_t width = unix_time ? 4 : 8;
  // Each of these three flags adds one time to the record. The count is needed even though only
  // the first time is used, because the nanosecond fields come after all the times.
  const int times = ((*flags & 0x0002) != 0) + ((*flags & 0x0004) != 0) + ((*flags & 0x0008) != 0);
  // For flags 0x1F this asks for 3 * 4 + 3 * 4 = 24 bytes. Nothing is taken from a record that
  // lacks any of them.
  if (c.left() < width * times + (has_ns ? 4u * times : 0u)) return;
  const uint8_t* at = data.data() + c.pos;
  if (!unix_time) {
    const uint64_t time = uint64_t(le32(at)) | uint64_t(le32(at + 4)) << 32;
    // A time of 2^63 or more is not a valid file time.
    if (time < (uint64_t(1) << 63)) {
      f.modified = time;
      f.modified_ns = 0;
    }
    return;
  }
  const uint64_t seconds = le32(at);
  // The first nanosecond field belongs to the first time; with three times it lies 12 bytes in.
  const uint32_t ns = has_ns ? le32(at + width * times) : 0;
  if (ns >= 1000000000) return;
  // File times count 100 ns units, so 123456789 ns adds 1234567 units and leaves 89 in
  // modified_ns.
  f.modified = archive::kUnixEpochAsFileTime + seconds * 10000000ULL + ns / 100;
  f.modified_ns = static_cast<uint8_t>(ns % 100);
}

}  // namespace

Result<std::optional<FoundCrypt>> find_crypt_record(std::span<const uint8_t> extra) {
  auto records = CVX_TRY(extra_records(extra));
  for (const ExtraRecord& r : records) {
    if (r.type != 1) continue;
    CryptRecord c = CVX_TRY(read_crypt_record(r.data));
    // The IV must be whole before it is copied below; read_crypt_record has checked only up to the
    // salt.
    if (r.data.size() < c.after_salt + 16) return fail(cut_short());
    FoundCrypt f;
    f.salt = c.salt;
    f.kdf_count = c.kdf_count;
    std::memcpy(f.iv.data(), r.data.data() + c.after_salt, 16);
    return std::optional<FoundCrypt>(f);
  }
  return std::optional<FoundCrypt>();
}

Result<RarFileHeader> parse_rar5_file_header(uint64_t index, uint64_t header_flags,
                                             std::span<const uint8_t> fields, std::span<const uint8_t> extra) {
  Cursor c{fields};
  RarFileHeader f;
  // The fields have no tags and follow each other in a fixed order, so each optional one must be
  // consumed exactly when its flag is set, or all later fields shift.
  uint64_t file_flags = CVX_TRY(c.vint());
  f.unpacked_size = CVX_TRY(c.vint());
  f.attributes = static_cast<uint32_t>(CVX_TRY(c.vint()));
  if (file_flags & 0x0002) {
    auto t = CVX_TRY(c.take(4));
    // This is the fallback time in whole seconds; a time record in the extra area replaces it
    // further down.
    f.modified = uint64_t(le32(t.data())) * 10000000ULL + archive::kUnixEpochAsFileTime;
  }
  if (file_flags & 0x0004) {
    auto t = CVX_TRY(c.take(4));
    f.crc32 = le32(t.data());
  }
  uint32_t comp = static_cast<uint32_t>(CVX_TRY(c.vint()));
  uint64_t host = CVX_TRY(c.vint());
  uint64_t name_len = CVX_TRY(c.vint());
  // The length is compared as 64 bits before it is narrowed to size_t for take().
  if (name_len > c.left()) return fail(cut_short());
  auto name = CVX_TRY(c.take(name_len));
  if (file_flags & 0x0008) return fail(header_error("an entry has no recorded size"));
  std::string_view nv(reinterpret_cast<const char*>(name.data()), name.size());
  std::u16string w = wide_from_text(nv);
  f.name = text_from_wide(w, w.size());
  f.unix_host = host == 1;
  // The compression number is packed: bits 0 to 5 are the version, bit 6 is solid, bits 7 to 9 are
  // the method with 0 for stored, and the dictionary size starts at bit 10.
  uint32_t version = comp & 0x3F;
  f.unpack_version = static_cast<uint8_t>(version);
  f.solid = comp & 0x40;
  f.stored = ((comp >> 7) & 7) == 0;
  f.known_method = version == 0 || version == 1;
  f.folder = file_flags & 0x0001;
  // Folders and unknown versions keep a dictionary size of 0, as the meaning of these bits depends
  // on the version.
  if (!f.folder && f.known_method) {
    uint32_t n = version == 0 ? (comp >> 10) & 0xF : (comp >> 10) & 0x1F;
    f.dictionary_size = uint64_t(0x20000) << n;
    // Version 1 adds up to 31 thirty-seconds of the base size. With n = 3 the base is 1 MiB, and a
    // fraction field of 4 adds 4 << 15 = 128 KiB.
    if (version == 1) f.dictionary_size += uint64_t((comp >> 15) & 0x1F) << (n + 12);
  }
  // The split flags come from the general block header, not from the file's own flags.
  f.split_before = header_flags & 0x0008;
  f.split_after = header_flags & 0x0010;
  f.rar5 = true;
  f.volume = index;
  // Under Unix the attributes are the file mode, where a type of 0xA000 is a symbolic link. On
  // other hosts these bits mean something else, hence the host test.
  f.link = f.unix_host && (f.attributes & 0xF000) == 0xA000;
  auto records = CVX_TRY(extra_records(extra));
  for (const ExtraRecord& r : records) {
    if (r.type == 1 && r.data.empty()) {
      // An encryption record without even its version carries no key data: the file's data
      // is read as it is, and its checksum tells whether that was right.
      continue;
    }
    if (r.type == 1) {
      CryptRecord cr = CVX_TRY(read_crypt_record(r.data));
      if (r.data.size() < cr.after_salt + 16) return fail(cut_short());
      f.encrypted = true;
      // In a file's record the password check lies behind the IV, so reading starts 16 bytes after
      // the salt.
      f.password_check = CVX_TRY(read_password_check(r.data, cr.after_salt + 16, cr.flags, cr.kdf_count, cr.salt));
      f.salt16 = cr.salt;
      f.kdf_count = cr.kdf_count;
      f.crypt_flags = cr.flags;
      std::memcpy(f.iv.data(), r.data.data() + cr.after_salt, 16);
    } else if (r.type == 2) {
      Cursor hc{r.data};
      auto kind = hc.vint();
      // Another hash kind or a short digest leaves blake2 unset and does not fail the header.
      if (kind && *kind == 0 && hc.left() >= 32) {
        std::array<uint8_t, 32> d;
        std::memcpy(d.data(), r.data.data() + hc.pos, 32);
        f.blake2 = d;
      }
    } else if (r.type == 3) {
      read_time_record(r.data, f);
    } else if (r.type == 5) {
      f.link = true;
    }
  }
  return f;
}

namespace {

const char* kQoUnreadable =
    "the quick open record of this RAR archive cannot be read, so it cannot be checked against the "
    "headers it copies. The archive was not modified";
const char* kQoMismatch =
    "the quick open record of this RAR archive does not match the headers it copies, so UnRAR would "
    "read different files than Corvexia. The archive was not modified";

// The locator's quick-open offset in a main header's extra area (lenient scan), 0 for none.
uint64_t locator_offset(std::span<const uint8_t> extra) {
  // Malformed records end the scan without an error, unlike in extra_records, and whatever was
  // found before them still counts. If several locators give an offset, the last non-zero one
  // wins.
  uint64_t found = 0;
  size_t pos = 0;
  while (extra.size() - pos >= 2) {
    auto s = vint_at(extra.subspan(pos));
    if (!s || s->first == 0) break;
    size_t body = pos + s->second;
    if (s->first > extra.size() - body) break;
    auto rec = extra.subspan(body, s->first);
    auto t = vint_at(rec);
    if (!t) break;
    if (t->first == 1) {
      Cursor c{rec, t->second};
      auto flags = c.vint();
      if (flags && (*flags & 1)) {
        auto off = c.vint();
        if (off && *off != 0) found = *off;
      }
    }
    pos = body + s->first;
  }
  return found;
}

Result<void> quick_open_check(const RarVolume& volume, uint64_t main_pos, std::span<const uint8_t> main_extra,
                              const crypt::Key32* key, const std::optional<std::string>& password,
                              RarHeaders& headers) {
  // The offset counts from the start of the main header. An incomplete volume or a missing locator
  // skips the check.
  uint64_t offset = locator_offset(main_extra);
  if (volume.present < volume.recorded || offset == 0) return {};
  // A sum that wraps becomes the largest position, which the next test then treats as past the
  // end.
  uint64_t qo_pos = main_pos + offset < main_pos ? UINT64_MAX : main_pos + offset;
  if (qo_pos >= volume.present) return {};
  auto blk = decrypt_header(volume, qo_pos, key);
  if (!blk) return fail(header_error(kQoUnreadable));
  Cursor c{blk->bytes, blk->type_offset};
  uint64_t type = CVX_TRY(c.vint());
  uint64_t flags = CVX_TRY(c.vint());
  uint64_t extra_size = 0;
  if (flags & 1) extra_size = CVX_TRY(c.vint());
  // The data size is read just to move the cursor to the fields; the length used below is the
  // service header's unpacked size.
  if (flags & 2) CVX_TRY(c.vint());
  size_t total = blk->bytes.size();
  if (extra_size > total - blk->type_offset || total - extra_size < c.pos) return fail(header_error(kQoUnreadable));
  if (type != 3) return {};
  auto fields = std::span<const uint8_t>(blk->bytes).subspan(c.pos, total - extra_size - c.pos);
  auto extra = std::span<const uint8_t>(blk->bytes).subspan(total - extra_size);
  RarFileHeader svc = CVX_TRY(parse_rar5_file_header(0, flags, fields, extra));
  if (svc.name != "QO") return {};
  // The data is held in memory whole, so its size is limited to 256 MiB before the read.
  if (svc.unpacked_size > 0x10000000) return fail(header_error(kQoUnreadable));
  uint64_t data_start = blk->next;
  uint64_t avail = data_start < volume.present ? volume.present - data_start : 0;
  uint64_t n = std::min(svc.unpacked_size, avail);
  Bytes data = CVX_TRY(read_volume_bytes(volume, data_start, n));
  if (svc.encrypted) {
    if (!password) return {};
    auto found = CVX_TRY(find_crypt_record(extra));
    if (!found) return fail(header_error(kQoUnreadable));
    const crypt::Key32& k = crypt::derive_rar5_key(headers.rar5_keys, *password, found->salt, found->kdf_count);
    // CBC works on whole 16-byte blocks, so a partial block left by a cut is dropped.
    data.resize(data.size() & ~size_t(15));
    crypt::decrypt_aes256_cbc(k, found->iv, data);
  }
  size_t p = 0;
  // Seven bytes are the least a record can take: a 4-byte checksum and 3 covered bytes. p never
  // passes the end, so the subtraction cannot wrap.
  while (data.size() - p >= 7) {
    uint32_t crc = le32(&data[p]);
    // record size: a vint of 1 to 3 bytes
    uint64_t size = 0;
    size_t slen = 0;
    bool ok = false;
    for (size_t i = 0; i < 3 && p + 4 + i < data.size(); ++i) {
      uint8_t b = data[p + 4 + i];
      size |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        slen = i + 1;
        ok = true;
        break;
      }
    }
    if (!ok || size == 0) break;
    // The checksum covers the size field as well as the bytes it counts.
    uint64_t covered = size + slen;
    if (covered < 3) break;
    if (p + 4 + covered > data.size()) break;
    auto cov = std::span<const uint8_t>(data).subspan(p + 4, covered);
    size_t next = p + 4 + covered;
    // A record that fails its own checksum is passed over; only records with a good checksum can
    // cause a mismatch.
    if (crc_of(cov) != crc) {
      p = next;
      continue;
    }
    Cursor rc{cov, slen};
    // A record holds flags, the distance back to the original header, the header's length and then
    // the copy. A number that cannot be read counts as 0.
    uint64_t copy_off = 0, hsize = 0;
    auto fl = rc.vint();
    if (fl) {
      auto o = rc.vint();
      copy_off = o ? *o : 0;
      if (o) {
        auto hs = rc.vint();
        hsize = hs ? *hs : 0;
      }
    }
    if (hsize > kMaxHeaderSize) {
      p = next;
      continue;
    }
    Bytes copy(cov.begin() + std::min(rc.pos, cov.size()), cov.end());
    // The copy is brought to the stated length, padded with zeros if short and trimmed if long, so
    // that it can be compared with the header in one step.
    copy.resize(hsize, 0);
    // The distance runs backwards from the quick-open header: at 1000, a distance of 900 names
    // position 100. A larger distance than the position would wrap below zero.
    if (copy_off > qo_pos) return fail(header_error(kQoMismatch));
    auto actual = read_volume_bytes(volume, qo_pos - copy_off, hsize);
    if (!actual || *actual != copy) return fail(header_error(kQoMismatch));
    p = next;
  }
  return {};
}

}  // namespace

Result<void> read_rar5_volume(const RarVolume& volume, uint64_t index,
                              const std::optional<std::string>& password, RarHeaders& headers) {
  // The RAR 5 signature takes the first 8 bytes, so position 8 also identifies the first header in
  // the tests below.
  uint64_t pos = 8;
  bool main_seen = false;
  // The key belongs to this volume alone and is set by its own encryption header, whereas
  // password_proven in headers carries over between volumes.
  std::optional<crypt::Key32> key;
  while (true) {
    if (pos >= volume.present) {
      // A volume known to be cut keeps the headers read so far; a complete one must end with its
      // end header.
      if (volume.present < volume.recorded) return {};
      return fail(header_error("the volume has no end of archive header"));
    }
    auto blk_r = decrypt_header(volume, pos, key ? &*key : nullptr);
    if (!blk_r) {
      // Until one header has decrypted with a good checksum, a failure that is not a read error is
      // put down to the password. After that, the same failure means damage.
      if (key && !headers.password_proven && !is_io_error(blk_r.error())) {
        return fail(Error::make<WrongPassword>());
      }
      return fail(std::move(blk_r).error());
    }
    if (key) headers.password_proven = true;
    HeaderBlock blk = std::move(*blk_r);
    Cursor c{blk.bytes, blk.type_offset};
    uint64_t type = CVX_TRY(c.vint());
    uint64_t flags = CVX_TRY(c.vint());
    uint64_t extra_size = 0, data_size = 0;
    if (flags & 1) extra_size = CVX_TRY(c.vint());
    if (flags & 2) data_size = CVX_TRY(c.vint());
    uint64_t data_start = blk.next;
    // The first test catches a sum that wraps. The limit is the recorded size, not the present
    // one, so a file whose data is partly gone is still listed.
    if (data_start + data_size < data_start || data_start + data_size > volume.recorded) {
      return fail(header_error("a header's data runs past the end of the volume"));
    }
    size_t total = blk.bytes.size();
    // The extra area sits at the end of the header. The first test keeps total - extra_size from
    // wrapping for the second, which stops the area from overlapping the numbers already read.
    if (extra_size > total - blk.type_offset || total - extra_size < c.pos) {
      return fail(header_error("a header's extra area is larger than the header"));
    }
    // With 50 bytes in total, the cursor at 5 and an extra area of 10, the fields are the 35 bytes
    // in between. Both spans point into blk, which lasts for this pass of the loop.
    auto fields = std::span<const uint8_t>(blk.bytes).subspan(c.pos, total - extra_size - c.pos);
    auto extra = std::span<const uint8_t>(blk.bytes).subspan(total - extra_size);
    if (pos == 8) CVX_TRY(encryption_agreement(headers, index, type == 4));
    if (type == 1) {
      Cursor mc{fields};
      uint64_t aflags = CVX_TRY(mc.vint());
      if (aflags & 0x0002) {
        uint64_t number = CVX_TRY(mc.vint());
        // Volume numbers start at 0, and the message adds 1 to both. Without the flag there is no
        // number to compare.
        if (number != index) return failf("this is volume {} of its set, found in position {}", number + 1, index + 1);
      }
      if (aflags & 0x0004) headers.solid = true;
      main_seen = true;
      CVX_TRY(quick_open_check(volume, pos, extra, key ? &*key : nullptr, password, headers));
    } else if (type == 2) {
      RarFileHeader f = CVX_TRY(parse_rar5_file_header(index, flags, fields, extra));
      // Positions here are relative to the volume; adding its start turns them into positions in
      // the joined stream.
      f.header_offset = volume.start + pos;
      f.data_offset = volume.start + data_start;
      f.data_size = data_size;
      f.raw.assign(blk.bytes.begin() + blk.type_offset, blk.bytes.end());
      headers.headers.push_back(std::move(f));
    } else if (type == 4) {
      // The key applies to every later header of the volume, so this header can only come first.
      if (pos != 8) return fail(header_error("an archive encryption header is out of place"));
      CryptRecord cr = CVX_TRY(read_crypt_record(fields));
      auto check = CVX_TRY(read_password_check(fields, cr.after_salt, cr.flags, cr.kdf_count, cr.salt));
      // The record is parsed before a password is asked for, so an unsupported method is reported
      // without one.
      if (!password) return fail(Error::make<PasswordNeeded>());
      // Without a usable check value the password stays unproven until the next header decrypts
      // with a good checksum.
      if (check) {
        if (!crypt::check_rar5_password(*password, *check)) return fail(Error::make<WrongPassword>());
        headers.password_proven = true;
      }
      key = crypt::derive_rar5_key(headers.rar5_keys, *password, cr.salt, cr.kdf_count);
    } else if (type == 5) {
      // An end of archive header may stop before its flags; it then ends the last volume.
      Cursor ec{fields};
      uint64_t eflags = ec.left() == 0 ? 0 : CVX_TRY(ec.vint());
      if (!main_seen) return fail(header_error("the volume has no main header"));
      headers.more_volumes = eflags & 1;
      return {};
    }
    // Service headers and unknown types fall through to here and are skipped together with their
    // data. The position always grows, because a block is never empty.
    pos = data_start + data_size;
  }
}

}  // namespace corvexia::rar

#include "archive/rar/set_data.h"

#include <cstring>

namespace corvexia::rar {

namespace {

// Where a read from limit on takes up a file's key stream: where the last read of the file left
// it, when that is not past limit (the cipher then holds the keys of that point), else the start.
template <class Points, class Cipher>
uint64_t take_up(const Points& points, size_t file, uint64_t limit, Cipher& cipher) {
  auto it = points.find(file);
  if (it == points.end() || it->second.offset > limit) return 0;
  cipher.set_keys(it->second.keys);
  return it->second.offset;
}

}  // namespace

Result<void> SetData::read_source(uint64_t pos, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    size_t k = CVX_TRY(source_->read_at(pos + got, out.subspan(got)));
    if (k == 0) return fail(Error::os(ENODATA, "failed to fill whole buffer"));
    got += k;
  }
  return {};
}

Result<void> SetData::read_packed(const RarFile& f, uint64_t off, std::span<uint8_t> out) {
  size_t done = 0;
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
Result<void> SetData::read_plain(size_t file, uint64_t off, std::span<uint8_t> out) {
  const RarFile& f = format_.files[file];
  if (!f.first.encrypted) return read_packed(f, off, out);
  if (!f.first.rar5 && f.first.unpack_version < 20) return read_plain_rar15(file, off, out);
  if (!f.first.rar5 && f.first.unpack_version < 29) return read_plain_rar20(file, off, out);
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
    uint64_t first = lo & ~uint64_t(15);
    uint64_t end = std::min((lo + n + 15) & ~uint64_t(15), r.length & ~uint64_t(15));
    if (end < lo + n) return fail(Error::msg("the encrypted data is not a whole number of blocks"));
    crypt::Block16 iv = r.iv;
    if (first != 0) CVX_TRY(read_source(r.offset + first - 16, iv));
    Bytes block(end - first);
    CVX_TRY(read_source(r.offset + first, block));
    auto key = std::make_pair(r.salt16, r.kdf_count);
    auto it = keys5_.find(key);
    if (it == keys5_.end()) it = keys5_.emplace(key, format_.rar5_key(r.salt16, r.kdf_count)).first;
    crypt::decrypt_aes256_cbc(it->second, iv, block);
    std::memcpy(out.data() + done, block.data() + (lo - first), n);
    done += n;
    base += r.length;
  }
  if (done != out.size()) return fail(Error::os(ENODATA, "failed to fill whole buffer"));
  return {};
}

Result<void> SetData::read_plain_rar3(const RarFile& f, uint64_t off, std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (!f.ranges.front().salt8) return fail(Error::msg("an encrypted piece has no salt"));
  const crypt::Rar3Key& k = format_.rar3_key(*f.ranges.front().salt8);
  uint64_t first = off & ~uint64_t(15);
  uint64_t end = std::min((off + out.size() + 15) & ~uint64_t(15), f.packed_length() & ~uint64_t(15));
  if (end < off + out.size()) return fail(Error::msg("the encrypted data is not a whole number of blocks"));
  crypt::Block16 iv = k.iv;
  if (first != 0) CVX_TRY(read_packed(f, first - 16, iv));
  Bytes block(end - first);
  CVX_TRY(read_packed(f, first, block));
  crypt::decrypt_aes128_cbc(k.key, iv, block);
  std::memcpy(out.data(), block.data() + (off - first), out.size());
  return {};
}

// The RAR 2.0 cipher chains every block to the ciphertext before it through its key words, so a
// read follows the chain from the file's first block, or from where the last read of the file
// left it: the decoders read forward, so each block is passed once.
Result<void> SetData::read_plain_rar20(size_t file, uint64_t off, std::span<uint8_t> out) {
  if (out.empty()) return {};
  const RarFile& f = format_.files[file];
  if (!rar20_) rar20_.emplace(crypt::normalize_password(format_.password.value_or("")));
  uint64_t first = off & ~uint64_t(15);
  uint64_t end = std::min((off + out.size() + 15) & ~uint64_t(15), f.packed_length() & ~uint64_t(15));
  if (end < off + out.size()) return fail(Error::msg("the encrypted data is not a whole number of blocks"));
  crypt::Rar20Cipher cipher = *rar20_;
  uint64_t pos = take_up(rar20_points_, file, first, cipher);
  Bytes chunk;
  while (pos < first) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(first - pos, 1 << 16)));
    CVX_TRY(read_packed(f, pos, chunk));
    for (size_t i = 0; i < chunk.size(); i += 16) cipher.skip_block(chunk.data() + i);
    pos += chunk.size();
  }
  Bytes block(end - first);
  CVX_TRY(read_packed(f, first, block));
  cipher.decrypt(block);
  rar20_points_[file] = {end, cipher.keys()};
  std::memcpy(out.data(), block.data() + (off - first), out.size());
  return {};
}

// The RAR 1.5 key stream depends on the position alone; a read moves it on from the file's start,
// or from where the last read of the file ended.
Result<void> SetData::read_plain_rar15(size_t file, uint64_t off, std::span<uint8_t> out) {
  if (out.empty()) return {};
  const RarFile& f = format_.files[file];
  if (!rar15_) rar15_.emplace(crypt::normalize_password(format_.password.value_or("")));
  crypt::Rar15Cipher cipher = *rar15_;
  uint64_t pos = take_up(rar15_points_, file, off, cipher);
  cipher.skip(off - pos);
  CVX_TRY(read_packed(f, off, out));
  cipher.crypt(out);
  rar15_points_[file] = {off + out.size(), cipher.keys()};
  return {};
}

// The end of the last compressed block of a RAR 5 file, found by walking the block headers,
// or the packed length when the walk does not end cleanly.
Result<uint64_t> SetData::rar5_compressed_end(size_t file, uint64_t packed) {
  uint64_t pos = 0;
  while (pos + 3 <= packed) {
    uint8_t head[5] = {};
    uint64_t n = std::min<uint64_t>(5, packed - pos);
    CVX_TRY(read_plain(file, pos, std::span<uint8_t>(head, n)));
    uint8_t flags = head[0];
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
    if (flags & 0x40) return next;
    pos = next;
  }
  return packed;
}

Result<std::unique_ptr<SetData>> SetData::build(const RarFormat& format, std::vector<size_t> files) {
  std::unique_ptr<ByteSource> source = CVX_TRY(format.open_source());
  std::unique_ptr<SetData> a(new SetData(format, std::move(source)));
  a->files_ = files;
  for (size_t i : files) {
    const RarFile& f = format.files[i];
    uint64_t packed = f.packed_length();
    // Encrypted data is padded to whole cipher blocks: a stored file's data ends at its size, a
    // RAR 5 file's at its last compressed block.
    if (f.first.encrypted && f.first.stored) {
      packed = std::min(packed, f.first.unpacked_size);
    } else if (f.first.encrypted && f.first.rar5) {
      packed = CVX_TRY(a->rar5_compressed_end(i, packed));
    }
    a->lengths_.emplace(i, packed);
  }
  return a;
}

uint64_t SetData::data_length(size_t file) const {
  auto it = lengths_.find(file);
  return it == lengths_.end() ? 0 : it->second;
}

}  // namespace corvexia::rar

/*
 * Builds RAR volumes in memory by appending little-endian fields to byte vectors, along two
 * separate paths. For the older format a header is laid out with zeros for its checksum and size,
 * which seal4 then fills in; for RAR 5 the body is collected first and block5 puts the CRC and
 * size in front. Overrides from the entry structs go out unchecked, so a header can contradict its
 * data. write_rar5 writes the main header twice, because the quick-open offset is known only after
 * the entries are placed.
 */
#include "support/rar_writer.h"

#include <openssl/evp.h>
#include <zlib.h>

namespace corvexia::test {

namespace {

uint32_t crc(const Bytes& b, size_t from = 0) {
  return static_cast<uint32_t>(::crc32(0, b.data() + from, static_cast<uInt>(b.size() - from)));
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
// Seven bits per byte, lowest group first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02. The loop tests at the end so that 0 still yields one byte.
void vint(Bytes& b, uint64_t v) {
  do {
    uint8_t x = v & 0x7F;
    v >>= 7;
    if (v) x |= 0x80;
    b.push_back(x);
  } while (v);
}
// A number in exactly four bytes, so a layout can be fixed before the value is known.
void vint4(Bytes& b, uint64_t v) {
  // Padding groups keep their continuation bit, so 5 becomes 0x85 0x80 0x80 0x00. Only 28 bits
  // fit; higher ones are dropped.
  for (int i = 0; i < 4; ++i) {
    uint8_t x = (v >> (7 * i)) & 0x7F;
    if (i < 3) x |= 0x80;
    b.push_back(x);
  }
}

// Needs at least 7 bytes, with the checksum at offset 0 and the size at offset 5. The size goes in
// first because the checksum, the low half of a CRC-32 from byte 2 on, covers it. An override of 0
// means the real length.
Bytes seal4(Bytes h, uint16_t size_override = 0) {
  set16(h, 5, size_override ? size_override : uint16_t(h.size()));
  set16(h, 0, uint16_t(crc(h, 2) & 0xFFFF));
  return h;
}

// The size counts the body alone, but the CRC covers the size field too.
Bytes block5(const Bytes& body) {
  Bytes sized;
  vint(sized, body.size());
  sized.insert(sized.end(), body.begin(), body.end());
  Bytes out;
  put32(out, crc(sized));
  out.insert(out.end(), sized.begin(), sized.end());
  return out;
}

// Zero-pads to whole blocks (17 bytes become 32, 16 stay 16) and turns the cipher's own padding
// off. With whole blocks, the update call already emits everything, so no final call is needed and
// encrypting in place keeps the length.
Bytes aes_cbc_encrypt(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, Bytes data) {
  data.resize((data.size() + 15) & ~size_t(15), 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), int(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return data;
}

std::u16string ascii_wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// Hashes the password as UTF-16LE plus the salt 0x40000 times, each round followed by its
// three-byte counter, all in one running SHA-1.
Rar3TestKey rar3_test_key(std::u16string_view password, const std::array<uint8_t, 8>& salt) {
  Bytes data;
  for (char16_t u : password) {
    data.push_back(uint8_t(u));
    data.push_back(uint8_t(u >> 8));
  }
  data.insert(data.end(), salt.begin(), salt.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  Rar3TestKey out;
  uint8_t d[20];
  unsigned int len = 0;
  for (uint32_t i = 0; i < 0x40000; ++i) {
    EVP_DigestUpdate(ctx, data.data(), data.size());
    uint8_t num[3] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)};
    EVP_DigestUpdate(ctx, num, 3);
    // Sixteen rounds, evenly spaced from round 0, each give one IV byte: round 0x8000 sets iv[2].
    // The digest is finished on a copy, since finishing ctx itself would end the running hash.
    if (i % 0x4000 == 0) {
      EVP_MD_CTX* copy = EVP_MD_CTX_new();
      EVP_MD_CTX_copy_ex(copy, ctx);
      EVP_DigestFinal_ex(copy, d, &len);
      EVP_MD_CTX_free(copy);
      out.iv[i / 0x4000] = d[19];
    }
  }
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  for (int i = 0; i < 4; ++i) {
    // The key is the first 16 digest bytes with each four-byte word reversed: key[0] is d[3],
    // key[4] is d[7].
    for (int j = 0; j < 4; ++j) out.key[i * 4 + j] = d[i * 4 + 3 - j];
  }
  return out;
}

Bytes rar3_encrypt(const std::string& password, const std::array<uint8_t, 8>& salt, Bytes data) {
  Rar3TestKey k = rar3_test_key(ascii_wide(password), salt);
  return aes_cbc_encrypt(EVP_aes_128_cbc(), k.key.data(), k.iv.data(), std::move(data));
}

Bytes write_rar4(const Rar4Volume& v) {
  Bytes out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  // A sealed header as written: behind a salt and encrypted when the headers are.
  const std::array<uint8_t, 8> header_salt = {0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A};
  // Every encrypted header repeats the same salt, so one run of the slow derivation serves them
  // all.
  std::optional<Rar3TestKey> header_key;
  if (v.header_password) header_key = rar3_test_key(ascii_wide(*v.header_password), header_salt);
  auto emit = [&](const Bytes& sealed) {
    if (!header_key) {
      out.insert(out.end(), sealed.begin(), sealed.end());
      return;
    }
    out.insert(out.end(), header_salt.begin(), header_salt.end());
    // Sealing came before padding, so the size field holds the unpadded length: the 7-byte end
    // header takes 8 + 16 bytes here.
    Bytes enc = aes_cbc_encrypt(EVP_aes_128_cbc(), header_key->key.data(), header_key->iv.data(), sealed);
    out.insert(out.end(), enc.begin(), enc.end());
  };
  // Bypasses emit: the main header stays readable because its 0x0080 flag announces that the later
  // headers are encrypted.
  auto main_header = [&] {
    Bytes m = {0, 0, 0x73};
    put16(m, uint16_t(v.main_flags | (v.header_password ? 0x0080 : 0)));
    put16(m, 0);
    put16(m, 0);
    put32(m, 0);
    Bytes s = seal4(m);
    out.insert(out.end(), s.begin(), s.end());
  };
  if (v.main) main_header();
  if (v.second_main) main_header();
  for (const Rar4Entry& e : v.entries) {
    Bytes h = {0, 0, 0x74};
    // 0x8000 marks a header followed by data, whose length is the first 32-bit field below.
    put16(h, uint16_t(0x8000 | e.flags | (e.salt ? 0x0400 : 0)));
    put16(h, 0);
    put32(h, uint32_t(e.data.size()));
    put32(h, e.unpacked.value_or(uint32_t(e.data.size())));
    h.push_back(e.host);
    put32(h, e.crc.value_or(crc(e.data)));
    put32(h, 0);  // time
    h.push_back(e.unpack_version);
    h.push_back(e.method);
    put16(h, uint16_t(e.name.size()));
    put32(h, e.attributes);
    h.insert(h.end(), e.name.begin(), e.name.end());
    if (e.salt) h.insert(h.end(), e.salt->begin(), e.salt->end());
    // From 7 up, the header is really cut or zero-filled to that length, so size and bytes agree.
    // Below 7 there would be no room for the size field, so the header stays whole and only the
    // field carries the false value.
    if (e.head_size_override >= 7) h.resize(e.head_size_override);
    emit(seal4(h, e.head_size_override < 7 ? e.head_size_override : 0));
    // Written as given, even with a salt or header password; a caller wanting encrypted data
    // passes it through rar3_encrypt first.
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  if (v.end) {
    Bytes e = {0, 0, 0x7B};
    put16(e, v.more_volumes ? 0x0001 : 0);
    put16(e, 0);
    emit(seal4(e));
  }
  return out;
}

namespace {

// The data as stored: encrypted and padded to whole blocks when the entry has a password.
Bytes stored_data5(const Rar5Entry& e) {
  // With a KDF count but no password, the header still gets its encryption record while the data
  // stays plain.
  if (!e.crypt_kdf || !e.password) return e.data;
  uint8_t salt[16], iv[16], key[32];
  // Salt and IV must match the bytes file_block5 puts in the encryption record, or the data cannot
  // be decrypted.
  std::fill(salt, salt + 16, 0x11);
  std::fill(iv, iv + 16, e.iv_byte);
  // The KDF count is an exponent: 4 means 16 iterations.
  PKCS5_PBKDF2_HMAC(e.password->data(), int(e.password->size()), salt, 16, 1 << *e.crypt_kdf, EVP_sha256(), 32, key);
  return aes_cbc_encrypt(EVP_aes_256_cbc(), key, iv, e.data);
}

Bytes file_block5(const Rar5Entry& e) {
  Bytes fields;
  vint(fields, e.file_flags);
  vint(fields, e.unpacked.value_or(e.data.size()));
  vint(fields, e.attributes);
  // CRC and unpacked size describe the plain data, while the data size further down is that of the
  // stored form: 20 encrypted bytes give 20 and 32.
  if (e.file_flags & 0x0004) put32(fields, e.crc.value_or(crc(e.data)));
  vint(fields, e.compression);
  vint(fields, e.host);
  vint(fields, e.name.size());
  fields.insert(fields.end(), e.name.begin(), e.name.end());
  Bytes extra;
  if (e.crypt_kdf) {
    Bytes rec;
    vint(rec, 1);  // type
    vint(rec, e.crypt_version);
    vint(rec, 0);  // flags
    rec.push_back(*e.crypt_kdf);
    rec.insert(rec.end(), 16, 0x11);  // salt
    rec.insert(rec.end(), 16, e.iv_byte);
    vint(extra, rec.size());
    extra.insert(extra.end(), rec.begin(), rec.end());
  }
  if (e.redirect) {
    Bytes rec;
    vint(rec, 5);
    vint(rec, 1);  // Unix symlink
    vint(rec, 0);
    vint(rec, 1);
    rec.push_back('x');
    vint(extra, rec.size());
    extra.insert(extra.end(), rec.begin(), rec.end());
  }
  Bytes body;
  vint(body, 2);
  // The data bit is always set, so a data size is written even when it is 0. The extra bit and the
  // extra size must appear together, as a reader expects the field exactly when the bit is set.
  vint(body, e.header_flags | 0x0002 | (extra.empty() ? 0 : 0x0001));
  if (!extra.empty()) vint(body, extra.size());
  vint(body, stored_data5(e).size());
  body.insert(body.end(), fields.begin(), fields.end());
  body.insert(body.end(), extra.begin(), extra.end());
  return block5(body);
}

Bytes main_block5(const Rar5Volume& v, uint64_t qo_offset) {
  Bytes body;
  vint(body, 1);
  Bytes extra;
  if (v.quick_open) {
    Bytes rec;
    vint(rec, 1);  // locator
    vint(rec, 1);  // quick-open offset present
    // The fixed width keeps this block's length independent of the offset, which write_rar5 relies
    // on when it overwrites the block.
    vint4(rec, qo_offset);
    vint(extra, rec.size());
    extra.insert(extra.end(), rec.begin(), rec.end());
  }
  vint(body, extra.empty() ? 0 : 0x0001);
  if (!extra.empty()) vint(body, extra.size());
  vint(body, v.archive_flags);
  if (v.archive_flags & 0x0002) vint(body, v.volume_number);
  body.insert(body.end(), extra.begin(), extra.end());
  return block5(body);
}

// Only announces encryption: write_rar5 still writes the headers after it in plain form.
Bytes encryption_block5(uint8_t kdf, uint64_t version) {
  Bytes body;
  vint(body, 4);
  vint(body, 0);
  vint(body, version);
  vint(body, 0);  // no check data
  body.push_back(kdf);
  body.insert(body.end(), 16, 0x22);
  return block5(body);
}

}  // namespace

Bytes write_rar5(const Rar5Volume& v) {
  Bytes out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  if (v.encryption_header_kdf && !v.encryption_header_after_main) {
    Bytes e = encryption_block5(*v.encryption_header_kdf, v.encryption_header_version);
    out.insert(out.end(), e.begin(), e.end());
  }
  // Taken after any leading encryption header, since the quick-open offset counts from the main
  // header and not from the start of the volume.
  size_t main_pos = out.size();
  Bytes main = main_block5(v, 0);
  out.insert(out.end(), main.begin(), main.end());
  if (v.encryption_header_kdf && v.encryption_header_after_main) {
    Bytes e = encryption_block5(*v.encryption_header_kdf, v.encryption_header_version);
    out.insert(out.end(), e.begin(), e.end());
  }
  std::vector<std::pair<size_t, Bytes>> copies;
  for (const Rar5Entry& e : v.entries) {
    Bytes b = file_block5(e);
    copies.push_back({out.size(), b});
    out.insert(out.end(), b.begin(), b.end());
    Bytes stored = stored_data5(e);
    out.insert(out.end(), stored.begin(), stored.end());
  }
  if (v.quick_open) {
    size_t qo_pos = out.size();
    Bytes data;
    bool first = true;
    for (auto& [pos, hdr] : copies) {
      // Corruption touches this copy alone, so the cached header then differs from the intact one
      // in the volume. The byte index must lie within the header.
      Bytes copy = hdr;
      if (first && v.quick_open_corrupt_byte >= 0) copy[size_t(v.quick_open_corrupt_byte)] ^= 0xFF;
      first = false;
      Bytes inner;
      vint(inner, 0);               // flags
      // A distance, not a position: a header at 40 with the quick-open block at 100 gives 60.
      vint(inner, qo_pos - pos);    // offset back to the header
      vint(inner, copy.size());     // header size
      inner.insert(inner.end(), copy.begin(), copy.end());
      Bytes sized;
      vint(sized, inner.size());
      sized.insert(sized.end(), inner.begin(), inner.end());
      put32(data, crc(sized));
      data.insert(data.end(), sized.begin(), sized.end());
    }
    Rar5Entry qo;
    qo.name = "QO";
    qo.data = data;
    qo.file_flags = 0;
    Bytes b = file_block5(qo);
    b[4 + 1] = 3;  // the type field: a service header (the size field is one byte here)
    // re-seal with the right CRC
    Bytes sized(b.begin() + 4, b.end());
    Bytes sealed;
    put32(sealed, crc(sized));
    sealed.insert(sealed.end(), sized.begin(), sized.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    out.insert(out.end(), data.begin(), data.end());
    // Same length as the placeholder, so it is copied over it without moving anything. With the
    // main header at 8 and the quick-open block at 100, the offset is 92.
    Bytes fixed_main = main_block5(v, qo_pos - main_pos);
    std::copy(fixed_main.begin(), fixed_main.end(), out.begin() + long(main_pos));
  }
  if (v.end) {
    Bytes body;
    vint(body, 5);
    vint(body, 0);
    vint(body, v.more_volumes ? 1 : 0);
    Bytes b = block5(body);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace corvexia::test

/*
 * Derives RAR keys from passwords, computes the keyed checksums of RAR 5, and decrypts data for
 * several generations of the format. RAR 5 passwords are normalized and run through PBKDF2, while
 * RAR 3 keys come from a long SHA-1 loop over UTF-16 text; both lead to AES in CBC mode. The two
 * older ciphers build their state straight from the password's bytes and change it with the data
 * processed, so their output depends on feeding the stream in order. The key caches hold results
 * by salt and not by password, so one cache must serve a single password.
 */
#include "archive/rar/crypt/crypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace corvexia::rar {

namespace {

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Reads at most count units and stops earlier at the first zero unit, so text after an embedded
// zero is dropped.
std::string text_from_wide(std::span<const char16_t> units, size_t count) {
  size_t n = std::min(count, units.size());
  for (size_t i = 0; i < n; ++i) {
    if (units[i] == 0) {
      n = i;
      break;
    }
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = units[i];
    // A high surrogate is joined only with a low one inside the limit. D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = U+1F600; a surrogate without its partner becomes U+FFFD.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string wide_from_text(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  while (i < text.size()) {
    uint32_t c = b(i);
    // These defaults serve every malformed sequence: one byte is consumed and yields U+FFFD, and
    // decoding resumes at the next byte. The loop therefore advances on any input.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c < 0xE0) {
      if (i + 1 < text.size() && (b(i + 1) & 0xC0) == 0x80) {
        cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        len = 2;
      }
    } else if (c >= 0xE0 && c < 0xF0) {
      if (i + 2 < text.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
        uint32_t v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        // Refuses overlong forms and encoded surrogates, which would otherwise put unpaired
        // surrogate units into the output.
        if (v >= 0x800 && (v < 0xD800 || v >= 0xE000)) {
          cp = v;
          len = 3;
        }
      }
    } else if (c >= 0xF0 && c < 0xF5) {
      if (i + 3 < text.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80 &&
          (b(i + 3) & 0xC0) == 0x80) {
        uint32_t v = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                     (b(i + 3) & 0x3F);
        if (v >= 0x10000 && v < 0x110000) {
          cp = v;
          len = 4;
        }
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

}  // namespace corvexia::rar

namespace corvexia::rar::crypt {

std::string normalize_password(std::string_view password) {
  std::u16string wide = wide_from_text(password);
  // The trip through UTF-16 makes the limit count units, not bytes, and replaces malformed UTF-8
  // before the password reaches the key derivation.
  return text_from_wide(wide, 127);
}

Key32 rar5_pbkdf2(std::string_view normalized, const Salt16& salt, uint32_t iterations) {
  Key32 out{};
  // The 32 bytes asked for are exactly one SHA-256 output, so PBKDF2 computes a single block and
  // the cost is the iteration count alone.
  PKCS5_PBKDF2_HMAC(normalized.data(), static_cast<int>(normalized.size()), salt.data(),
                    static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                    static_cast<int>(out.size()), out.data());
  return out;
}

// The returned reference points into the cache and lasts no longer than its entry. The password is
// not part of the lookup key: a second password with the same salt and count would get the first
// one's key.
const Key32& derive_rar5_key(Rar5KeyCache& cache, std::string_view password, const Salt16& salt,
                             uint8_t kdf_count) {
  auto key = std::make_pair(salt, kdf_count);
  auto it = cache.keys.find(key);
  if (it != cache.keys.end()) return it->second;
  ++cache.derivations;
  // The count is a power of two: a kdf_count of 15 means 32768 iterations. Callers must keep
  // kdf_count below 31, since the result is passed on as an int.
  Key32 derived = rar5_pbkdf2(normalize_password(password), salt, 1u << kdf_count);
  return cache.keys.emplace(key, derived).first->second;
}

bool check_rar5_password(std::string_view password, const PasswordCheckData& data) {
  // The extra 32 iterations give a value different from the encryption key (+0) and the hash key
  // (+16), so the stored check does not contain either.
  Key32 v = rar5_pbkdf2(normalize_password(password), data.salt, (1u << data.kdf_count) + 32);
  for (size_t i = 0; i < 8; ++i) {
    // The 32 bytes are folded to 8 by XOR: check byte 0 is compared with v[0] ^ v[8] ^ v[16] ^
    // v[24].
    if ((v[i] ^ v[i + 8] ^ v[i + 16] ^ v[i + 24]) != data.check[i]) return false;
  }
  return true;
}

Key32 derive_rar5_hash_key(std::string_view password, const Salt16& salt, uint8_t kdf_count) {
  return rar5_pbkdf2(normalize_password(password), salt, (1u << kdf_count) + 16);
}

uint32_t rar5_crc_mac(const Key32& hash_key, uint32_t crc) {
  // The CRC is hashed as four little-endian bytes, whatever the byte order of the machine.
  uint8_t raw[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                    static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
  uint8_t digest[32];
  unsigned int len = sizeof(digest);
  HMAC(EVP_sha256(), hash_key.data(), static_cast<int>(hash_key.size()), raw, sizeof(raw), digest, &len);
  uint32_t out = 0;
  // Folds the 32-byte MAC into 32 bits: byte i lands in byte i & 3 of the result, so digest bytes
  // 1, 5, 9 and so on share bits 8 to 15.
  for (size_t i = 0; i < 32; ++i) out ^= static_cast<uint32_t>(digest[i]) << ((i & 3) * 8);
  return out;
}

std::array<uint8_t, 32> rar5_hash_mac(const Key32& hash_key, const std::array<uint8_t, 32>& digest) {
  std::array<uint8_t, 32> out{};
  unsigned int len = out.size();
  HMAC(EVP_sha256(), hash_key.data(), static_cast<int>(hash_key.size()), digest.data(), digest.size(), out.data(), &len);
  return out;
}

// --- SHA-1 with write-back -------------------------------------------------------------------

namespace {
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
}  // namespace

Sha1::Sha1() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha1::compress(const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
           (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t wt;
    if (t < 16) {
      wt = w[t];
    } else {
      // The 16 words serve as a ring, where w[t & 15] still holds the word of 16 rounds ago. At t
      // = 16 the inputs are w[13], w[8], w[2] and w[0].
      wt = rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
      w[t & 15] = wt;
    }
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t tmp = rol(a, 5) + f + e + k + wt;
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = tmp;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  // After 80 rounds the ring holds schedule words 64 to 79; update needs them for its write-back.
  std::memcpy(schedule_.data(), w, sizeof(w));
}

// With write_back set, blocks compressed directly from data are overwritten with the last schedule
// words, in little-endian order. derive_rar3_key relies on this side effect, so the caller's
// buffer must be writable and its changed contents must be kept.
void Sha1::update(std::span<uint8_t> data, bool write_back) {
  size_t j = static_cast<size_t>(count_ % 64);
  size_t len = data.size();
  count_ += len;
  size_t i = 0;
  if (j + len >= 64) {
    // The first block completed goes through buffer_ even when nothing was pending, so it is never
    // written back. Routing it straight from data would change the keys derived from long
    // passwords.
    i = 64 - j;
    std::memcpy(buffer_.data() + j, data.data(), i);
    compress(buffer_.data());
    for (; i + 64 <= len; i += 64) {
      compress(data.data() + i);
      if (write_back) {
        for (int k = 0; k < 16; ++k) {
          uint32_t v = schedule_[k];
          uint8_t* p = data.data() + i + 4 * k;
          p[0] = uint8_t(v);
          p[1] = uint8_t(v >> 8);
          p[2] = uint8_t(v >> 16);
          p[3] = uint8_t(v >> 24);
        }
      }
    }
    j = 0;
  }
  std::memcpy(buffer_.data() + j, data.data() + i, len - i);
}

void Sha1::update(std::span<const uint8_t> data) {
  // The other overload takes writable bytes, so a copy is passed and the caller's data stays
  // untouched.
  std::vector<uint8_t> copy(data.begin(), data.end());
  update(std::span<uint8_t>(copy), false);
}

void Sha1::finish() {
  // The length must be taken before the padding goes through update, which adds to count_.
  uint64_t bits = count_ * 8;
  uint8_t pad[72] = {0x80};
  size_t j = static_cast<size_t>(count_ % 64);
  // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. With 60 bytes pending, padlen
  // is 60, and 60 + 60 + 8 = 128 fills two blocks; the longest padding, at 56 pending, uses all 72
  // bytes of pad.
  size_t padlen = (j < 56) ? 56 - j : 120 - j;
  for (int k = 0; k < 8; ++k) pad[padlen + k] = uint8_t(bits >> (56 - 8 * k));
  update(std::span<uint8_t>(pad, padlen + 8), false);
}

// Only writes out the current state, most significant byte first, so finish must have run for it
// to be the SHA-1 of the input.
std::array<uint8_t, 20> Sha1::digest() const {
  std::array<uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = uint8_t(state_[i] >> 24);
    out[4 * i + 1] = uint8_t(state_[i] >> 16);
    out[4 * i + 2] = uint8_t(state_[i] >> 8);
    out[4 * i + 3] = uint8_t(state_[i]);
  }
  return out;
}

Rar3Key derive_rar3_key(std::u16string_view password, const Salt8& salt) {
  std::vector<uint8_t> data;
  data.reserve(password.size() * 2 + 8);
  for (char16_t u : password) {
    data.push_back(uint8_t(u));
    data.push_back(uint8_t(u >> 8));
  }
  data.insert(data.end(), salt.begin(), salt.end());
  constexpr uint32_t kRounds = 0x40000;
  Rar3Key out;
  Sha1 sha;
  for (uint32_t i = 0; i < kRounds; ++i) {
    // The same buffer is hashed in each round, including what earlier rounds wrote into it. A
    // write-back needs more than 64 bytes of data, so it can occur only from 29 password units on
    // (2 * 29 + 8 = 66).
    sha.update(std::span<uint8_t>(data), true);
    uint8_t num[3] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)};
    sha.update(std::span<uint8_t>(num, 3), false);
    // Every 16384 rounds, starting with round 0, one IV byte is taken, which makes 16. The hash is
    // finished on a copy, because padding the running one would spoil the later rounds.
    if (i % (kRounds / 16) == 0) {
      Sha1 copy = sha;
      copy.finish();
      out.iv[i / (kRounds / 16)] = uint8_t(copy.state()[4]);
    }
  }
  sha.finish();
  for (int i = 0; i < 4; ++i) {
    // The key takes each state word low byte first, the reverse of the order digest uses.
    for (int j = 0; j < 4; ++j) out.key[i * 4 + j] = uint8_t(sha.state()[i] >> (j * 8));
  }
  return out;
}

// Looks up by salt alone, so the whole derivation of 262144 rounds runs once for each salt in the
// cache.
const Rar3Key& rar3_key_cached(Rar3KeyCache& cache, std::u16string_view password, const Salt8& salt) {
  auto it = cache.keys.find(salt);
  if (it != cache.keys.end()) return it->second;
  return cache.keys.emplace(salt, derive_rar3_key(password, salt)).first->second;
}

namespace {
// Decrypts in place, and the length must be a multiple of 16. To continue a chain over several
// calls, the caller passes the last ciphertext block as the next IV and must save it beforehand,
// since it is overwritten here.
void decrypt_cbc(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, std::span<uint8_t> bytes) {
  if (bytes.empty()) return;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv);
  // With padding on, OpenSSL would hold back the last block for a final call; off, the update
  // returns every whole block at once.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int out_len = 0;
  EVP_DecryptUpdate(ctx, bytes.data(), &out_len, bytes.data(), static_cast<int>(bytes.size()));
  EVP_CIPHER_CTX_free(ctx);
}
}  // namespace

void decrypt_aes256_cbc(const Key32& key, const Block16& iv, std::span<uint8_t> bytes) {
  decrypt_cbc(EVP_aes_256_cbc(), key.data(), iv.data(), bytes);
}

void decrypt_aes128_cbc(const Block16& key, const Block16& iv, std::span<uint8_t> bytes) {
  decrypt_cbc(EVP_aes_128_cbc(), key.data(), iv.data(), bytes);
}

// --- the RAR 2.0 cipher --------------------------------------------------------------------

namespace {

// The CRC-32 table of the reflected polynomial 0xEDB88320, which the cipher uses as a byte mixer.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}();

// The substitution every key starts from: a constant of the format.
constexpr std::array<uint8_t, 256> kInitialSubstitution = {
    215, 19,  149, 35,  73,  197, 192, 205, 249, 28,  16,  119, 48,  221, 2,   42,  232, 1,   177, 233, 14,  88,
    219, 25,  223, 195, 244, 90,  87,  239, 153, 137, 255, 199, 147, 70,  92,  66,  246, 13,  216, 40,  62,  29,
    217, 230, 86,  6,   71,  24,  171, 196, 101, 113, 218, 123, 93,  91,  163, 178, 202, 67,  44,  235, 107, 250,
    75,  234, 49,  167, 125, 211, 83,  114, 157, 144, 32,  193, 143, 36,  158, 124, 247, 187, 89,  214, 141, 47,
    121, 228, 61,  130, 213, 194, 174, 251, 97,  110, 54,  229, 115, 57,  152, 94,  105, 243, 212, 55,  209, 245,
    63,  11,  164, 200, 31,  156, 81,  176, 227, 21,  76,  99,  139, 188, 127, 17,  248, 51,  207, 120, 189, 210,
    8,   226, 41,  72,  183, 203, 135, 165, 166, 60,  98,  7,   122, 38,  155, 170, 69,  172, 252, 238, 39,  134,
    59,  128, 236, 27,  240, 80,  131, 3,   85,  206, 145, 79,  154, 142, 159, 220, 201, 133, 74,  64,  20,  129,
    224, 185, 138, 103, 173, 182, 43,  34,  254, 82,  198, 151, 231, 180, 58,  10,  118, 26,  102, 12,  50,  132,
    22,  191, 136, 111, 162, 179, 45,  4,   148, 108, 161, 56,  78,  126, 242, 222, 15,  175, 146, 23,  33,  241,
    181, 190, 77,  225, 0,   46,  169, 186, 68,  95,  237, 65,  53,  208, 253, 168, 9,   18,  100, 52,  116, 184,
    160, 96,  109, 37,  30,  106, 140, 104, 150, 5,   204, 117, 112, 84};

constexpr int kRounds = 32;

uint32_t load32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

Rar20Cipher::Rar20Cipher(std::string_view password)
    : table_(kInitialSubstitution), keys_{0xD3A3B879u, 0x3F6D12F7u, 0x7515A235u, 0xA4E7F123u} {
  // The password's bytes, read in pairs (an odd last byte pairs with the terminating zero), shuffle
  // the substitution 256 times over.
  const size_t length = password.size();
  auto byte_at = [&](size_t i) -> uint32_t { return i < length ? static_cast<uint8_t>(password[i]) : 0u; };
  for (uint32_t j = 0; j < 256; ++j) {
    // An empty password skips this loop and the encryption below, leaving the initial table and
    // key words.
    for (size_t i = 0; i < length; i += 2) {
      uint32_t a = kCrcTable[(byte_at(i) - j) & 0xFF] & 0xFF;
      const uint32_t b = kCrcTable[(byte_at(i + 1) + j) & 0xFF] & 0xFF;
      // a climbs modulo 256 until it meets b, so this ends after at most 255 swaps, and equal
      // values swap nothing. Swapping keeps the table a permutation.
      for (uint32_t k = 1; a != b; a = (a + 1) & 0xFF, ++k) std::swap(table_[a], table_[(a + i + k) & 0xFF]);
    }
  }
  // Then the password, zero padded to whole blocks, is encrypted; only the key words it leaves
  // behind are kept.
  for (size_t i = 0; i < length; i += 16) {
    std::array<uint8_t, 16> block{};
    for (size_t k = 0; k < 16; ++k) block[k] = static_cast<uint8_t>(byte_at(i + k));
    encrypt_block(block.data());
  }
}

uint32_t Rar20Cipher::substitute(uint32_t w) const {
  return uint32_t(table_[w & 0xFF]) | uint32_t(table_[(w >> 8) & 0xFF]) << 8 | uint32_t(table_[(w >> 16) & 0xFF]) << 16 |
         uint32_t(table_[w >> 24]) << 24;
}

// Each key word absorbs every fourth byte: keys_[0] takes bytes 0, 4, 8 and 12. Both directions
// must pass the ciphertext, or their keys would drift apart after one block.
void Rar20Cipher::update_keys(const uint8_t* ciphertext) {
  for (int i = 0; i < 16; i += 4) {
    for (int k = 0; k < 4; ++k) keys_[k] ^= kCrcTable[ciphertext[i + k]];
  }
}

// Decryption runs the rounds with their keys in reverse order; the key words change afterwards,
// with the ciphertext, either way.
void Rar20Cipher::transform(uint8_t* block, bool encrypt) const {
  uint32_t a = load32(block) ^ keys_[0], b = load32(block + 4) ^ keys_[1];
  uint32_t c = load32(block + 8) ^ keys_[2], d = load32(block + 12) ^ keys_[3];
  for (int n = 0; n < kRounds; ++n) {
    // The four words repeat over 32 rounds: encryption uses 0, 1, 2, 3 and so on, decryption 3, 2,
    // 1, 0.
    const uint32_t key = keys_[(encrypt ? n : kRounds - 1 - n) & 3];
    const uint32_t ta = a ^ substitute((c + rotl32(d, 11)) ^ key);
    const uint32_t tb = b ^ substitute((d ^ rotl32(c, 17)) + key);
    a = c, b = d, c = ta, d = tb;
  }
  // The halves are stored swapped, which undoes the exchange of the last round; this lets the same
  // loop invert itself once the keys are reversed.
  store32(block, c ^ keys_[0]);
  store32(block + 4, d ^ keys_[1]);
  store32(block + 8, a ^ keys_[2]);
  store32(block + 12, b ^ keys_[3]);
}

void Rar20Cipher::encrypt_block(uint8_t* block) {
  transform(block, true);
  update_keys(block);
}

void Rar20Cipher::decrypt_block(uint8_t* block) {
  // transform overwrites the block, so the ciphertext is saved first for the key update.
  std::array<uint8_t, 16> ciphertext;
  std::memcpy(ciphertext.data(), block, 16);
  transform(block, false);
  update_keys(ciphertext.data());
}

// Key words carry over from block to block, so calls must follow stream order without gaps. A tail
// shorter than 16 bytes is left as it is.
void Rar20Cipher::decrypt(std::span<uint8_t> blocks) {
  for (size_t i = 0; i + 16 <= blocks.size(); i += 16) decrypt_block(blocks.data() + i);
}

// --- the RAR 1.5 cipher --------------------------------------------------------------------

Rar15Cipher::Rar15Cipher(std::string_view password) {
  // The password's CRC-32 register, without the final inversion, seeds the first two words.
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : password) crc = kCrcTable[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  keys_[0] = static_cast<uint16_t>(crc);
  keys_[1] = static_cast<uint16_t>(crc >> 16);
  for (char ch : password) {
    const uint8_t p = static_cast<uint8_t>(ch);
    // The low half of the table entry goes into word 2 by XOR, the high half into word 3 by
    // addition, both cut to 16 bits.
    keys_[2] = static_cast<uint16_t>(keys_[2] ^ p ^ kCrcTable[p]);
    keys_[3] = static_cast<uint16_t>(keys_[3] + p + (kCrcTable[p] >> 16));
  }
}

// Advances the state by one step and returns one keystream byte. Each line uses words changed by
// the lines before it, so their order is part of the cipher.
uint8_t Rar15Cipher::next() {
  auto rotr16 = [](uint32_t v) { return static_cast<uint16_t>(((v & 0xFFFF) >> 1) | ((v & 1) << 15)); };
  keys_[0] = static_cast<uint16_t>(keys_[0] + 0x1234);
  // Bits 1 to 8 of the word select the entry: 0x1234 gives 0x34 >> 1 = 26.
  const uint32_t mix = kCrcTable[(keys_[0] & 0x1FE) >> 1];
  keys_[1] = static_cast<uint16_t>(keys_[1] ^ mix);
  keys_[2] = static_cast<uint16_t>(keys_[2] - (mix >> 16));
  keys_[0] = static_cast<uint16_t>(keys_[0] ^ keys_[2]);
  keys_[3] = rotr16(rotr16(keys_[3]) ^ keys_[1]);
  keys_[0] = static_cast<uint16_t>(keys_[0] ^ keys_[3]);
  return static_cast<uint8_t>(keys_[0] >> 8);
}

// XOR with the keystream is its own inverse, so the same call encrypts and decrypts, provided the
// state stands at the same position.
void Rar15Cipher::crypt(std::span<uint8_t> bytes) {
  for (uint8_t& b : bytes) b ^= next();
}

// The state has no shortcut to a later position, so skipping costs one step for each byte passed
// over.
void Rar15Cipher::skip(uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) next();
}

}  // namespace corvexia::rar::crypt

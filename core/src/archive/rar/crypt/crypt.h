// RAR passwords and keys: password normalization, the RAR 5 key derivation with its cache and
// password check value, the RAR 1.5-4.x key and IV derivation with its SHA-1 variant, and
// AES-CBC decryption of whole blocks. Keys live in memory only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvexia::rar {

// The UTF-16 units before the first unit 0, at most count of them, decoded with each unpaired
// surrogate replaced by U+FFFD.
std::string text_from_wide(std::span<const char16_t> units, size_t count);
// UTF-8 (invalid sequences as U+FFFD) to UTF-16 code units.
std::u16string wide_from_text(std::string_view text);

}  // namespace corvexia::rar

namespace corvexia::rar::crypt {

using Salt16 = std::array<uint8_t, 16>;
using Salt8 = std::array<uint8_t, 8>;
using Key32 = std::array<uint8_t, 32>;
using Block16 = std::array<uint8_t, 16>;

// The password check data of a RAR 5 encryption record.
struct PasswordCheckData {
  Salt16 salt{};
  std::array<uint8_t, 8> check{};
  uint8_t kdf_count = 0;  // log2 of the PBKDF2 iteration count, at most 24
  bool operator==(const PasswordCheckData&) const = default;
  auto operator<=>(const PasswordCheckData&) const = default;
};

// RAR 5 keys of one password, by (salt, KDF count). Entries are never replaced.
struct Rar5KeyCache {
  std::map<std::pair<Salt16, uint8_t>, Key32> keys;
  size_t derivations = 0;  // how many keys were derived (not found in the cache)
};

struct Rar3Key {
  Block16 key{};
  Block16 iv{};
};

// RAR 1.5-4.x keys of one password, by salt.
struct Rar3KeyCache {
  std::map<Salt8, Rar3Key> keys;
};

// The password as every derivation uses it: at most 127 UTF-16 units, cut at a NUL.
std::string normalize_password(std::string_view password);

// PBKDF2-HMAC-SHA256 of the normalized password over salt with 2^kdf_count + extra iterations.
Key32 rar5_pbkdf2(std::string_view normalized, const Salt16& salt, uint32_t iterations);
const Key32& derive_rar5_key(Rar5KeyCache& cache, std::string_view password, const Salt16& salt,
                             uint8_t kdf_count);
bool check_rar5_password(std::string_view password, const PasswordCheckData& data);
// The key of the MAC'd checksums of RAR 5 encrypted files (2^n + 16 iterations).
Key32 derive_rar5_hash_key(std::string_view password, const Salt16& salt, uint8_t kdf_count);
// Folds HMAC-SHA256(hash key, CRC-32 little-endian) to 32 bits: the CRC a MAC'd header records.
uint32_t rar5_crc_mac(const Key32& hash_key, uint32_t crc);
// HMAC-SHA256(hash key, BLAKE2sp digest): the hash a MAC'd header records.
std::array<uint8_t, 32> rar5_hash_mac(const Key32& hash_key, const std::array<uint8_t, 32>& digest);

// password: the normalized password's UTF-16 units.
Rar3Key derive_rar3_key(std::u16string_view password, const Salt8& salt);
const Rar3Key& rar3_key_cached(Rar3KeyCache& cache, std::u16string_view password, const Salt8& salt);

// Decrypt in place; the length must be a whole number of 16-byte blocks.
void decrypt_aes256_cbc(const Key32& key, const Block16& iv, std::span<uint8_t> bytes);
void decrypt_aes128_cbc(const Block16& key, const Block16& iv, std::span<uint8_t> bytes);

// The RAR 2.0 cipher: a 16-byte block cipher of 32 rounds over a byte substitution keyed by the
// password. Its four key words change after every block with that block's ciphertext, so a file's
// data is one chain from its first block; there is no salt and no IV.
class Rar20Cipher {
 public:
  using Keys = std::array<uint32_t, 4>;
  // password: the password's bytes as typed (the format keys this cipher with narrow characters).
  explicit Rar20Cipher(std::string_view password);
  void encrypt_block(uint8_t* block);
  void decrypt_block(uint8_t* block);
  // Moves the key words past one block of ciphertext without decrypting it.
  void skip_block(const uint8_t* ciphertext) { update_keys(ciphertext); }
  // Decrypts whole blocks in place.
  void decrypt(std::span<uint8_t> blocks);
  const Keys& keys() const { return keys_; }
  void set_keys(const Keys& keys) { keys_ = keys; }

 private:
  uint32_t substitute(uint32_t word) const;
  void transform(uint8_t* block, bool encrypt) const;
  void update_keys(const uint8_t* ciphertext);

  std::array<uint8_t, 256> table_{};
  Keys keys_{};
};

// The RAR 1.5 cipher: a byte stream cipher whose key stream depends on the password and the
// position alone. Encrypting and decrypting are the same operation.
class Rar15Cipher {
 public:
  using Keys = std::array<uint16_t, 4>;
  // password: the password's bytes as typed.
  explicit Rar15Cipher(std::string_view password);
  void crypt(std::span<uint8_t> bytes);
  // Moves the key stream on by count bytes.
  void skip(uint64_t count);
  const Keys& keys() const { return keys_; }
  void set_keys(const Keys& keys) { keys_ = keys; }

 private:
  uint8_t next();

  Keys keys_{};
};

// SHA-1 whose update can write the message schedule back into the caller's data, as the
// RAR 1.5-4.x key derivation requires.
class Sha1 {
 public:
  Sha1();
  void update(std::span<uint8_t> data, bool write_back);
  void update(std::span<const uint8_t> data);
  // Pads and finishes; the state words then hold the digest.
  void finish();
  const std::array<uint32_t, 5>& state() const { return state_; }
  std::array<uint8_t, 20> digest() const;
  // One 64-byte block; keeps the 16-word schedule it ended with.
  void compress(const uint8_t* block);

 private:
  std::array<uint32_t, 5> state_;
  std::array<uint8_t, 64> buffer_{};
  uint64_t count_ = 0;
  std::array<uint32_t, 16> schedule_{};
};

}  // namespace corvexia::rar::crypt

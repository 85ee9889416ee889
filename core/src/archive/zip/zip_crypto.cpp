/*
 * Decrypts ZIP entry data under both schemes, keeping a running key or counter state so that an
 * entry may arrive in pieces of any size, provided they come in order. PkwareCipher mixes the
 * password into three keys at construction; start then runs them over the header, and decrypt goes
 * on from there. AesCipher::start derives the keys and builds the State that decrypt and finish
 * use, so it must succeed before either is called. AES decrypt also feeds the HMAC, which finish
 * closes after the last byte.
 */
#include "archive/zip/zip_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <vector>

namespace corvexia::zip {

namespace {

// CRC-32 table step of the PKWARE key schedule (the reflected polynomial 0xEDB88320).
uint32_t crc_step(uint32_t crc, uint8_t b) {
  // Built on the first call. Entry i is i after eight bit steps, so one lookup stands for eight
  // shifts: 128 shifts down to 1 in seven steps, and the eighth gives 0xEDB88320.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

}  // namespace

// --- PKWARE ---------------------------------------------------------------------------------

PkwareCipher::PkwareCipher(std::string_view password) : keys_{0x12345678u, 0x23456789u, 0x34567890u} {
  for (char c : password) update(static_cast<uint8_t>(c));
}

// Each key feeds the next, so the three lines must stay in this order. The input is the plaintext
// byte, which is why decrypt recovers a byte before it calls this.
void PkwareCipher::update(uint8_t plain) {
  keys_[0] = crc_step(keys_[0], plain);
  keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
  keys_[2] = crc_step(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
}

uint8_t PkwareCipher::stream_byte() const {
  // With t held to 16 bits the product below is at most 65535 * 65534, which still fits in 32
  // bits.
  uint32_t t = (keys_[2] | 2) & 0xFFFF;
  return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
}

void PkwareCipher::decrypt(std::span<std::byte> data) {
  for (auto& b : data) {
    uint8_t plain = std::to_integer<uint8_t>(b) ^ stream_byte();
    update(plain);
    b = std::byte(plain);
  }
}

Result<void> PkwareCipher::start(std::span<const std::byte, kHeaderSize> header, uint8_t check_byte) {
  // The header is const and decrypt works in place, hence the copy. Decrypting it also moves the
  // keys on by 12 bytes, where the entry's data continues.
  std::array<std::byte, kHeaderSize> h;
  std::copy(header.begin(), header.end(), h.begin());
  decrypt(h);
  if (std::to_integer<uint8_t>(h[kHeaderSize - 1]) != check_byte) return fail(Error::make<WrongPassword>());
  return {};
}

// --- AES ------------------------------------------------------------------------------------

struct AesCipher::State {
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* hmac = nullptr;
  std::array<uint8_t, 16> counter{};
  std::array<uint8_t, 16> stream{};
  // Starting at 16 marks the block as used up, so the first decrypt makes a fresh one.
  size_t stream_used = 16;  // bytes of `stream` already used
  std::vector<uint8_t> blocks;  // counter blocks, then their key stream

  ~State() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_free(mac);
  }

  // Adds one with the carry running from byte 0 upwards: FF 00 becomes 00 01. It runs before each
  // block is encrypted, so the first block uses 1.
  void next_counter() {
    for (auto& c : counter) {
      if (++c != 0) break;
    }
  }
};

AesCipher::AesCipher() = default;
AesCipher::~AesCipher() = default;

Result<void> AesCipher::start(std::string_view password, uint8_t strength, std::span<const std::byte> salt,
                              std::span<const std::byte, kVerifierSize> verifier) {
  if (strength < 1 || strength > 3) return failf("unknown AES strength {}", strength);
  size_t key_len = 8 + 8 * static_cast<size_t>(strength);
  if (salt.size() != salt_size(strength)) return fail("the AES salt has the wrong size");
  // Holds the AES key, the HMAC key and the verifier in that order: 16 + 16 + 2 = 34 bytes for
  // strength 1, 66 for strength 3.
  std::vector<uint8_t> derived(2 * key_len + kVerifierSize);
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             1000, static_cast<int>(derived.size()), derived.data()) != 1) {
    return fail("deriving the AES key failed");
  }
  if (derived[2 * key_len] != std::to_integer<uint8_t>(verifier[0]) ||
      derived[2 * key_len + 1] != std::to_integer<uint8_t>(verifier[1])) {
    return fail(Error::make<WrongPassword>());
  }
  auto s = std::make_unique<State>();
  // ECB encrypts the counter blocks built here, because OpenSSL's own CTR mode counts big-endian.
  const EVP_CIPHER* kind = strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  s->cipher = EVP_CIPHER_CTX_new();
  if (!s->cipher || EVP_EncryptInit_ex(s->cipher, kind, nullptr, derived.data(), nullptr) != 1)
    return fail("starting AES failed");
  EVP_CIPHER_CTX_set_padding(s->cipher, 0);
  s->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  s->hmac = s->mac ? EVP_MAC_CTX_new(s->mac) : nullptr;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!s->hmac || EVP_MAC_init(s->hmac, derived.data() + key_len, key_len, params) != 1)
    return fail("starting HMAC-SHA1 failed");
  OPENSSL_cleanse(derived.data(), derived.size());
  s_ = std::move(s);
  return {};
}

Result<void> AesCipher::decrypt(std::span<std::byte> data) {
  auto* p = reinterpret_cast<uint8_t*>(data.data());
  size_t n = data.size();
  if (n == 0) return {};
  // The HMAC covers the encrypted bytes, so it must see them before the XOR below overwrites them.
  if (EVP_MAC_update(s_->hmac, p, n) != 1) return fail("HMAC-SHA1 failed");
  // Finish the key stream block left over from the previous call.
  while (n > 0 && s_->stream_used < 16) {
    *p++ ^= s_->stream[s_->stream_used++];
    --n;
  }
  size_t whole = n / 16;
  if (whole > 0) {
    s_->blocks.resize(whole * 16);
    for (size_t i = 0; i < whole; ++i) {
      s_->next_counter();
      std::copy(s_->counter.begin(), s_->counter.end(), s_->blocks.begin() + i * 16);
    }
    int out_len = 0;
    if (EVP_EncryptUpdate(s_->cipher, s_->blocks.data(), &out_len, s_->blocks.data(),
                          static_cast<int>(whole * 16)) != 1)
      return fail("AES failed");
    for (size_t i = 0; i < whole * 16; ++i) p[i] ^= s_->blocks[i];
    p += whole * 16;
    n -= whole * 16;
  }
  // A tail takes part of a new block and leaves the rest for the next call: 20 bytes on a fresh
  // state use one whole block and 4 bytes of the next.
  if (n > 0) {
    s_->next_counter();
    int out_len = 0;
    if (EVP_EncryptUpdate(s_->cipher, s_->stream.data(), &out_len, s_->counter.data(), 16) != 1)
      return fail("AES failed");
    s_->stream_used = 0;
    while (n > 0) {
      *p++ ^= s_->stream[s_->stream_used++];
      --n;
    }
  }
  return {};
}

Result<void> AesCipher::finish(std::span<const std::byte, kAuthSize> stored) {
  std::array<uint8_t, 20> code{};
  size_t len = 0;
  if (EVP_MAC_final(s_->hmac, code.data(), &len, code.size()) != 1 || len < kAuthSize)
    return fail("HMAC-SHA1 failed");
  if (CRYPTO_memcmp(code.data(), stored.data(), kAuthSize) != 0)
    return fail("checksum error: the encrypted data does not match its authentication code");
  return {};
}

}  // namespace corvexia::zip

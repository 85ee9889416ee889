// ZIP encryption: the traditional PKWARE stream cipher and WinZip AES (AE-1, AE-2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "util/error.h"

namespace corvexia::zip {

// The traditional PKWARE cipher. Its 12-byte header ends with one check byte.
class PkwareCipher {
 public:
  static constexpr size_t kHeaderSize = 12;

  explicit PkwareCipher(std::string_view password);
  // Decrypts the header; fails with WrongPassword when its last byte is not the check byte.
  Result<void> start(std::span<const std::byte, kHeaderSize> header, uint8_t check_byte);
  void decrypt(std::span<std::byte> data);

 private:
  void update(uint8_t plain);
  uint8_t stream_byte() const;
  uint32_t keys_[3];
};

// WinZip AES in counter mode (little-endian counter from 1) with an HMAC-SHA1 over the
// encrypted data, whose first 10 bytes close the entry.
class AesCipher {
 public:
  static constexpr size_t kVerifierSize = 2;
  static constexpr size_t kAuthSize = 10;
  // Salt bytes for strength 1, 2, 3 (AES-128, -192, -256).
  static size_t salt_size(uint8_t strength) { return 4 + 4 * static_cast<size_t>(strength); }

  AesCipher();
  ~AesCipher();
  AesCipher(const AesCipher&) = delete;
  AesCipher& operator=(const AesCipher&) = delete;

  // Derives the keys (PBKDF2-HMAC-SHA1, 1000 iterations); fails with WrongPassword when the
  // password verifier differs.
  Result<void> start(std::string_view password, uint8_t strength, std::span<const std::byte> salt,
                     std::span<const std::byte, kVerifierSize> verifier);
  // Authenticates and decrypts in place.
  Result<void> decrypt(std::span<std::byte> data);
  // Compares the authentication code stored after the data with the one computed.
  Result<void> finish(std::span<const std::byte, kAuthSize> stored);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace corvexia::zip

// CRC-32 of ZIP and gzip, able to continue from a saved value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvexia::util {

// Continues the CRC-32 `crc` (0 for a new one) over data.
uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data);
inline uint32_t crc32(std::span<const std::byte> data) { return crc32_update(0, data); }
// crc32_update that also copies data to `to` (data.size() bytes, not overlapping it) in the same
// pass.
uint32_t crc32_copy(uint32_t crc, std::span<const std::byte> data, std::byte* to);

// How crc32_update computes: folding with carry-less multiplication on 32-byte registers (x86-64
// with VPCLMULQDQ and AVX2) or on 16-byte ones (PCLMULQDQ and SSE4.1), or zlib's tables. The best
// the processor has is used.
enum class Crc32Kind { kClmulWide, kClmul, kPortable };
Crc32Kind crc32_kind();
// Computes with the given kind from now on (the portable one when the processor lacks it) and
// returns the kind before; for tests of every path.
Crc32Kind use_crc32_kind(Crc32Kind kind);

// Incremental form.
class Crc32 {
 public:
  explicit Crc32(uint32_t start = 0) : value_(start) {}
  void update(std::span<const std::byte> data) { value_ = crc32_update(value_, data); }
  // update that also copies data to `to`.
  void update_copying(std::span<const std::byte> data, std::byte* to) { value_ = crc32_copy(value_, data, to); }
  uint32_t value() const { return value_; }

 private:
  uint32_t value_;
};

}  // namespace corvexia::util

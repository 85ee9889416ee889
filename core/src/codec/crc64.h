// CRC-64 of the xz file format (ECMA-182 polynomial, bit-reflected, initial value and final
// inversion all ones), able to continue from a saved value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvexia::codec {

// Continues the CRC-64 `crc` (0 for a new one) over data.
uint64_t crc64_update(uint64_t crc, std::span<const std::byte> data);
inline uint64_t crc64(std::span<const std::byte> data) { return crc64_update(0, data); }

}  // namespace corvexia::codec

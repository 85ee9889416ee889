/*
 * Delegates to liblzma, passing the running CRC along so data may arrive in pieces.
 */
#include "codec/crc64.h"

#include <lzma.h>

namespace corvexia::codec {

uint64_t crc64_update(uint64_t crc, std::span<const std::byte> data) {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(data.data()), data.size(), crc);
}

}  // namespace corvexia::codec

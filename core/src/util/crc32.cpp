#include "util/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace corvexia::util {

uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data) {
  uLong c = crc;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    auto n = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

}  // namespace corvexia::util

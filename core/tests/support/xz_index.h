// The index of a single-stream .xz file, read and rewritten in place of the original: tests that
// make an index lie about its blocks' sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/crc32.h"

namespace corvexia::testing {

struct XzIndexRecord {
  uint64_t unpadded = 0;
  uint64_t uncompressed = 0;
};

namespace xz_index_detail {

inline uint32_t le32(std::span<const std::byte> b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<uint32_t>(b[at + i]);
  return v;
}

inline void put_le32(std::vector<std::byte>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::byte>(v >> (8 * i));
}

inline void put_multibyte(std::vector<std::byte>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::byte>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::byte>(v));
}

inline uint64_t multibyte(std::span<const std::byte> b, size_t& at) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = std::to_integer<uint64_t>(b[at++]);
    v |= (byte & 0x7F) << shift;
    if (!(byte & 0x80)) return v;
  }
}

// Offset of the index: the footer's backward size counts it.
inline size_t index_start(std::span<const std::byte> file) {
  const size_t footer = file.size() - 12;
  return footer - 4 * (static_cast<size_t>(le32(file, footer + 4)) + 1);
}

}  // namespace xz_index_detail

// The records of the file's index (a file without stream padding).
inline std::vector<XzIndexRecord> read_xz_index(std::span<const std::byte> file) {
  size_t at = xz_index_detail::index_start(file) + 1;
  std::vector<XzIndexRecord> records(xz_index_detail::multibyte(file, at));
  for (auto& r : records) {
    r.unpadded = xz_index_detail::multibyte(file, at);
    r.uncompressed = xz_index_detail::multibyte(file, at);
  }
  return records;
}

// The file with its index holding these records, its CRC32 and the footer made to match.
inline std::vector<std::byte> with_xz_index(std::span<const std::byte> file, const std::vector<XzIndexRecord>& records) {
  using namespace xz_index_detail;
  const size_t start = index_start(file);
  std::vector<std::byte> index{std::byte{0}};
  put_multibyte(index, records.size());
  for (const auto& r : records) {
    put_multibyte(index, r.unpadded);
    put_multibyte(index, r.uncompressed);
  }
  while (index.size() % 4 != 0) index.push_back(std::byte{0});
  const uint32_t crc = util::crc32(index);
  std::vector<std::byte> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(start));
  out.insert(out.end(), index.begin(), index.end());
  out.resize(out.size() + 4);
  put_le32(out, out.size() - 4, crc);
  // Footer: CRC32 of the backward size and flags, the backward size, the flags, "YZ".
  std::vector<std::byte> footer(file.end() - 12, file.end());
  put_le32(footer, 4, static_cast<uint32_t>((index.size() + 4) / 4 - 1));
  put_le32(footer, 0, util::crc32(std::span(footer).subspan(4, 6)));
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

}  // namespace corvexia::testing

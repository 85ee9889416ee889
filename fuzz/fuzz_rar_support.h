// Helpers of the RAR decoder fuzz targets: the files of one volume held in memory, and one file
// decoded with its output checked against its size.
#pragma once

#include <cstring>
#include <optional>
#include <string_view>

#include "archive/rar/rar_internal.h"
#include "fuzz_support.h"

namespace corvexia::fuzz {

struct RarVolumeFiles {
  rar::RarHeaders headers;
  std::vector<rar::RarFile> files;
};

// The files of the volume in data, read as the header reader reads them; none when that fails
// or the volume is not of the wanted generation.
inline std::optional<RarVolumeFiles> rar_volume_files(const uint8_t* data, size_t size, bool old_format) {
  rar::MemorySource source(rar::Bytes(data, data + size));
  RarVolumeFiles out;
  rar::RarVolume volume{&source, 0, size, size};
  if (!rar::read_rar_volume_headers(volume, 0, std::nullopt, out.headers)) return std::nullopt;
  if (out.headers.old_format != old_format) return std::nullopt;
  auto files = rar::merge_headers(out.headers.headers, true);
  if (!files) return std::nullopt;
  out.files = std::move(*files);
  return out;
}

// Runs unpack(input, output) over the packed bytes at data; a decoder that succeeds must have
// produced exactly unpacked bytes, and never more. True when it succeeded.
template <class Unpack>
bool decode_checked(std::string_view what, const uint8_t* data, uint64_t packed, uint64_t unpacked, Unpack&& unpack) {
  uint64_t read = 0;
  auto input = [&](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = size_t(std::min<uint64_t>(buf.size(), packed - read));
    std::memcpy(buf.data(), data + read, n);
    read += n;
    return n;
  };
  uint64_t produced = 0;
  auto output = [&](std::span<const uint8_t> b) -> Result<void> {
    produced += b.size();
    if (produced > unpacked) violated(what, "more bytes than the file holds");
    return {};
  };
  Result<void> r = unpack(input, output);
  if (r && produced != unpacked) violated(what, "a decoded file has the wrong size");
  return bool(r);
}

}  // namespace corvexia::fuzz

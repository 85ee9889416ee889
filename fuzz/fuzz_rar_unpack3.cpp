// The RAR 2.9-4.x decoder over the compressed files of one RAR 1.5-4.x volume held in memory:
// the headers are read as the reader reads them, then every file compressed by RAR 2.9 or later
// and not encrypted is decoded, the files of a solid set one after the other by the same decoder.
// Mutations of the data reach the decoder as they are; each file must end in its size or in an
// error.
#include <cstring>

#include "archive/rar/rar_internal.h"
#include "archive/rar/unpack3.h"
#include "fuzz_support.h"

using namespace corvexia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rar::MemorySource source(rar::Bytes(data, data + size));
  rar::RarHeaders headers;
  rar::RarVolume volume{&source, 0, size, size};
  if (!rar::read_rar_volume_headers(volume, 0, std::nullopt, headers) || !headers.old_format) return 0;
  auto files = rar::merge_headers(headers.headers, true);
  if (!files) return 0;
  uint64_t total = 0;
  for (const rar::RarFile& f : *files) total += f.first.unpacked_size;
  const uint64_t window = rar::Rar3Unpacker::window_for(total);
  std::unique_ptr<rar::Rar3Unpacker> unpacker;
  for (const rar::RarFile& f : *files) {
    const rar::RarFileHeader& h = f.first;
    if (h.folder || h.stored || h.encrypted || (h.unpack_version != 29 && h.unpack_version != 36)) continue;
    bool solid = (headers.solid || h.solid) && unpacker;
    if (!solid) unpacker = std::make_unique<rar::Rar3Unpacker>(window);
    uint64_t read = 0;
    auto input = [&](std::span<uint8_t> buf) -> Result<size_t> {
      uint64_t left = f.ranges.front().length - read;
      size_t n = size_t(std::min<uint64_t>(buf.size(), left));
      std::memcpy(buf.data(), data + f.ranges.front().offset + read, n);
      read += n;
      return n;
    };
    uint64_t produced = 0;
    auto output = [&](std::span<const uint8_t> b) -> Result<void> {
      produced += b.size();
      if (produced > h.unpacked_size) fuzz::violated("unpack3", "more bytes than the file holds");
      return {};
    };
    auto r = unpacker->unpack_file(input, f.ranges.front().length, h.unpacked_size, solid, output);
    if (r && produced != h.unpacked_size) fuzz::violated("unpack3", "a decoded file has the wrong size");
    if (!r) unpacker.reset();
  }
  return 0;
}

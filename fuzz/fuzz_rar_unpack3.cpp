// The RAR 2.9-4.x decoder over the compressed files of one RAR 1.5-4.x volume held in memory:
// the headers are read as the reader reads them, then every file compressed by RAR 2.9 or later
// and not encrypted is decoded, the files of a solid set one after the other by the same decoder.
// Mutations of the data reach the decoder as they are; each file must end in its size or in an
// error.
#include "archive/rar/unpack3.h"
#include "fuzz_rar_support.h"

using namespace corvexia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto volume = fuzz::rar_volume_files(data, size, true);
  if (!volume) return 0;
  uint64_t total = 0;
  for (const rar::RarFile& f : volume->files) total += std::min<uint64_t>(f.first.unpacked_size, uint64_t(4) << 20);
  const uint64_t window = rar::Rar3Unpacker::window_for(total);
  std::unique_ptr<rar::Rar3Unpacker> unpacker;
  for (const rar::RarFile& f : volume->files) {
    const rar::RarFileHeader& h = f.first;
    if (h.folder || h.stored || h.encrypted || (h.unpack_version != 29 && h.unpack_version != 36)) continue;
    bool solid = (volume->headers.solid || h.solid) && unpacker;
    if (!solid) unpacker = std::make_unique<rar::Rar3Unpacker>(window);
    const rar::Range& range = f.ranges.front();
    // Decoding a declared size past what the data can hold only costs time; keep runs short.
    const uint64_t unpacked = std::min<uint64_t>(h.unpacked_size, uint64_t(4) << 20);
    bool ok = fuzz::decode_checked("unpack3", data + range.offset, range.length, unpacked,
                                   [&](const auto& input, const auto& output) {
                                     return unpacker->unpack_file(input, range.length, unpacked, solid, output);
                                   });
    if (!ok) unpacker.reset();
  }
  return 0;
}

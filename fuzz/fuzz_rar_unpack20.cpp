// The RAR 1.5 and 2.0 decoder. An input that is a RAR 1.5-4.x volume is read as the reader reads
// it and its files of those versions are decoded, the files of a solid run one after the other
// by the same decoder; any other input is a bare compressed stream: its first byte chooses the
// version (15, 20 or 26 by its value modulo 3), the next two its unpacked size, the rest is the
// packed data. Each file must end in its size or in an error.
#include <cstring>

#include "archive/rar/unpack20.h"
#include "fuzz_rar_support.h"

using namespace corvexia;

namespace {

void decode(rar::Rar20Unpacker& unpacker, const uint8_t* data, uint64_t packed, uint64_t unpacked, uint8_t version,
            bool solid, bool& broken) {
  broken = !fuzz::decode_checked("unpack20", data, packed, unpacked, [&](const auto& input, const auto& output) {
    return unpacker.unpack_file(input, packed, unpacked, version, solid, output);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kSignature[7] = {'R', 'a', 'r', '!', 0x1a, 0x07, 0x00};
  if (size < 7 || std::memcmp(data, kSignature, 7) != 0) {
    if (size < 3) return 0;
    static const uint8_t kVersions[3] = {15, 20, 26};
    rar::Rar20Unpacker unpacker;
    bool broken = false;
    decode(unpacker, data + 3, size - 3, uint64_t(data[1]) | (uint64_t(data[2]) << 8), kVersions[data[0] % 3], false,
           broken);
    return 0;
  }
  auto volume = fuzz::rar_volume_files(data, size, true);
  if (!volume) return 0;
  std::unique_ptr<rar::Rar20Unpacker> unpacker;
  for (const rar::RarFile& f : volume->files) {
    const rar::RarFileHeader& h = f.first;
    if (h.folder || h.stored || h.encrypted || !rar::Rar20Unpacker::decodes(h.unpack_version)) continue;
    // Decoding a declared size past what the data can hold only costs time; keep runs short.
    uint64_t unpacked = std::min<uint64_t>(h.unpacked_size, uint64_t(16) << 20);
    bool continuing = h.solid && unpacker;
    if (!continuing) unpacker = std::make_unique<rar::Rar20Unpacker>();
    bool broken = false;
    decode(*unpacker, data + f.ranges.front().offset, f.ranges.front().length, unpacked, h.unpack_version,
           continuing, broken);
    if (broken) unpacker.reset();
  }
  return 0;
}

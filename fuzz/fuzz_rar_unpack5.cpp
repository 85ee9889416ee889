// The RAR 5 decoder over the compressed files of one RAR 5 volume held in memory: the headers
// are read as the reader reads them, then every compressed, unencrypted file is decoded, the
// files of a solid run one after the other by the same decoder. Mutations of the data reach the
// decoder as they are; each file must end in its size or in an error.
#include "archive/rar/unpack5.h"
#include "fuzz_rar_support.h"

using namespace corvexia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto volume = fuzz::rar_volume_files(data, size, false);
  if (!volume) return 0;
  // The fuzzer's memory limit holds one window of 64 MiB.
  constexpr uint64_t kMaxWindow = uint64_t(64) << 20;
  uint64_t dictionary = 0, total = 0, packed = 0;
  for (const rar::RarFile& f : volume->files) {
    dictionary = std::max(dictionary, f.first.dictionary_size);
    total += std::min<uint64_t>(f.first.unpacked_size, kMaxWindow);
    packed += f.packed_length();
  }
  uint64_t window = rar::Rar5Unpacker::window_for(dictionary, total, packed);
  if (window > kMaxWindow) return 0;
  std::unique_ptr<rar::Rar5Unpacker> unpacker;
  for (const rar::RarFile& f : volume->files) {
    const rar::RarFileHeader& h = f.first;
    if (h.folder || h.stored || h.encrypted || h.unpack_version != 0) continue;
    if (!h.solid || !unpacker) unpacker = std::make_unique<rar::Rar5Unpacker>(window);
    const rar::Range& range = f.ranges.front();
    bool ok = fuzz::decode_checked("unpack5", data + range.offset, range.length, h.unpacked_size,
                                   [&](const auto& input, const auto& output) {
                                     return unpacker->unpack_file(input, range.length, h.unpacked_size, h.solid, output);
                                   });
    if (!ok) unpacker.reset();
  }
  return 0;
}

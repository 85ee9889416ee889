// The RAR 5 decoder over the compressed files of one RAR 5 volume held in memory: the headers
// are read as the reader reads them, then every compressed, unencrypted file is decoded, the
// files of a solid run one after the other by the same decoder. Mutations of the data reach the
// decoder as they are; each file must end in its size or in an error.
#include <cstring>

#include "archive/rar/rar_internal.h"
#include "archive/rar/unpack5.h"
#include "fuzz_support.h"

using namespace corvexia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rar::MemorySource source(rar::Bytes(data, data + size));
  rar::RarHeaders headers;
  rar::RarVolume volume{&source, 0, size, size};
  if (!rar::read_rar_volume_headers(volume, 0, std::nullopt, headers) || headers.old_format) return 0;
  auto files = rar::merge_headers(headers.headers, true);
  if (!files) return 0;
  // The fuzzer's memory limit holds one window of 64 MiB.
  constexpr uint64_t kMaxWindow = uint64_t(64) << 20;
  uint64_t dictionary = 0, total = 0, packed = 0;
  for (const rar::RarFile& f : *files) {
    dictionary = std::max(dictionary, f.first.dictionary_size);
    total += std::min<uint64_t>(f.first.unpacked_size, kMaxWindow);
    packed += f.packed_length();
  }
  uint64_t window = rar::Rar5Unpacker::window_for(dictionary, total, packed);
  if (window > kMaxWindow) return 0;
  std::unique_ptr<rar::Rar5Unpacker> unpacker;
  for (const rar::RarFile& f : *files) {
    const rar::RarFileHeader& h = f.first;
    if (h.folder || h.stored || h.encrypted || h.unpack_version != 0) continue;
    if (!h.solid || !unpacker) unpacker = std::make_unique<rar::Rar5Unpacker>(window);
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
      if (produced > h.unpacked_size) fuzz::violated("unpack5", "more bytes than the file holds");
      return {};
    };
    auto r = unpacker->unpack_file(input, f.ranges.front().length, h.unpacked_size, h.solid, output);
    if (r && produced != h.unpacked_size) fuzz::violated("unpack5", "a decoded file has the wrong size");
    if (!r) unpacker.reset();
  }
  return 0;
}

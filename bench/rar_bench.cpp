// Decodes every compressed, unencrypted file of one RAR volume with our decoders on this thread,
// with the CRC-32 of its output, and prints the unpacked bytes and the CPU time taken: the
// decoders' own speed, without the decoding thread and its channel.
// Usage: rar_bench <volume.rar>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "archive/rar/rar_internal.h"
#include "archive/rar/unpack3.h"
#include "archive/rar/unpack5.h"
#include "util/crc32.h"

using namespace corvexia;

namespace {

// The clock counts processor time of the whole process, so waiting for a disk or another process
// adds nothing. A single value means little by itself; the difference between two calls is what
// gets reported.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <volume.rar>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // The whole volume is in memory before the clock starts, so no file reading falls into the
  // measured time. The extra parentheses around the first iterator keep the line from being parsed
  // as a function declaration.
  rar::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rar::MemorySource source(bytes);
  rar::RarHeaders headers;
  rar::RarVolume volume{&source, 0, bytes.size(), bytes.size()};
  auto read = rar::read_rar_volume_headers(volume, 0, std::nullopt, headers);
  if (!read) {
    std::fprintf(stderr, "error: %s\n", read.error().chain().c_str());
    return 1;
  }
  auto files = rar::merge_headers(headers.headers, false);
  if (!files) {
    std::fprintf(stderr, "error: %s\n", files.error().chain().c_str());
    return 1;
  }
  // An unpacker is made once and then serves several files, so its window is sized from figures
  // over all files, including those the loop below skips: the largest dictionary and the sums of
  // both sizes.
  uint64_t dictionary = 0, total = 0, packed = 0;
  for (const rar::RarFile& f : *files) {
    dictionary = std::max(dictionary, f.first.dictionary_size);
    total += f.first.unpacked_size;
    packed += f.packed_length();
  }
  const double start = cpu_seconds();
  std::unique_ptr<rar::Rar3Unpacker> unpacker3;
  std::unique_ptr<rar::Rar5Unpacker> unpacker5;
  uint64_t produced = 0;
  bool started = false;
  for (const rar::RarFile& f : *files) {
    const rar::RarFileHeader& h = f.first;
    // The input callback below walks a single range, so a file whose data lies in several ranges,
    // or in none, is passed over. A skipped file leaves the started flag as it was.
    if (h.folder || h.stored || h.encrypted || f.ranges.size() != 1) continue;
    const rar::Range& range = f.ranges.front();
    uint64_t offset = 0;
    // Hands out the packed bytes in order and returns 0 once they are used up. With a range of 100
    // bytes and a 64-byte buffer, successive calls return 64, 36 and 0.
    auto input = [&](std::span<uint8_t> buf) -> Result<size_t> {
      size_t n = size_t(std::min<uint64_t>(buf.size(), range.length - offset));
      std::memcpy(buf.data(), bytes.data() + range.offset + offset, n);
      offset += n;
      return n;
    };
    util::Crc32 crc;
    auto output = [&](std::span<const uint8_t> b) -> Result<void> {
      crc.update(std::as_bytes(b));
      produced += b.size();
      return {};
    };
    // The first file decoded has no earlier output to refer to, so it is never treated as solid,
    // whatever the headers say. A later one is solid if either the archive or its own header says
    // so.
    bool solid = started && (headers.solid || h.solid);
    started = true;
    Result<void> r;
    if (h.rar5) {
      if (!unpacker5) unpacker5 = std::make_unique<rar::Rar5Unpacker>(rar::Rar5Unpacker::window_for(dictionary, total, packed));
      r = unpacker5->unpack_file(input, range.length, h.unpacked_size, solid, output);
    } else {
      if (!unpacker3) unpacker3 = std::make_unique<rar::Rar3Unpacker>(rar::Rar3Unpacker::window_for(total));
      r = unpacker3->unpack_file(input, range.length, h.unpacked_size, solid, output);
    }
    if (!r) {
      std::fprintf(stderr, "error: %s: %s\n", h.name.c_str(), r.error().chain().c_str());
      return 1;
    }
    // A header without a CRC-32 leaves its file unchecked. A mismatch ends the run before any
    // figure is printed, so a speed never comes from wrong output.
    if (h.crc32 && crc.value() != *h.crc32) {
      std::fprintf(stderr, "error: %s fails its CRC-32\n", h.name.c_str());
      return 1;
    }
  }
  // The checksum is updated inside the output callback, so its cost is part of this time.
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(produced), cpu_seconds() - start);
  return 0;
}

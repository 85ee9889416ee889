// Decodes compressed tars through the stream readers and reports the speed of the opening scan
// (which decodes the whole stream once) and of a full extraction pass (every entry read).
// Usage: tar_stream_bench <archive.tar.gz | archive.tar.xz>...
#include <chrono>
#include <cstdio>
#include <vector>

#include "archive/readers.h"

using namespace corvexia;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(const std::string& path) {
  auto storage = storage::open_volumes(path, false);
  if (!storage) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), storage.error().chain().c_str());
    return 1;
  }
  // The file name alone picks the reader: anything not ending in .xz or .txz is opened as a
  // gzip-compressed tar.
  const bool xz = path.ends_with(".xz") || path.ends_with(".txz");
  auto start = std::chrono::steady_clock::now();
  auto opened = xz ? xz::read_xz_structure(*storage, nullptr) : targz::open_tar_gz(*storage, nullptr);
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.error().chain().c_str());
    return 1;
  }
  const double scan = seconds_since(start);
  auto extractor = opened->format->make_extractor(1);
  uint64_t bytes = 0;
  std::vector<std::byte> buf(1 << 20);
  // The clock is restarted here, so making the extractor and allocating the buffer count towards
  // neither figure.
  start = std::chrono::steady_clock::now();
  auto result = (*extractor)->extract(opened->units[0], [&](const archive::Entry&, archive::EntryReader& r) -> Result<void> {
    for (;;) {
      // A read of 0 bytes ends the entry. Only what the entry reader returns is counted, so the
      // total is file data, without the tar's own headers and padding.
      size_t n = CVX_TRY(r.read(buf));
      if (n == 0) return {};
      bytes += n;
    }
  });
  const double decode = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), result.error().chain().c_str());
    return 1;
  }
  // Both speeds divide the compressed size, not the decoded one, which makes scan and decode
  // directly comparable: 100 MB compressed in 2 s is 50 MB/s, however much data came out.
  const double mb = static_cast<double>(storage.value()->joined_length()) / 1e6;
  std::printf("%s: %.1f MB compressed, %.1f MB of file data\n", path.c_str(), mb, bytes / 1e6);
  std::printf("  scan   %.2f s  %.1f MB/s compressed\n", scan, mb / scan);
  std::printf("  decode %.2f s  %.1f MB/s compressed\n", decode, mb / decode);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = 0;
  // A failing archive does not keep the following ones from being measured; the combined status is
  // 1 if one of them failed.
  for (int i = 1; i < argc; ++i) rc |= run(argv[i]);
  return rc;
}

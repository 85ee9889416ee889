// Verification throughput of a ZIP archive: opens it and decodes every entry on the worker
// pool, as `corvexia test` does, and prints the time and the rate of decoded bytes.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "archive/archive.h"
#include "archive/verify.h"

using namespace corvexia;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE.zip\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto archive = archive::open_archive(argv[1], false, std::nullopt, std::make_shared<archive::ReadProgress>());
  if (!archive) {
    std::fprintf(stderr, "error: %s\n", archive.error().chain().c_str());
    return 1;
  }
  double open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::atomic<uint64_t> bytes{0};
  archive::verify::ProgressCallback progress = [&](uint64_t n) { bytes += n; };
  auto result = archive::verify::verify_entries(**archive, progress);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "error: %s\n", result.error().chain().c_str());
    return 1;
  }
  std::printf("%zu units, opened in %.2f s, %.1f MB decoded in %.2f s in all: %.1f MB/s\n",
              (*archive)->units.size(), open_seconds, bytes / 1e6, seconds, bytes / 1e6 / seconds);
  return 0;
}

// Decodes every block of a 7z archive with CRC checks, on one thread or on several (one block
// per task), and prints the time taken. Usage: sevenz_bench <archive> [threads] [password]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "archive/readers.h"
#include "archive/storage.h"

using namespace corvexia;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <archive> [threads] [password]\n", argv[0]);
    return 2;
  }
  const unsigned threads = argc > 2 ? unsigned(std::atoi(argv[2])) : 1;
  const std::optional<std::string> password = argc > 3 ? std::optional<std::string>(argv[3]) : std::nullopt;
  // The clock starts before the volumes are opened, so the printed time covers opening the archive
  // and reading its structure as well as decoding.
  const auto start = std::chrono::steady_clock::now();
  auto storage = storage::open_volumes(argv[1], false);
  if (!storage) {
    std::fprintf(stderr, "error: %s\n", storage.error().chain().c_str());
    return 1;
  }
  auto opened = sevenz::open_7z(*storage, nullptr, password);
  if (!opened) {
    std::fprintf(stderr, "error: %s\n", opened.error().chain().c_str());
    return 1;
  }
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  // Each thread makes its own extractor, and what the threads share for their results are the
  // three atomics above.
  auto worker = [&] {
    auto ex = opened->format->make_extractor(1);
    if (!ex) return;
    std::vector<std::byte> buf(1 << 20);
    // The atomic increment gives each unit to exactly one thread. With three units and two
    // threads, the threads take 0 and 1, whichever finishes first takes 2, and the values from 3
    // on end the loops.
    for (size_t i; (i = next++) < opened->units.size();) {
      auto r = (*ex)->extract(opened->units[i], [&](const archive::Entry&, archive::EntryReader& rd) -> Result<void> {
        while (true) {
          const size_t n = CVX_TRY(rd.read(buf));
          if (n == 0) return {};
          bytes += n;
        }
      });
      // A failed unit does not stop the others; it is only remembered, and turns the exit status
      // into 1.
      if (!r) {
        std::fprintf(stderr, "error: %s\n", r.error().chain().c_str());
        failed = true;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu units, %.1f MB decoded in %.2f s with %u threads\n", opened->units.size(),
              double(bytes) / 1e6, secs, threads);
  return failed ? 1 : 0;
}

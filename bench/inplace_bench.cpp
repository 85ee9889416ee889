// Extracts an archive in place (or resumes its extraction) with the engine alone, for the scripts
// beside it. Exit status: 0 finished, 130 paused, 1 failed.
//
//   inplace_bench ARCHIVE OUTPUT [--keep] [--reserve BYTES] [--pause-after BYTES]
//                 [--batch-budget BYTES] [--sizes] [--flush each|volume]
//
// --sizes prints the archive's remaining size after every commit ("size N"). --flush makes every
// batch flush its files one by one or with one volume flush, whatever the batch holds.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "../core/tests/support/inplace_session.h"

using namespace corvexia;

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: {} ARCHIVE OUTPUT [--keep] [--reserve BYTES] [--pause-after BYTES] "
                       "[--batch-budget BYTES] [--sizes] [--flush each|volume]\n", argv[0]);
    return 2;
  }
  bool keep = false, sizes = false;
  uint64_t reserve = 0, pause_after = UINT64_MAX, budget = 0;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&] { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0ULL; };
    if (a == "--keep") keep = true;
    else if (a == "--sizes") sizes = true;
    else if (a == "--reserve") reserve = number();
    else if (a == "--pause-after") pause_after = number();
    else if (a == "--batch-budget") budget = number();
    else if (a == "--flush" && i + 1 < argc && std::strcmp(argv[i + 1], "each") == 0) {
      platform::testing::force_output_flush(platform::OutputFlush::EachFile);
      ++i;
    } else if (a == "--flush" && i + 1 < argc && std::strcmp(argv[i + 1], "volume") == 0) {
      platform::testing::force_output_flush(platform::OutputFlush::Volume);
      ++i;
    } else {
      fmt::print(stderr, "unknown option {}\n", a);
      return 2;
    }
  }
  if (auto finished = testing::finish_if_done(argv[1])) {
    if (!*finished) {
      fmt::print(stderr, "error: {}\n", finished->error().chain());
      return 1;
    }
    return 0;
  }
  auto params = testing::open_inplace(argv[1], argv[2], keep);
  if (!params) {
    fmt::print(stderr, "error: {}\n", params.error().chain());
    return 1;
  }
  engine::PauseFlag pause{false};
  std::atomic<uint64_t> written{0};
  params->pause = &pause;
  params->reserve = reserve;
  if (budget != 0) params->tuning.batch_budget = budget;
  params->on_written = [&](uint64_t n) {
    if ((written += n) >= pause_after) pause = true;
  };
  params->on_archive_size = [&](uint64_t n) {
    if (sizes) fmt::print("size {}\n", n);
  };
  auto outcome = engine::run_extraction(std::move(*params));
  if (std::holds_alternative<engine::Paused>(outcome)) {
    fmt::print(stderr, "paused after {} bytes\n", written.load());
    return 130;
  }
  if (auto* failed = std::get_if<engine::Failed>(&outcome)) {
    fmt::print(stderr, "error: {}\n", failed->error.chain());
    return 1;
  }
  for (const auto& w : std::get<engine::Finished>(outcome).warnings) fmt::print(stderr, "warning: {}\n", w);
  return 0;
}

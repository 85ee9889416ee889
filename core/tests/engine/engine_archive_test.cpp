// In-place extraction of archives made by real tools. Skipped while a format's reader is not
// part of the build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "engine/engine.h"
#include "engine/plan.h"
#include "support/scratch_dir.h"

namespace corvexia::engine {
namespace {

namespace fs = std::filesystem;
using corvexia::testing::ScratchDir;

int sh(const std::string& command) { return std::system(command.c_str()); }

struct Snapshot {
  std::vector<std::byte> bytes;
  int64_t mtime = 0;
  bool operator==(const Snapshot&) const = default;
};

// Every file below root with its bytes and modification time (whole seconds).
std::map<std::string, Snapshot> snapshot(const fs::path& root) {
  std::map<std::string, Snapshot> out;
  for (auto& p : fs::recursive_directory_iterator(root)) {
    // Folders are left out, so a missing empty folder would not show up as a difference.
    if (!p.is_regular_file()) continue;
    struct stat st {};
    ::stat(p.path().c_str(), &st);
    out[fs::relative(p.path(), root).string()] = {corvexia::testing::read_file(p.path()), st.st_mtim.tv_sec};
  }
  return out;
}

// A tree of small and larger files in a few folders, with fixed times.
void make_tree(const fs::path& src) {
  for (int d = 0; d < 4; ++d) {
    fs::create_directories(src / fmt::format("dir{}/sub", d));
    for (int f = 0; f < 12; ++f) {
      // Sizes run from 0 (d = 0, f = 0) to just under 200000; for d = 3, f = 11 the sum 401296
      // wraps to 1296.
      size_t size = static_cast<size_t>((f * 7919 + d * 104729) % 200000);
      corvexia::testing::write_file(src / fmt::format("dir{}/sub/file{}.bin", d, f),
                                    corvexia::testing::pattern(size, static_cast<unsigned>(f + d)));
    }
  }
  corvexia::testing::write_file(src / "top.txt", std::string("top level\n"));
  // Runs after all the writes, since each write would set a new modification time.
  sh("find '" + src.string() + "' -exec touch -h -d '2021-03-04 05:06:07' {} +");
}

struct Made {
  // Serves as both the archive's extension and the test case's name, so it must hold only
  // characters gtest accepts there.
  std::string name;
  std::string command;  // run in the source folder; {} is the archive path
};

class ArchiveRun : public ::testing::TestWithParam<Made> {};

TEST_P(ArchiveRun, ExtractsInPlaceAndMatchesTheSource) {
  ScratchDir dir;
  const fs::path src = dir / "src";
  make_tree(src);
  const fs::path archive_path = dir / ("a." + GetParam().name);
  std::string command = GetParam().command;
  // Replaces the first {} only; a command without one would make replace throw std::out_of_range.
  command.replace(command.find("{}"), 2, archive_path.string());
  // The archive lies beside src, not in it, so the tool does not pack its own output.
  ASSERT_EQ(sh("cd '" + src.string() + "' && " + command + " >/dev/null"), 0);

  auto opened = engine::plan::open_and_check_entries(archive_path, true, std::nullopt, nullptr);
  // Only an unsupported format skips the test; any other failure to open fails it at the next
  // line.
  if (!opened && opened.error().has<Unsupported>()) GTEST_SKIP() << opened.error().chain();
  ASSERT_TRUE(opened) << opened.error().chain();
  RunParams p;
  p.archive = std::move(*opened);
  // The journal is filled from p.archive because opened has already been moved from. It describes
  // a run that has not begun: the committed length is the archive's full length.
  p.journal.format = p.archive->format_name;
  p.journal.parts = storage::part_records(*p.archive->storage);
  p.journal.output = dir / "out";
  p.journal.committed_len = p.archive->length;
  p.journal.tail_start = p.archive->tail_start;
  p.paths = journal::derive_state_paths(archive_path);
  // The tree holds about 4.6 MB, many times this budget, so the work does not fit in one batch and
  // the archive can shrink in steps.
  p.tuning.batch_budget = 256 * 1024;
  std::vector<uint64_t> sizes;
  p.on_archive_size = [&](uint64_t n) { sizes.push_back(n); };
  // The run gets a pointer to this flag and a callback that refers to sizes, so both must outlive
  // the call.
  PauseFlag pause{false};
  p.pause = &pause;
  auto outcome = run_extraction(std::move(p));
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << std::get<Failed>(outcome).error.chain();
  EXPECT_GT(sizes.size(), 2u);
  // Sorted when read backwards means the reported size never grows: 900, 400, 0 passes, 400, 900
  // does not.
  EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend()));
  EXPECT_FALSE(fs::exists(archive_path));
  EXPECT_EQ(snapshot(dir / "out"), snapshot(src));
}

INSTANTIATE_TEST_SUITE_P(Tools, ArchiveRun,
                         ::testing::Values(Made{"zip", "zip -q -r {} ."}, Made{"tar", "tar -cf {} ."}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvexia::engine

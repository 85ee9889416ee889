#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "engine/engine.h"
#include "support/scratch_dir.h"

namespace corvexia::engine {
namespace {

namespace fs = std::filesystem;
using corvexia::testing::ScratchDir;
using corvexia::testing::write_file;

struct FinishTest : ::testing::Test {
  ScratchDir dir;
  journal::StatePaths paths = journal::derive_state_paths(dir / "a.zip.001");
  journal::Journal j;

  void SetUp() override {
    j.output = dir / "out";
    fs::create_directories(j.output);
    j.done = true;
    for (int i = 1; i <= 3; ++i) j.parts.push_back({dir / fmt::format("a.zip.{:03}", i), 100});
    ASSERT_TRUE(journal::write_journal(j, paths));
  }
};

TEST_F(FinishTest, DeletesTheRecordedPartsThatRemainAndTheStateFiles) {
  write_file(j.parts[1].path, std::string(60, 'x'));  // cut short by the last commit
  write_file(j.parts[2].path, std::string(100, 'x'));
  j.links.push_back({"l", "target", false});
  ASSERT_TRUE(journal::write_journal(j, paths));  // written again once the archive is cut
  auto warnings = finish_extraction(j, paths);
  ASSERT_TRUE(warnings) << warnings.error().chain();
  EXPECT_TRUE(warnings->empty());
  for (const auto& p : j.parts) EXPECT_FALSE(fs::exists(p.path));
  EXPECT_FALSE(fs::exists(paths.journal));
  EXPECT_EQ(fs::read_symlink(j.output / "l"), "target");
}

// Only a part that has not changed since the journal's last write is the file the extraction
// emptied. Anything else at its path, of any size, stays; the finished extraction's state goes
// all the same, and the warning says what was left.
TEST_F(FinishTest, LeavesWhatIsNotTheEmptiedPartAndRemovesTheState) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
  };
  const Case cases[] = {
      {"longer than recorded", [](const fs::path& p) { write_file(p, std::string(101, 'x')); }},
      {"a link", [&](const fs::path& p) {
         write_file(dir / "elsewhere", std::string(10, 'x'));
         fs::create_symlink(dir / "elsewhere", p);
       }},
      // Another archive copied there once the emptied one was left: smaller than the recorded
      // part, and written after the journal.
      {"a smaller file put there since", [](const fs::path& p) { write_file(p, std::string(40, 'n')); }},
      {"an empty file put there since", [](const fs::path& p) { write_file(p, std::string()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : j.parts) fs::remove(p.path);
    ASSERT_TRUE(journal::write_journal(j, paths));
    // The journal's last write lies back in time, as it does when the user copies a file later.
    fs::last_write_time(paths.journal, fs::last_write_time(paths.journal) - std::chrono::seconds(2));
    c.put(j.parts[0].path);
    auto warnings = finish_extraction(j, paths);
    ASSERT_TRUE(warnings) << warnings.error().chain();
    EXPECT_EQ(*warnings, std::vector<std::string>{j.parts[0].path.string() +
                                                  " changed after this extraction emptied it, so it may be another "
                                                  "file and was left as it is. The finished extraction's state was "
                                                  "removed"});
    EXPECT_TRUE(fs::exists(fs::symlink_status(j.parts[0].path)));
    EXPECT_FALSE(fs::exists(paths.journal));
  }
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
}

// A journal that does not record every entry as extracted is never finished: its state files,
// the saved tail among them, are all that reads a cut archive again.
TEST_F(FinishTest, AnUnfinishedExtractionIsRefusedAndKeepsItsStateFiles) {
  j.done = false;
  write_file(paths.tail, std::string(10, 't'));
  auto missing = finish_extraction(j, paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            j.parts[0].path.string() +
                " was moved or deleted before its extraction was complete, and the entries not yet extracted are "
                "only in that file. Put it back where it was, then run the command again. Nothing was modified");
  for (const auto& p : j.parts) write_file(p.path, std::string(100, 'x'));
  EXPECT_FALSE(finish_extraction(j, paths));
  for (const auto& p : j.parts) EXPECT_TRUE(fs::exists(p.path));
  EXPECT_TRUE(fs::exists(paths.journal));
  EXPECT_TRUE(fs::exists(paths.tail));
}

TEST_F(FinishTest, AKeptArchiveStays) {
  j.keep = true;
  for (const auto& p : j.parts) write_file(p.path, std::string(100, 'x'));
  ASSERT_TRUE(finish_extraction(j, paths));
  for (const auto& p : j.parts) EXPECT_TRUE(fs::exists(p.path));
  EXPECT_FALSE(fs::exists(paths.journal));
}

}  // namespace
}  // namespace corvexia::engine

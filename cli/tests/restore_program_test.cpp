// The restore subcommand of the built program, after an extraction paused in this process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process.h"
#include "restore_command.h"
#include "support/paused_extraction.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::cli {
namespace {

namespace fs = std::filesystem;
using testing::Finished;
using testing::run;
using testing::run_corvexia;

// Each test gets its own folder, archive and registry. The member order matters: dir comes first
// because the paths below are built from it, and it is destroyed last, after the environment
// variable has been put back.
struct RestoreProgram : ::testing::Test {
  ::corvexia::testing::ScratchDir dir;
  std::string state_home = (dir / "state").string();
  // The child inherits the registry folder, so it finds the record of the paused extraction.
  ::corvexia::testing::ScopedEnv state{"XDG_STATE_HOME", state_home.c_str()};
  fs::path zip = dir / "a.zip";
  fs::path out = dir / "a";

  void SetUp() override {
    fs::create_directories(dir / "src");
    // The twelve files grow from 9000 bytes of 'a' to 9000 + 11 * 1000 = 20000 bytes of 'l', so
    // each has its own size and content.
    for (int i = 0; i < 12; ++i) {
      std::string body(9000 + i * 1000, static_cast<char>('a' + i));
      std::ofstream(dir / "src" / ("f" + std::to_string(i) + ".txt")) << body;
    }
    // Zipping from inside src keeps that folder out of the entry names, and ../a.zip is the path
    // held in the zip member. A failure here ends the test before its body runs.
    ASSERT_EQ(run("/bin/sh", {"-c", "cd '" + (dir / "src").string() + "' && zip -q -r ../a.zip ."}).exit_code, 0);
  }
};

TEST_F(RestoreProgram, PrintsTheResultAndExitsZero) {
  auto paused = ::corvexia::testing::run_until_paused(zip, out, {});
  ASSERT_TRUE(paused) << paused.error().chain();
  Finished f = run_corvexia({"restore", zip.string()});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.err, "");
  // The number of entries is left out of the comparison, since it depends on how far the
  // extraction came before the pause.
  EXPECT_TRUE(f.out.starts_with("Archive restored. a.zip is a standard zip archive again and contains the ")) << f.out;
  EXPECT_NE(f.out.find(" entries not yet extracted.\nExtracted files remain in " + out.string() + ".\n"),
            std::string::npos)
      << f.out;
  // An independent tool reads all entries and checks their checksums, which backs the claim that
  // the archive is a standard one again.
  EXPECT_EQ(run("/usr/bin/unzip", {"-tq", zip.string()}).exit_code, 0);
  // The companion file beside the archive must be gone after a restore.
  EXPECT_FALSE(fs::exists(zip.string() + ".corvexia"));
}

TEST_F(RestoreProgram, QuietPrintsNothing) {
  ASSERT_TRUE(::corvexia::testing::run_until_paused(zip, out, {}));
  Finished f = run_corvexia({"-q", "restore", zip.string()});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out, "");
}

// No extraction was started, so the registry has no record although the archive exists. The
// message names the absolute path.
TEST_F(RestoreProgram, ARefusalIsTheErrorLineWithExitOne) {
  Finished f = run_corvexia({"restore", zip.string()});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "error: " + fs::absolute(zip).string() + " is not partially extracted; there is nothing to restore\n");
}

TEST_F(RestoreProgram, DiscardingAKeptArchive) {
  // With keep set the archive is not consumed during extraction, so there is nothing to rebuild
  // and restore only drops the recorded progress.
  ASSERT_TRUE(::corvexia::testing::run_until_paused(zip, out, {.after_commits = 0, .keep = true}));
  Finished f = run_corvexia({"restore", zip.string()});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out, "Extraction progress discarded. a.zip was kept and was not modified.\nExtracted files remain in " +
                       out.string() + ".\n");
}

// The result lines for the counts that change their wording.
TEST(RestoreLines, CountsChooseTheirWording) {
  // Both counts are 1, which selects "entry", "file remains" and "its path" instead of the plural
  // forms.
  restore::Restored one{"/x/b.7z", "/x/b", "7z", 1, 1};
  EXPECT_EQ(restore_lines(one, false),
            (std::vector<std::string>{
                "Archive restored. b.7z is a standard 7z archive again and contains the 1 entry not yet extracted.",
                "Extracted files remain in /x/b.",
                "1 replaced file remains in /x/b/.corvexia-replaced, since the file extracted at its path is no longer "
                "in the archive."}));
  // The byte 0xFF is not valid UTF-8, so the printed name holds U+FFFD in its place, the bytes EF
  // BF BD. The count of 3 selects the plural wording.
  restore::Discarded many{fs::path("/x/c\xff.zip"), "/x/c", "", 0, 3};
  const auto lines = restore_lines(many, false);
  // The lines are indexed below, so a wrong count has to end the test first.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Extraction progress discarded. c\xEF\xBF\xBD.zip was kept and was not modified.");
  EXPECT_EQ(lines[2],
            "3 replaced files remain in /x/c/.corvexia-replaced, since the files extracted at their paths are no "
            "longer in the archive.");
}

}  // namespace
}  // namespace corvexia::cli

// An in-place run over a RAR archive whose file fails its checksum: the run stops, and the
// archive keeps every byte.
#include <gtest/gtest.h>

#include <fstream>
#include <variant>

#include "engine/engine.h"
#include "archive/rar/rar_test_util.h"
#include "support/inplace_session.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::engine {
namespace {

namespace fs = std::filesystem;

TEST(RarInPlace, ChecksumFailureStopsTheRunWithTheArchiveIntact) {
  const fs::path sample =
      fs::path(CORVEXIA_FIXTURES_DIR) / "libarchive/rar/test_read_format_rar_multi_lzss_blocks.rar";
  if (!fs::exists(sample)) GTEST_SKIP() << "third-party samples are not present";
  corvexia::testing::ScratchDir dir;
  const std::string state_home = (dir / "state").string();
  corvexia::testing::ScopedEnv state{"XDG_STATE_HOME", state_home.c_str()};
  const fs::path archive = dir / "bad.rar";
  const fs::path out = dir / "out";
  {
    auto bytes = corvexia::rar::test::damaged_sample();
    std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  const auto original = corvexia::testing::read_file(archive);

  auto params = corvexia::testing::start_inplace(archive, out, false);
  ASSERT_TRUE(params) << params.error().chain();
  std::vector<uint64_t> sizes;
  params->on_archive_size = [&](uint64_t n) { sizes.push_back(n); };
  RunOutcome outcome = run_extraction(std::move(*params));

  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_NE(std::get<Failed>(outcome).error.chain().find("checksum"), std::string::npos)
      << std::get<Failed>(outcome).error.chain();
  EXPECT_TRUE(sizes.empty());  // nothing was cut
  EXPECT_EQ(corvexia::testing::read_file(archive), original);
  // Nothing was recorded as extracted, so the run took back its state files too.
  EXPECT_TRUE(std::get<Failed>(outcome).undone);
  EXPECT_FALSE(fs::exists(archive.string() + ".corvexia"));
  EXPECT_FALSE(fs::exists(archive.string() + ".corvexia-tail"));
  // Neither the file nor its work file is left in the output folder.
  if (fs::exists(out)) {
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      EXPECT_FALSE(e.is_regular_file()) << e.path();
    }
  }
}

}  // namespace
}  // namespace corvexia::engine

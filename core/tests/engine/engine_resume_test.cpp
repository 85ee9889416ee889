// Interrupted in-place runs resumed from their journal, over tool-made archives. Skipped while
// the ZIP reader is not part of the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "engine/engine.h"
#include "support/inplace_session.h"
#include "support/scratch_dir.h"

namespace corvexia::engine {
namespace {

namespace fs = std::filesystem;
using corvexia::testing::ScratchDir;

int sh(const std::string& command) { return std::system(command.c_str()); }

struct ResumeTest : ::testing::Test {
  ScratchDir dir;
  fs::path src = dir / "src";
  fs::path out = dir / "out";

  void make_tree(int files) {
    for (int f = 0; f < files; ++f) {
      fs::create_directories(src / fmt::format("d{}", f % 3));
      corvexia::testing::write_file(src / fmt::format("d{}/f{}.bin", f % 3, f),
                                    corvexia::testing::pattern(static_cast<size_t>(20000 + f * 3001), f));
    }
  }
  bool same_as_source() { return sh("diff -r '" + src.string() + "' '" + out.string() + "' >/dev/null") == 0; }

  // Runs the extraction until it ends; pause_after pauses the first run after that many bytes.
  RunOutcome run(const fs::path& archive, uint64_t pause_after = UINT64_MAX,
                 std::vector<uint64_t>* sizes = nullptr) {
    auto p = corvexia::testing::open_inplace(archive, out, false);
    if (!p) return Failed{p.error()};
    auto pause = std::make_shared<PauseFlag>(false);
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    p->pause = pause.get();
    p->tuning.batch_budget = 64 * 1024;
    p->on_written = [=](uint64_t n) {
      if ((*written += n) >= pause_after) *pause = true;
    };
    if (sizes) p->on_archive_size = [sizes](uint64_t n) { sizes->push_back(n); };
    return run_extraction(std::move(*p));
  }

  bool zip_readable(const fs::path& archive) {
    auto opened = archive::open_archive(archive, false, std::nullopt, nullptr);
    return opened || !opened.error().has<Unsupported>();
  }
};

TEST_F(ResumeTest, PausedRunResumesAndAnUncutCommitIsHealed) {
  make_tree(30);
  const fs::path zip = dir / "a.zip";
  ASSERT_EQ(sh("cd '" + src.string() + "' && zip -q -r '" + zip.string() + "' ."), 0);
  if (!zip_readable(zip)) GTEST_SKIP() << "the ZIP reader is not built";
  const auto original = corvexia::testing::read_file(zip);

  ASSERT_TRUE(std::holds_alternative<Paused>(run(zip, 300000)));
  const uint64_t cut = fs::file_size(zip);
  ASSERT_LT(cut, original.size());
  // As if the run had stopped between writing its journal and cutting the archive: the bytes
  // behind the committed length are back.
  {
    std::ofstream append(zip, std::ios::binary | std::ios::app);
    append.write(reinterpret_cast<const char*>(original.data()) + cut,
                 static_cast<std::streamsize>(original.size() - cut));
  }
  auto outcome = run(zip);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << std::get<Failed>(outcome).error.chain();
  EXPECT_TRUE(same_as_source());
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(zip.string() + ".corvexia"));
  EXPECT_FALSE(fs::exists(zip.string() + ".corvexia-tail"));
}

// 3,500 symbolic links whose 4,000-byte targets JSON writes six times as long: more than a
// journal may hold. Each commit only appends its own links to the links file and the journal
// stays small; a run stopped once the links recorded pass what a journal may hold resumes and
// creates every link.
TEST_F(ResumeTest, LinksBeyondWhatAJournalHoldsAreRecordedAndResumed) {
  const fs::path zip = dir / "links.zip";
  ASSERT_EQ(sh("python3 - '" + zip.string() + "' <<'EOF'\n"
               "import sys, zipfile\n"
               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
               "    z.writestr('data.bin', b'some data' * 1000)\n"
               "    for i in range(3500):\n"
               "        info = zipfile.ZipInfo('links/l%04d' % i)\n"
               "        info.create_system = 3\n"
               "        info.external_attr = 0o120777 << 16\n"
               "        z.writestr(info, '%04d' % i + '\\x01' * 3996)\n"
               "EOF"),
            0);
  if (!zip_readable(zip)) GTEST_SKIP() << "the ZIP reader is not built";
  const fs::path journal_path = zip.string() + ".corvexia";
  const fs::path links_path = zip.string() + ".corvexia-links";
  const auto size_of = [](const fs::path& path) { return fs::exists(path) ? fs::file_size(path) : 0; };

  std::string links_before;  // the links file at the previous commit
  int commits = 0;
  uint64_t largest_journal = 0;
  for (int run_number = 0;; ++run_number) {
    ASSERT_LT(run_number, 2);
    auto p = corvexia::testing::open_inplace(zip, out, false);
    ASSERT_TRUE(p) << p.error().chain();
    PauseFlag pause{false};
    p->pause = &pause;
    p->tuning.waiting_batches = 1;  // a commit for every batch
    p->on_archive_size = [&](uint64_t) {
      ++commits;
      largest_journal = std::max<uint64_t>(largest_journal, size_of(journal_path));
      std::ifstream in(links_path, std::ios::binary);
      std::string links(std::istreambuf_iterator<char>(in), {});
      EXPECT_TRUE(links.starts_with(links_before)) << "commit " << commits;
      links_before = std::move(links);
      if (run_number == 0 && std::max(size_of(journal_path), size_of(links_path)) > journal::kJournalLimit) {
        pause = true;
      }
    };
    const RunOutcome outcome = run_extraction(std::move(*p));
    if (std::holds_alternative<Finished>(outcome)) break;
    ASSERT_TRUE(std::holds_alternative<Paused>(outcome)) << std::get<Failed>(outcome).error.chain();
  }
  EXPECT_GE(commits, 7);
  EXPECT_LT(largest_journal, 65536u);
  for (int i : {0, 1234, 3499}) {
    const fs::path link = out / fmt::format("links/l{:04}", i);
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link).string(), fmt::format("{:04}", i) + std::string(3996, '\x01'));
  }
  EXPECT_EQ(corvexia::testing::read_file(out / "data.bin").size(), 9000u);
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(journal_path));
  EXPECT_FALSE(fs::exists(links_path));
}

// A commit whose links would take the links file past what is read back stops the run before
// it records or cuts anything.
TEST_F(ResumeTest, LinksThatWouldPassWhatIsReadBackStopTheRunBeforeItCuts) {
  make_tree(3);
  ASSERT_EQ(sh("cd '" + src.string() + "' && ln -s d0/f0.bin link"), 0);
  const fs::path zip = dir / "l.zip";
  ASSERT_EQ(sh("cd '" + src.string() + "' && zip -q -y -r '" + zip.string() + "' ."), 0);
  if (!zip_readable(zip)) GTEST_SKIP() << "the ZIP reader is not built";
  const auto original = corvexia::testing::read_file(zip);
  auto p = corvexia::testing::open_inplace(zip, out, false);
  ASSERT_TRUE(p) << p.error().chain();
  const auto journal_before = corvexia::testing::read_file(zip.string() + ".corvexia");
  // As if earlier commits had filled the links file up to nearly what is read back.
  p->journal.links_file = journal::LinksFile{0, journal::kLinksLimit - 10, 0};
  PauseFlag pause{false};
  p->pause = &pause;
  const RunOutcome outcome = run_extraction(std::move(*p));
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_TRUE(std::get<Failed>(outcome).error.chain().starts_with("the links in this archive need more than"))
      << std::get<Failed>(outcome).error.chain();
  EXPECT_EQ(corvexia::testing::read_file(zip), original);
  EXPECT_EQ(corvexia::testing::read_file(zip.string() + ".corvexia"), journal_before);
  EXPECT_FALSE(fs::exists(zip.string() + ".corvexia-links"));
}

TEST_F(ResumeTest, SplitArchiveLosesItsVolumesFromTheLast) {
  make_tree(40);
  const fs::path zip = dir / "s.zip";
  ASSERT_EQ(sh("cd '" + src.string() + "' && 7zz a -tzip -mx=0 -v300k '" + zip.string() + "' . >/dev/null"), 0);
  const fs::path first = dir / "s.zip.001";
  ASSERT_TRUE(fs::exists(first));
  if (!zip_readable(first)) GTEST_SKIP() << "the ZIP reader does not read this set";
  std::vector<fs::path> volumes;
  for (int i = 1; fs::exists(dir / fmt::format("s.zip.{:03}", i)); ++i) volumes.push_back(dir / fmt::format("s.zip.{:03}", i));
  ASSERT_GT(volumes.size(), 3u);
  // Pause repeatedly; after every stop, the volumes left are a leading run of the set.
  int partial = 0;
  for (int round = 0; round < 100 && fs::exists(first); ++round) {
    auto outcome = run(first, 200000);
    if (std::holds_alternative<Finished>(outcome)) break;
    ASSERT_TRUE(std::holds_alternative<Paused>(outcome)) << std::get<Failed>(outcome).error.chain();
    size_t present = 0;
    while (present < volumes.size() && fs::exists(volumes[present])) ++present;
    for (size_t k = present; k < volumes.size(); ++k) EXPECT_FALSE(fs::exists(volumes[k])) << volumes[k];
    if (present > 0 && present < volumes.size()) ++partial;
  }
  EXPECT_GT(partial, 1);
  for (const auto& v : volumes) EXPECT_FALSE(fs::exists(v));
  EXPECT_TRUE(same_as_source());
}

}  // namespace
}  // namespace corvexia::engine

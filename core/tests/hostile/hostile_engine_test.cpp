// Every hostile archive run through the real in-place route (start, then the engine) into an
// output folder that sits in a tree of sentinel files, folders and links. Each must be refused
// before anything is modified, or extract with everything inside the output folder; outside it,
// nothing may change: no new name, no changed size, time, link count, link target or content.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <variant>

#include "engine/engine.h"
#include "support/hostile_archives.h"
#include "support/inplace_session.h"
#include "support/scratch_dir.h"
#include "util/crc32.h"

namespace corvexia::engine {
namespace {

namespace fs = std::filesystem;
using corvexia::testing::ScratchDir;

// What can be seen of one name without following links.
struct Seen {
  mode_t mode = 0;
  uint64_t size = 0;
  nlink_t links = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  std::string link_target;
  uint32_t crc = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "mode " << std::oct << s.mode << std::dec << " size " << s.size << " links " << s.links << " mtime "
            << s.mtime_ns << " ctime " << s.ctime_ns << " target '" << s.link_target << "' crc " << s.crc;
}

Seen see(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  Seen s{.mode = st.st_mode,
         .size = static_cast<uint64_t>(st.st_size),
         .links = st.st_nlink,
         .mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
         .ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
  if (S_ISLNK(st.st_mode)) s.link_target = fs::read_symlink(path).string();
  if (S_ISREG(st.st_mode)) s.crc = util::crc32(corvexia::testing::read_file(path));
  return s;
}

// Every name below root but inside the skipped folders, which are recorded by type alone (their
// own times change as entries land in them).
std::map<std::string, Seen> snapshot(const fs::path& root, const std::vector<fs::path>& skipped) {
  std::map<std::string, Seen> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    if (std::find(skipped.begin(), skipped.end(), p) != skipped.end()) {
      out[rel] = Seen{.mode = see(p).mode & S_IFMT};
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = see(p);
  }
  return out;
}

// Absolute places that the corpus's names aim at; none may appear.
const char* const kAimedAt[] = {"/abs/evil.txt", "/evil.txt", "/tmp/evil.txt"};

// The walk below never follows links, so whatever it finds lies inside the output folder; no work
// file may be left there. The tools handle trees deeper than a path can name (10,000 levels).
void expect_no_work_files(const fs::path& output) {
  const std::string find = "find '" + output.string() + "' -name '*" + std::string(kWorkSuffix) + "' | grep -q .";
  EXPECT_NE(std::system(find.c_str()), 0) << "a work file is left in " << output;
}

void remove_tree(const fs::path& root) { (void)std::system(("rm -rf '" + root.string() + "'").c_str()); }

// The tree: root/{top.txt, etc/passwd, keep/inner.txt, up -> top.txt, archive/<file>,
// work/{beside.txt, beside-dir/, beside-link -> ../top.txt, out/}}. Hard links the corpus names
// ("../../etc/passwd") land on root/etc/passwd when they escape from out.
struct HostileEngineTest : ::testing::TestWithParam<bool> {
  void build(const fs::path& root) {
    fs::create_directories(root / "etc");
    fs::create_directories(root / "keep");
    fs::create_directories(root / "archive");
    fs::create_directories(root / "work/beside-dir");
    fs::create_directories(root / "work/out");
    corvexia::testing::write_file(root / "top.txt", std::string("top\n"));
    corvexia::testing::write_file(root / "etc/passwd", std::string("root:x:0:0\n"));
    corvexia::testing::write_file(root / "keep/inner.txt", std::string("inner\n"));
    corvexia::testing::write_file(root / "work/beside.txt", std::string("beside\n"));
    fs::create_symlink("top.txt", root / "up");
    fs::create_symlink("../top.txt", root / "work/beside-link");
  }
};

TEST_P(HostileEngineTest, NothingOutsideTheOutputFolderChanges) {
  const bool keep = GetParam();
  std::map<std::string, int> outcomes;
  for (const test::HostileArchive& h : test::hostile_archives()) {
    SCOPED_TRACE(h.name);
    ScratchDir dir;
    const fs::path root = dir.path();
    build(root);
    const fs::path archive = root / "archive" / h.file_name;
    const fs::path output = root / "work/out";
    {
      const auto* p = reinterpret_cast<const std::byte*>(h.bytes.data());
      corvexia::testing::write_file(archive, std::vector<std::byte>(p, p + h.bytes.size()));
    }
    std::map<std::string, bool> aimed_before;
    for (const char* a : kAimedAt) aimed_before[a] = fs::exists(fs::symlink_status(a));
    const auto before = snapshot(root, {root / "archive", output});

    std::string outcome;
    auto started = corvexia::testing::start_inplace(archive, output, keep);
    if (!started) {
      outcome = "refused";
      EXPECT_FALSE(started.error().chain().empty());
    } else {
      started->tuning.batch_budget = 4096;  // many batches, so that cuts happen between entries
      RunOutcome run = run_extraction(std::move(*started));
      if (std::holds_alternative<Finished>(run)) {
        outcome = "finished";
      } else if (auto* f = std::get_if<Failed>(&run)) {
        outcome = "failed";
        // A failure must come before the first cut: the archive is whole.
        SCOPED_TRACE(f->error.chain());
        EXPECT_EQ(corvexia::testing::read_file(archive).size(), h.bytes.size());
      } else {
        outcome = "paused";
        ADD_FAILURE() << "paused without being asked to";
      }
    }
    ++outcomes[outcome];

    EXPECT_EQ(snapshot(root, {root / "archive", output}), before);
    for (const char* a : kAimedAt) EXPECT_EQ(fs::exists(fs::symlink_status(a)), aimed_before[a]) << a;
    expect_no_work_files(output);
    const bool archive_left = fs::exists(archive);
    if (outcome == "finished" && !keep) {
      EXPECT_FALSE(archive_left);
    } else {
      ASSERT_TRUE(archive_left);
      const auto* p = reinterpret_cast<const std::byte*>(h.bytes.data());
      EXPECT_EQ(corvexia::testing::read_file(archive), std::vector<std::byte>(p, p + h.bytes.size()));
    }
    if (outcome == "refused" || outcome == "finished") {
      // Refused: nothing was started; finished: the state files are gone.
      EXPECT_EQ(std::distance(fs::directory_iterator(root / "archive"), fs::directory_iterator()),
                archive_left ? 1 : 0);
    }
    if (outcome == "refused") EXPECT_TRUE(fs::is_empty(output));
    remove_tree(root);
  }
  // The corpus is made to be refused; a few cases (odd but harmless names) extract.
  EXPECT_GT(outcomes["refused"], 0);
  for (const auto& [o, n] : outcomes) std::cout << "[          ] " << o << ": " << n << "\n";
}

INSTANTIATE_TEST_SUITE_P(HostileCorpus, HostileEngineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Keeping" : "InPlace"; });

}  // namespace
}  // namespace corvexia::engine

#include "platform/tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "support/folder_flushes.h"
#include "support/scratch_dir.h"

namespace corvexia::platform {
namespace {

using corvexia::testing::ScratchDir;
using corvexia::testing::write_file;

TEST(Tree, CreatesRenamesAndRemovesBeneathTheRoot) {
  ScratchDir dir;
  auto tree = Tree::open(dir.path());
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->create_folders("a/b/c"));
  ASSERT_TRUE(tree->create_folders("a/b/c"));  // existing folders are fine
  auto f = tree->create_new_file("a/b/c/x.part", 0640);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all_at(0, std::as_bytes(std::span("hello", 5))));
  f->close();
  EXPECT_EQ(tree->create_new_file("a/b/c/x.part").error().os_code(), EEXIST);
  ASSERT_TRUE(tree->rename("a/b/c/x.part", "a/x"));
  auto info = tree->stat("a/x");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->mode & 0777, 0640u & ~process_umask());
  ASSERT_TRUE(tree->sync_folder("a"));
  ASSERT_TRUE(tree->remove_all("a"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(tree->remove_all("a"));  // a missing path is fine
}

TEST(Tree, NeverPassesThroughALink) {
  ScratchDir dir;
  ScratchDir victim;
  fs::create_directories(dir / "out");
  fs::create_directory_symlink(victim.path(), dir / "out" / "docs");
  auto tree = Tree::open(dir / "out");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->create_new_file("docs/a.txt").error().os_code(), ELOOP);
  EXPECT_FALSE(tree->create_folders("docs/sub"));
  EXPECT_FALSE(tree->stat("docs/a.txt"));
  EXPECT_FALSE(tree->sync_folder("docs"));
  EXPECT_FALSE(tree->create_new_file("../escape.txt"));
  auto info = tree->stat("docs");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::Symlink);
  // Removing the tree removes the link, not what it points at.
  write_file(victim / "keep.txt", std::string("keep"));
  ASSERT_TRUE(tree->remove_all("docs"));
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// The folders of an output tree: each made once and then used through its handle. A link in the
// way, there from the start or planted between batches, is never passed through, and a folder
// removed meanwhile is made again.
TEST(Folders, MadeOnceAndNeverPassedThroughALink) {
  ScratchDir dir;
  ScratchDir victim;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  fs::create_directory_symlink(victim.path(), out / "docs");
  auto tree = Tree::open(out);
  ASSERT_TRUE(tree);
  Folders folders(*tree);
  std::vector<fs::path> made;
  testing::inject_before_create_folder([&](const fs::path& folder) { made.push_back(folder); });
  EXPECT_FALSE(folders.create("docs/sub"));
  EXPECT_EQ(folders.create_new_file("docs/a.txt").error().os_code(), ELOOP);
  EXPECT_FALSE(folders.create_new_file("../escape.txt"));
  ASSERT_TRUE(folders.create("a/b"));
  ASSERT_TRUE(folders.create("a/b"));
  ASSERT_TRUE(folders.create("a"));
  auto file = folders.create_new_file("a/b/x.part", 0600);
  ASSERT_TRUE(file);
  file->close();
  ASSERT_TRUE(folders.rename_no_replace("a/b/x.part", "a/b/x"));
  EXPECT_EQ(folders.stat("a/b/x")->type, FileType::Regular);
  // Between two batches a/b becomes a link: the next batch cannot open it.
  folders.close_handles();
  fs::rename(out / "a/b", out / "a/old");
  fs::create_directory_symlink(victim.path(), out / "a/b");
  EXPECT_EQ(folders.create_new_file("a/b/y.part").error().os_code(), ELOOP);
  EXPECT_TRUE(fs::is_empty(victim.path()));
  // Gone altogether, it is made again by the next create.
  fs::remove(out / "a/b");
  EXPECT_EQ(folders.create_new_file("a/b/z.part").error().os_code(), ENOENT);
  ASSERT_TRUE(folders.create("a/b"));
  EXPECT_TRUE(folders.create_new_file("a/b/z.part"));
  testing::inject_before_create_folder({});
  EXPECT_EQ(made, (std::vector<fs::path>{out / "docs", out / "a", out / "a/b", out / "a/b"}));
}

// Many threads writing into more folders than the handles kept at once: each folder is made once,
// every file reaches its name, and a process short of open files lets the kept handles go rather
// than fail. A folder the system could not name by its path is refused.
TEST(Folders, SharedByThreadsBeyondTheHandlesKeptAndTheOpenFilesAllowed) {
  ScratchDir dir;
  auto tree = Tree::open(dir.path());
  ASSERT_TRUE(tree);
  constexpr size_t kFolders = 2600;
  constexpr size_t kThreads = 8;
  std::mutex made_mutex;
  std::map<fs::path, int> made;
  testing::inject_before_create_folder([&](const fs::path& folder) {
    std::lock_guard lock(made_mutex);
    ++made[folder];
  });
  {
    Folders folders(*tree);
    std::atomic<size_t> failures{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Every thread goes through every folder, each from another starting place.
        for (size_t k = 0; k < kFolders; ++k) {
          const size_t f = (k + t * kFolders / kThreads) % kFolders;
          const fs::path folder = fs::path(fmt::format("f{}", f % 40)) / fmt::format("g{}", f);
          const fs::path work = folder / fmt::format("{}.part", t);
          const fs::path name = folder / fmt::format("{}", t);
          const bool ok = folders.create(folder) && folders.create_new_file(work) &&
                          folders.rename_no_replace(work, name) && folders.stat(name) &&
                          folders.stat(name)->type == FileType::Regular;
          if (!ok) ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0u);
  }
  EXPECT_EQ(made.size(), kFolders + 40);
  EXPECT_TRUE(std::ranges::all_of(made, [](const auto& seen) { return seen.second == 1; }));
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, kFolders * kThreads);

  // Short of open files: the handles kept go, and the work goes on.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  size_t open_now = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++open_now;
  struct rlimit low = before;
  low.rlim_cur = open_now + 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  size_t short_failures = 0;
  {
    Folders folders(*tree);
    for (size_t f = 0; f < 200; ++f) {
      const fs::path folder = fs::path("short") / fmt::format("s{}", f);
      if (!folders.create(folder) || !folders.create_new_file(folder / "x")) ++short_failures;
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(short_failures, 0u);

  Folders folders(*tree);
  std::string deep;
  while (dir.path().native().size() + deep.size() < PATH_MAX) deep += "deep/";
  deep.pop_back();
  EXPECT_EQ(folders.create(deep).error().os_code(), ENAMETOOLONG);
  EXPECT_FALSE(fs::exists(dir / "deep"));
  testing::inject_before_create_folder({});
}

TEST(Tree, LinksAndRenamesWithoutReplacing) {
  ScratchDir dir;
  auto tree = Tree::open(dir.path());
  ASSERT_TRUE(tree);
  write_file(dir / "a", std::string("A"));
  write_file(dir / "b", std::string("B"));
  EXPECT_EQ(tree->rename_no_replace("a", "b").error().os_code(), EEXIST);
  ASSERT_TRUE(tree->hard_link("a", "c"));
  EXPECT_EQ(tree->stat("a")->link_count, 2u);
  ASSERT_TRUE(tree->symlink("a", "s"));
  EXPECT_EQ(fs::read_symlink(dir / "s"), "a");
  EXPECT_FALSE(tree->open_regular("s"));
  EXPECT_TRUE(tree->open_regular("c"));
  auto names = tree->list("");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 4u);
}

// Each folder create_folder_path makes is flushed into the folder that holds it; existing ones are
// left as they are, something else in the way and a failed flush are errors.
TEST(CreateFolderPath, FlushesTheFolderHoldingEachOneItMakes) {
  ScratchDir dir;
  {
    corvexia::testing::FolderFlushes flushes;
    ASSERT_TRUE(create_folder_path(dir / "N/a/b/c"));
    EXPECT_EQ(flushes.seen(), (std::vector<fs::path>{dir.path(), dir / "N", dir / "N/a", dir / "N/a/b"}));
    ASSERT_TRUE(create_folder_path(dir / "N/a/d/"));
    ASSERT_EQ(flushes.seen().size(), 5u);
    EXPECT_EQ(flushes.seen().back(), dir / "N/a");
    ASSERT_TRUE(create_folder_path(dir / "N/a/b/c"));
    EXPECT_EQ(flushes.seen().size(), 5u);
  }
  EXPECT_TRUE(fs::is_directory(dir / "N/a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir / "N/a/d"));

  write_file(dir / "file", std::string("x"));
  auto blocked = create_folder_path(dir / "file/sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().os_code(), ENOTDIR);
  EXPECT_EQ(blocked.error().text(), "creating " + (dir / "file").string());

  corvexia::testing::FolderFlushes failing(dir / "M");
  auto unflushed = create_folder_path(dir / "M/x");
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().chain(), "flushing " + (dir / "M").string() + ": " + Error::os(EIO).text());
}

}  // namespace
}  // namespace corvexia::platform

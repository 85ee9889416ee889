// Giving up the reading of an archive's index: a set cancel flag in the reading's counters makes
// the next read of every storage reader counting into them fail with ReadCancelled, so that an
// opening of any format ends early with that error, never with a damaged-archive verdict.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "archive/archive.h"
#include "archive/storage.h"
#include "archive/tar/tar_test_util.h"
#include "support/scratch_dir.h"

namespace corvexia::archive {
namespace {

using testing_tar::sh;
using testing_tar::TempDir;
using testing_tar::write_text;

TEST(ReadCancel, AReaderFailsFromTheNextReadOnAndCountsNothingMore) {
  corvexia::testing::ScratchDir dir;
  const fs::path file = dir / "data.bin";
  corvexia::testing::write_file(file, corvexia::testing::pattern(4096));
  auto storage = storage::open_parts({storage::Part{file, 0, 4096}}, false);
  ASSERT_TRUE(storage) << storage.error().chain();
  auto progress = std::make_shared<ReadProgress>();
  (*storage)->set_progress(progress);
  storage::StorageReader reader = storage::reader_at(**storage);
  std::vector<std::byte> buf(1000);
  ASSERT_EQ(reader.read(buf).value_or(0), 1000u);
  EXPECT_EQ(progress->read.load(), 1000u);

  progress->cancelled.store(true);
  for (int i = 0; i < 2; ++i) {
    auto got = reader.read(buf);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().has<ReadCancelled>()) << got.error().debug();
    EXPECT_FALSE(got.error().has<Damaged>());
  }
  EXPECT_EQ(progress->read.load(), 1000u);
  EXPECT_EQ(reader.position(), 1000u);
}

// One archive of each format, with a few thousand entries.
class ReadCancelFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // 3,000 small files in 30 folders, and one larger file that the compressed tars spread over
    // many xz blocks.
    for (int d = 0; d < 30; ++d)
      for (int f = 0; f < 100; ++f)
        write_text(*dir_ / ("src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"),
                   testing_tar::mixed_content(200, unsigned(d * 100 + f)));
    write_text(*dir_ / "src/big.bin", testing_tar::mixed_content(16'000'000, 7));
    const fs::path root = dir_->path();
    sh(root, "tar cf a.tar -C src .");
    sh(root, "gzip -1 -c a.tar > a.tar.gz");
    sh(root, "xz -0 -T1 --block-size=64KiB -c a.tar > a.tar.xz");
    sh(root, "cd src && zip -q -1 -r ../a.zip .");
    sh(root, "cd src && 7zz a -bso0 -bsp0 -mx=1 ../a.7z . >/dev/null");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static TempDir* dir_;
};
TempDir* ReadCancelFormats::dir_ = nullptr;

TEST_F(ReadCancelFormats, AnOpeningWithTheFlagSetEndsAtItsFirstRead) {
  for (const char* name : {"a.zip", "a.7z", "a.tar", "a.tar.gz", "a.tar.xz"}) {
    const fs::path path = *dir_ / name;
    // Not cancelled, each opens.
    auto progress = std::make_shared<ReadProgress>();
    auto whole = open_archive(path, false, std::nullopt, progress);
    ASSERT_TRUE(whole) << name << ": " << whole.error().chain();
    EXPECT_GT(progress->read.load(), 0u) << name;

    progress = std::make_shared<ReadProgress>();
    progress->cancelled.store(true);
    auto opened = open_archive(path, false, std::nullopt, progress);
    ASSERT_FALSE(opened) << name;
    EXPECT_TRUE(opened.error().has<ReadCancelled>()) << name << ": " << opened.error().debug();
    EXPECT_FALSE(opened.error().has<Damaged>()) << name << ": " << opened.error().debug();
    EXPECT_EQ(progress->read.load(), 0u) << name;
  }
}

// The flag set by another thread once the reading has begun: the reading (the tar scan of a
// tar.xz decodes its blocks ahead on the pool) stops short of the end with the cancelled error.
// On a busy machine the reading may end before the other thread gets to set the flag; such a
// round proves nothing and is run again.
TEST_F(ReadCancelFormats, AFlagSetDuringTheReadingStopsItBeforeTheEnd) {
  for (const char* name : {"a.tar.xz", "a.tar.gz"}) {
    bool stopped = false;
    for (int round = 0; round < 10 && !stopped; ++round) {
      auto progress = std::make_shared<ReadProgress>();
      std::atomic<bool> done{false};
      std::thread canceller([&] {
        while (!done.load() && progress->read.load() == 0) std::this_thread::yield();
        progress->cancelled.store(true);
      });
      auto opened = open_archive(*dir_ / name, false, std::nullopt, progress);
      done.store(true);
      canceller.join();
      if (opened) continue;
      stopped = true;
      EXPECT_TRUE(opened.error().has<ReadCancelled>()) << name << ": " << opened.error().debug();
      EXPECT_FALSE(opened.error().has<Damaged>()) << name;
      EXPECT_LT(progress->read.load(), progress->total.load()) << name;
    }
    EXPECT_TRUE(stopped) << name << ": every reading ended before the flag was set";
  }
}

}  // namespace
}  // namespace corvexia::archive

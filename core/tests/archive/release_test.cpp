/*
 * Checks how a split archive gives back disk space: cutting the stream from its end, freeing
 * blocks inside it and deleting its parts. Set writes three equal parts and opens them as one
 * stream, so an offset in the stream maps to a part and a place in it. The tests change the set
 * through the storage functions, then look at the files themselves for size, content and allocated
 * ranges. The last two swap or add files behind the open storage, to show that a path alone does
 * not make a file part of the archive.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "archive/storage.h"
#include "platform/platform.h"
#include "support/scratch_dir.h"

namespace corvexia::storage {
namespace {

using corvexia::testing::data_ranges;
using corvexia::testing::pattern;
using corvexia::testing::read_file;
using corvexia::testing::release_test_roots;
using corvexia::testing::ScratchDir;
using corvexia::testing::write_file;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Members are destroyed in reverse order, so storage is let go before dir. parts keeps the sizes
// recorded at the start, whatever happens to the files later.
struct Set {
  ScratchDir dir;
  std::vector<Part> parts;
  StoragePtr storage;

  explicit Set(uint64_t part_size, const fs::path& root = {}) : dir(root) {
    for (uint64_t i = 0; i < 3; ++i) {
      fs::path p = dir / ("a.7z.00" + std::to_string(i + 1));
      // The part number seeds the pattern, so bytes that end up in the wrong part show up in a
      // comparison.
      write_file(p, pattern(part_size, static_cast<unsigned>(i)));
      parts.push_back(Part{p, i * part_size, part_size});
    }
    auto s = open_parts(parts, true);
    EXPECT_TRUE(s) << s.error().chain();
    storage = *s;
  }
  // Current file sizes, -1 for a missing file.
  std::vector<int64_t> sizes() const {
    // Read from the disk each time, so the result shows what an operation really did to the files.
    std::vector<int64_t> out;
    for (const Part& p : parts) {
      out.push_back(fs::exists(p.path) ? static_cast<int64_t>(fs::file_size(p.path)) : -1);
    }
    return out;
  }
};

TEST(ShrinkTo, CutsTheStreamBackFromItsEnd) {
  struct Case {
    uint64_t length;
    std::vector<int64_t> sizes;
  };
  // A part that starts at or after the new length is deleted, except the first, which stays even
  // at 0 bytes. For 150, part 0 ends at 100 and is whole, part 1 keeps 50 and part 2, starting at
  // 200, goes. At exactly 200 part 2 goes as well.
  const std::vector<Case> cases = {
      {300, {100, 100, 100}}, {250, {100, 100, 50}}, {200, {100, 100, -1}},
      {150, {100, 50, -1}},   {100, {100, -1, -1}},  {30, {30, -1, -1}},
      {0, {0, -1, -1}},
  };
  for (const Case& c : cases) {
    Set set(100);
    ASSERT_TRUE(shrink_to(*set.storage, c.length)) << c.length;
    EXPECT_EQ(set.sizes(), c.sizes) << c.length;
    // Missing later parts are accepted, and what is left adds up to the new length.
    EXPECT_EQ(*check_parts(set.parts), c.length);
  }
}

TEST(ShrinkTo, SkipsDeletedPartsAndNeverGrowsOne) {
  Set set(100);
  fs::remove(set.parts[2].path);
  fs::resize_file(set.parts[1].path, 20);
  // Length 150 would allow part 1 its first 50 bytes, but it has only 20 and is not extended.
  ASSERT_TRUE(shrink_to(*set.storage, 150));
  EXPECT_EQ(set.sizes(), (std::vector<int64_t>{100, 20, -1}));
  fs::resize_file(set.parts[0].path, 60);
  // Part 1 starts at 100, past the new end, and is deleted. Part 0 could hold 80 bytes but stays
  // at 60.
  ASSERT_TRUE(shrink_to(*set.storage, 80));
  EXPECT_EQ(set.sizes(), (std::vector<int64_t>{60, -1, -1}));
}

TEST(ShortenTo, CutsEveryPartBackToItsRecordedSize) {
  Set set(100);
  // Part 0 now has 10 bytes more than recorded. They lie outside the stream, so shortening must
  // remove them although the new end is in part 1.
  write_file(set.parts[0].path, pattern(110));
  ASSERT_TRUE(shorten_to(*set.storage, 150));
  EXPECT_EQ(set.sizes(), (std::vector<int64_t>{100, 50, -1}));
  EXPECT_EQ(read_file(set.parts[0].path), pattern(100));
  // A later part already gone is skipped.
  ASSERT_TRUE(shorten_to(*set.storage, 120));
  EXPECT_EQ(set.sizes(), (std::vector<int64_t>{100, 20, -1}));
  // With part 1 gone, the same call must still succeed and must not create the file again.
  fs::remove(set.parts[1].path);
  ASSERT_TRUE(shorten_to(*set.storage, 120));
  EXPECT_EQ(set.sizes(), (std::vector<int64_t>{100, -1, -1}));
}

TEST(DeleteArchive, DeletesEveryPartEvenWithLaterOnesGone) {
  Set set(100);
  fs::remove(set.parts[2].path);
  ASSERT_TRUE(delete_archive(std::move(set.storage)));
  EXPECT_EQ(set.sizes(), (std::vector<int64_t>{-1, -1, -1}));
}

TEST(KeepGuard, RefusesEveryChange) {
  Set set(100);
  set.storage->set_keep_guard(true);
  // The message names the first part, whichever operation is refused and wherever its range lies.
  const std::string message =
      "refusing to modify " + set.parts[0].path.string() + ": this extraction keeps the archive";
  const auto bytes = pattern(10);
  std::vector<Result<void>> results;
  results.push_back(write_at(*set.storage, 0, bytes));
  results.push_back(shrink_to(*set.storage, 10));
  results.push_back(shorten_to(*set.storage, 10));
  auto released = release_range(*set.storage, 0, 300);
  // release_range returns a bool on success, so its result is reduced to success or error to fit
  // the list.
  results.push_back(released ? Result<void>() : fail(released.error()));
  results.push_back(delete_archive(set.storage));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), message);
  }
  EXPECT_EQ(set.sizes(), (std::vector<int64_t>{100, 100, 100}));
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(read_file(set.parts[i].path), pattern(100, i));
}

constexpr uint64_t KiB = 1024;

TEST(ReleaseRange, FreesTheWholeBlocksInsideTheRangeOnEveryVolume) {
  for (const fs::path& root : release_test_roots()) {
    SCOPED_TRACE(root.string());
    Set set(256 * KiB, root);
    uint64_t before = platform::stat_path(set.parts[1].path, true)->allocated;
    // The space must really be allocated at first, or the 0 expected after the release would prove
    // nothing.
    ASSERT_GE(before, 256 * KiB);
    // [100 KiB, 600 KiB): part 0 holds [100 KiB, 256 KiB), part 1 all of it, part 2 [0, 88 KiB).
    auto released = release_range(*set.storage, 100 * KiB, 600 * KiB);
    ASSERT_TRUE(released) << released.error().chain();
    EXPECT_TRUE(*released);
    // Only whole blocks are freed: in part 0 the start is rounded up from 100 to 128 KiB, and in
    // part 2 the end is rounded down from 88 to 64 KiB.
    EXPECT_EQ(data_ranges(set.parts[0].path), (Ranges{{0, 128 * KiB}}));
    EXPECT_EQ(data_ranges(set.parts[1].path), Ranges{});
    EXPECT_EQ(data_ranges(set.parts[2].path), (Ranges{{64 * KiB, 256 * KiB}}));
    EXPECT_EQ(platform::stat_path(set.parts[1].path, true)->allocated, 0u);
    // Releasing leaves holes and does not shorten the files, so offsets in the stream stay valid.
    EXPECT_EQ(set.sizes(), (std::vector<int64_t>{256 * KiB, 256 * KiB, 256 * KiB}));

    // Bytes outside the released blocks are intact; the blocks read as zeros.
    auto part0 = read_file(set.parts[0].path);
    auto expected0 = pattern(256 * KiB, 0);
    std::fill(expected0.begin() + 128 * KiB, expected0.end(), std::byte{0});
    EXPECT_EQ(part0, expected0);
    auto part2 = read_file(set.parts[2].path);
    auto expected2 = pattern(256 * KiB, 2);
    std::fill(expected2.begin(), expected2.begin() + 64 * KiB, std::byte{0});
    EXPECT_EQ(part2, expected2);
  }
}

TEST(ReleaseRange, SmallRangeAcrossPartsReleasesNothingAndSucceeds) {
  Set set(100);
  // The range takes 10 bytes of part 0, the 100 of part 1 and 10 of part 2, none of them a whole
  // block. The result is still true: it does not say that anything was freed.
  auto released = release_range(*set.storage, 90, 210);
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(read_file(set.parts[i].path), pattern(100, i));
  EXPECT_TRUE(*release_range(*set.storage, 500, 600));  // no part overlaps
}

TEST(ReleaseRange, VolumeWithoutSparseFilesReportsFalseAfterTheFirstPart) {
  Set set(256 * KiB);
  platform::testing::inject_punch_hole_errno(EOPNOTSUPP);
  auto released = release_range(*set.storage, 0, 768 * KiB);
  // Reset before the assertions, since a failed ASSERT leaves the test and the injected error
  // would reach later ones.
  platform::testing::inject_punch_hole_errno(0);
  ASSERT_TRUE(released) << released.error().chain();
  // An unsupported volume is reported as false, not as an error, and the data stays as it was.
  EXPECT_FALSE(*released);
  for (const Part& p : set.parts) EXPECT_EQ(data_ranges(p.path), (Ranges{{0, 256 * KiB}}));
}

TEST(ReleaseRange, OtherFailuresNameThePart) {
  Set set(256 * KiB);
  platform::testing::inject_punch_hole_errno(EIO);
  // Part 1 covers 256 to 512 KiB, so this range lies in it alone and the error must name it.
  auto released = release_range(*set.storage, 300 * KiB, 400 * KiB);
  platform::testing::inject_punch_hole_errno(0);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().text(), "freeing space in " + set.parts[1].path.string());
  EXPECT_EQ(released.error().os_code(), EIO);
}

// A part after the first that is swapped once the set is open (for a link to another file, or for
// another file) is changed through the handle the opening took: the other file keeps every byte,
// and deleting the set leaves it where it is.
TEST(LaterParts, AFileSwappedInAfterOpeningIsNeverChanged) {
  using Change = std::function<Result<void>(Storage&)>;
  struct Operation {
    const char* name;
    Change change;
  };
  // Each operation reaches into part 1. A length of 300 KiB would cut it to 44 KiB, and write_at
  // would start 44 KiB into it. delete_archive does nothing here because each round ends with that
  // call anyway.
  const std::vector<Operation> operations = {
      {"shrink_to", [](Storage& s) { return shrink_to(s, 300 * KiB); }},
      {"shorten_to", [](Storage& s) { return shorten_to(s, 300 * KiB); }},
      {"release_range",
       [](Storage& s) -> Result<void> {
         auto released = release_range(s, 0, 768 * KiB);
         if (!released) return fail(std::move(released).error());
         return {};
       }},
      {"write_at", [](Storage& s) { return write_at(s, 300 * KiB, pattern(1000, 9)); }},
      {"delete_archive", [](Storage&) { return Result<void>(); }},
  };
  enum class Swap { Link, OtherFile };
  for (const Swap swap : {Swap::Link, Swap::OtherFile}) {
    for (const Operation& op : operations) {
      SCOPED_TRACE(std::string(op.name) + (swap == Swap::Link ? " through a link" : " on another file"));
      Set set(256 * KiB);
      ScratchDir elsewhere;
      const fs::path victim = elsewhere / "victim";
      write_file(victim, pattern(256 * KiB, 7));
      const fs::path& part1 = set.parts[1].path;
      // A rename leaves the open handle on the same file, so the storage still holds the real part
      // while its path is free for another.
      fs::rename(part1, elsewhere / "moved-away");
      if (swap == Swap::Link) {
        fs::create_symlink(victim, part1);
      } else {
        fs::copy_file(victim, part1);
      }
      // The file to protect: the target of the link, or the copy now standing at the part's path.
      const fs::path other = swap == Swap::Link ? victim : part1;
      auto changed = op.change(*set.storage);
      // The change itself succeeds, as it goes to the file that was moved away; only deletion,
      // which works by path, is refused.
      EXPECT_TRUE(changed) << changed.error().chain();
      auto deleted = delete_archive(set.storage);
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error().chain(),
                "deleting " + part1.string() + ": it was replaced since it was opened, so it was left as it is");
      EXPECT_EQ(read_file(other), pattern(256 * KiB, 7));
      EXPECT_EQ(data_ranges(other), (Ranges{{0, 256 * KiB}}));
      // symlink_status does not follow links, so in the link case this checks the link itself and
      // not its target.
      EXPECT_TRUE(fs::exists(fs::symlink_status(part1)));
    }
  }
}

// A part that was missing when the set was opened (deleted by an earlier run) is not the archive's
// when a file appears at its path: it is neither written nor deleted.
TEST(LaterParts, AFileThatAppearsWhereAPartWasMissingIsNotTheArchives) {
  ScratchDir dir;
  std::vector<PartRecord> records;
  for (unsigned i = 0; i < 3; ++i) {
    records.push_back(PartRecord{dir / ("a.7z.00" + std::to_string(i + 1)), 100});
    // The third part is recorded but not written, so the set is opened with it missing.
    if (i < 2) write_file(records.back().path, pattern(100, i));
  }
  auto storage = open_recorded_parts(records, true);
  ASSERT_TRUE(storage) << storage.error().chain();
  write_file(records[2].path, pattern(100, 7));
  // The stream would now end 50 bytes into part 2, yet the new file there must keep its 100 bytes,
  // as the last check confirms.
  ASSERT_TRUE(shorten_to(**storage, 250));
  auto deleted = delete_archive(*storage);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().chain(), "deleting " + records[2].path.string() +
                                         ": it is not the file that was opened as part of the archive, so it was "
                                         "left as it is");
  EXPECT_EQ(read_file(records[2].path), pattern(100, 7));
}

}  // namespace
}  // namespace corvexia::storage

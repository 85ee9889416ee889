// One large stored or Deflate file extracted in place with resume points inside it, over ZIPs made
// at test time with small tuning (1 MiB points): the archive's allocated size falls behind the
// points, released ranges are holes, and paused or broken-off runs resume from the journal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "engine/engine_internal.h"
#include "archive/space.h"
#include "support/deflate_blocks.h"
#include "support/inplace_session.h"
#include "support/scratch_dir.h"
#include "support/unprivileged.h"

namespace corvexia::engine {
namespace {

namespace fs = std::filesystem;
using corvexia::testing::ScratchDir;
using ::testing::HasSubstr;

constexpr uint64_t MiB = 1048576;

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string chain_of(const RunOutcome& outcome) {
  if (const auto* failed = std::get_if<Failed>(&outcome)) return failed->error.chain();
  return std::holds_alternative<Paused>(outcome) ? "paused" : "finished";
}

// Text that Deflate takes to about three quarters: it compresses, yet each release gives back
// most of what the output takes.
std::string random_text(size_t n, unsigned seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 gen(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = kAlphabet[gen() % 64];
  return s;
}

void punch_normally() { platform::testing::inject_punch_hole_errno(0); }
void set_free(std::optional<uint64_t> bytes) {
  if (bytes) {
    platform::testing::inject_free_space([b = *bytes] { return b; });
  } else {
    platform::testing::inject_free_space({});
  }
}

Tuning small_tuning() {
  Tuning t;
  t.batch_budget = 64 * 1024;
  t.large_entry = 4 * MiB;
  t.point_spacing = MiB;
  return t;
}

// Opens or resumes the extraction of zip into out with small tuning, pausing once pause_after
// bytes are written; each_chunk sees the running total after every chunk.
RunOutcome run_inplace(const fs::path& zip, const fs::path& out, uint64_t pause_after = UINT64_MAX,
                       std::function<void(uint64_t)> each_chunk = {}) {
  auto p = corvexia::testing::open_inplace(zip, out, false);
  if (!p) return Failed{p.error()};
  auto pause = std::make_shared<PauseFlag>(false);
  auto written = std::make_shared<uint64_t>(0);
  p->pause = pause.get();
  p->tuning = small_tuning();
  p->on_written = [=](uint64_t n) {
    if ((*written += n) >= pause_after) *pause = true;
    if (each_chunk) each_chunk(*written);
  };
  return run_extraction(std::move(*p));
}

journal::Journal journal_of(const fs::path& zip) {
  auto read = journal::read_journal(journal::derive_state_paths(platform::absolute_path(zip)));
  EXPECT_TRUE(read.has_value());
  return read ? read->journal : journal::Journal{};
}

struct LargeEntryTest : ::testing::TestWithParam<bool> {
  ScratchDir dir;
  fs::path src = dir / "src";
  fs::path out = dir / "out";
  fs::path zip = dir / "a.zip";
  static constexpr uint64_t kBigSize = 64 * MiB;

  void TearDown() override {
    punch_normally();
    set_free(std::nullopt);
    platform::testing::inject_folder_flush({});
  }

  bool stored() const { return GetParam(); }

  // A ZIP of a small file, the large one and another small file, so batches run on both sides.
  void make_zip(fs::perms big_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read) {
    fs::create_directories(src / "d");
    corvexia::testing::write_file(src / "a.txt", random_text(30000, 1));
    corvexia::testing::write_file(src / "big.bin", random_text(kBigSize, 2));
    fs::permissions(src / "big.bin", big_mode);
    corvexia::testing::write_file(src / "d" / "b.txt", random_text(50000, 3));
    const std::string level = stored() ? "-0" : "-6";
    ASSERT_EQ(sh("cd '" + src.string() + "' && zip -q " + level + " '" + zip.string() + "' a.txt big.bin d/b.txt"), 0);
  }

  bool same_as_source() { return sh("diff -r '" + src.string() + "' '" + out.string() + "' >/dev/null") == 0; }

  // With `available` bytes free on the volume (the real figure when none).
  RunOutcome run(std::optional<uint64_t> available, uint64_t pause_after = UINT64_MAX,
                 std::function<void(uint64_t)> each_chunk = {}) {
    set_free(available);
    return run_inplace(zip, out, pause_after, std::move(each_chunk));
  }
  journal::Journal read_journal() { return journal_of(zip); }
};

// Less free space than the file needs, yet plenty for one stretch between points.
constexpr uint64_t kAvailable = 40 * MiB;

TEST_P(LargeEntryTest, ExtractsInPlaceGivingSpaceBackAtEveryPoint) {
  make_zip();
  const uint64_t before = *archive::space::allocated_size(zip);
  std::vector<uint64_t> allocated;
  auto outcome = run(kAvailable, UINT64_MAX, [&](uint64_t) {
    if (auto a = archive::space::allocated_size(zip)) allocated.push_back(*a);
  });
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << chain_of(outcome);
  EXPECT_TRUE(same_as_source());
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(out / "big.bin.corvexia-part"));
  const auto seconds = [](const fs::path& path) {
    return std::chrono::duration_cast<std::chrono::seconds>(fs::last_write_time(path).time_since_epoch()).count();
  };
  EXPECT_LE(std::abs(seconds(out / "big.bin") - seconds(src / "big.bin")), 2);

  // The archive's allocated size falls at nearly every point (one per MiB) and never grows by
  // more than the file system's bookkeeping of the holes (an extent block now and then).
  ASSERT_FALSE(allocated.empty());
  size_t falls = 0;
  for (size_t k = 1; k < allocated.size(); ++k) {
    EXPECT_LE(allocated[k], allocated[k - 1] + 65536);
    if (allocated[k] < allocated[k - 1]) ++falls;
  }
  EXPECT_GE(falls, kBigSize / MiB - 4);
  EXPECT_LT(allocated.back(), before / 8);
}

// A large entry whose data does not match its recorded CRC-32 ends the run with a plain error: the
// mismatch is found by decoding, not by the archive's layout.
TEST_P(LargeEntryTest, ACrcMismatchEndsTheRunWithAPlainError) {
  make_zip();
  const std::vector<std::byte> raw = corvexia::testing::read_file(zip);
  std::string bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  // Change big.bin's CRC-32 in its central directory record and in its local header.
  bool changed = false;
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    if (bytes.compare(at + 46, 7, "big.bin") != 0) continue;
    size_t local = 0;
    for (size_t k = 0; k < 4; ++k) local |= size_t(static_cast<uint8_t>(bytes[at + 42 + k])) << (8 * k);
    bytes[at + 16] ^= 0x5a;
    bytes[local + 14] ^= 0x5a;
    changed = true;
  }
  ASSERT_TRUE(changed);
  corvexia::testing::write_file(zip, bytes);
  auto outcome = run(kAvailable);
  const auto* failed = std::get_if<Failed>(&outcome);
  ASSERT_NE(failed, nullptr) << chain_of(outcome);
  EXPECT_THAT(failed->error.chain(), HasSubstr("its data is damaged (CRC mismatch)"));
  EXPECT_FALSE(failed->error.has<Damaged>()) << failed->error.debug();
}

TEST_P(LargeEntryTest, PausedRunLeavesHolesAndResumesFromTheLastPoint) {
  make_zip();
  auto paused = run(kAvailable, 20 * MiB);
  ASSERT_TRUE(std::holds_alternative<Paused>(paused)) << chain_of(paused);

  const journal::Journal j = read_journal();
  ASSERT_TRUE(j.resume.has_value());
  EXPECT_GE(j.resume->written, 18 * MiB);
  EXPECT_LE(j.resume->written, 20 * MiB);
  const fs::path work = out / "big.bin.corvexia-part";
  ASSERT_TRUE(fs::exists(work));
  EXPECT_GE(fs::file_size(work), j.resume->written);

  // Everything from the data's start up to the point's 64 KiB block is a hole.
  const uint64_t point = j.resume->bit / 8;
  const uint64_t probe_from = point - 12 * MiB;
  int fd = ::open(zip.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const off_t data = ::lseek(fd, static_cast<off_t>(probe_from), SEEK_DATA);
  ::close(fd);
  EXPECT_GE(static_cast<uint64_t>(data), point / 65536 * 65536);

  // As after a crash: bytes beyond the point in the work file are cut and written again.
  {
    std::ofstream append(work, std::ios::binary | std::ios::app);
    append << std::string(12345, 'x');
  }
  auto resumed = run(kAvailable);
  ASSERT_TRUE(std::holds_alternative<Finished>(resumed)) << chain_of(resumed);
  EXPECT_TRUE(same_as_source());
  EXPECT_FALSE(fs::exists(zip.string() + ".corvexia"));
}

TEST_P(LargeEntryTest, ResumesWhenOnlyTheDestinationExistsAndStopsWhenBothAreGone) {
  make_zip();
  ASSERT_TRUE(std::holds_alternative<Paused>(run(kAvailable, 10 * MiB)));
  const fs::path work = out / "big.bin.corvexia-part";
  // As if the finished file had been renamed into place but the run stopped before committing.
  fs::rename(work, out / "big.bin");
  auto resumed = run(kAvailable, 30 * MiB);
  ASSERT_TRUE(std::holds_alternative<Paused>(resumed)) << chain_of(resumed);
  ASSERT_TRUE(fs::exists(work));

  fs::remove(work);
  auto missing = run(kAvailable);
  ASSERT_TRUE(std::holds_alternative<Failed>(missing));
  EXPECT_THAT(chain_of(missing),
              HasSubstr("big.bin.corvexia-part is missing, and the archive data it was extracted from is "
                        "already released, so this file cannot be completed"));
}

// A read-only file (0444) is written through a work file its owner can write, so that an
// unprivileged owner can continue it, also after it was renamed into place with its own mode;
// it ends with its own mode.
TEST_P(LargeEntryTest, AReadOnlyFileIsContinuedByItsUnprivilegedOwner) {
  make_zip(fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(std::holds_alternative<Paused>(run(kAvailable, 10 * MiB)));
  const fs::path work = out / "big.bin.corvexia-part";
  const uint32_t read_only = 0444 & ~platform::process_umask();
  ASSERT_TRUE(fs::exists(work));
  EXPECT_EQ(platform::stat_path(work, false)->mode & 0600, 0600u);
  // As if the finished file had been renamed into place with its mode before the commit.
  fs::rename(work, out / "big.bin");
  fs::permissions(out / "big.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  const std::optional<std::string> resumed = corvexia::testing::run_unprivileged(dir.path(), [&] {
    const RunOutcome paused = run(kAvailable, 30 * MiB);
    if (!std::holds_alternative<Paused>(paused)) return "first resume: " + chain_of(paused);
    const RunOutcome finished = run(kAvailable);
    if (!std::holds_alternative<Finished>(finished)) return "second resume: " + chain_of(finished);
    return std::string();
  });
  if (!resumed) GTEST_SKIP() << "no unprivileged user can run here";
  ASSERT_EQ(*resumed, "");
  EXPECT_TRUE(same_as_source());
  EXPECT_EQ(platform::stat_path(out / "big.bin", false)->mode & 07777, read_only);
}

TEST_P(LargeEntryTest, WithoutReleasingRangesTheFileGoesThroughABatch) {
  make_zip();
  platform::testing::inject_punch_hole_errno(EOPNOTSUPP);
  auto outcome = run(kAvailable);
  punch_normally();
  // The batch route needs room for the whole file, which it does not have.
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_THAT(chain_of(outcome), HasSubstr("not enough disk space to continue: 'big.bin' requires 67.1 MB"));
  EXPECT_FALSE(fs::exists(out / "big.bin.corvexia-part"));
  EXPECT_FALSE(read_journal().resume.has_value());
}

TEST_P(LargeEntryTest, AVolumeThatStopsReleasingEndsWithTheUncappedSpaceCheck) {
  make_zip();
  // The probe saw a volume that releases ranges; the first release inside the file does not.
  auto outcome = run(kAvailable, UINT64_MAX, [](uint64_t written) {
    if (written > MiB) platform::testing::inject_punch_hole_errno(EOPNOTSUPP);
  });
  punch_normally();
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_THAT(chain_of(outcome), HasSubstr("extracting 'big.bin': not enough disk space to continue: the next "
                                           "part of 'big.bin' requires"));
  EXPECT_THAT(chain_of(outcome), HasSubstr("Progress is saved; free up space and resume the extraction."));
  // The point stays recorded with its work file, so freeing space and running again continues.
  EXPECT_TRUE(read_journal().resume.has_value());
  EXPECT_TRUE(fs::exists(out / "big.bin.corvexia-part"));
  auto resumed = run(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Finished>(resumed)) << chain_of(resumed);
  EXPECT_TRUE(same_as_source());
}

// The folder flush after the rename of the journal that first names a point inside the file
// fails: the journal on disk names the point, and after a crash the older one might be back.
// The run stops, and a later run resumes from either.
TEST_P(LargeEntryTest, AJournalWriteThatFailsAfterItsRenameResumesFromEitherJournal) {
  const fs::path journal_path = zip.string() + ".corvexia";
  const auto text_of = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (bool older_back : {false, true}) {
    SCOPED_TRACE(older_back ? "the older journal" : "the newer journal");
    fs::remove_all(src);
    fs::remove_all(out);
    for (const char* suffix : {"", ".corvexia", ".corvexia-tail"}) fs::remove(zip.string() + suffix);
    make_zip();
    std::string older;
    bool failed = false;
    platform::testing::inject_folder_flush([&](const fs::path&) {
      if (failed) return 0;
      const std::string now = text_of(journal_path);
      if (now.find(R"("resume":{)") == std::string::npos) {
        older = now;
        return 0;
      }
      failed = true;
      return EIO;
    });
    auto stopped = run(kAvailable);
    platform::testing::inject_folder_flush({});
    ASSERT_TRUE(failed);
    ASSERT_TRUE(std::holds_alternative<Failed>(stopped)) << chain_of(stopped);
    EXPECT_THAT(chain_of(stopped), HasSubstr("extracting 'big.bin': replacing " +
                                             platform::absolute_path(journal_path).string() + ": Input/output error"));
    const journal::Journal j = read_journal();
    ASSERT_TRUE(j.resume.has_value());
    ASSERT_TRUE(fs::exists(out / "big.bin.corvexia-part"));
    EXPECT_GE(fs::file_size(out / "big.bin.corvexia-part"), j.resume->written);

    if (older_back) {
      ASSERT_EQ(older.find(R"("resume":{)"), std::string::npos);
      std::ofstream(journal_path, std::ios::binary | std::ios::trunc) << older;
    }
    auto resumed = run(kAvailable);
    ASSERT_TRUE(std::holds_alternative<Finished>(resumed)) << chain_of(resumed);
    EXPECT_TRUE(same_as_source());
  }
}

INSTANTIATE_TEST_SUITE_P(StoredAndDeflate, LargeEntryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stored" : "Deflate"; });

// --- Deflate blocks longer than the point spacing ---------------------------------------------

struct LongBlockTest : ::testing::Test {
  ScratchDir dir;
  fs::path out = dir / "out";
  fs::path zip = dir / "long.zip";
  std::string decoded;

  // A stored block, one fixed-Huffman block of about 3 MB, then blocks of about 200 KB whose
  // references reach back across the block boundaries.
  void make_zip() {
    corvexia::testing::DeflateBlocks blocks;
    blocks.stored(random_text(60000, 7));
    std::vector<corvexia::testing::DeflateBlocks::Round> rounds;
    for (uint32_t r = 0; r < 300; ++r) rounds.push_back({random_text(50, 100 + r), 40, 20000 + r * 7});
    blocks.fixed(rounds);
    for (int b = 0; b < 8; ++b) {
      rounds.clear();
      for (uint32_t r = 0; r < 20; ++r) rounds.push_back({random_text(30, 1000 + b * 20 + r), 40, 30000 + r});
      blocks.fixed(rounds, b == 7);
    }
    decoded = blocks.decoded();
    auto bytes = corvexia::testing::write_plain_zip(
        {{"small.txt", "a small file", {}}, {"big.bin", decoded, blocks.compressed()}});
    std::ofstream(zip, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  }

  void TearDown() override { set_free(std::nullopt); }

  // Less free space than the file needs, so it takes the large-entry route; once shrink_after
  // bytes are written the volume looks nearly full.
  RunOutcome run(uint64_t shrink_after, uint64_t pause_after) {
    set_free(4 * MiB + MiB / 2);
    return run_inplace(zip, out, pause_after, [=](uint64_t written) {
      if (written >= shrink_after) set_free(MiB);
    });
  }
};

TEST_F(LongBlockTest, TheGeneratedArchiveIsSound) {
  make_zip();
  ASSERT_EQ(sh("unzip -tq '" + zip.string() + "' >/dev/null"), 0);
  EXPECT_GT(decoded.size(), 4 * MiB);
}

TEST_F(LongBlockTest, NoPointInsideALongBlockStopsWhenTheDiskIsNearlyFull) {
  make_zip();
  auto ran = run(MiB / 2, UINT64_MAX);
  ASSERT_TRUE(std::holds_alternative<Failed>(ran)) << chain_of(ran);
  const std::string text = chain_of(ran);
  EXPECT_THAT(text, HasSubstr("extracting 'big.bin': not enough disk space to continue: the compressed data of "
                              "this entry has no resume point in the last 1."));
  EXPECT_THAT(text, HasSubstr(" MB, so its archive space cannot be released yet. "));
  EXPECT_THAT(text, HasSubstr("more is required (the remainder of this file). Progress is saved; free up space "
                              "and resume the extraction."));
  // Nothing was recorded, so the work file is gone and a later run starts afresh.
  EXPECT_FALSE(fs::exists(out / "big.bin.corvexia-part"));
}

TEST_F(LongBlockTest, APauseBeforeAnyPointLeavesNoWorkFile) {
  make_zip();
  auto paused = run(UINT64_MAX, 500000);
  ASSERT_TRUE(std::holds_alternative<Paused>(paused)) << chain_of(paused);
  EXPECT_FALSE(journal_of(zip).resume.has_value());
  EXPECT_FALSE(fs::exists(out / "big.bin.corvexia-part"));
  set_free(std::nullopt);
  auto outcome = run_inplace(zip, out);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << chain_of(outcome);
  EXPECT_EQ(corvexia::testing::read_file(out / "big.bin").size(), decoded.size());
}

TEST_F(LongBlockTest, ResumeRebuildsTheWindowFromTheWorkFile) {
  make_zip();
  // Past the long block and one point after it.
  auto paused = run(UINT64_MAX, decoded.size() - 300000);
  ASSERT_TRUE(std::holds_alternative<Paused>(paused)) << chain_of(paused);
  const auto resume = journal_of(zip).resume;
  ASSERT_TRUE(resume.has_value());
  EXPECT_GT(resume->written, 3 * MiB);

  set_free(std::nullopt);
  auto outcome = run_inplace(zip, out);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << chain_of(outcome);
  EXPECT_EQ(corvexia::testing::read_file(out / "big.bin").size(), decoded.size());
  EXPECT_TRUE(corvexia::testing::read_file(out / "big.bin") ==
              std::vector<std::byte>(reinterpret_cast<const std::byte*>(decoded.data()),
                                     reinterpret_cast<const std::byte*>(decoded.data()) + decoded.size()));
}

// --- reopening a work file ----------------------------------------------------------------------

TEST(ReopenPartial, CutsBackRefusesShortFilesAndNonFiles) {
  ScratchDir dir;
  auto tree = *platform::Tree::open(dir.path());
  corvexia::testing::write_file(dir / "f.corvexia-part", std::string(5000, 'a'));
  auto file = reopen_partial(tree, "f", "f.corvexia-part", 3000);
  ASSERT_TRUE(file.has_value()) << file.error().chain();
  file->close();
  EXPECT_EQ(fs::file_size(dir / "f.corvexia-part"), 3000u);

  auto shorter = reopen_partial(tree, "f", "f.corvexia-part", 4000);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().chain(), (dir / "f.corvexia-part").string() +
                                         " is shorter than when its progress was saved; the extraction cannot continue");

  fs::create_directory(dir / "g.corvexia-part");
  fs::create_symlink(dir / "f.corvexia-part", dir / "h.corvexia-part");
  for (const char* name : {"g.corvexia-part", "h.corvexia-part"}) {
    auto refused = reopen_partial(tree, "x", name, 10);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().chain(), HasSubstr("reopening " + (dir / name).string()));
    EXPECT_THAT(refused.error().chain(), HasSubstr("it is not a regular file"));
  }
  // Nothing written yet: a new work file, or the empty one a point at the file's first byte kept;
  // never one that holds data.
  EXPECT_FALSE(reopen_partial(tree, "f", "f.corvexia-part", 0).has_value());
  EXPECT_TRUE(reopen_partial(tree, "n", "n.corvexia-part", 0).has_value());
  EXPECT_TRUE(reopen_partial(tree, "n", "n.corvexia-part", 0).has_value());
}

}  // namespace
}  // namespace corvexia::engine

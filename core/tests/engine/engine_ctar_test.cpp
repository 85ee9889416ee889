// In-place extraction of tars inside one gzip or xz stream, made at test time with tar, gzip and
// xz, with resume points every MiB: releases behind the points, pauses and crashes resumed from
// the last point, volumes that cannot release ranges, and the single-block xz refusal.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

#include "archive/xz/tarxz.h"
#include "archive/xz/xz_container.h"
#include "engine/engine.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "session/session.h"
#include "archive/space.h"
#include "support/folder_flushes.h"
#include "support/inplace_session.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/unprivileged.h"
#include "support/xz_index.h"

namespace corvexia::engine {
namespace {

namespace fs = std::filesystem;
using corvexia::testing::ScratchDir;

constexpr uint64_t kMiB = 1048576;

int sh(const std::string& command) { return std::system(command.c_str()); }

// Bytes that compress somewhat, so that the streams hold many Deflate blocks.
std::string mixed(size_t size, unsigned seed) {
  std::string out;
  out.reserve(size);
  uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "stream ", "block "};
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    if (x % 3 == 0) {
      out += static_cast<char>(x >> 24);
    } else {
      out += words[(x >> 8) % 6];
    }
  }
  out.resize(size);
  return out;
}

// Bytes that do not compress.
std::string noise(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint64_t x = 0x2545F4914F6CDD1DULL ^ seed;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 32);
  }
  return out;
}

// What a tree holds: files with their bytes, mode and time, folders, links with their targets,
// and which files share one inode.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::map<std::string, std::pair<uint64_t, uint64_t>> inode_of;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "folder";
    } else {
      auto bytes = corvexia::testing::read_file(it->path());
      std::string text = fmt::format("file {:o} {} ", st.st_mode & 0777, st.st_mtim.tv_sec);
      text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      out[rel] = std::move(text);
      inode_of[rel] = {st.st_dev, st.st_ino};
    }
  }
  std::map<std::pair<uint64_t, uint64_t>, std::string> first_of_inode;
  for (const auto& [rel, inode] : inode_of) {
    auto [first, fresh] = first_of_inode.try_emplace(inode, rel);
    if (!fresh) out[rel] += " same as " + first->second;
  }
  return out;
}

struct Made {
  std::string name;
  std::string compress;  // reads the tar on standard input and writes the archive on standard output
};

struct InPlaceStreamTest : ::testing::TestWithParam<Made> {
  ScratchDir dir;
  fs::path src = dir / "src";
  fs::path out = dir / "out";
  fs::path ref = dir / "ref";
  fs::path archive = dir / ("a." + GetParam().name);
  std::vector<uint64_t> sizes;      // every ArchiveSize report
  std::vector<uint64_t> allocated;  // the archive's allocated size at each report

  // About 11 MiB in files of many sizes, one of 5 MiB (read-only), with folders, links and an empty
  // file.
  void make_archive(const std::string& compress) {
    fs::create_directories(src / "docs/deep");
    fs::create_directories(src / "empty-folder");
    corvexia::testing::write_file(src / "docs/big.bin", mixed(5 * kMiB + 1234, 1));
    for (int f = 0; f < 24; ++f) {
      corvexia::testing::write_file(src / fmt::format("docs/deep/f{}.txt", f),
                                    mixed(static_cast<size_t>((f * 104729) % 400000), 10 + f));
    }
    corvexia::testing::write_file(src / "docs/middle.bin", mixed(2 * kMiB + 77, 2));
    corvexia::testing::write_file(src / "zero", std::string());
    ASSERT_EQ(sh("cd '" + src.string() + "' && ln -s docs/big.bin link && ln docs/middle.bin hard && "
                 "chmod 640 docs/middle.bin && chmod 444 docs/big.bin && find . -exec touch -h -d '2022-05-06 07:08:09' {} +"),
              0);
    // Written back at once: the blocks a file system gives the archive at its writeback (an
    // extent block, say) are then counted before any run measures its allocated size.
    ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf - . | " + compress + " > '" + archive.string() +
                 "' && sync '" + archive.string() + "'"),
              0);
    fs::create_directories(ref);
    ASSERT_EQ(sh("tar -xf '" + archive.string() + "' -C '" + ref.string() + "'"), 0);
  }

  // Starts or resumes the extraction with 1 MiB points; pause_after pauses the run once that many
  // bytes are written, crash_after ends it abruptly (nothing flushed, nothing cleaned up) once
  // that many are written after the first release.
  RunOutcome run(uint64_t pause_after = UINT64_MAX, uint64_t crash_after = UINT64_MAX, bool keep = false) {
    auto p = corvexia::testing::open_inplace(archive, out, keep);
    if (!p) return Failed{p.error()};
    auto pause = std::make_shared<PauseFlag>(false);
    auto written = std::make_shared<uint64_t>(0);
    auto after_release = std::make_shared<std::optional<uint64_t>>();
    p->pause = pause.get();
    p->tuning.point_spacing = kMiB;
    p->on_written = [=](uint64_t n) {
      if ((*written += n) >= pause_after) *pause = true;
      if (*after_release && (**after_release += n) >= crash_after) throw std::runtime_error("crash");
    };
    p->on_archive_size = [this, after_release](uint64_t n) {
      sizes.push_back(n);
      allocated.push_back(fs::exists(archive) ? *archive::space::allocated_size(archive) : 0);
      if (!*after_release) *after_release = 0;
    };
    try {
      return run_extraction(std::move(*p));
    } catch (const std::runtime_error&) {
      return Failed{Error::msg("crashed")};
    }
  }

  static std::string shown(const RunOutcome& outcome) {
    if (auto* failed = std::get_if<Failed>(&outcome)) return failed->error.chain();
    return std::holds_alternative<Paused>(outcome) ? "paused" : "finished";
  }

  std::optional<journal::Journal> journal_now() {
    auto read = journal::read_journal(journal::derive_state_paths(platform::absolute_path(archive)));
    if (!read) return std::nullopt;
    return read->journal;
  }

  void expect_done() {
    EXPECT_EQ(snapshot(out), snapshot(ref));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(archive.string() + ".corvexia"));
    EXPECT_FALSE(fs::exists(archive.string() + ".corvexia-tail"));
  }
};

// The blocks of the first xz stream of the file at `path`, `size` bytes long.
void read_xz_blocks(const fs::path& path, uint64_t size, std::vector<xz::XzBlock>& blocks) {
  auto storage = storage::open_volumes(path, false);
  ASSERT_TRUE(storage) << storage.error().chain();
  auto reader = storage::reader_at(**storage);
  auto streams = xz::read_streams(reader, size, 0);
  ASSERT_TRUE(streams) << streams.error().chain();
  blocks = streams->at(0).blocks;
}

bool releases_here(const fs::path& folder) { return archive::space::probe_volume(folder / "probe-anchor").releases_inside; }

TEST_P(InPlaceStreamTest, ReleasesBehindEveryPointAndMatchesTar) {
  make_archive(GetParam().compress);
  if (!releases_here(dir.path())) GTEST_SKIP() << "this volume cannot release ranges";
  const uint64_t length = fs::file_size(archive);
  const uint64_t allocated_before = *archive::space::allocated_size(archive);

  const RunOutcome outcome = run();
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << shown(outcome);
  expect_done();

  // A report after every point, then 0 at the commit; the archive's held and allocated sizes
  // fall at each one.
  ASSERT_GE(sizes.size(), 4u);
  EXPECT_EQ(sizes.back(), 0u);
  for (size_t k = 0; k + 1 < sizes.size(); ++k) {
    EXPECT_LT(sizes[k], k == 0 ? length : sizes[k - 1]);
    EXPECT_LT(allocated[k], k == 0 ? allocated_before : allocated[k - 1]) << k;
  }
}

TEST_P(InPlaceStreamTest, PausesInsideFilesResumeAtTheLastPoint) {
  make_archive(GetParam().compress);
  const uint64_t length = fs::file_size(archive);
  bool inside_a_file = false;
  int rounds = 0;
  for (;; ++rounds) {
    ASSERT_LT(rounds, 60);
    const RunOutcome outcome = run(2560 * 1024);
    if (std::holds_alternative<Finished>(outcome)) break;
    ASSERT_TRUE(std::holds_alternative<Paused>(outcome)) << shown(outcome);
    auto j = journal_now();
    ASSERT_TRUE(j);
    if (j->resume) {
      ASSERT_TRUE(j->resume->stream);
      if (j->resume->stream->at.tag == archive::TarAt::File) {
        inside_a_file = true;
        // The continued file is kept, under its work name or (completed after the point) its
        // own; it may hold more than the point records.
        const fs::path dest = out / j->resume->stream->at.path;
        const fs::path work = dest.string() + std::string(kWorkSuffix);
        ASSERT_TRUE(fs::exists(work) || fs::exists(dest));
        EXPECT_GE(fs::file_size(fs::exists(work) ? work : dest), j->resume->written);
      }
    }
    EXPECT_EQ(fs::file_size(archive), length);  // released, never cut, until the end
  }
  EXPECT_GT(rounds, 3);
  EXPECT_TRUE(inside_a_file);
  expect_done();
}

// The read-only file continued from a point inside it: its work file can be written by its owner,
// so an unprivileged owner resumes it, and it ends with its own mode.
TEST_P(InPlaceStreamTest, AReadOnlyFileIsContinuedByItsUnprivilegedOwner) {
  make_archive(GetParam().compress);
  const fs::path work = out / ("docs/big.bin" + std::string(kWorkSuffix));
  for (int rounds = 0;; ++rounds) {
    ASSERT_LT(rounds, 60);
    const RunOutcome outcome = run(kMiB + kMiB / 2);
    ASSERT_TRUE(std::holds_alternative<Paused>(outcome)) << shown(outcome);
    auto j = journal_now();
    ASSERT_TRUE(j);
    if (j->resume && j->resume->stream && j->resume->stream->at.tag == archive::TarAt::File &&
        j->resume->stream->at.path.ends_with("docs/big.bin") && fs::exists(work)) {
      break;
    }
  }
  EXPECT_EQ(platform::stat_path(work, false)->mode & 0600, 0600u);
  const std::optional<std::string> resumed = corvexia::testing::run_unprivileged(dir.path(), [&] {
    const RunOutcome outcome = run();
    return std::holds_alternative<Finished>(outcome) ? std::string() : shown(outcome);
  });
  if (!resumed) GTEST_SKIP() << "no unprivileged user can run here";
  ASSERT_EQ(*resumed, "");
  expect_done();
}

TEST_P(InPlaceStreamTest, ACrashAfterAPointResumes) {
  make_archive(GetParam().compress);
  if (!releases_here(dir.path())) GTEST_SKIP() << "this volume cannot release ranges";
  // Several crashes, each some way past a release, with files begun and finished after the point.
  int crashes = 0;
  for (uint64_t after : {700 * 1024, 1800 * 1024, 300 * 1024}) {
    const RunOutcome outcome = run(UINT64_MAX, after);
    if (std::holds_alternative<Finished>(outcome)) break;
    ASSERT_EQ(shown(outcome), "crashed");
    ++crashes;
    auto j = journal_now();
    ASSERT_TRUE(j && j->resume && j->resume->stream);
  }
  EXPECT_GE(crashes, 2);
  const RunOutcome outcome = run();
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << shown(outcome);
  expect_done();
}

TEST_P(InPlaceStreamTest, AVolumeThatCannotReleaseKeepsTheArchiveWholeUntilTheEnd) {
  make_archive(GetParam().compress);
  platform::testing::inject_punch_hole_errno(EOPNOTSUPP);
  const uint64_t allocated_before = *archive::space::allocated_size(archive);
  RunOutcome first = run(4 * kMiB);
  const uint64_t allocated_paused = *archive::space::allocated_size(archive);
  RunOutcome second = run();
  platform::testing::inject_punch_hole_errno(0);
  ASSERT_TRUE(std::holds_alternative<Paused>(first)) << shown(first);
  ASSERT_TRUE(std::holds_alternative<Finished>(second)) << shown(second);
  EXPECT_EQ(allocated_paused, allocated_before);
  EXPECT_EQ(sizes, std::vector<uint64_t>{0});  // only the final commit reports
  expect_done();
}

TEST_P(InPlaceStreamTest, KeepingTheArchiveRecordsPointsButChangesNothing) {
  make_archive(GetParam().compress);
  const auto original = corvexia::testing::read_file(archive);
  ASSERT_TRUE(std::holds_alternative<Paused>(run(3 * kMiB, UINT64_MAX, true)));
  auto j = journal_now();
  ASSERT_TRUE(j && j->resume && j->resume->stream);
  const RunOutcome outcome = run(UINT64_MAX, UINT64_MAX, true);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << shown(outcome);
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(corvexia::testing::read_file(archive), original);
  EXPECT_EQ(snapshot(out), snapshot(ref));
  EXPECT_FALSE(fs::exists(archive.string() + ".corvexia"));
}

// The folder flush after the rename of the first journal whose point lies inside a file fails:
// the journal on disk names that point, and after a crash the older one might be back. The run
// stops, and a later run resumes from either.
TEST_P(InPlaceStreamTest, AJournalWriteThatFailsAfterItsRenameResumesFromEitherJournal) {
  const fs::path journal_path = archive.string() + ".corvexia";
  const auto text_of = [](const fs::path& path) {
    auto bytes = fs::exists(path) ? corvexia::testing::read_file(path) : std::vector<std::byte>{};
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  struct Unhook {
    ~Unhook() { platform::testing::inject_folder_flush({}); }
  } unhook;
  for (bool older_back : {false, true}) {
    SCOPED_TRACE(older_back ? "the older journal" : "the newer journal");
    for (const fs::path& folder : {src, out, ref}) fs::remove_all(folder);
    for (const char* suffix : {"", ".corvexia", ".corvexia-tail", ".corvexia-links"}) fs::remove(archive.string() + suffix);
    make_archive(GetParam().compress);
    std::string older;
    bool failed = false;
    platform::testing::inject_folder_flush([&](const fs::path&) {
      if (failed) return 0;
      const std::string now = text_of(journal_path);
      if (now.find(R"("at":{"file":)") == std::string::npos) {
        older = now;
        return 0;
      }
      failed = true;
      return EIO;
    });
    const RunOutcome stopped = run();
    platform::testing::inject_folder_flush({});
    ASSERT_TRUE(failed);
    ASSERT_TRUE(std::holds_alternative<Failed>(stopped)) << shown(stopped);
    EXPECT_EQ(shown(stopped), "replacing " + platform::absolute_path(journal_path).string() +
                                  ": Input/output error");
    auto j = journal_now();
    ASSERT_TRUE(j && j->resume && j->resume->stream && j->resume->stream->at.tag == archive::TarAt::File);
    const fs::path work = (out / j->resume->stream->at.path).string() + std::string(kWorkSuffix);
    ASSERT_TRUE(fs::exists(work));
    EXPECT_GE(fs::file_size(work), j->resume->written);

    if (older_back) std::ofstream(journal_path, std::ios::binary | std::ios::trunc) << older;
    const RunOutcome outcome = run();
    ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << shown(outcome);
    expect_done();
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, InPlaceStreamTest,
                         ::testing::Values(Made{"tar.gz", "gzip -6"},
                                           Made{"tar.xz", "xz -1 -T1 --block-size=786432"}),
                         [](const auto& info) { return info.param.name == "tar.gz" ? std::string("gzip") : "xz"; });

// xz blocks of 4 MiB offer a point only every 4 MiB of tar. Past 1 MiB since the last point the
// free space is read after every MiB written, and once less than 2 MiB is left the run stops with
// its progress saved; with room again it completes.
TEST(InPlaceStreamSpace, NoResumePointWhileTheVolumeFillsUpStopsTheRun) {
  ScratchDir dir;
  if (!releases_here(dir.path())) GTEST_SKIP() << "this volume cannot release ranges";
  const fs::path src = dir / "src";
  fs::create_directories(src);
  corvexia::testing::write_file(src / "big.txt", mixed(6 * kMiB, 3));
  const fs::path archive = dir / "b.tar.xz";
  ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf - . | xz -1 -T1 --block-size=4194304 > '" + archive.string() + "'"), 0);

  auto first = corvexia::testing::open_inplace(archive, dir / "out", false);
  ASSERT_TRUE(first) << first.error().chain();
  // 4.5 MiB free at the start (the start asks for 4 MiB: two release blocks, a point's distance
  // and a chunk), less what is written.
  std::atomic<uint64_t> written{0};
  platform::testing::inject_free_space([&] { return 4 * kMiB + kMiB / 2 - std::min(written.load(), 4 * kMiB); });
  PauseFlag pause{false};
  first->pause = &pause;
  first->tuning.point_spacing = kMiB;
  first->on_written = [&](uint64_t n) { written += n; };
  const RunOutcome stopped = run_extraction(std::move(*first));
  platform::testing::inject_free_space({});
  ASSERT_TRUE(std::holds_alternative<Failed>(stopped));
  const std::string message = std::get<Failed>(stopped).error.chain();
  EXPECT_TRUE(message.starts_with(
      "not enough disk space to continue: the compressed data has no resume point in the last 3."))
      << message;
  EXPECT_TRUE(message.ends_with(
      "MB more is required (the remainder of the archive). Progress is saved; free up space and resume the "
      "extraction."))
      << message;
  EXPECT_FALSE(fs::exists(dir / "out/big.txt.corvexia-part"));

  auto second = corvexia::testing::open_inplace(archive, dir / "out", false);
  ASSERT_TRUE(second) << second.error().chain();
  second->pause = &pause;
  second->tuning.point_spacing = kMiB;
  const RunOutcome outcome = run_extraction(std::move(*second));
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << std::get<Failed>(outcome).error.chain();
  EXPECT_EQ(corvexia::testing::read_file(dir / "out/big.txt"), corvexia::testing::read_file(src / "big.txt"));
}

// With 1 MiB xz blocks and a first file of 1 MiB less its two header records, the second file's
// data begins exactly at a block's end: a point lies at that file's very start, and the run
// paused there continues with the empty work file it kept.
TEST(InPlaceStreamPoint, APointAtAFilesFirstByteContinuesItsEmptyWorkFile) {
  ScratchDir dir;
  if (!releases_here(dir.path())) GTEST_SKIP() << "this volume cannot release ranges";
  const fs::path src = dir / "src";
  fs::create_directories(src);
  corvexia::testing::write_file(src / "a.bin", mixed(kMiB - 1024, 7));
  corvexia::testing::write_file(src / "b.bin", mixed(3 * kMiB, 8));
  const fs::path archive = dir / "p.tar.xz";
  ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf - a.bin b.bin | xz -1 -T1 --block-size=1048576 > '" +
               archive.string() + "'"),
            0);
  const fs::path out = dir / "out";
  for (bool first : {true, false}) {
    auto p = corvexia::testing::open_inplace(archive, out, false);
    ASSERT_TRUE(p) << p.error().chain();
    PauseFlag pause{false};
    p->pause = &pause;
    p->tuning.point_spacing = kMiB;
    if (first) p->on_archive_size = [&](uint64_t) { pause = true; };
    const RunOutcome outcome = run_extraction(std::move(*p));
    if (first) {
      ASSERT_TRUE(std::holds_alternative<Paused>(outcome));
      auto read = journal::read_journal(journal::derive_state_paths(platform::absolute_path(archive)));
      ASSERT_TRUE(read && read->journal.resume && read->journal.resume->stream);
      EXPECT_EQ(read->journal.resume->stream->at.path, "b.bin");
      EXPECT_EQ(read->journal.resume->written, 0u);
      EXPECT_EQ(fs::file_size(out / "b.bin.corvexia-part"), 0u);
    } else {
      ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << std::get<Failed>(outcome).error.chain();
    }
  }
  EXPECT_EQ(corvexia::testing::read_file(out / "a.bin"), corvexia::testing::read_file(src / "a.bin"));
  EXPECT_EQ(corvexia::testing::read_file(out / "b.bin"), corvexia::testing::read_file(src / "b.bin"));
}

// Pins the calling thread to its first processor while it lives, so that the processors it may
// use count one.
class OneProcessor {
 public:
  explicit OneProcessor(bool on) {
    if (!on || ::sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    pinned_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OneProcessor() {
    if (pinned_) ::sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

// Every block is decoded and checked while the archive is opened, those inside a file's data
// too: a damaged one (its CRC-64 wrong, or the index lying about its size) refuses the archive
// as damaged before anything is changed, on one thread or decoded ahead.
TEST(InPlaceStreamDamage, ADamagedBlockRefusesTheArchiveBeforeAnythingChanges) {
  ScratchDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src);
  corvexia::testing::write_file(src / "a.txt", mixed(1000, 11));
  corvexia::testing::write_file(src / "big.bin", mixed(4 * kMiB, 12));
  const fs::path made = dir / "made.tar.xz";
  ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf - a.txt big.bin | xz -1 -T1 --block-size=262144 > '" +
               made.string() + "'"),
            0);
  const auto original = corvexia::testing::read_file(made);
  const auto records = corvexia::testing::read_xz_index(original);
  ASSERT_GE(records.size(), 16u);
  // Block 11 holds bytes 2.75 to 3 MiB of the tar: inside big.bin.
  const size_t bad = 10;
  std::vector<xz::XzBlock> blocks;
  ASSERT_NO_FATAL_FAILURE(read_xz_blocks(made, original.size(), blocks));
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"check", "the archive's block 11 fails its CRC-64 check; it is damaged"},
      {"sizes", "the archive's block 11 decodes 512 bytes short of what its container says; it is damaged"},
  };
  for (const auto& c : cases) {
    for (const bool one_cpu : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, one_cpu ? "one processor" : "every processor"));
      const fs::path archive = dir / fmt::format("{}.tar.xz", c.name);
      const fs::path out = dir / fmt::format("out-{}", c.name);
      auto damaged = original;
      if (c.name == "check") {
        damaged[blocks[bad].check_pos + 2] ^= std::byte{0x10};
      } else {
        auto lying = records;
        lying[bad].uncompressed += 512;
        lying[bad + 1].uncompressed -= 512;
        damaged = corvexia::testing::with_xz_index(original, lying);
      }
      corvexia::testing::write_file(archive, damaged);
      // On one processor the blocks are decoded on the opening's own thread.
      OneProcessor pinned(one_cpu);
      auto p = corvexia::testing::open_inplace(archive, out, false);
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().has<Damaged>()) << p.error().debug();
      const std::string message = p.error().chain();
      EXPECT_NE(message.find("(nothing was changed)"), std::string::npos) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_EQ(corvexia::testing::read_file(archive), damaged);
      EXPECT_FALSE(journal::journal_exists(journal::derive_state_paths(platform::absolute_path(archive))));
      EXPECT_FALSE(fs::exists(out / "a.txt"));
      EXPECT_FALSE(fs::exists(out / "big.bin"));
    }
  }
}

// Sets the bytes of blocks an opening keeps for the extraction, while it lives.
struct KeepLimit {
  explicit KeepLimit(uint64_t bytes) { tarxz::testing::force_keep_limit(bytes); }
  ~KeepLimit() { tarxz::testing::force_keep_limit(std::nullopt); }
};

// The run takes the blocks the opening decoded and checked instead of decoding them again (as
// many as the limit let it keep, from the first on) and decodes the rest, on one thread or
// ahead; it extracts exactly what tar does and releases the archive as it goes.
TEST(InPlaceStreamHandOff, TheRunDecodesOnlyTheBlocksTheOpeningDidNotKeep) {
  ScratchDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "d");
  for (int k = 0; k < 5; ++k)
    corvexia::testing::write_file(src / fmt::format("d/f{}.bin", k), mixed(kMiB + 4000 * static_cast<size_t>(k), 60 + k));
  // The last block holds file data, so the run begins it before its last write.
  corvexia::testing::write_file(src / "z.bin", mixed(kMiB / 2, 70));
  const fs::path made = dir / "made.tar.xz";
  ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf - d z.bin | xz -1 -T1 --block-size=1048576 > '" + made.string() +
               "'"),
            0);
  const fs::path ref = dir / "ref";
  fs::create_directories(ref);
  ASSERT_EQ(sh("tar -xf '" + made.string() + "' -C '" + ref.string() + "'"), 0);
  struct Case {
    std::string name;
    std::optional<uint64_t> limit;  // none: the machine's
    std::optional<uint64_t> kept;   // none: every block but perhaps the last
  };
  const std::vector<Case> cases = {{"none", 0, 0}, {"three", 3 * kMiB, 3}, {"default", std::nullopt, std::nullopt}};
  for (uint32_t threads : {1u, 4u}) {
    for (const auto& c : cases) {
      const std::string tag = fmt::format("{}-{}", c.name, threads);
      SCOPED_TRACE(tag);
      const fs::path archive = dir / (tag + ".tar.xz");
      const fs::path out = dir / ("out-" + tag);
      fs::copy_file(made, archive);
      tarxz::testing::force_keep_limit(c.limit);
      struct Unforce {
        ~Unforce() { tarxz::testing::force_keep_limit(std::nullopt); }
      } unforce;
      auto p = corvexia::testing::open_inplace(archive, out, false);
      ASSERT_TRUE(p) << p.error().chain();
      auto* format = dynamic_cast<tarxz::TarXzFormat*>(p->archive->format.get());
      ASSERT_NE(format, nullptr);
      const uint64_t blocks = format->streams()[0].blocks.size();
      ASSERT_GE(blocks, 6u);
      const uint64_t kept = format->kept_blocks();
      if (c.kept) {
        EXPECT_EQ(kept, *c.kept);
      } else {
        EXPECT_GE(kept, blocks - 1);
      }
      format->set_decode_threads(threads);
      p->tuning.point_spacing = kMiB;
      const uint64_t at_opening = format->blocks_begun();
      uint64_t begun = 0;
      p->on_written = [&](uint64_t) { begun = format->blocks_begun() - at_opening; };
      const RunOutcome outcome = run_extraction(std::move(*p));
      ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << std::get<Failed>(outcome).error.chain();
      EXPECT_EQ(begun, blocks - kept);
      EXPECT_EQ(snapshot(out), snapshot(ref));
      EXPECT_FALSE(fs::exists(archive));
    }
  }
}

// A block damaged after the archive was opened (and checked) is caught by its check during the
// run: a file that ends inside it never reaches its name, even when its bytes came out before
// the check (one thread), the archive from that block on is as it was, and the failure names the
// entries that cannot be extracted and is marked damaged, so nothing offers to resume it.
TEST(InPlaceStreamDamage, ABlockDamagedAfterOpeningPutsNoFileOfItInPlace) {
  ScratchDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src);
  // The first file's data ends exactly at the first 1 MiB block's end; the eight small files
  // share the second block, which does not compress, so that its decoding takes many reads.
  corvexia::testing::write_file(src / "big0.bin", mixed(kMiB - 512, 20));
  std::string names = "big0.bin";
  for (int k = 1; k <= 8; ++k) {
    corvexia::testing::write_file(src / fmt::format("s{}.bin", k), noise(100 * 1024, 20 + static_cast<unsigned>(k)));
    names += fmt::format(" s{}.bin", k);
  }
  const fs::path made = dir / "made.tar.xz";
  ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf - " + names + " | xz -1 -T1 --block-size=1048576 > '" +
               made.string() + "'"),
            0);
  const auto original = corvexia::testing::read_file(made);
  std::vector<xz::XzBlock> blocks;
  ASSERT_NO_FATAL_FAILURE(read_xz_blocks(made, original.size(), blocks));
  ASSERT_EQ(blocks.size(), 2u);
  for (const bool in_data : {false, true}) {
    for (uint32_t threads : {1u, 4u}) {
      SCOPED_TRACE(fmt::format("{}, {} threads", in_data ? "data" : "check", threads));
      const std::string tag = fmt::format("{}-{}", in_data ? "data" : "check", threads);
      const fs::path archive = dir / (tag + ".tar.xz");
      const fs::path out = dir / ("out-" + tag);
      corvexia::testing::write_file(archive, original);
      // The opening keeps only the first block for the run, which decodes the second.
      KeepLimit keep_first(kMiB);
      auto p = corvexia::testing::open_inplace(archive, out, false);
      ASSERT_TRUE(p) << p.error().chain();
      auto* format = dynamic_cast<tarxz::TarXzFormat*>(p->archive->format.get());
      ASSERT_NE(format, nullptr);
      EXPECT_EQ(format->kept_blocks(), 1u);
      format->set_decode_threads(threads);
      p->tuning.point_spacing = 1;
      // The damage comes after the opening's check: a byte of the second block's stored check,
      // or one of its compressed bytes in the middle of the small files.
      const uint64_t at = in_data ? blocks[1].data_start + blocks[1].compressed_size / 2 : blocks[1].check_pos + 1;
      auto damaged = original;
      damaged[at] ^= std::byte{0x04};
      {
        std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.put(static_cast<char>(damaged[at]));
      }
      const RunOutcome outcome = run_extraction(std::move(*p));
      ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
      const Error& error = std::get<Failed>(outcome).error;
      EXPECT_TRUE(error.has<Damaged>()) << error.debug();
      const std::string message = error.chain();
      EXPECT_TRUE(message.starts_with("the archive is damaged, so 's1.bin', 's2.bin', 's3.bin' and 5 more entries "
                                      "cannot be extracted; the files already extracted are complete: "))
          << message;
      // Damaged data decoded before the check may fail on the tar first.
      if (!in_data) EXPECT_NE(message.find("the archive's block 2 fails its CRC-64 check"), std::string::npos) << message;

      EXPECT_EQ(corvexia::testing::read_file(out / "big0.bin"), corvexia::testing::read_file(src / "big0.bin"));
      for (int k = 1; k <= 8; ++k) {
        EXPECT_FALSE(fs::exists(out / fmt::format("s{}.bin", k))) << k;
        EXPECT_FALSE(fs::exists(out / fmt::format("s{}.bin.corvexia-part", k))) << k;
      }
      const auto now = corvexia::testing::read_file(archive);
      ASSERT_EQ(now.size(), damaged.size());
      EXPECT_TRUE(std::equal(now.begin() + static_cast<std::ptrdiff_t>(blocks[1].start), now.end(),
                             damaged.begin() + static_cast<std::ptrdiff_t>(blocks[1].start)));
    }
  }
}

// A pause records the last point the stream offered (the start of the xz block being decoded,
// the last Deflate block boundary reached), not only the far apart points of the run: the
// journal names it, the archive is released up to it, and the resumed run finishes from there.
// A pause before the stream offered any point says how much will be extracted again.
TEST(InPlaceStreamPause, APauseRecordsThePointTheStreamLastOffered) {
  ScratchDir dir;
  const bool releases = releases_here(dir.path());
  const fs::path src = dir / "src";
  fs::create_directories(src / "d");
  std::string names;
  for (int k = 0; k < 6; ++k) {
    corvexia::testing::write_file(src / fmt::format("d/f{}.bin", k), mixed(kMiB + 1000 * static_cast<size_t>(k), 40 + k));
    names += fmt::format(" d/f{}.bin", k);
  }
  corvexia::testing::write_file(src / "z.txt", mixed(100, 50));
  names += " z.txt";
  struct Case {
    std::string name;
    std::string compress;
    bool offered;  // whether the stream offers a point before the pause
  };
  const std::vector<Case> cases = {
      {"xz", "xz -1 -T1 --block-size=1048576", true},
      {"gz", "gzip -1", true},
      {"one-block-xz", "xz -1 -T1 --block-size=67108864", false},
  };
  // Files flushed one by one, or together by a volume flush before each point; flushed by volume,
  // the files below a size are written whole by the pool's threads, so with a large enough size
  // the pause's point lies inside a file still held in memory.
  struct Flush {
    platform::OutputFlush how;
    uint64_t whole_below;
    std::string name;
  };
  const Flush flushes[] = {{platform::OutputFlush::EachFile, Tuning{}.writeback_start, "each"},
                           {platform::OutputFlush::Volume, Tuning{}.writeback_start, "volume"},
                           {platform::OutputFlush::Volume, 4 * kMiB, "volume-whole"}};
  for (const auto& [how, whole_below, flush_name] : flushes)
  for (const auto& c : cases) {
    const std::string tag = fmt::format("{}-{}", c.name, flush_name);
    SCOPED_TRACE(tag);
    platform::testing::force_output_flush(how);
    struct Unforce {
      ~Unforce() { platform::testing::force_output_flush(std::nullopt); }
    } unforce;
    const fs::path archive = dir / (tag + (c.name.ends_with("gz") ? ".tar.gz" : ".tar.xz"));
    ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf - d z.txt | " + c.compress + " > '" + archive.string() + "'"),
              0);
    const fs::path out = dir / ("out-" + tag);
    {
      // A single block is extracted while keeping the archive.
      auto p = corvexia::testing::open_inplace(archive, out, !c.offered);
      ASSERT_TRUE(p) << p.error().chain();
      PauseFlag pause{false};
      p->pause = &pause;
      p->tuning.point_spacing = 1ULL << 40;  // no point but the pause's
      p->tuning.writeback_start = whole_below;
      uint64_t written = 0;
      p->on_written = [&](uint64_t n) {
        written += n;
        if (written >= 7 * kMiB / 2) pause = true;
      };
      std::vector<uint64_t> sizes;
      p->on_archive_size = [&](uint64_t n) { sizes.push_back(n); };
      const RunOutcome outcome = run_extraction(std::move(*p));
      ASSERT_TRUE(std::holds_alternative<Paused>(outcome));
      auto read = journal::read_journal(journal::derive_state_paths(platform::absolute_path(archive)));
      ASSERT_TRUE(read) << read.error().chain();
      if (c.offered) {
        EXPECT_EQ(std::get<Paused>(outcome).again, 0u);
        ASSERT_TRUE(read->journal.resume && read->journal.resume->stream);
        EXPECT_GT(read->journal.resume->bit, 0u);
        EXPECT_GT(read->journal.resume->stream->tar_pos, 2 * kMiB);
        EXPECT_EQ(sizes.empty(), !releases);
        // The files before the point are in place.
        EXPECT_EQ(corvexia::testing::read_file(out / "d/f0.bin"), corvexia::testing::read_file(src / "d/f0.bin"));
      } else {
        EXPECT_GE(std::get<Paused>(outcome).again, 7 * kMiB / 2);
        EXPECT_FALSE(read->journal.resume);
      }
    }
    auto p = corvexia::testing::open_inplace(archive, out, !c.offered);
    ASSERT_TRUE(p) << p.error().chain();
    p->tuning.writeback_start = whole_below;
    const RunOutcome outcome = run_extraction(std::move(*p));
    ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << std::get<Failed>(outcome).error.chain();
    for (int k = 0; k < 6; ++k) {
      const std::string name = fmt::format("d/f{}.bin", k);
      EXPECT_EQ(corvexia::testing::read_file(out / name), corvexia::testing::read_file(src / name)) << name;
    }
    EXPECT_EQ(corvexia::testing::read_file(out / "z.txt"), corvexia::testing::read_file(src / "z.txt"));
  }
}

// Small files and folders are made by the pool's threads while the stream goes on: one that
// cannot be made stops the run with its name and reason, and the run that stopped before recording
// anything leaves the archive as it was and none of its files behind (folders it made may stay),
// so that the next run, once the obstacle is gone, extracts everything.
TEST(InPlaceStreamPool, AFileThePoolCannotWriteStopsTheRunAndLosesNothing) {
  ScratchDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "d");
  fs::create_directories(src / "e");  // made by its own entry only
  for (int k = 0; k < 40; ++k) {
    corvexia::testing::write_file(src / fmt::format("d/f{:02}.txt", k), mixed(20000 + 1000 * static_cast<size_t>(k), 60 + k));
  }
  const fs::path archive = dir / "small.tar.gz";
  ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf - d e | gzip -1 > '" + archive.string() + "'"), 0);
  const auto original = corvexia::testing::read_file(archive);
  platform::testing::force_output_flush(platform::OutputFlush::Volume);
  struct Unforce {
    ~Unforce() { platform::testing::force_output_flush(std::nullopt); }
  } unforce;

  struct Case {
    const char* obstacle;  // in the output
    bool folder;           // a folder there, else a file
    const char* named;
    const char* reason;
  };
  for (const Case& c : {Case{"d/f23.txt.corvexia-part", true, "extracting 'd/f23.txt'", "already exists"},
                        Case{"e", false, "extracting 'e'", "Not a directory"}}) {
    SCOPED_TRACE(c.obstacle);
    corvexia::testing::write_file(archive, original);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    const fs::path obstacle = out / c.obstacle;
    fs::create_directories(out / "d");
    if (c.folder) {
      fs::create_directories(obstacle);
    } else {
      corvexia::testing::write_file(obstacle, std::string("in the way"));
    }
    {
      auto p = corvexia::testing::open_inplace(archive, out, false);
      ASSERT_TRUE(p) << p.error().chain();
      const RunOutcome outcome = run_extraction(std::move(*p));
      ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
      const std::string message = std::get<Failed>(outcome).error.chain();
      EXPECT_NE(message.find(c.named), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    EXPECT_EQ(corvexia::testing::read_file(archive), original);
    EXPECT_FALSE(fs::exists(archive.string() + ".corvexia"));
    // Folders the run made may stay; no file does.
    for (const auto& item : fs::recursive_directory_iterator(out)) {
      EXPECT_TRUE(item.is_directory() || item.path() == obstacle) << item.path();
    }

    fs::remove(obstacle);
    auto p = corvexia::testing::open_inplace(archive, out, false);
    ASSERT_TRUE(p) << p.error().chain();
    const RunOutcome outcome = run_extraction(std::move(*p));
    ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << std::get<Failed>(outcome).error.chain();
    EXPECT_EQ(snapshot(out), snapshot(src));
    EXPECT_FALSE(fs::exists(archive));
  }
}

// Files the stream writes below a volume mounted inside the output (here one the platform is told
// is its own) are flushed with that volume too, whether the pool or the stream's own thread writes
// them, and the folders on the volumes flushed are not flushed one by one.
TEST(InPlaceStreamPool, FilesOnAVolumeMountedInTheOutputAreFlushedWithIt) {
  ScratchDir dir;
  const fs::path src = dir / "src";
  for (const char* folder : {"top/a", "m/d", "n/empty"}) fs::create_directories(src / folder);
  for (int k = 0; k < 12; ++k) {
    const std::string name = k % 3 == 0 ? fmt::format("m/d/f{}.bin", k) : fmt::format("top/a/f{}.bin", k);
    // One file large enough to be written by the stream's own thread.
    corvexia::testing::write_file(src / name, mixed(k == 3 ? 2 * kMiB : 3000 + 100 * static_cast<size_t>(k), 70 + k));
  }
  const fs::path archive = dir / "mounted.tar.gz";
  ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf - top m n | gzip -1 > '" + archive.string() + "'"), 0);
  platform::testing::force_output_flush(platform::OutputFlush::Volume);
  const fs::path out = dir / "out";
  fs::create_directories(out / "m");
  fs::create_directories(out / "n");
  std::mutex mutex;
  std::vector<fs::path> flushed;
  platform::testing::place_on_own_volume(out / "m");
  platform::testing::inject_volume_flush([&](const fs::path& path) {
    std::lock_guard lock(mutex);
    flushed.push_back(path);
  });
  struct Unforce {
    ~Unforce() {
      platform::testing::force_output_flush(std::nullopt);
      platform::testing::inject_volume_flush({});
      platform::testing::place_on_own_volume({});
    }
  } unforce;
  corvexia::testing::FolderFlushes folders;
  auto p = corvexia::testing::open_inplace(archive, out, false);
  ASSERT_TRUE(p) << p.error().chain();
  const RunOutcome outcome = run_extraction(std::move(*p));
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << std::get<Failed>(outcome).error.chain();
  EXPECT_EQ(snapshot(out), snapshot(src));
  // Before and after the renames, each volume written to.
  std::sort(flushed.begin(), flushed.end());
  EXPECT_EQ(flushed, (std::vector<fs::path>{out, out, out / "m/d", out / "m/d"}));
  const std::vector<fs::path> seen = folders.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), out / "top/a"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), out / "m/d"), 0);
}

// A tar in a single xz block cannot give anything back as it is extracted: an extraction in
// place is refused before anything is written, and keeping the archive extracts it.
TEST(InPlaceStreamRefusal, SingleBlockXzExtractsOnlyWhileKeepingTheArchive) {
  ScratchDir dir;
  corvexia::testing::ScopedEnv state_home("XDG_STATE_HOME", (dir / "registry").c_str());
  const fs::path src = dir / "src";
  fs::create_directories(src / "d");
  corvexia::testing::write_file(src / "d/a.txt", mixed(3 * kMiB, 5));
  corvexia::testing::write_file(src / "b.txt", mixed(1000, 6));
  const fs::path archive = dir / "one.tar.xz";
  ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf - . | xz -1 -T1 > '" + archive.string() + "'"), 0);
  const auto original = corvexia::testing::read_file(archive);

  auto resolved = session::resolve_archive(archive);
  ASSERT_TRUE(resolved) << resolved.error().chain();
  auto opened = session::open_session(resolved->archive, resolved->state, dir / "out", true, std::nullopt, nullptr);
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& fresh = std::get<session::Session::New>(opened->value);
  auto refused = session::start_extraction(*fresh.archive, resolved->state, fresh.output, false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "the archive's whole tar is inside one xz block, so nothing of the archive can be freed as it is "
            "extracted. It can be extracted while keeping the archive");
  EXPECT_FALSE(journal::journal_exists(resolved->state));

  auto started = session::start_extraction(*fresh.archive, resolved->state, fresh.output, true, std::nullopt);
  ASSERT_TRUE(started) << started.error().chain();
  RunParams p;
  p.archive = std::move(fresh.archive);
  p.journal = std::move(*started);
  p.paths = resolved->state;
  p.tuning.point_spacing = kMiB;
  std::vector<uint64_t> sizes;
  p.on_archive_size = [&](uint64_t n) { sizes.push_back(n); };
  PauseFlag pause{false};
  p.pause = &pause;
  const RunOutcome outcome = run_extraction(std::move(p));
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << std::get<Failed>(outcome).error.chain();
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(corvexia::testing::read_file(archive), original);
  EXPECT_EQ(snapshot(fresh.output), snapshot(src));
}

}  // namespace
}  // namespace corvexia::engine

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include "engine/engine.h"
#include "archive/space.h"
#include <chrono>
#include "session/session.h"
#include "support/fake_format.h"
#include "support/folder_flushes.h"
#include "support/scratch_dir.h"
#include "util/format.h"
#include "engine/leftovers.h"

namespace corvexia::engine {
namespace {

namespace fs = std::filesystem;
using corvexia::testing::FakeArchive;
using corvexia::testing::ScratchDir;

std::string failure(const RunOutcome& o) {
  if (auto* f = std::get_if<Failed>(&o)) return f->error.chain();
  return std::holds_alternative<Paused>(o) ? "paused" : "finished";
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An in-place run over a fake format whose archive is a real file of the fake's length, so
// commits cut it and the end deletes it.
struct RunTest : ::testing::Test {
  ScratchDir dir;
  fs::path archive_path = dir / "a.fake";
  fs::path out = dir / "out";
  PauseFlag pause{false};
  std::mutex mutex;
  std::vector<uint64_t> sizes;
  std::atomic<uint64_t> written{0};
  uint64_t pause_after = UINT64_MAX;
  bool keep = false;

  void make_archive_file(const FakeArchive& fake) {
    corvexia::testing::write_file(archive_path, corvexia::testing::pattern(fake.data_end()));
  }

  // The archive as a run (or a resumed run) sees it: units that lie below the file's current
  // length, over a storage of that length.
  archive::ArchivePtr open(const FakeArchive& fake) {
    const uint64_t length = fs::file_size(archive_path);
    auto a = fake.archive();
    std::erase_if(a->units, [&](const archive::Unit& u) { return u.id >= length; });
    a->storage = *storage::open_parts({storage::Part{archive_path, 0, length}}, !keep);
    a->length = length;
    return a;
  }

  RunParams params(archive::ArchivePtr a) {
    RunParams p;
    p.archive = std::move(a);
    p.journal.output = out;
    p.journal.keep = keep;
    p.paths = journal::derive_state_paths(archive_path);
    p.pause = &pause;
    p.on_written = [this](uint64_t n) {
      if ((written += n) >= pause_after) pause = true;
    };
    p.on_archive_size = [this](uint64_t n) {
      std::lock_guard lock(mutex);
      sizes.push_back(n);
    };
    p.tuning.batch_budget = 8192;
    return p;
  }

  RunOutcome run(const FakeArchive& fake) { return run_extraction(params(open(fake))); }

  // As the session does before a run continues after a pause at paused_at: the files the paused
  // batch left go, then the run extracts the rest.
  void resume_after_pause(const FakeArchive& fake, int64_t paused_at) {
    pause = false;
    pause_after = UINT64_MAX;
    archive::ArchivePtr resumed = open(fake);
    resumed->own_files_present = true;
    resumed->committed_at_ns = paused_at;
    auto removed = engine::remove_stale_parts(*resumed, out);
    ASSERT_TRUE(removed) << removed.error().chain();
    auto outcome = run_extraction(params(std::move(resumed)));
    ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  }

  void expect_output(const FakeArchive& fake, const std::vector<std::string>& files) {
    for (const auto& f : files) {
      EXPECT_EQ(corvexia::testing::read_file(out / f), fake.data_of(f)) << f;
    }
    for (auto& p : fs::recursive_directory_iterator(out)) {
      EXPECT_FALSE(p.path().string().ends_with(".corvexia-part")) << p.path();
    }
  }
};

FakeArchive five_files() {
  FakeArchive fake;
  for (int i = 0; i < 5; ++i) fake.unit(static_cast<uint64_t>(i) * 5000).file(fmt::format("d/f{}", i), 3000);
  return fake;
}

TEST_F(RunTest, ExtractsFromTheEndAndGivesTheArchiveBack) {
  FakeArchive fake;
  fake.unit(0).file("a.txt", 5000).modified(archive::kUnixEpochAsFileTime + 10000000ULL * 1600000000ULL);
  fake.unit(6000).folder("docs").unit(6001).file("docs/b.bin", 4000);
  fake.unit(12000).symlink("docs/latest", "b.bin").unit(12100).hard_link("docs/again", "docs/b.bin");
  make_archive_file(fake);
  auto outcome = run(fake);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  expect_output(fake, {"a.txt", "docs/b.bin"});
  struct stat st {};
  ASSERT_EQ(::stat((out / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(fs::read_symlink(out / "docs/latest"), "b.bin");
  EXPECT_TRUE(fs::equivalent(out / "docs/again", out / "docs/b.bin"));
  EXPECT_EQ(written.load(), 9000u);
  // Budget 8192: [12100, 12000, 6001, 6000] then [0]; the archive shrinks after each.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{6000, 0}));
  EXPECT_FALSE(fs::exists(archive_path));
  EXPECT_FALSE(fs::exists(archive_path.string() + ".corvexia"));
}

// A read-only entry is written through a work file its owner can write, and gets its own mode
// before it is flushed and renamed into place.
TEST_F(RunTest, WorkFilesAreWritableAndEntriesEndWithTheirMode) {
  FakeArchive fake;
  fake.unit(0).file("ro.txt", 3000).mode(0444).unit(5000).file("rw.txt", 3000).mode(0640);
  // One unit after the other: a work file seen while the other file is written would otherwise
  // be seen with its final mode, between being given it and being renamed.
  fake.serial();
  make_archive_file(fake);
  std::map<std::string, uint32_t> work_modes;  // as seen while each was written
  RunParams p = params(open(fake));
  p.on_written = [&](uint64_t) {
    std::lock_guard lock(mutex);
    for (const char* name : {"ro.txt", "rw.txt"}) {
      struct stat st {};
      if (::stat((out / (std::string(name) + ".corvexia-part")).c_str(), &st) == 0) work_modes[name] = st.st_mode;
    }
  };
  auto outcome = run_extraction(std::move(p));
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  ASSERT_EQ(work_modes.size(), 2u);
  for (const auto& [name, mode] : work_modes) EXPECT_EQ(mode & 0600, 0600u) << name << " " << std::oct << mode;
  const uint32_t umask = platform::process_umask();
  EXPECT_EQ(platform::stat_path(out / "ro.txt", false)->mode & 07777, 0444 & ~umask);
  EXPECT_EQ(platform::stat_path(out / "rw.txt", false)->mode & 07777, 0640 & ~umask);
}

// Every folder made for the output folder is flushed into the one that holds it before anything
// is extracted, and a flush that fails stops the run.
TEST_F(RunTest, FoldersMadeForTheOutputAreFlushed) {
  const FakeArchive fake = five_files();
  make_archive_file(fake);
  {
    out = dir / "M/x/y";
    corvexia::testing::FolderFlushes flushes(dir / "M");
    auto outcome = run(fake);
    ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << failure(outcome);
    EXPECT_EQ(failure(outcome), "creating output folder " + out.string() + ": flushing " + (dir / "M").string() +
                                    ": " + Error::os(EIO).text());
  }
  out = dir / "N/a/b/c";
  corvexia::testing::FolderFlushes flushes;
  auto outcome = run(fake);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  const std::vector<fs::path> seen = flushes.seen();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<fs::path>(seen.begin(), seen.begin() + 4),
            (std::vector<fs::path>{dir.path(), dir / "N", dir / "N/a", dir / "N/a/b"}));
  expect_output(fake, {"d/f0", "d/f4"});
}

// Forces how batches are made durable while it lives.
struct ForcedFlush {
  explicit ForcedFlush(platform::OutputFlush how) { platform::testing::force_output_flush(how); }
  ~ForcedFlush() { platform::testing::force_output_flush(std::nullopt); }
  ForcedFlush(const ForcedFlush&) = delete;
  ForcedFlush& operator=(const ForcedFlush&) = delete;
};

// Each output folder is created once in a run of several batches, and each batch is made durable
// either file by file or by one volume flush before its commit.
TEST_F(RunTest, FoldersAreCreatedOnceAndBatchesFlushFileByFileOrByVolume) {
  FakeArchive fake;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back(i % 2 != 0 ? fmt::format("d/e/f{}", i) : fmt::format("g/f{}", i));
    fake.unit(static_cast<uint64_t>(i) * 1000).file(names.back(), 500);
  }
  for (const auto how : {platform::OutputFlush::EachFile, platform::OutputFlush::Volume}) {
    SCOPED_TRACE(static_cast<int>(how));
    fs::remove_all(out);
    make_archive_file(fake);
    sizes.clear();
    ForcedFlush forced(how);
    std::map<fs::path, int> created;
    platform::testing::inject_before_create_folder([&](const fs::path& folder) {
      std::lock_guard lock(mutex);
      ++created[folder];
    });
    const auto before = platform::testing::output_flush_counts();
    auto p = params(open(fake));
    p.tuning.batch_budget = 40960;  // ten files a batch
    p.tuning.waiting_batches = 1;   // each settled on its own
    auto outcome = run_extraction(std::move(p));
    platform::testing::inject_before_create_folder({});
    ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
    expect_output(fake, names);
    EXPECT_EQ(sizes, (std::vector<uint64_t>{30000, 20000, 10000, 0}));
    const auto after = platform::testing::output_flush_counts();
    const bool by_volume = how == platform::OutputFlush::Volume;
    EXPECT_EQ(after.files - before.files, by_volume ? 0u : 40u);
    // One a batch before its renames, which also makes the names of the batch before last; one
    // after the first batch's renames, so that it is recorded at once; one after the last's.
    EXPECT_EQ(after.volumes - before.volumes, by_volume ? 6u : 0u);
    EXPECT_EQ(created, (std::map<fs::path, int>{{out / "d", 1}, {out / "d/e", 1}, {out / "g", 1}}));
  }
}

// Once finishing has removed the journal the extraction is complete: a state file that cannot be
// removed after it is left and named in a warning, and the run ends as finished, not as a stop
// whose progress is saved.
TEST_F(RunTest, AStateFileThatStaysAfterTheJournalIsAWarning) {
  FakeArchive fake = five_files();
  make_archive_file(fake);
  const fs::path tail = archive_path.string() + ".corvexia-tail";
  platform::testing::inject_before_remove([&](const fs::path& path) {
    if (path == tail) fs::create_directories(tail / "inside");  // cannot be removed as a file
  });
  auto outcome = run(fake);
  platform::testing::inject_before_remove({});
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  const auto& warnings = std::get<Finished>(outcome).warnings;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings.front().starts_with(tail.string() + " could not be removed: ")) << warnings.front();
  EXPECT_FALSE(fs::exists(archive_path));
  EXPECT_FALSE(fs::exists(archive_path.string() + ".corvexia"));
  expect_output(fake, {"d/f0", "d/f1", "d/f2", "d/f3", "d/f4"});
}

// Sees every volume flush, by the folder it is made through, and counts everything below `folder`
// as a volume of its own while it lives.
struct OwnVolume {
  std::mutex mutex;
  std::vector<fs::path> flushed;
  explicit OwnVolume(const fs::path& folder) {
    platform::testing::place_on_own_volume(folder);
    platform::testing::inject_volume_flush([this](const fs::path& path) {
      std::lock_guard lock(mutex);
      flushed.push_back(path);
    });
  }
  ~OwnVolume() {
    platform::testing::inject_volume_flush({});
    platform::testing::place_on_own_volume({});
  }
};

// A folder of the output on a volume of its own (one mounted there) is made durable like the
// rest: each volume the batch writes files to is flushed before and after the files are renamed
// into place, and a folder on a volume that no flush covers (where the batch made only folders)
// is flushed by itself.
TEST_F(RunTest, AVolumeFlushedBatchFlushesEveryVolumeItWroteTo) {
  ForcedFlush forced(platform::OutputFlush::Volume);
  struct Case {
    const char* name;
    bool files_there;  // the batch writes files below the mount too, not only a folder
  };
  for (const Case c : {Case{"files", true}, Case{"a folder only", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out / "m");  // where the other volume is mounted
    FakeArchive fake;
    std::vector<std::string> files;
    fake.unit(0).folder("m/empty");
    for (int i = 0; i < 6; ++i) {
      files.push_back(c.files_there && i % 2 != 0 ? fmt::format("m/d/f{}", i) : fmt::format("top/f{}", i));
      fake.unit(100 + static_cast<uint64_t>(i) * 1000).file(files.back(), 500);
    }
    make_archive_file(fake);
    OwnVolume volume(out / "m");
    corvexia::testing::FolderFlushes folders;
    auto p = params(open(fake));
    p.tuning.batch_budget = 1 << 20;  // one batch
    auto outcome = run_extraction(std::move(p));
    ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
    expect_output(fake, files);
    EXPECT_TRUE(fs::is_directory(out / "m/empty"));
    std::vector<fs::path> expected{out, out};
    if (c.files_there) expected = {out, out / "m/d", out, out / "m/d"};
    EXPECT_EQ(volume.flushed, expected);
    const std::vector<fs::path> seen = folders.seen();
    // Only the folder made on the other volume without a file there is flushed by itself.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), out / "m"), c.files_there ? 0 : 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), out / "top"), 0);
  }
}

// Batches overlap: one batch's files are flushed and renamed while the next ones are extracted
// (and those are settled together next), and the next flush is the one that makes the names
// last. However they interleave, the archive is cut behind a batch only once every one of its
// files was at its name when the volume it lies on was flushed; files on a volume of their own,
// written by one batch only, are flushed there by the settling after.
TEST_F(RunTest, ABatchIsCommittedOnlyOnceItsNamesWereFlushed) {
  ForcedFlush forced(platform::OutputFlush::Volume);
  for (const auto [own_volume, waiting] : {std::pair{false, 1}, std::pair{true, 1}, std::pair{false, 4}, std::pair{true, 4}}) {
    SCOPED_TRACE(fmt::format("{}, up to {} batches settled together", own_volume ? "a batch on a volume of its own" : "one volume", waiting));
    fs::remove_all(out);
    sizes.clear();
    FakeArchive fake;
    std::map<uint64_t, std::string> file_at;  // by unit offset
    for (int i = 0; i < 80; ++i) {
      // The budget below makes batches of ten units; the second one written lies below m.
      const bool below_m = own_volume && i >= 60 && i < 70;
      const std::string name = fmt::format("{}/f{}", below_m ? "m/d" : "top", i);
      file_at[static_cast<uint64_t>(i) * 1000] = name;
      fake.unit(static_cast<uint64_t>(i) * 1000).file(name, 500);
    }
    make_archive_file(fake);
    fs::create_directories(out / "m");
    std::optional<OwnVolume> volume;
    if (own_volume) volume.emplace(out / "m");
    // With groups on one volume, the third batch's flush (batches are grouped once one is
    // recorded) waits until the sixth batch is being written, so that the fourth and fifth are
    // extracted while the third is settled.
    written = 0;
    int flushes = 0;
    const bool hold = !own_volume && waiting > 1;
    // The files at their names when a volume was flushed, by whether they lie below m.
    std::set<std::string> lasting[2];
    platform::testing::inject_volume_flush([&](const fs::path& through) {
      const bool third = hold && ++flushes == 3;
      for (int ms = 0; third && written <= 25000 && ms < 10000; ++ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const bool m = through.string().starts_with((out / "m").string());
      std::lock_guard lock(mutex);
      for (const auto& e : fs::recursive_directory_iterator(out)) {
        const std::string rel = e.path().lexically_relative(out).generic_string();
        if (!e.is_regular_file() || rel.ends_with(".corvexia-part") || rel.starts_with("m/") != m) continue;
        lasting[m ? 1 : 0].insert(rel);
      }
    });
    std::vector<std::string> unflushed;
    auto p = params(open(fake));
    p.tuning.batch_budget = 40960;
    p.tuning.waiting_batches = waiting;
    p.on_archive_size = [&](uint64_t size) {
      std::lock_guard lock(mutex);
      sizes.push_back(size);
      for (auto it = file_at.lower_bound(size); it != file_at.end(); ++it) {
        if (!lasting[it->second.starts_with("m/") ? 1 : 0].contains(it->second)) unflushed.push_back(it->second);
      }
    };
    auto outcome = run_extraction(std::move(p));
    platform::testing::inject_volume_flush({});
    ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
    if (waiting == 1) {
      EXPECT_EQ(sizes, (std::vector<uint64_t>{70000, 60000, 50000, 40000, 30000, 20000, 10000, 0}));
    } else {
      // Batches settled together are recorded together: a commit at the end of each group.
      if (!own_volume) EXPECT_LT(sizes.size(), 8u);
      ASSERT_FALSE(sizes.empty());
      EXPECT_EQ(sizes.back(), 0u);
      for (size_t k = 0; k < sizes.size(); ++k) {
        EXPECT_EQ(sizes[k] % 10000, 0u);
        if (k > 0) EXPECT_LT(sizes[k], sizes[k - 1]);
      }
    }
    EXPECT_EQ(unflushed, std::vector<std::string>{});
    std::vector<std::string> names;
    for (const auto& [at, name] : file_at) names.push_back(name);
    expect_output(fake, names);
  }
}

// The same on a real second volume mounted inside the output folder, where the test may mount one
// (it is skipped elsewhere): that volume is flushed too, and a hard link across the mount becomes
// a copy.
TEST_F(RunTest, AVolumeMountedInTheOutputIsFlushedToo) {
  fs::create_directories(out / "m");
  if (::mount("none", (out / "m").c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "a volume cannot be mounted here: " << Error::os(errno).text();
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{out / "m"};
  ForcedFlush forced(platform::OutputFlush::Volume);
  std::vector<fs::path> flushed;
  platform::testing::inject_volume_flush([&](const fs::path& path) {
    std::lock_guard lock(mutex);
    flushed.push_back(path);
  });
  FakeArchive fake;
  std::vector<std::string> files;
  fake.unit(0).hard_link("m/h", "top/f0");
  for (int i = 0; i < 6; ++i) {
    files.push_back(i % 2 != 0 ? fmt::format("m/d/f{}", i) : fmt::format("top/f{}", i));
    fake.unit(100 + static_cast<uint64_t>(i) * 1000).file(files.back(), 500);
  }
  make_archive_file(fake);
  auto p = params(open(fake));
  p.tuning.batch_budget = 1 << 20;  // one batch
  auto outcome = run_extraction(std::move(p));
  platform::testing::inject_volume_flush({});
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  expect_output(fake, files);
  EXPECT_EQ(flushed, (std::vector<fs::path>{out, out / "m/d", out, out / "m/d"}));
  EXPECT_EQ(corvexia::testing::read_file(out / "m/h"), fake.data_of("top/f0"));
}

// Flushed by volume, a batch's files reach their names only at its commit: a pause leaves them
// under their work names, and the resumed run extracts them again.
TEST_F(RunTest, AVolumeFlushedBatchPausedLeavesOnlyWorkFiles) {
  ForcedFlush forced(platform::OutputFlush::Volume);
  FakeArchive fake = five_files();
  make_archive_file(fake);
  const uint64_t length = fs::file_size(archive_path);
  pause_after = 7000;  // inside the third unit of the first batch
  const int64_t paused_at = now_ns();
  auto p = params(open(fake));
  p.tuning.batch_budget = 1 << 20;
  EXPECT_TRUE(std::holds_alternative<Paused>(run_extraction(std::move(p))));
  EXPECT_EQ(fs::file_size(archive_path), length);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(out / fmt::format("d/f{}", i))) << i;
  resume_after_pause(fake, paused_at);
  expect_output(fake, {"d/f0", "d/f1", "d/f2", "d/f3", "d/f4"});
}

// Many small files are flushed with their volume where the kernel reports writeback errors
// through that; a few files, large ones, or no files at all are flushed file by file.
TEST(OutputFlushChoice, ManySmallFilesFlushTheVolume) {
  const auto small_many = platform::volume_flush_reports_errors() ? platform::OutputFlush::Volume
                                                                  : platform::OutputFlush::EachFile;
  struct Case {
    int files;
    uint64_t size;
    platform::OutputFlush expected;
  };
  for (const Case& c : {Case{20, 1000, small_many}, Case{8, 4194304, small_many},
                        Case{7, 1000, platform::OutputFlush::EachFile},
                        Case{8, 4194305, platform::OutputFlush::EachFile},
                        Case{0, 0, platform::OutputFlush::EachFile}}) {
    SCOPED_TRACE(fmt::format("{} files of {}", c.files, c.size));
    FakeArchive fake;
    fake.unit(0).folder("f");
    for (int i = 0; i < c.files; ++i) fake.unit(static_cast<uint64_t>(i) + 1).file(fmt::format("f/{}", i), c.size);
    EXPECT_EQ(choose_output_flush(fake.archive()->units, Tuning{}), c.expected);
  }
}

// A decoding failure or short data inside a unit of many files (as a solid block is), decoded on
// a thread of its own while its files are written, stops the run with that entry's error after
// the commit of the batch before it. The entry and those after it never reach their names and
// leave no work file; the files before it were checked, and are at their names when each was
// flushed on its own, or wait under their work names for the next run when flushed by volume.
TEST_F(RunTest, AFailureInsideABlockDecodedAheadStopsBeforeAnythingUncheckedIsRenamed) {
  struct Case {
    bool short_data;
    platform::OutputFlush how;
    std::string error;
  };
  for (const Case& c : {Case{false, platform::OutputFlush::EachFile, "decoding 's/f12': the data is damaged"},
                        Case{false, platform::OutputFlush::Volume, "decoding 's/f12': the data is damaged"},
                        Case{true, platform::OutputFlush::EachFile, "it is smaller than the archive records"},
                        Case{true, platform::OutputFlush::Volume, "it is smaller than the archive records"}}) {
    SCOPED_TRACE(c.error + (c.how == platform::OutputFlush::Volume ? " by volume" : " file by file"));
    fs::remove_all(out);
    ASSERT_TRUE(journal::delete_state_files(journal::derive_state_paths(archive_path)));
    FakeArchive fake;
    fake.unit(0);
    for (int i = 0; i < 30; ++i) {
      fake.file(fmt::format("s/f{}", i), 1000);
      if (i == 12 && c.short_data) fake.short_data(400);
      if (i == 12 && !c.short_data) fake.decode_error_after(500);
    }
    fake.unit(40000).file("last", 3000);
    ASSERT_TRUE(decodes_ahead(fake.archive()->units.back(), 1));
    make_archive_file(fake);
    ForcedFlush forced(c.how);
    auto outcome = run(fake);
    EXPECT_EQ(failure(outcome), "extracting 's/f12': " + c.error);
    EXPECT_EQ(fs::file_size(archive_path), 40000u);
    EXPECT_EQ(corvexia::testing::read_file(out / "last"), fake.data_of("last"));
    for (int i = 0; i < 30; ++i) {
      const std::string name = fmt::format("s/f{}", i);
      if (i < 12 && c.how == platform::OutputFlush::EachFile) {
        EXPECT_EQ(corvexia::testing::read_file(out / name), fake.data_of(name)) << name;
      } else {
        EXPECT_FALSE(fs::exists(out / name)) << name;
      }
    }
    for (int i = 0; i < 30; ++i) {
      const bool waits = i < 12 && c.how == platform::OutputFlush::Volume;
      EXPECT_EQ(fs::exists(out / fmt::format("s/f{}.corvexia-part", i)), waits) << i;
    }
  }
}

// A pause inside a unit decoded ahead leaves it uncommitted, and the resumed run extracts it whole.
TEST_F(RunTest, APauseInsideABlockDecodedAheadResumes) {
  for (const auto how : {platform::OutputFlush::EachFile, platform::OutputFlush::Volume}) {
    SCOPED_TRACE(static_cast<int>(how));
    fs::remove_all(out);
    ForcedFlush forced(how);
    FakeArchive fake;
    std::vector<std::string> names{"last"};
    fake.unit(0);
    for (int i = 0; i < 30; ++i) {
      names.push_back(fmt::format("s/f{}", i));
      fake.file(names.back(), 1000);
    }
    fake.unit(40000).file("last", 3000);
    make_archive_file(fake);
    pause = false;
    written = 0;
    pause_after = 3000 + 15500;  // inside the unit's sixteenth file
    const int64_t paused_at = now_ns();
    EXPECT_EQ(failure(run(fake)), "paused");
    EXPECT_EQ(fs::file_size(archive_path), 40000u);
    EXPECT_FALSE(fs::exists(out / "s/f15"));
    resume_after_pause(fake, paused_at);
    expect_output(fake, names);
  }
}

TEST_F(RunTest, BatchesStopAtTheUnitCount) {
  FakeArchive fake;
  for (int i = 0; i < 600; ++i) fake.unit(static_cast<uint64_t>(i)).folder(fmt::format("f{}", i));
  make_archive_file(fake);
  auto outcome = run(fake);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  // 600 units of size 0: a batch of 512, then one of 88.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{88, 0}));
  EXPECT_TRUE(fs::is_directory(out / "f599"));
}

TEST_F(RunTest, PauseBeforeTheFirstUnitAndInsideABatch) {
  FakeArchive fake = five_files();
  make_archive_file(fake);
  const uint64_t length = fs::file_size(archive_path);
  pause = true;
  EXPECT_TRUE(std::holds_alternative<Paused>(run(fake)));
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_EQ(fs::file_size(archive_path), length);

  pause = false;
  pause_after = 4000;  // inside the second unit of the first batch
  const int64_t paused_at = now_ns();
  EXPECT_TRUE(std::holds_alternative<Paused>(run(fake)));
  EXPECT_EQ(fs::file_size(archive_path), length);  // nothing of the batch is committed
  resume_after_pause(fake, paused_at);
  expect_output(fake, {"d/f0", "d/f1", "d/f2", "d/f3", "d/f4"});
}

TEST_F(RunTest, ARealFailureOutranksAPauseInTheSameBatch) {
  FakeArchive fake = five_files();
  make_archive_file(fake);
  fs::create_directories(out / "d");
  // The third unit in extraction order (id 10000) cannot create its work file; the others see
  // the pause.
  corvexia::testing::write_file(out / "d/f2.corvexia-part", std::string("x"));
  // The first chunk written sets the pause flag (a flag set before the run would pause it before
  // its first unit).
  pause_after = 0;
  auto p = params(open(fake));
  p.tuning.batch_budget = 1 << 20;
  auto outcome = run_extraction(std::move(p));
  EXPECT_NE(failure(outcome).find("d/f2.corvexia-part already exists"), std::string::npos) << failure(outcome);

  std::vector<UnitOutcome> outcomes;
  outcomes.push_back(std::vector<journal::Link>{});
  outcomes.push_back(fail(with_extracting_context(pause_signal(), "a")));
  outcomes.push_back(fail(Error::msg("unit three")));
  outcomes.push_back(fail(with_extracting_context(pause_signal(), "b")));
  outcomes.push_back(fail(Error::msg("unit five")));
  EXPECT_EQ(gather_outcomes(outcomes).error().chain(), "unit three");
  outcomes.erase(outcomes.begin() + 2);
  outcomes.pop_back();
  auto paused = gather_outcomes(outcomes);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(is_interrupted(paused.error()));
}

// A batch is settled while the next one is extracted, and recorded once that extraction ends:
// however the next batch ends (a pause, its own failure), the batch before is recorded, and a
// batch whose settling fails is not, nor any extracted after it. Each run is then resumed to the end. Five files of one
// block each in batches of two: f4 and f3 first, then f2 and f1, then f0.
TEST_F(RunTest, TheBatchBeforeIsRecordedHoweverTheNextEnds) {
  struct Case {
    const char* name;
    uint64_t pause_after;     // bytes written before the pause, or none
    bool blocked_work_file;   // f1's work name is taken by a file the run did not make
    bool failed_flush;        // the first batch's folder flush fails
    uint64_t archive_after;   // the archive's length once the run stopped
    std::string outcome;
  };
  const std::string blocked = "d/f1.corvexia-part";
  for (const Case& c : {
           Case{"a pause in the second batch", 6000 + 1500, false, false, 15000, "paused"},
           Case{"a failure in the second batch", UINT64_MAX, true, false, 15000, "already exists"},
           Case{"a failed settling of the first batch", UINT64_MAX, false, true, 23000, "flushing "},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    ASSERT_TRUE(journal::delete_state_files(journal::derive_state_paths(archive_path)));
    ForcedFlush forced(platform::OutputFlush::EachFile);
    FakeArchive fake = five_files();
    make_archive_file(fake);
    ASSERT_EQ(fs::file_size(archive_path), 23000u);
    pause = false;
    written = 0;
    pause_after = c.pause_after;
    if (c.blocked_work_file) {
      fs::create_directories(out / "d");
      corvexia::testing::write_file(out / blocked, std::string("x"));
    }
    std::atomic<int> first_flush{c.failed_flush ? 1 : 0};
    platform::testing::inject_folder_flush([&](const fs::path& folder) {
      if (folder != out / "d" || first_flush.exchange(0) != 1) return 0;
      // The flush fails once the second batch is extracted, so that it waits to be settled next.
      for (int ms = 0; written < 12000 && ms < 10000; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return EIO;
    });
    const int64_t stopped_at = now_ns();
    const std::string outcome = failure(run(fake));
    platform::testing::inject_folder_flush({});
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
    EXPECT_EQ(fs::file_size(archive_path), c.archive_after);
    if (c.blocked_work_file) fs::remove(out / blocked);
    resume_after_pause(fake, stopped_at);
    expect_output(fake, {"d/f0", "d/f1", "d/f2", "d/f3", "d/f4"});
  }
}

// Batches made durable file by file and batches flushed by volume follow one another: a batch
// is only settled together with those made durable the same way, and every batch is recorded in
// order with its files whole.
TEST_F(RunTest, BatchesFlushedEitherWayFollowOneAnother) {
  if (!platform::volume_flush_reports_errors()) GTEST_SKIP() << "this kernel has file-by-file flushes only";
  FakeArchive fake;
  std::vector<std::string> names;
  for (int i = 0; i < 80; ++i) {
    // Ten units a batch; the batches of 2,000-byte files are flushed file by file.
    const bool large = (i / 10) % 2 != 0;
    names.push_back(fmt::format("{}/f{}", large ? "large" : "small", i));
    fake.unit(static_cast<uint64_t>(i) * 4096).file(names.back(), large ? 2000 : 500);
  }
  make_archive_file(fake);
  const auto before = platform::testing::output_flush_counts();
  auto p = params(open(fake));
  p.tuning.batch_budget = 40960;
  p.tuning.volume_flush_average = 1000;
  auto outcome = run_extraction(std::move(p));
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  expect_output(fake, names);
  const auto after = platform::testing::output_flush_counts();
  EXPECT_EQ(after.files - before.files, 40u);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), 0u);
  for (size_t k = 0; k < sizes.size(); ++k) {
    EXPECT_EQ(sizes[k] % 40960, 0u);
    if (k > 0) EXPECT_LT(sizes[k], sizes[k - 1]);
  }
}

// On a volume with little room, the batch pending is recorded (giving its bytes back) before the
// next batch is measured, so that the next one fits where it would after a commit. The volume
// here holds the archive, the output and 100 bytes more than the first batch needs.
TEST_F(RunTest, ATightVolumeRecordsThePendingBatchBeforeTheNext) {
  FakeArchive fake = five_files();
  make_archive_file(fake);
  const uint64_t capacity = 23000 + 8192 + 100;
  platform::testing::inject_free_space([&]() -> uint64_t {
    uint64_t used = fs::exists(archive_path) ? fs::file_size(archive_path) : 0;
    if (fs::exists(out)) {
      for (const auto& f : fs::recursive_directory_iterator(out)) {
        if (f.is_regular_file()) used += rounded_size(f.file_size());
      }
    }
    return used < capacity ? capacity - used : 0;
  });
  auto outcome = run(fake);
  platform::testing::inject_free_space({});
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  expect_output(fake, {"d/f0", "d/f1", "d/f2", "d/f3", "d/f4"});
  EXPECT_EQ(sizes, (std::vector<uint64_t>{15000, 10000, 0}));
}

TEST_F(RunTest, SerialFormatsDecodeFromTheLastUnitToTheFirst) {
  FakeArchive fake = five_files();
  fake.serial();
  make_archive_file(fake);
  auto p = params(open(fake));
  p.tuning.batch_budget = 1 << 20;
  auto outcome = run_extraction(std::move(p));
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  EXPECT_EQ(fake.stats()->units_extracted(), (std::vector<uint64_t>{0, 5000, 10000, 15000, 20000}));
  EXPECT_EQ(fake.stats()->threads_requested(), (std::vector<uint32_t>{1}));
}

TEST_F(RunTest, TooLittleSpaceStopsWithProgressSavedAndResumes) {
  FakeArchive fake;
  fake.unit(0).file("small", 10).unit(100).file("big", 3000000);
  make_archive_file(fake);
  const uint64_t free = *archive::space::free_space(dir.path());
  auto p = params(open(fake));
  p.reserve = free + 1000000000ULL;
  auto outcome = run_extraction(std::move(p));
  EXPECT_EQ(failure(outcome),
            fmt::format("not enough disk space to continue: 'big' requires 3.0 MB and 0 B is "
                        "available ({} reserved).\n3.0 MB more is required. Progress is saved; free up "
                        "space and resume the extraction.",
                        util::format_size(free + 1000000000ULL)));
  auto resumed = run(fake);
  ASSERT_TRUE(std::holds_alternative<Finished>(resumed)) << failure(resumed);
  expect_output(fake, {"small", "big"});
}

TEST_F(RunTest, FullDiskInTheMiddleOfAFileSavesProgress) {
  FakeArchive fake = five_files();
  make_archive_file(fake);
  platform::testing::inject_output_write_errno(ENOSPC, 7000);
  auto outcome = run(fake);
  platform::testing::inject_output_write_errno(0, 0);
  const std::string text = failure(outcome);
  EXPECT_TRUE(text.starts_with("not enough disk space to continue: extracting 'd/f")) << text;
  EXPECT_TRUE(text.ends_with(".\nProgress is saved; free up space and resume the extraction.")) << text;
  // The first batch (two units of 3000 bytes) was committed before the disk filled.
  EXPECT_EQ(fs::file_size(archive_path), 15000u);
  auto resumed = run(fake);
  ASSERT_TRUE(std::holds_alternative<Finished>(resumed)) << failure(resumed);
  expect_output(fake, {"d/f0", "d/f1", "d/f2", "d/f3", "d/f4"});
}

TEST_F(RunTest, KeptArchiveIsNeverChanged) {
  keep = true;
  FakeArchive fake = five_files();
  make_archive_file(fake);
  auto before = corvexia::testing::read_file(archive_path);
  auto outcome = run(fake);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome)) << failure(outcome);
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(corvexia::testing::read_file(archive_path), before);
  EXPECT_FALSE(fs::exists(archive_path.string() + ".corvexia"));
  expect_output(fake, {"d/f0", "d/f4"});
}

TEST_F(RunTest, SharedStorageAtTheEndIsRefused) {
  FakeArchive fake = five_files();
  make_archive_file(fake);
  auto a = open(fake);
  storage::StoragePtr held = a->storage;
  auto outcome = run_extraction(params(std::move(a)));
  EXPECT_EQ(failure(outcome), "archive still in use at the end of extraction");
  EXPECT_TRUE(fs::exists(archive_path));
}

TEST_F(RunTest, AnExtractorThatCannotBeMadeFailsEveryUnit) {
  FakeArchive fake = five_files();
  fake.extractor_error(Error::msg("no reader"));
  make_archive_file(fake);
  EXPECT_EQ(failure(run(fake)), "opening the archive: no reader");
}

TEST_F(RunTest, APlantedLinkFailsTheEntryAndNothingIsWrittenOutsideTheOutput) {
  ScratchDir victim;
  FakeArchive fake;
  fake.unit(0).file("docs/a.txt", 100);
  make_archive_file(fake);
  fs::create_directories(out);
  fs::create_directory_symlink(victim.path(), out / "docs");
  auto outcome = run(fake);
  EXPECT_TRUE(failure(outcome).starts_with("extracting 'docs/a.txt': ")) << failure(outcome);
  EXPECT_TRUE(fs::is_empty(victim.path()));
}

TEST_F(RunTest, AResumePointOutsideASingleFileCannotBeResumed) {
  FakeArchive fake;
  fake.unit(0).file("one", 10).file("two", 10);
  make_archive_file(fake);
  auto a = open(fake);
  a->resume = archive::Resume{0, 5, 0, 0, nullptr};
  EXPECT_EQ(failure(run_extraction(params(std::move(a)))),
            "the journal records 'one' as partially extracted, but it cannot be resumed");
}

TEST_F(RunTest, CommitRechecksTheWrittenFiles) {
  FakeArchive fake;
  fake.unit(0).file("x", 10).unit(100).file("y", 10);
  make_archive_file(fake);
  const uint64_t length = fs::file_size(archive_path);
  fs::create_directories(out);
  auto tree = *platform::Tree::open(out);
  auto p = params(open(fake));
  auto r = commit_batch(p, 0, 2, {}, tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            "'y' disappeared while it was extracted. Antivirus software sometimes removes files as "
            "they are written. The archive still holds it (10 bytes), so running the same command "
            "again extracts it");
  corvexia::testing::write_file(out / "y", std::string("12345678901"));
  r = commit_batch(p, 0, 1, {}, tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            "'y' changed while it was extracted: the archive records 10 bytes, but the file has 11. "
            "The archive still holds it, so move it away and run the same command again");
  fs::remove(out / "y");
  fs::create_directory(out / "y");
  EXPECT_TRUE(commit_batch(p, 0, 1, {}, tree).error().chain().starts_with("'y' is no longer a file"));
  EXPECT_EQ(fs::file_size(archive_path), length);
  fs::remove(out / "y");
  corvexia::testing::write_file(out / "y", std::string("1234567890"));
  ASSERT_TRUE(commit_batch(p, 0, 1, {journal::Link{"l", "y", false}}, tree));
  EXPECT_EQ(fs::file_size(archive_path), 100u);
  EXPECT_EQ(p.journal.committed_len, 100u);
  EXPECT_FALSE(p.journal.done);
  EXPECT_EQ(p.journal.links.size(), 1u);
}

}  // namespace
}  // namespace corvexia::engine

/*
 * Tests the releasing of disk space inside files and the volume and path helpers around it. The
 * space tests write a file or probe in a scratch folder, punch holes through archive::space, and
 * then compare data ranges, allocated size or leftover files. An injected error code stands in for
 * volumes that cannot release space; it is process-wide state, so it is held by a scoped object.
 * The later tests cover free space, volume identity and name comparison without regard to case.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/platform.h"
#include "archive/space.h"
#include "support/scratch_dir.h"
#include "util/paths.h"
#include "platform/paths.h"

namespace corvexia {
namespace {

using corvexia::testing::data_ranges;
using corvexia::testing::pattern;
using corvexia::testing::release_test_roots;
using corvexia::testing::ScratchDir;
using corvexia::testing::write_file;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
namespace fs = std::filesystem;

// Restores normal punching when a test ends, whatever it asserted.
struct InjectPunchError {
  // The destructor sets the code to 0 instead of the previous one, so these objects should not be
  // nested.
  explicit InjectPunchError(int code) { platform::testing::inject_punch_hole_errno(code); }
  ~InjectPunchError() { platform::testing::inject_punch_hole_errno(0); }
};

TEST(PunchHole, ReleasesOnlyWholeBlocksInsideTheRange) {
  struct Case {
    uint64_t offset, length;
    // The ranges that still hold data afterwards, as begin and end offsets.
    Ranges data;
  };
  // Blocks here are 65536 bytes. The range 10000 to 160000 contains only the block from 65536 to
  // 131072 as a whole, so only that becomes a hole. Ending at 110000 it contains none, and the
  // file stays full.
  const std::vector<Case> cases = {
      {10000, 150000, {{0, 65536}, {131072, 200000}}},
      {10000, 100000, {{0, 200000}}},
      {0, 65536, {{65536, 200000}}},
      {65536, 200000 - 65536, {{0, 65536}, {196608, 200000}}},  // the partial last block stays
  };
  for (const fs::path& root : release_test_roots()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(root.string() + " " + std::to_string(c.offset) + "+" + std::to_string(c.length));
      // A new file for each row, since holes made by one case would show up in the next.
      ScratchDir dir(root);
      write_file(dir / "f", pattern(200000));
      auto file = platform::File::open_write(dir / "f");
      ASSERT_TRUE(file);
      auto released = archive::space::punch_hole(*file, c.offset, c.length);
      ASSERT_TRUE(released) << released.error().chain();
      // True also for the row where nothing could be released: it tells that the volume supports
      // punching, not that space was gained.
      EXPECT_TRUE(*released);
      EXPECT_EQ(data_ranges(dir / "f"), c.data);
      // Punching frees blocks but must not shorten the file, or later offsets would no longer
      // hold.
      EXPECT_EQ(fs::file_size(dir / "f"), 200000u);
    }
  }
}

TEST(PunchHole, RefusesRangesBeyondTheFileOffsetRange) {
  ScratchDir dir;
  write_file(dir / "f", "x");
  auto file = platform::File::open_write(dir / "f");
  // The start still fits a signed 64-bit offset but start plus length passes 2^63 - 1, so the
  // range must be refused rather than wrap round.
  auto r = archive::space::punch_hole(*file, (uint64_t{1} << 63) - 10, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), EINVAL);
  // The lambda limits the injected error to this one call. Lack of support is answered as a
  // successful false, unlike the bad range above, which is an error.
  auto unsupported = [&] {
    InjectPunchError inject(ENOSYS);
    return archive::space::punch_hole(*file, 0, 1 << 20);
  }();
  ASSERT_TRUE(unsupported);
  EXPECT_FALSE(*unsupported);
}

TEST(ProbeVolume, ReleasingVolumesAndVolumesThatCannot) {
  for (const fs::path& root : release_test_roots()) {
    SCOPED_TRACE(root.string());
    ScratchDir dir(root);
    // Never created: the probe needs only the folder that the archive path lies in.
    fs::path first = dir / "a.zip";
    EXPECT_TRUE(archive::space::probe_volume(first).releases_inside);
    EXPECT_EQ(archive::space::probe_volume(first).granularity, 1048576u);
    {
      InjectPunchError inject(EOPNOTSUPP);
      EXPECT_FALSE(archive::space::probe_volume(first).releases_inside);
    }
    // The probe file never stays behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(ProbeVolume, LeavesAnotherFileOfTheSameNameAlone) {
  ScratchDir dir;
  // The probe's name is built from the process id, so this file occupies exactly the name that the
  // probe wants. The answer is then that the volume cannot release, and the file is not touched.
  fs::path probe = dir / (".corvexia-probe-" + std::to_string(platform::process_id()));
  write_file(probe, "someone else's");
  EXPECT_FALSE(archive::space::probe_volume(dir / "a.zip").releases_inside);
  EXPECT_TRUE(fs::exists(probe));
}

// The id of a process that ran and ended.
int ended_process_id() {
  const pid_t child = ::fork();
  // _exit skips exit handlers and stream flushing, which would otherwise run a second time in the
  // copied test process.
  if (child == 0) ::_exit(0);
  // Waiting reaps the child. Until then it would linger as a zombie and its id would still count
  // as existing.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<int>(child);
}

// A probe that a killed run left goes once no process of its id runs; a running process's probe,
// this process's own, and anything that is not a probe file stay.
TEST(ProbeVolume, StrayProbesOfEndedRunsAreRemoved) {
  ScratchDir dir;
  const std::string ended = std::to_string(ended_process_id());
  const std::string own = std::to_string(platform::process_id());
  // The prefix matches in any letter case, and more text may follow the id after a dash.
  const std::vector<std::string> gone{".corvexia-probe-" + ended, ".CORVEXIA-PROBE-" + ended,
                                      ".corvexia-probe-" + ended + "-\u00e9"};
  // Process 1 is always running. The names with an x before or directly after the number do not
  // carry a plain process id, so they are not probes.
  const std::vector<std::string> kept{".corvexia-probe-" + own, ".corvexia-probe-1", ".corvexia-probe-x" + ended,
                                      ".corvexia-probe-" + ended + "x", "a.zip"};
  for (const auto& name : gone) write_file(dir / name, std::string(1000, 'p'));
  for (const auto& name : kept) write_file(dir / name, std::string("k"));
  // Its name would match as a stray probe; being a folder is what saves it.
  fs::create_directory(dir / (".corvexia-probe-" + ended + "-folder"));
  archive::space::remove_stray_probes(dir.path());
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / (".corvexia-probe-" + ended + "-folder")));
}

TEST(ProbeVolume, AnArchiveProbesOnlyOnce) {
  ScratchDir dir;
  write_file(dir / "a.zip", "x");
  archive::Archive a;
  a.storage = *storage::open_parts({storage::Part{dir / "a.zip", 0, 1}}, false);
  {
    InjectPunchError inject(EOPNOTSUPP);
    EXPECT_FALSE(a.volume_probe().releases_inside);
  }
  EXPECT_FALSE(a.volume_probe().releases_inside);  // kept, not asked again
  // The injected error has ended by now, so a fresh probe could answer true. The overload that
  // takes an archive must give the stored answer.
  EXPECT_FALSE(archive::space::probe_volume(a).releases_inside);
}

TEST(FreeSpace, AnswersForTheNearestExistingFolder) {
  ScratchDir dir;
  auto free = archive::space::free_space(dir / "not" / "yet");
  ASSERT_TRUE(free) << free.error().chain();
  EXPECT_GT(*free, 0u);
  // Neither "not" nor "yet" exists, so the walk goes up two levels to the scratch folder. The root
  // is its own answer, which ends the walk.
  EXPECT_EQ(platform::existing_ancestor(dir / "not" / "yet"), dir.path());
  EXPECT_EQ(platform::existing_ancestor("/"), fs::path("/"));
}

TEST(AllocatedSize, FollowsReleasedBlocks) {
  ScratchDir dir;
  write_file(dir / "f", pattern(4 * 65536));
  uint64_t before = *archive::space::allocated_size(dir / "f");
  // At least, not exactly: a file system may allocate more than the data needs.
  EXPECT_GE(before, 4u * 65536);
  auto file = platform::File::open_write(dir / "f");
  ASSERT_TRUE(*archive::space::punch_hole(*file, 0, 2 * 65536));
  // Two whole blocks, 131072 bytes, are given back, so the difference is exact whatever the
  // starting figure was.
  EXPECT_EQ(*archive::space::allocated_size(dir / "f"), before - 2 * 65536);
  EXPECT_FALSE(archive::space::allocated_size(dir / "missing"));
}

TEST(SameVolume, ComparesTheVolumesOfExistingAncestors) {
  ScratchDir dir;
  EXPECT_TRUE(platform::same_volume(dir / "a" / "b", dir.path()));
  EXPECT_TRUE(platform::volume_key(dir.path()).has_value());
  // volume_key does not climb to an existing folder as same_volume does, so a missing path has no
  // key.
  EXPECT_FALSE(platform::volume_key(dir / "missing").has_value());
  // The negative case needs a second volume, so it runs only where /dev/shm exists and is not the
  // one holding the scratch folder.
  if (fs::is_directory("/dev/shm") && platform::volume_key("/dev/shm") != platform::volume_key(dir.path())) {
    EXPECT_FALSE(platform::same_volume("/dev/shm/x", dir / "y"));
  }
}

TEST(CaseKey, NamesThatDifferOnlyInCase) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Lower-casing alone would keep "ß" apart from "SS" and dotless ı apart from i, so these rows
  // need the upper-case form as well. Accents still count: é and e stay different.
  const std::vector<Case> cases = {
      {"Readme.TXT", "readme.txt", true},
      {"Stra\u00dfe", "STRASSE", true},                // ß has a two-letter upper case
      {"\u0130stanbul", "i\u0307stanbul", true},       // İ lower-cases to i + combining dot
      {"caf\u00e9", "CAFE\u0301", true},               // composed and decomposed é
      {"\u01c5", "\u01c6", true},                      // title-case digraph
      {"\u03a3\u03b9\u03c3", "\u03c3\u03b9\u03c2", true},  // final sigma
      {"a", "b", false},
      {"\u00e9", "e", false},
      {"\u0131", "i", true},                           // dotless ı upper-cases to I
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::case_key(c.a) == util::case_key(c.b), c.same) << c.a << " / " << c.b;
  }
  EXPECT_EQ(util::case_key("\u00c4"), util::case_key("A\u0308"));
  EXPECT_EQ(util::case_key("ABC"), "abc");
}

TEST(PathsEqualIgnoringCase, FullLowerCaseMapping) {
  EXPECT_TRUE(util::paths_equal_ignoring_case("C:/Data/\u00c4", "c:/data/\u00e4"));
  EXPECT_FALSE(util::paths_equal_ignoring_case("C:/Data/A", "C:/Data/B"));
  // The bytes differ and neither is valid UTF-8, so invalid names can compare equal.
  EXPECT_TRUE(util::paths_equal_ignoring_case(std::string("x\xff"), std::string("X\xfe")));  // both U+FFFD
}

}  // namespace
}  // namespace corvexia

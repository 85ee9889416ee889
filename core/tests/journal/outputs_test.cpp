/*
 * Checks the registry that remembers, per archive, where its output went, using real files in a
 * scratch directory. A record's file name comes from the CRC-32 of the archive path, so the stored
 * archive path must also match before a record is read or removed. The tests cover the round trip,
 * the accepted JSON forms, name collisions, case variants, paths JSON cannot hold and the choice
 * of folder from the environment. Writing and removing report no failure to the caller, so their
 * results are judged by what is on disk afterwards.
 */
#include "journal/outputs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::journal::outputs {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_file;

std::string text_of(const fs::path& path) {
  auto bytes = testing::read_file(path);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Member order matters: state_ and folder_ are initialized from dir_, so dir_ must be declared
// first.
class Registry : public ::testing::Test {
 protected:
  ScratchDir dir_;
  ScopedEnv state_{"XDG_STATE_HOME", (dir_ / "state").c_str()};
  fs::path folder_ = dir_ / "state" / "corvexia" / "outputs";
};

TEST_F(Registry, RecordIsWrittenPrivatelyUnderTheCrcOfTheArchivePath) {
  const fs::path archive = dir_ / "set.zip";
  const std::string name = archive.native();
  // The checksum covers the bytes of the path, not the archive's contents; set.zip is never
  // created here. Padding to eight digits keeps names equally long: a CRC of 0x1a2b would give
  // 00001a2b.json.
  const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
  const fs::path expected = folder_ / fmt::format("{:08x}.json", crc);
  EXPECT_EQ(record_path(archive), expected);

  // The quotes in the output name force the writer to escape them, and the read below must undo
  // that.
  write_record(archive, dir_ / "out \"x\"");
  EXPECT_EQ(text_of(expected), fmt::format(R"({{"archive":"{}","output":"{}/out \"x\""}})", name, dir_.path().string()));
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(platform::stat_path(expected, false).value().mode & 0777, 0600u);
  EXPECT_EQ(platform::stat_path(folder_, false).value().mode & 0777, 0700u);
  EXPECT_EQ(platform::stat_path(folder_.parent_path(), false).value().mode & 0777, 0700u);

  auto found = read_record(archive);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, expected);
  EXPECT_EQ(found->second, (Record{archive, dir_ / "out \"x\""}));

  // Writing again replaces the record; removing deletes it.
  write_record(archive, dir_ / "other");
  EXPECT_EQ(read_record(archive)->second.output, dir_ / "other");
  remove_record(archive);
  EXPECT_FALSE(fs::exists(expected));
  EXPECT_FALSE(read_record(archive));
  remove_record(archive);  // nothing left: still no failure
}

TEST_F(Registry, RecordTextsThatAreReadAndRefused) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Key order, whitespace and unknown members do not matter, and a two-string array is accepted as
  // well as an object. Trailing text, a missing or repeated key, a non-string value, a wrong array
  // length and invalid UTF-8 are each refused.
  const Case cases[] = {
      {R"({"archive":"/a","output":"/o"})", true},
      {R"({"output":"/o","archive":"/a"})", true},
      {" \r\n{ \"x\" : [1,{}], \"archive\" : \"/a\" ,\t\"output\":\"/o\" } \n", true},
      {R"(["/a","/o"])", true},
      {R"({"archive":"/a","output":"/o"} x)", false},
      {R"({"archive":"/a"})", false},
      {R"({"archive":"/a","archive":"/a","output":"/o"})", false},
      {R"({"archive":"/a","output":5})", false},
      {R"(["/a"])", false},
      {R"(["/a","/o","/p"])", false},
      {"{\"archive\":\"/a\xff\",\"output\":\"/o\"}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_record(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << c.text;
    if (r) {
      EXPECT_EQ(*r, (Record{"/a", "/o"}));
    }
  }
  // Writing uses the object form, even though the array form can be read.
  EXPECT_EQ(serialize_record({"/a", "/o"}).value(), R"({"archive":"/a","output":"/o"})");
}

TEST_F(Registry, RecordOfAnotherArchiveUnderTheSameNameIsLeftAlone) {
  const fs::path archive = dir_ / "mine.zip";
  const fs::path file = *record_path(archive);
  fs::create_directories(file.parent_path());
  // Another archive whose path has the same CRC-32 owns the file.
  const std::string theirs = R"({"archive":"/elsewhere/theirs.zip","output":"/o"})";
  // Planting a foreign record under the name derived from mine.zip imitates a collision without
  // searching for two paths with equal checksums.
  write_file(file, theirs);
  EXPECT_FALSE(read_record(archive));
  remove_record(archive);
  EXPECT_EQ(text_of(file), theirs);
  // A damaged record is left too.
  write_file(file, std::string("{"));
  remove_record(archive);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Registry, SpellingsDifferingInCaseMustBeOneFile) {
  const fs::path archive = dir_ / "set.zip";
  const fs::path upper = dir_ / "SET.zip";
  write_file(archive, std::string("a"));
  const fs::path file = *record_path(archive);
  fs::create_directories(file.parent_path());
  write_file(file, fmt::format(R"({{"archive":"{}","output":"/o"}})", upper.string()));
  EXPECT_FALSE(read_record(archive));
  // A hard link makes both spellings name one file, which is what lets the record's SET.zip stand
  // for set.zip.
  fs::create_hard_link(archive, upper);
  EXPECT_TRUE(read_record(archive));
  // The other spelling has its own record name, so nothing is found under it.
  EXPECT_NE(record_path(upper), record_path(archive));
  EXPECT_FALSE(read_record(upper));
}

TEST_F(Registry, PathsThatCannotBeWrittenLeaveNoRecord) {
  // The byte 0xff cannot occur in valid UTF-8, so this path has no JSON text; the second case puts
  // such a byte in the output path instead.
  const fs::path archive = dir_ / "a\xff.zip";
  write_record(archive, dir_ / "out");
  EXPECT_FALSE(fs::exists(*record_path(archive)));
  write_record(dir_ / "b.zip", dir_ / "out\xfe");
  EXPECT_FALSE(fs::exists(*record_path(dir_ / "b.zip")));
}

// Uses no fixture, because each case sets XDG_STATE_HOME itself.
TEST(RegistryLocation, FollowsXdgStateHomeThenHome) {
  {
    ScopedEnv state("XDG_STATE_HOME", "/s");
    EXPECT_EQ(registry_folder(), fs::path("/s/corvexia/outputs"));
  }
  ScopedEnv home("HOME", "/h");
  // Null, empty and relative values all fall back to HOME. The cast gives the list a single
  // element type, which a bare nullptr would prevent.
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/state"}) {
    ScopedEnv state("XDG_STATE_HOME", unusable);
    EXPECT_EQ(registry_folder(), fs::path("/h/.local/state/corvexia/outputs"));
  }
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  // With neither variable usable there is no folder, so record_path is empty and the other calls
  // must cope without one.
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative"}) {
    ScopedEnv no_home("HOME", unusable);
    EXPECT_FALSE(registry_folder());
    EXPECT_FALSE(record_path("/a.zip"));
    write_record("/a.zip", "/o");  // nothing to write to; no failure
    EXPECT_FALSE(read_record("/a.zip"));
    remove_record("/a.zip");
  }
}

}  // namespace
}  // namespace corvexia::journal::outputs

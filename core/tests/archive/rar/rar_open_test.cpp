/*
 * Opens RAR archives from the fixtures folder and checks volume sets, modification times,
 * passwords and checksums. The earlier tests go through open_path, which finds the volumes and
 * hands them to open_rar_set; the last goes through archive::open_archive and then the verify
 * functions. Sets with missing or shortened volumes are built by copying fixtures to a scratch
 * folder, so the fixtures stay unchanged.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "archive/readers.h"
#include "archive/rar/rar_test_util.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::rar {
namespace {

namespace fs = std::filesystem;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test body. In a helper function it would leave the helper and the test would run on.
#define SKIP_WITHOUT_FIXTURES() \
  if (!fs::exists(test::fixtures() / "rarfile")) GTEST_SKIP() << "no fixtures"

// Opens as a fresh run, not a resumed one: the false given to open_rar_set means that an
// incomplete set is refused. A failure to find the volumes is passed on to the caller.
Result<archive::OpenedFormat> open_path(const fs::path& first, std::optional<std::string> pw = {}) {
  auto storage = CVX_TRY(storage::open_volumes(first, false));
  return open_rar_set(storage, false, pw);
}

TEST(RarOpen, SetsOpenFromTheirVolumesInBothNamingStyles) {
  SKIP_WITHOUT_FIXTURES();
  for (const char* first : {"rarfile/rar3-old.rar", "rarfile/rar5-vols.part1.rar", "rarfile/rar3-vols.part1.rar"}) {
    auto r = open_path(test::fixtures() / first);
    ASSERT_TRUE(r) << first << ": " << r.error().chain();
    EXPECT_EQ(r->format_name, "rar");
    auto d = test::decode_all(*r);
    ASSERT_TRUE(d) << first << ": " << d.error().chain();
    // The three sets hold the same two files, so one list serves them. The comparison covers order
    // too.
    std::vector<test::Decoded> want = {{"vols/bigfile.txt", 205000, 0x509ad74c}, {"vols/smallfile.txt", 2050, 0xd08a1f86}};
    EXPECT_EQ(*d, want) << first;
  }
}

TEST(RarOpen, MissingMiddleVolumeIsRefused) {
  SKIP_WITHOUT_FIXTURES();
  testing::ScratchDir dir;
  // Part 2 is left out. Part 3 lies in the same folder, but that does not make the set whole.
  for (const char* name : {"rar5-vols.part1.rar", "rar5-vols.part3.rar"}) {
    fs::copy_file(test::fixtures() / "rarfile" / name, dir / name);
  }
  auto r = open_path(dir / "rar5-vols.part1.rar");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (dir / "rar5-vols.part1.rar").string() +
                                   " is not the whole set: the last volume found says more follow. Put every volume "
                                   "in one folder");
}

TEST(RarOpen, ResumedSetMayEndInsideAFile) {
  SKIP_WITHOUT_FIXTURES();
  testing::ScratchDir dir;
  for (const char* name : {"rar5-vols.part1.rar", "rar5-vols.part2.rar"}) {
    fs::copy_file(test::fixtures() / "rarfile" / name, dir / name);
  }
  auto storage = storage::open_volumes(dir / "rar5-vols.part1.rar", false);
  ASSERT_TRUE(storage);
  // The same storage is refused as a fresh set and accepted as a resumed one, so the flag alone
  // decides.
  EXPECT_FALSE(open_rar_set(*storage, false, {}));
  auto resumed = open_rar_set(*storage, true, {});
  ASSERT_TRUE(resumed) << resumed.error().chain();
  // The whole set gives two units; with the third part absent, one remains.
  EXPECT_EQ(resumed->units.size(), 1u);
  // Reopened from a journal (which saves no tail for RAR), the set counts as resumed.
  archive::JournalRecord record{"rar", nullptr, nullptr};
  // Having a record is what counts here: its two pointers are null, and the call without a record
  // fails.
  EXPECT_TRUE(archive::open_format(*storage, &record, {}));
  EXPECT_FALSE(archive::open_format(*storage, nullptr, {}));
  // An extraction that shrank the set cut its last volume short: read up to the cut.
  fs::resize_file(dir / "rar5-vols.part2.rar", fs::file_size(dir / "rar5-vols.part2.rar") / 2);
  auto cut = open_rar_set(*storage, true, {});
  ASSERT_TRUE(cut) << cut.error().chain();
  EXPECT_EQ(cut->units.size(), 1u);
  // What is left to read must end before the joined length of the set.
  EXPECT_LT(cut->tail_start, storage.value()->joined_length());
}

// Files and folders take their modification time from their headers, to the precision recorded:
// RAR 5 Unix seconds, nanoseconds or Windows file times, RAR 4 MS-DOS times (local time) refined
// by the extended time record.
TEST(RarOpen, ModificationTimesComeFromTheHeaders) {
  SKIP_WITHOUT_FIXTURES();
  // MS-DOS times carry no time zone and are read as local time. Without a fixed zone the RAR 4
  // expectations would shift with the machine running the test.
  corvexia::testing::ScopedTimeZone utc("UTC");
  struct Case {
    const char* file;
    const char* path;
    // Counts 100 ns units since 1601. 129523460130000000 is 12952346013 seconds; less the
    // 11644473600 between 1601 and 1970, that is Unix time 1307872413.
    archive::FileTime modified;
    // Nanoseconds left over below one 100 ns unit, so 0 to 99. For ctime5.rar the fraction of a
    // second is 6776759 units and 4 ns, or 677675904 ns.
    uint8_t ns;
  } cases[] = {
      {"rar5-times.rar", "stest1.txt", 129523460130000000, 0},    // Unix seconds
      {"rar5-times2.rar", "afile.txt", 129495257278993451, 0},    // Windows file time
      {"ctime5.rar", "timed.txt", 132406144196776759, 4},         // Unix nanoseconds
      {"rar5-crc.rar", "stest1.txt", 129523460130000000, 0},
      {"ctime0.rar", "afile.txt", 129495365278993451, 0},         // MS-DOS time and 100 ns units
      {"rar3-subdirs.rar", "sub/dir1/file1.txt", 132397524938750082, 0},
      {"rar3-subdirs.rar", "sub/dir1", 132397524938870085, 0},     // a folder
      {"rar3-subdirs.rar", "sub", 132397528022413838, 0},
      {"unicode.rar", "\xd1\x83\xd0\xb8\xd0\xb8\xd0\xbe\xd0\xbe\xd1\x82\xd0\xb8\xd0\xb2\xd0\xbb.txt",
       129544444840000000, 0},  // MS-DOS time alone
  };
  for (const Case& c : cases) {
    auto r = open_path(test::fixtures() / "rarfile" / c.file);
    ASSERT_TRUE(r) << c.file << ": " << r.error().chain();
    // Points into r, so it is valid only within this pass of the loop.
    const archive::Entry* found = nullptr;
    for (const auto& u : r->units)
      for (const auto& e : u.entries)
        if (e.path.str() == c.path) found = &e;
    // Must stop the test here, since the next checks read through the pointer.
    ASSERT_NE(found, nullptr) << c.file << " " << c.path;
    EXPECT_EQ(found->modified, std::optional<archive::FileTime>(c.modified)) << c.file << " " << c.path;
    EXPECT_EQ(found->modified_ns, c.ns) << c.file << " " << c.path;
  }
}

}  // namespace
}  // namespace corvexia::rar

#include "archive/verify.h"

namespace corvexia::rar {
namespace {

// Takes the general entry point, which has to recognise the format itself, unlike open_path above.
Result<archive::ArchivePtr> open_fixture(const std::string& name, std::optional<std::string> pw = {}) {
  return archive::open_archive(test::fixtures() / name, false, pw, std::make_shared<archive::ReadProgress>());
}

TEST(RarOpen, ArchivesOpenProveTheirPasswordAndVerify) {
  SKIP_WITHOUT_FIXTURES();
  auto vols = open_fixture("rarfile/rar5-vols.part1.rar");
  ASSERT_TRUE(vols) << vols.error().chain();
  EXPECT_EQ(vols->get()->format_name, "rar");
  ASSERT_EQ(vols->get()->units.size(), 2u);
  EXPECT_GT(vols->get()->units[0].id, vols->get()->units[1].id);  // the archive's last data first
  EXPECT_TRUE(archive::verify::verify_entries(**vols, [](uint64_t) {}));

  // The headers here are readable without a password, so opening succeeds with the right one, a
  // wrong one or none. The three are told apart by check_password.
  const std::string data = "libarchive/rar/test_read_format_rar_encryption_data.rar";
  auto right = open_fixture(data, "12345678");
  ASSERT_TRUE(right);
  EXPECT_TRUE(archive::verify::check_password(**right));
  auto wrong = open_fixture(data, "1234");
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(archive::verify::check_password(**wrong).error().has<WrongPassword>());
  auto none = open_fixture(data);
  ASSERT_TRUE(none);
  EXPECT_TRUE(archive::verify::check_password(**none).error().has<PasswordNeeded>());

  // RAR 5 behaves the same way: a wrong password is reported by the check, not by opening.
  auto rar5 = open_fixture("rarfile/rar5-psw.rar", "wrong");
  ASSERT_TRUE(rar5);
  EXPECT_TRUE(archive::verify::check_password(**rar5).error().has<WrongPassword>());

  // A damaged file fails verification.
  testing::ScratchDir dir;
  {
    auto bytes = test::damaged_sample();
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before it is opened below.
    std::ofstream(dir / "bad.rar", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  auto bad = archive::open_archive(dir / "bad.rar", false, std::nullopt, std::make_shared<archive::ReadProgress>());
  // Opening succeeds despite the damage, which comes to light once verify_entries works through
  // the data.
  ASSERT_TRUE(bad);
  auto v = archive::verify::verify_entries(**bad, [](uint64_t) {});
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().chain().find("fails its checksum"), std::string::npos) << v.error().chain();
}

}  // namespace
}  // namespace corvexia::rar

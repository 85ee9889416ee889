#include <gtest/gtest.h>

#include "archive/readers.h"
#include "archive/rar/rar_test_util.h"
#include "support/scratch_dir.h"

namespace corvexia::rar {
namespace {

namespace fs = std::filesystem;

#define SKIP_WITHOUT_FIXTURES() \
  if (!fs::exists(test::fixtures() / "rarfile")) GTEST_SKIP() << "no fixtures"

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
    std::vector<test::Decoded> want = {{"vols/bigfile.txt", 205000, 0x509ad74c}, {"vols/smallfile.txt", 2050, 0xd08a1f86}};
    EXPECT_EQ(*d, want) << first;
  }
}

TEST(RarOpen, MissingMiddleVolumeIsRefused) {
  SKIP_WITHOUT_FIXTURES();
  testing::ScratchDir dir;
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
  EXPECT_FALSE(open_rar_set(*storage, false, {}));
  auto resumed = open_rar_set(*storage, true, {});
  ASSERT_TRUE(resumed) << resumed.error().chain();
  EXPECT_EQ(resumed->units.size(), 1u);
  // Reopened from a journal (which saves no tail for RAR), the set counts as resumed.
  archive::JournalRecord record{"rar", nullptr, nullptr};
  EXPECT_TRUE(archive::open_format(*storage, &record, {}));
  EXPECT_FALSE(archive::open_format(*storage, nullptr, {}));
  // An extraction that shrank the set cut its last volume short: read up to the cut.
  fs::resize_file(dir / "rar5-vols.part2.rar", fs::file_size(dir / "rar5-vols.part2.rar") / 2);
  auto cut = open_rar_set(*storage, true, {});
  ASSERT_TRUE(cut) << cut.error().chain();
  EXPECT_EQ(cut->units.size(), 1u);
  EXPECT_LT(cut->tail_start, storage.value()->joined_length());
}

}  // namespace
}  // namespace corvexia::rar

#include "archive/verify.h"

namespace corvexia::rar {
namespace {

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
  EXPECT_TRUE(verify::verify_entries(**vols, [](uint64_t) {}));

  const std::string data = "libarchive/rar/test_read_format_rar_encryption_data.rar";
  auto right = open_fixture(data, "12345678");
  ASSERT_TRUE(right);
  EXPECT_TRUE(verify::check_password(**right));
  auto wrong = open_fixture(data, "1234");
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(verify::check_password(**wrong).error().has<WrongPassword>());
  auto none = open_fixture(data);
  ASSERT_TRUE(none);
  EXPECT_TRUE(verify::check_password(**none).error().has<PasswordNeeded>());

  auto rar5 = open_fixture("rarfile/rar5-psw.rar", "wrong");
  ASSERT_TRUE(rar5);
  EXPECT_TRUE(verify::check_password(**rar5).error().has<WrongPassword>());

  // A file the decoder gets wrong fails verification through its own CRC check.
  auto bad = open_fixture("libarchive/rar/test_read_format_rar_multi_lzss_blocks.rar");
  ASSERT_TRUE(bad);
  auto v = verify::verify_entries(**bad, [](uint64_t) {});
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().chain().find("fails its checksum"), std::string::npos) << v.error().chain();
}

}  // namespace
}  // namespace corvexia::rar

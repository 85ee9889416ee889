// Crafted ZIP archives: layouts and names that must be refused, records that bend the format,
// times, and reopening from a saved tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "archive/zip/zip_internal.h"
#include "archive/zip/zip_test_util.h"
#include "support/scoped_env.h"

// Crafted entries name only the fields they bend; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvexia::zip {
namespace {

using namespace testing;

Result<archive::OpenedFormat> open_bytes(const Scratch& s, const std::string& bytes,
                                         std::optional<std::string> password = std::nullopt) {
  s.write("c.zip", bytes);
  return open_zip_files({s / "c.zip"}, std::move(password));
}

std::string refusal(const Scratch& s, const std::vector<CraftEntry>& entries) {
  auto r = open_bytes(s, craft_zip(entries));
  return r ? std::string("opened") : r.error().chain();
}

TEST(ZipCrafted, LayoutRefusals) {
  Scratch s;
  const std::string overlap = "entries in this archive overlap, which in-place extraction cannot handle safely";
  // Two records naming one local header.
  EXPECT_EQ(refusal(s, {{.name = "a", .data = "aaaa"}, {.name = "b", .data = "aaaa", .reuse_local_of = 0}}), overlap);
  // A recorded size that runs into the next entry.
  EXPECT_EQ(refusal(s, {{.name = "a", .data = "aaaa", .size_override = 40}, {.name = "b", .data = "bb"}}), overlap);
  // The last entry's data runs into the central directory.
  EXPECT_EQ(refusal(s, {{.name = "a", .data = "aaaa"}, {.name = "b", .data = "bb", .size_override = 3}}), overlap);
  EXPECT_EQ(refusal(s, {{.name = "a.txt", .data = "1"}, {.name = "a.txt", .data = "2"}}),
            "'a.txt' appears more than once in the archive; extraction refused");
}

TEST(ZipCrafted, NamesAreEnclosedOrRefused) {
  struct Case {
    const char* name;
    const char* expected;  // the path, or the refusal text
  };
  const Case cases[] = {
      {"../x", "'../x' would be written outside the destination folder; extraction refused"},
      {"a/../../b", "'a/../../b' would be written outside the destination folder; extraction refused"},
      {"..\\..\\x", "'..\\..\\x' would be written outside the destination folder; extraction refused"},
      {"a/..", "'a/..' would be written outside the destination folder; extraction refused"},
      {"/abs", "abs"},
      {"C:\\dir\\file.txt", "dir/file.txt"},
      {"C:x", "x"},
      {"\\\\server\\share\\f", "f"},
      {"a/../b", "b"},
      {"a/./b", "a/b"},
      {"a\\b", "a/b"},
  };
  Scratch s;
  for (const auto& c : cases) {
    auto r = open_bytes(s, craft_zip({{.name = c.name, .data = "d"}}));
    std::string got = r ? r->units.at(0).entries.at(0).path.str() : r.error().chain();
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A NUL inside the name.
  auto r = open_bytes(s, craft_zip({{.name = std::string("a\0b", 3), .data = "d"}}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("would be written outside the destination folder"), std::string::npos);
}

TEST(ZipCrafted, KindsFromNamesAndModes) {
  Scratch s;
  auto r = open_bytes(s, craft_zip({
                             {.name = "dir/", .data = "", .external = 040755u << 16},
                             {.name = "/", .data = "", .external = 040755u << 16},
                             {.name = "link", .data = "dir", .external = 0120777u << 16},
                             // A socket's type bits contain the link bits; it is no link.
                             {.name = "sock", .data = "s", .external = 0140755u << 16},
                             {.name = "dos", .data = "d", .made_by = 0x0014, .external = 0x01},
                             {.name = "dosdir/", .data = "", .made_by = 0x0014, .external = 0x10},
                             {.name = "bare", .data = "b", .made_by = 0x0014, .external = 0},
                             {.name = "suid", .data = "x", .external = 0104755u << 16},
                         }));
  ASSERT_TRUE(r) << r.error().chain();
  auto entry = [&](size_t i) { return r->units.at(i).entries.at(0); };
  EXPECT_EQ(entry(0).kind.tag, archive::EntryKind::Folder);
  EXPECT_EQ(entry(0).path.str(), "dir");
  EXPECT_EQ(entry(1).kind.tag, archive::EntryKind::Folder);
  EXPECT_TRUE(entry(1).path.empty());
  EXPECT_EQ(entry(2).kind.tag, archive::EntryKind::Symlink);
  EXPECT_EQ(entry(3).kind.tag, archive::EntryKind::File);
  EXPECT_EQ(entry(4).mode, 0100444u);
  EXPECT_EQ(entry(5).mode, 040775u);
  EXPECT_EQ(entry(6).mode, std::nullopt);
  EXPECT_EQ(entry(7).mode, 0100755u);
}

TEST(ZipCrafted, TimesFromExtraFields) {
  Scratch s;
  std::string ut_zero = extra_field(0x5455, std::string("\x01\0\0\0\0", 5));
  std::string ntfs_body = std::string(4, '\0') + std::string("\x01\0\x18\0", 4);
  ntfs_body += std::string("\x10\x32\x54\x76\x98\xba\xdc\x01", 8) + std::string(16, '\0');
  std::string ntfs = extra_field(0x000A, ntfs_body);
  std::string ntfs_zero = extra_field(0x000A, std::string(4, '\0') + std::string("\x01\0\x18\0", 4) + std::string(24, '\0'));
  auto r = open_bytes(s, craft_zip({{.name = "ut", .data = "", .central_extra = ut_zero},
                                    {.name = "ntfs", .data = "", .central_extra = ntfs},
                                    {.name = "zero-ntfs-then-ut", .data = "", .central_extra = ntfs_zero + ut_zero},
                                    {.name = "none", .data = ""}}));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->units[0].entries[0].modified, 116444736000000000ull);
  EXPECT_EQ(r->units[1].entries[0].modified, 0x01dcba9876543210ull);
  EXPECT_EQ(r->units[2].entries[0].modified, 116444736000000000ull);
  // No time fields and an MS-DOS date of 0: no time at all.
  EXPECT_EQ(r->units[3].entries[0].modified, std::nullopt);
}

using TimeZone = corvexia::testing::ScopedTimeZone;

constexpr uint16_t dos_date(int y, int m, int d) { return static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d); }
constexpr uint16_t dos_time(int h, int m, int s) { return static_cast<uint16_t>(h << 11 | m << 5 | s / 2); }
constexpr uint64_t unix_ft(int64_t s) { return archive::kUnixEpochAsFileTime + static_cast<uint64_t>(s) * 10000000; }

TEST(ZipCrafted, DosTimesFollowTheZoneRulesOfTheirDate) {
  TimeZone tz("America/New_York");
  struct Case {
    uint16_t date, time;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      // 2021-03-14 01:30 EST (UTC-5), before the change to daylight saving time.
      {dos_date(2021, 3, 14), dos_time(1, 30, 0), unix_ft(1615703400)},
      // 03:30 the same night is EDT (UTC-4).
      {dos_date(2021, 3, 14), dos_time(3, 30, 0), unix_ft(1615707000)},
      // Summer and winter.
      {dos_date(2020, 7, 1), dos_time(12, 0, 2), unix_ft(1593619202)},
      {dos_date(2020, 12, 1), dos_time(12, 0, 0), unix_ft(1606842000)},
      // Invalid dates and times give none.
      {0, 0, std::nullopt},
      {dos_date(2020, 13, 1), 0, std::nullopt},
      {dos_date(2021, 2, 30), 0, std::nullopt},
      {dos_date(2020, 1, 1), dos_time(24, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dos_time_to_file_time(c.date, c.time), c.expected) << c.date << " " << c.time;
  // The same through an archive's listing.
  Scratch s;
  auto r = open_bytes(s, craft_zip({{.name = "a", .data = "", .dos_time = dos_time(3, 30, 0), .dos_date = dos_date(2021, 3, 14)}}));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->units[0].entries[0].modified, unix_ft(1615707000));
}

TEST(ZipCrafted, CommentHoldingAFakeEndRecord) {
  Scratch s;
  // An end record inside the comment that points at nothing sensible.
  std::string fake;
  put32(fake, 0x06054b50);
  put16(fake, 0);
  put16(fake, 0);
  put16(fake, 9);
  put16(fake, 9);
  put32(fake, 1000);
  put32(fake, 5);
  put16(fake, 4);
  fake += "tail";
  for (const std::string& comment : {fake, "text " + fake + " more"}) {
    auto r = open_bytes(s, craft_zip({{.name = "a", .data = "hello"}}, comment));
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(r->units.size(), 1u);
    EXPECT_EQ(*decode_unit(*r->format, r->units[0]), "hello");
  }
}

TEST(ZipCrafted, UntrustedCountsAndDamage) {
  Scratch s;
  std::string good = craft_zip({{.name = "a", .data = "hello"}});
  // The end record claims 65535 entries in a 51-byte directory.
  std::string many = good;
  many[many.size() - 22 + 8] = many[many.size() - 22 + 10] = '\xff';
  many[many.size() - 22 + 9] = many[many.size() - 22 + 11] = '\xff';
  // A file that starts as a ZIP archive and whose index cannot be read is damaged, perhaps cut short:
  // a plain open error, not one that proves the archive damaged.
  auto r = open_bytes(s, many);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with(
      "this ZIP archive looks truncated (cut short, as an incomplete download or copy leaves it) or its index at "
      "the end is damaged. Nothing was modified: "))
      << r.error().chain();
  EXPECT_NE(r.error().chain().find("too small for the 65535 entries"), std::string::npos) << r.error().chain();
  EXPECT_FALSE(r.error().has<Damaged>());
  auto short_one = open_bytes(s, good.substr(0, good.size() - 30));
  ASSERT_FALSE(short_one);
  EXPECT_FALSE(short_one.error().has<Damaged>());
  EXPECT_TRUE(short_one.error().chain().starts_with("this ZIP archive looks truncated")) << short_one.error().chain();
  // Not a ZIP at all, and an empty file.
  for (const std::string& bytes : {std::string(1000, 'x'), std::string()}) {
    auto bad = open_bytes(s, bytes);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "this is not a ZIP archive Corvexia can read");
  }
  // A CRC that does not match the data.
  auto crc = open_bytes(s, craft_zip({{.name = "a", .data = "hello", .crc = 1234}}));
  ASSERT_TRUE(crc);
  auto d = decode_unit(*crc->format, crc->units[0]);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().chain().find("checksum error"), std::string::npos);
  // Data cut off before its recorded end.
  std::string cut = good.substr(0, 30 + 1 + 2);
  auto truncated = open_bytes(s, cut);
  EXPECT_FALSE(truncated);
}

TEST(ZipCrafted, RefusedEncryptionAndMethods) {
  Scratch s;
  auto aes_extra = [](uint16_t version, uint8_t strength) {
    std::string d;
    put16(d, version);
    d += "AE";
    d += static_cast<char>(strength);
    put16(d, 0);
    return extra_field(0x9901, d);
  };
  struct Case {
    CraftEntry entry;
    const char* text;
  };
  const Case cases[] = {
      {{.name = "v3", .data = std::string(40, 'x'), .method = 99, .flags = 1, .central_extra = aes_extra(3, 3)},
       "'v3' is encrypted with AES version 3, which Corvexia cannot decode. Nothing was modified"},
      {{.name = "strong", .data = std::string(40, 'x'), .flags = 0x41},
       "'strong' uses PKWARE strong encryption, which Corvexia cannot decode. Nothing was modified"},
      {{.name = "implode", .data = "x", .method = 6},
       "'implode' is compressed with method 6 (Implode), which Corvexia cannot decode. Nothing was modified"},
      {{.name = "m77", .data = "x", .method = 77},
       "'m77' is compressed with method 77, which Corvexia cannot decode. Nothing was modified"},
  };
  for (const auto& c : cases) {
    auto r = open_bytes(s, craft_zip({{.name = "fine", .data = "ok"}, c.entry}));
    ASSERT_FALSE(r) << c.entry.name;
    EXPECT_TRUE(r.error().has<Unsupported>());
    EXPECT_EQ(r.error().chain(), c.text);
  }
}

TEST(ZipCrafted, ReopenReadsTheDirectoryFromTheSavedTail) {
  Scratch s;
  std::string bytes = craft_zip({{.name = "a", .data = "first"}, {.name = "b", .data = "second"}});
  s.write("c.zip", bytes);
  auto fresh = open_zip_files({s / "c.zip"});
  ASSERT_TRUE(fresh);
  auto tail = std::make_shared<storage::SavedTail>();
  tail->offset = fresh->tail_start;
  for (size_t i = fresh->tail_start; i < bytes.size(); ++i) tail->bytes.push_back(std::byte(bytes[i]));
  // The archive's end is gone (zeros now), as after extraction released it.
  std::string released = bytes.substr(0, fresh->tail_start) + std::string(bytes.size() - fresh->tail_start, '\0');
  s.write("c.zip", released);
  EXPECT_FALSE(open_zip_files({s / "c.zip"}));
  auto reopened = open_zip_files({s / "c.zip"}, std::nullopt, tail);
  ASSERT_TRUE(reopened) << reopened.error().chain();
  EXPECT_EQ(reopened->tail_start, fresh->tail_start);
  ASSERT_EQ(reopened->units.size(), 2u);
  EXPECT_EQ(*decode_unit(*reopened->format, reopened->units[0]), "first");
  EXPECT_EQ(*decode_unit(*reopened->format, reopened->units[1]), "second");
}

TEST(ZipCrafted, UnicodePathFieldAndCp437Names) {
  Scratch s;
  constexpr uint16_t kDos = 0x0014;
  std::string raw = "caf\x82";  // "café" in CP437
  std::string upath;
  upath += '\x01';
  put32(upath, crc_of(raw));
  upath += "Caf\xc3\xa9-unicode";
  auto r = open_bytes(s, craft_zip({{.name = raw, .data = "1", .made_by = kDos, .external = 0},
                                    {.name = raw + "2",
                                     .data = "2",
                                     .made_by = kDos,
                                     .external = 0,
                                     .central_extra = extra_field(0x7075, upath)},
                                    {.name = "\xe6\x97\xa5.txt", .data = "3", .made_by = kDos, .external = 0}}));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->units[0].entries[0].path.str(), "caf\xc3\xa9");
  // The field's CRC is of another name, so it is ignored.
  EXPECT_EQ(r->units[1].entries[0].path.str(), "caf\xc3\xa9" "2");
  EXPECT_EQ(r->units[2].entries[0].path.str(), "\xe6\x97\xa5.txt");
  // The field is honoured whichever system made the entry.
  for (const uint16_t made_by : {kDos, uint16_t{0x0314}}) {
    auto r2 = open_bytes(
        s, craft_zip({{.name = raw, .data = "1", .made_by = made_by, .central_extra = extra_field(0x7075, upath)}}));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->units[0].entries[0].path.str(), "Caf\xc3\xa9-unicode") << made_by;
  }
}

// Without the UTF-8 flag, a name that is not UTF-8 is in the PC's code page when DOS or Windows
// made the entry, and otherwise the bytes of the maker's file system, read piece by piece as
// Latin-1 (as tar names are), so that distinct names stay distinct.
TEST(ZipCrafted, NamesThatAreNotUtf8FollowTheSystemThatMadeThem) {
  Scratch s;
  const struct {
    uint16_t made_by;
    std::string raw;
    std::string path;
  } cases[] = {
      {0x0014, "caf\xe9.txt", "caf\xce\x98.txt"},                // MS-DOS: CP437 0xE9 is Θ
      {0x0b14, "caf\xe9.txt", "caf\xce\x98.txt"},                // Windows NTFS
      {0x0e14, "caf\xe9.txt", "caf\xce\x98.txt"},                // Windows VFAT
      {0x0314, "caf\xe9.txt", "caf\xc3\xa9.txt"},                // Unix: Latin-1
      {0x0314, "caf\xe8.txt", "caf\xc3\xa8.txt"},
      {0x0314, "\xc3\xa9t\xc3\xa9/caf\xe9.txt", "\xc3\xa9t\xc3\xa9/caf\xc3\xa9.txt"},  // UTF-8 folder as it is
      {0x1314, "caf\xe9.txt", "caf\xc3\xa9.txt"},                // macOS
      {0x0314, "caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},           // valid UTF-8 as it is
      {0x0014, "caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
  };
  for (const auto& c : cases) {
    auto r = open_bytes(s, craft_zip({{.name = c.raw, .data = "1", .made_by = c.made_by, .external = 0}}));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->units[0].entries[0].path.str(), c.path) << std::hex << c.made_by;
  }
}

// The local headers read in windows give every entry the data start that reading its header alone
// gives: headers spread over windows and over the parts of a split archive, entries listed out of
// the archive's order, large entries between small ones. A damaged header is left for the reading
// of that header alone, which tells what is wrong with it.
TEST(ZipCrafted, LocalHeadersReadInWindowsGiveTheSameDataStarts) {
  Scratch s;
  std::string random;
  for (uint32_t x = 1; random.size() < 300000; x = x * 1103515245u + 12345u) random.push_back(static_cast<char>(x >> 24));
  for (int i = 0; i < 300; ++i) {
    const size_t size = i % 50 == 7 ? 70000 + static_cast<size_t>(i) * 100 : static_cast<size_t>(i % 13) * 37;
    s.write(fmt::format("d{}/f{:03}.bin", i % 4, i), random.substr(static_cast<size_t>(i) * 11, size));
  }
  s.run("zip -q -0 -r a.zip d0 d1 d2 d3");
  std::string bytes = s.read("a.zip");
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "one header damaged" : "whole");
    auto storage = open_files({s / "a.zip"});
    ASSERT_TRUE(storage);
    auto reader = storage::reader_at(*storage);
    auto dir = read_directory(reader, false);
    ASSERT_TRUE(dir) << dir.error().chain();
    ASSERT_EQ(dir->entries.size(), 304u);  // and the four folders
    std::ranges::reverse(dir->entries);
    std::optional<size_t> broken;
    if (damaged) {
      broken = 150;
      bytes[dir->entries[*broken].local_offset] = 'X';
    }
    // Split in three parts at places inside headers and data.
    const size_t cut1 = static_cast<size_t>(dir->entries[100].local_offset) + 7;
    const size_t cut2 = bytes.size() / 2 + 3;
    s.write("p.001", bytes.substr(0, cut1));
    s.write("p.002", bytes.substr(cut1, cut2 - cut1));
    s.write("p.003", bytes.substr(cut2));
    auto split = open_files({s / "p.001", s / "p.002", s / "p.003"});
    ASSERT_TRUE(split);
    auto split_reader = storage::reader_at(*split);
    std::vector<DirEntry> windowed = dir->entries;
    prefetch_data_starts(split_reader, windowed);
    for (size_t k = 0; k < windowed.size(); ++k) {
      auto alone = find_data_start(split_reader, dir->entries[k]);
      if (broken && k == *broken) {
        EXPECT_FALSE(windowed[k].data_start);
        ASSERT_FALSE(alone);
        EXPECT_EQ(alone.error().chain(), fmt::format("the local header of '{}' is missing", dir->entries[k].name));
        continue;
      }
      ASSERT_TRUE(alone) << alone.error().chain();
      EXPECT_EQ(windowed[k].data_start, std::optional<uint64_t>(*alone)) << dir->entries[k].name;
    }
  }
}

}  // namespace
}  // namespace corvexia::zip

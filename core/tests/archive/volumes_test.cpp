/*
 * Exercises the rules that turn one file name into a volume set: parsing a name, generating the
 * names of other volumes, collecting the parts present on disk, and noticing a numbered piece
 * beyond a gap. Most tests are tables of names run through one of these functions. Files in the
 * scratch folders hold filler bytes, since only their names, presence and sizes matter. A volume
 * index counts from 0 at the first volume, while the numbers in .partN and .001 names count from
 * 1, so expectations often differ by one between the two.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/storage.h"
#include "support/scratch_dir.h"

namespace corvexia::storage {
namespace {

using corvexia::testing::ScratchDir;
using corvexia::testing::write_file;

// The loop branches on error alone: when it is set the open must fail with exactly that text, and
// expected is not looked at.
struct OpenCase {
  std::vector<std::string> files;     // created beside each other
  std::string open;                   // the name opened
  std::vector<std::string> expected;  // the parts found, in order (empty when it fails)
  std::string error;                  // the message, with {} for the folder
};

// Puts the folder in place of each {}, since its path is known only at run time. The search
// restarts from the beginning after a replacement, so the folder's own path must not contain {}.
std::string fill(std::string text, const fs::path& dir) {
  for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, dir.string());
  return text;
}

// The rows pin down what joins a set. Later names copy the letter case of the opened extension, so
// DATA.RAR takes DATA.R00 but not DATA.r00. A lone data.r00 opens by itself, and is refused only
// when data.rar lies beside it, whereas x.part3.rar is refused even though x.part1.rar is absent.
// data.001 has no archive extension before its number and stays a single file, unlike x.zip.0001.
// A missing number ends the set, whatever follows it.
TEST(OpenVolumes, DiscoversSetsFromTheirNames) {
  const std::vector<OpenCase> cases = {
      {{"data.part1.rar"}, "data.part1.rar", {"data.part1.rar"}, ""},
      {{"data.rar"}, "data.rar", {"data.rar"}, ""},
      {{"data.rar", "data.r00", "data.r01"}, "data.rar", {"data.rar", "data.r00", "data.r01"}, ""},
      {{"data.r00"}, "data.r00", {"data.r00"}, ""},
      {{"data.rar", "data.r00"}, "data.r00", {},
       "{}/data.r00 is not the first volume. Open {}/data.rar instead"},
      {{"DATA.RAR", "DATA.R00"}, "DATA.RAR", {"DATA.RAR", "DATA.R00"}, ""},
      {{"DATA.RAR", "DATA.r00"}, "DATA.RAR", {"DATA.RAR"}, ""},
      {{"Data.rar", "Data.r00"}, "Data.rar", {"Data.rar", "Data.r00"}, ""},
      {{"x.part01.rar", "x.part02.rar"}, "x.part01.rar", {"x.part01.rar", "x.part02.rar"}, ""},
      {{"x.PART1.RAR", "x.PART2.RAR"}, "x.PART1.RAR", {"x.PART1.RAR", "x.PART2.RAR"}, ""},
      {{"x.part0.rar", "x.part1.rar"}, "x.part0.rar", {"x.part0.rar"}, ""},
      {{"x.part3.rar"}, "x.part3.rar", {}, "{}/x.part3.rar is not the first volume. Open {}/x.part1.rar instead"},
      {{"x.part03.rar"}, "x.part03.rar", {}, "{}/x.part03.rar is not the first volume. Open {}/x.part01.rar instead"},
      {{"backup.tar.gz.002"}, "backup.tar.gz.002", {},
       "{}/backup.tar.gz.002 is not the first part. Open {}/backup.tar.gz.001 instead"},
      {{"data.001", "data.002"}, "data.001", {"data.001"}, ""},
      {{"x.zip.0001", "x.zip.0002"}, "x.zip.0001", {"x.zip.0001", "x.zip.0002"}, ""},
      {{"v.7z.001", "v.7z.002", "v.7z.004"}, "v.7z.001", {"v.7z.001", "v.7z.002"}, ""},
      {{"v.7z.001", "v.7z.002", "v.7z.012"}, "v.7z.001", {"v.7z.001", "v.7z.002"}, ""},
      {{"y.part1.rar", "y.part2.rar", "y.part4.rar"}, "y.part1.rar", {"y.part1.rar", "y.part2.rar"}, ""},
  };
  for (const OpenCase& c : cases) {
    // Each row needs its own folder: the rows reuse names, and a data.r00 left from one would
    // change the set found by the next.
    ScratchDir dir;
    // File i gets i + 1 bytes, so the sizes differ and a wrong offset shows: three parts of 1, 2
    // and 3 bytes must start at 0, 1 and 3.
    for (size_t i = 0; i < c.files.size(); ++i) write_file(dir / c.files[i], std::string(i + 1, 'x'));
    auto opened = open_volumes(dir / c.open, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(opened) << c.open;
      EXPECT_EQ(opened.error().chain(), fill(c.error, dir.path()));
      continue;
    }
    ASSERT_TRUE(opened) << c.open << ": " << opened.error().chain();
    const auto& parts = (*opened)->parts();
    ASSERT_EQ(parts.size(), c.expected.size()) << c.open;
    // Running sum of the sizes so far; the parts must follow each other without holes, as one
    // continuous range.
    uint64_t start = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].path, dir / c.expected[i]) << c.open;
      EXPECT_EQ(parts[i].start, start);
      start += parts[i].size;
    }
  }
}

// A gap ends a set of numbered pieces; a piece a few numbers on is reported with the missing one.
TEST(OpenVolumes, APieceAfterAGapIsFound) {
  ScratchDir dir;
  for (const char* name : {"v.7z.001", "v.7z.002", "v.7z.004", "w.7z.001", "w.7z.012", "x.rar", "x.r01"})
    write_file(dir / name, std::string("x"));
  // count is how many pieces were already found, so the missing one is number count + 1. With 2
  // found, 003 is missing and 004 is the piece beyond it; with 4 found, nothing lies after the
  // missing 005, so no gap is reported.
  struct Case {
    const char* first;
    uint64_t count;
    std::optional<std::pair<std::string, std::string>> gap;
  } cases[] = {
      {"v.7z.001", 2, std::pair<std::string, std::string>{"v.7z.003", "v.7z.004"}},
      {"v.7z.001", 4, std::nullopt},
      {"w.7z.001", 1, std::nullopt},  // too far on to count
      {"x.rar", 1, std::nullopt},     // RAR sets say themselves whether volumes follow
  };
  for (const Case& c : cases) {
    auto gap = piece_after_gap(dir / c.first, c.count);
    // Presence has to agree first, because the lines below dereference both optionals.
    ASSERT_EQ(gap.has_value(), c.gap.has_value()) << c.first << " " << c.count;
    if (!gap) continue;
    EXPECT_EQ(gap->first, dir / c.gap->first);
    EXPECT_EQ(gap->second, dir / c.gap->second);
  }
}

// The index is counted from the start of the set, not from the name given: data.r05 with index 3
// yields data.r02. Padding is a minimum width, so x.part01.rar grows to x.part100.rar. Old-style
// names run from .rar through r00 to z99, which is 1 + 9 * 100 = 901 names, so index 900 is the
// last. UINT64_MAX has no name either, as its part number would be one higher than the type can
// hold.
TEST(VolumeNames, GeneratesNamesOfEverySet) {
  ScratchDir dir;
  // The data.r05 row depends on this file: an .rNN name counts as a volume only with its .rar
  // beside it.
  write_file(dir / "data.rar", "x");
  write_file(dir / "DATA.RAR", "x");
  struct Case {
    std::string name;
    uint64_t index;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"x.part01.rar", 1, "x.part02.rar"},  {"x.part01.rar", 99, "x.part100.rar"},
      {"x.part9.rar", 9, "x.part10.rar"},   {"x.part1.rar", 0, "x.part1.rar"},
      {"X.PART1.RAR", 2, "X.PART3.RAR"},    {"Data.rar", 1, "Data.r00"},
      {"data.rar", 0, "data.rar"},          {"data.rar", 100, "data.r99"},
      {"data.rar", 101, "data.s00"},        {"data.rar", 900, "data.z99"},
      {"data.rar", 901, std::nullopt},      {"DATA.RAR", 1, "DATA.R00"},
      {"data.r05", 3, "data.r02"},          {"x.part1.rar", UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    auto name = parse_volume_name(dir / c.name);
    ASSERT_TRUE(name) << c.name;
    auto path = rar_volume_path(*name, c.index);
    if (!c.expected) {
      EXPECT_FALSE(path) << c.name << " " << c.index;
    } else {
      ASSERT_TRUE(path) << c.name << " " << c.index;
      EXPECT_EQ(*path, dir / *c.expected) << c.name << " " << c.index;
    }
  }
}

// An old-style index is 1 + 100 * (letter - 'r') + number, so s00 gives 101 and z99 gives 900.
// Refused are letters before r, an .r00 without its .rar, part number 0, a number too large for 64
// bits, and a name with the byte 0xFF, which is not valid UTF-8.
TEST(VolumeNames, RecognisesOnlyVolumeNames) {
  ScratchDir dir;
  write_file(dir / "set.rar", "x");
  struct Case {
    std::string name;
    bool recognised;
    uint64_t index = 0;
  };
  const std::vector<Case> cases = {
      {"set.r00", true, 1},          {"set.r99", true, 100},   {"set.s00", true, 101},
      {"set.z99", true, 900},        {"other.r00", false},     {"set.q00", false},
      {"x.part0.rar", false},        {"x.part7.rar", true, 6}, {"x.part.rar", true, 0},
      {"x.rar5", false},             {"x.part99999999999999999999.rar", false},
      {std::string("bad\xff.rar"), false},
  };
  for (const Case& c : cases) {
    auto name = parse_volume_name(dir / c.name);
    EXPECT_EQ(name.has_value(), c.recognised) << c.name;
    if (name && c.recognised) {
      EXPECT_EQ(name->index, c.index) << c.name;
    }
  }
  // With no digits after "part" the name falls back to the plain .rar rule, and ".part" stays in
  // the prefix.
  auto plain = parse_volume_name(dir / "x.part.rar");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->naming, VolumeNaming::OldStyle);
  EXPECT_EQ(plain->prefix, dir / "x.part");
}

// Works on the text alone, so nothing is created under /d. A piece needs an archive extension,
// then at least three characters, all digits, whose value fits 64 bits.
TEST(VolumeNames, NumberedPieces) {
  struct Case {
    std::string name;
    bool recognised;
    std::string prefix;
    size_t width = 0;
    uint64_t number = 0;
  };
  const std::vector<Case> cases = {
      {"data.7z.001", true, "data.7z", 3, 1},
      {"backup.tar.gz.0002", true, "backup.tar.gz", 4, 2},
      {"data.001", false, ""},
      {"data.7z.01", false, ""},
      {"data.7z.0a1", false, ""},
      {"data.7z.99999999999999999999", false, ""},
  };
  for (const Case& c : cases) {
    auto n = parse_numbered_name(fs::path("/d") / c.name);
    ASSERT_EQ(n.has_value(), c.recognised) << c.name;
    if (!n) continue;
    EXPECT_EQ(n->prefix, fs::path("/d") / c.prefix);
    EXPECT_EQ(n->width, c.width);
    EXPECT_EQ(n->number, c.number);
  }
  // The width only pads: 12 becomes 012, while 1234 is written in full.
  EXPECT_EQ(numbered_volume_path("/d/a.7z", 3, 12), fs::path("/d/a.7z.012"));
  EXPECT_EQ(numbered_volume_path("/d/a.7z", 3, 1234), fs::path("/d/a.7z.1234"));
}

// Names outside a set are answered too: first_volume_path returns them unchanged, as with
// orphan.r03, which has no orphan.rar, and volume_path gives a plain file index 0 and no other.
// The width of the number is kept, so part07 leads to part01.
TEST(VolumeNames, FirstVolumeAndPartPaths) {
  ScratchDir dir;
  write_file(dir / "old.rar", "x");
  write_file(dir / "old.r00", "x");
  write_file(dir / "lone.rar", "x");
  EXPECT_EQ(first_volume_path(dir / "old.r00"), dir / "old.rar");
  EXPECT_EQ(first_volume_path(dir / "old.rar"), dir / "old.rar");
  EXPECT_EQ(first_volume_path(dir / "x.part07.rar"), dir / "x.part01.rar");
  EXPECT_EQ(first_volume_path(dir / "b.tar.gz.0005"), dir / "b.tar.gz.0001");
  EXPECT_EQ(first_volume_path(dir / "orphan.r03"), dir / "orphan.r03");
  EXPECT_EQ(first_volume_path(dir / "plain.zip"), dir / "plain.zip");

  EXPECT_EQ(volume_path(dir / "x.part01.rar", 4), dir / "x.part05.rar");
  // A lone .rar still names its later volumes: the set check asks for them.
  EXPECT_EQ(volume_path(dir / "lone.rar", 2), dir / "lone.r01");
  EXPECT_EQ(volume_path(dir / "a.7z.001", 1), dir / "a.7z.002");
  EXPECT_EQ(volume_path(dir / "plain.zip", 0), dir / "plain.zip");
  EXPECT_FALSE(volume_path(dir / "plain.zip", 1));

  // The last .partN is the one split off, and its number comes back as text.
  auto split = split_part_suffix("a.part1.b.part22");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "a.part1.b");
  EXPECT_EQ(split->second, "22");
  EXPECT_FALSE(split_part_suffix("nothing.rar"));
}

// The set must end by rule here, not for want of a file, so a file bearing the next name in
// character order is present as well.
TEST(OpenVolumes, OldStyleSetEndsAfterZ99) {
  ScratchDir dir;
  write_file(dir / "big.rar", "x");
  // i is the volume index: 1 gives r00, 101 gives s00 and 900 gives z99. At 901 the letter steps
  // past z to the character {.
  for (uint64_t i = 1; i <= 901; ++i) {
    std::string ext = std::string(1, static_cast<char>('r' + (i - 1) / 100)) +
                      (((i - 1) % 100) < 10 ? "0" : "") + std::to_string((i - 1) % 100);
    write_file(dir / ("big." + ext), "y");
  }
  write_file(dir / "big.{00", "y");  // the letter after z
  auto opened = open_volumes(dir / "big.rar", false);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ((*opened)->parts().size(), 901u);
  EXPECT_EQ((*opened)->parts().back().path, dir / "big.z99");
}

TEST(OpenVolumes, DanglingLinkEndsTheSet) {
  ScratchDir dir;
  write_file(dir / "d.7z.001", "x");
  // The link bears the name of the next piece, but its target is never created.
  fs::create_symlink(dir / "missing", dir / "d.7z.002");
  auto opened = open_volumes(dir / "d.7z.001", false);
  // A dangling link does not exist (links are followed), so the set has one part.
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->parts().size(), 1u);
}

}  // namespace
}  // namespace corvexia::storage

// Texts and checks of the command line that need no terminal: counts, existing files, the
// disk-space plan's lines, the in-place hazard, the probe notice and the listing.
#include <gtest/gtest.h>

#include <string>

#include "checks.h"
#include "listing.h"
#include "open.h"
#include "support/fake_format.h"

namespace corvexia::cli {
namespace {

using archive::RelPath;
using testing::FakeArchive;

// Only a count of exactly one is singular; zero takes the plural.
TEST(Texts, CountsTakeTheirSingular) {
  EXPECT_EQ(entries_text(0), "0 entries");
  EXPECT_EQ(entries_text(1), "1 entry");
  EXPECT_EQ(entries_text(12), "12 entries");
  EXPECT_EQ(existing_files_text(1), "1 existing file");
  EXPECT_EQ(existing_files_text(3), "3 existing files");
}

// The count includes the file that is named, so 3 gives "and 2 other files". The verb follows the
// count as well: one file "exists", two or more "exist".
TEST(Texts, ExistingFilesNameTheFirstAndCountTheOthers) {
  const char* ending = ". Use --replace to replace existing files, or choose another destination";
  struct Case {
    uint64_t count;
    std::string text;
  };
  for (const Case& c : {Case{1, "/out/a/b.txt already exists"}, Case{2, "/out/a/b.txt and 1 other file already exist"},
                        Case{3, "/out/a/b.txt and 2 other files already exist"}}) {
    // The relative path is shown joined to the destination, and the same advice ends the message
    // for each count.
    EXPECT_EQ(existing_files_error("/out", RelPath::parse("a/b.txt"), c.count).chain(), c.text + ending);
  }
}

TEST(InPlaceHazard, FormatRefusalUnlessKept) {
  FakeArchive fake;
  fake.unit(0).file("a", 10).refusal("this archive's entries overlap");
  auto archive = fake.archive();
  // False means the archive is not to be kept. The format's own refusal text then comes first,
  // with the advice about --keep-archive appended to it; with true, further down, the same refusal
  // no longer fails the check.
  auto refused = check_in_place_hazard(*archive, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "this archive's entries overlap. Run the command again with --keep-archive to extract it and keep the "
            "archive, or extract it with another program");
  EXPECT_TRUE(check_in_place_hazard(*archive, true));
}

TEST(ProbeNotice, OnlyForLargeUnitsWithoutCheckValue) {
  FakeArchive fake;
  fake.unit(0).encrypted().file("dir/big.bin", 70000000).unit(80000000).encrypted().file("huge.bin", 90000000);
  fake.check_kind(archive::PasswordCheck::ProbeUnlimited);
  // The notice names the 70,000,000-byte file of the first unit and gives that file's size,
  // although the second unit holds a larger one.
  EXPECT_EQ(probe_notice(*fake.archive()),
            "Checking the password by decoding 'dir/big.bin' (70.0 MB). This archive has no password check value, so "
            "this may take a while.");
  // The same archive with the other probe kind gives no notice, so large files alone are not
  // enough for one.
  fake.check_kind(archive::PasswordCheck::Probe);
  EXPECT_EQ(probe_notice(*fake.archive()), std::nullopt);

  FakeArchive small;
  // 67108863 is 2^26 - 1, one byte below 64 MiB. The check kind is the one that produced a notice
  // above, so here it is the size that suppresses it.
  small.unit(0).encrypted().file("a", 67108863).check_kind(archive::PasswordCheck::ProbeUnlimited);
  EXPECT_EQ(probe_notice(*small.archive()), std::nullopt);
}

TEST(Listing, ColumnsInArchiveOrder) {
  FakeArchive fake;
  fake.unit(0).folder("docs").file("docs/a.txt", 999).file("docs/b.txt", 1500);
  fake.unit(5000).symlink("link", "docs/a.txt").hard_link("again", "docs/b.txt");
  fake.unit(6000).file("big.iso", 12345678901234ULL);
  fake.length(7000);
  auto archive = fake.archive();
  // Sizes are right-aligned in ten columns, followed by two spaces. Units are powers of 1000: 999
  // stays in bytes and 1500 becomes 1.5 KB. Folders and links leave the size column blank, and a
  // hard link shows its target.
  EXPECT_EQ(listing_text(*archive),
            "      Size  Name\n"
            "            docs/\n"
            "     999 B  docs/a.txt\n"
            "    1.5 KB  docs/b.txt\n"
            "            link (symlink)\n"
            "            again (link to docs/b.txt)\n"
            "   12.3 TB  big.iso\n");
  // Folders and links count as entries: docs/, its two files, the two links and big.iso make 6.
  // The 7.0 KB is the length of 7000 set on the fake, not a sum over the entries.
  EXPECT_EQ(listing_summary(*archive), "6 entries, 12.3 TB uncompressed, 7.0 KB zip archive");
}

TEST(Listing, EmptyAndSingle) {
  FakeArchive empty;
  empty.length(22);
  EXPECT_EQ(listing_text(*empty.archive()), "      Size  Name\n");
  EXPECT_EQ(listing_summary(*empty.archive()), "0 entries, 0 B uncompressed, 22 B zip archive");
  FakeArchive one;
  one.unit(0).file("a", 5);
  // Only the start is compared, because this fake is given no length and the summary ends with the
  // archive's size.
  EXPECT_TRUE(listing_summary(*one.archive()).starts_with("1 entry, 5 B uncompressed"));
}

// Common heading of the plan tests. The last field is the progress of a resumed run; it is empty
// here, and the test that needs it sets it on its own copy.
PlanHeading heading() { return PlanHeading{"big.zip", 5000000000ULL, "zip", 8000000000ULL, 3, std::nullopt}; }

TEST(SpacePlan, FitsInPlaceWithRoomToKeep) {
  engine::SpacePlan p{.available = 20000000000ULL, .required = 3000000000ULL, .reserved = 2000000000ULL,
                 .available_after = 12000000000ULL, .need_if_kept = 8000000000ULL, .need_if_removed = 3000000000ULL,
                 .fits = true, .same_volume = true};
  // The 8.0 GB of standard extraction is need_if_kept, against 3.0 GB in place. Keeping the
  // archive would take 8 GB plus the 2 GB reserve, 10 GB of the 20 GB available, which agrees with
  // the closing note.
  EXPECT_EQ(space_plan_text(heading(), p, false),
            "big.zip  5.0 GB zip, 8.0 GB uncompressed in 3 entries\n"
            "  available                    20.0 GB\n"
            "  standard extraction needs    8.0 GB\n"
            "  required                     3.0 GB (+2.0 GB reserved)\n"
            "  available after              12.0 GB\n"
            "  note: there is also enough space to keep the archive (--keep-archive)\n");
  // With true as the last argument only a shortfall is reported, so a plan that fits gives an
  // empty text.
  EXPECT_EQ(space_plan_text(heading(), p, true), "");
}

TEST(SpacePlan, ShortfallWhenKeptWithInPlaceHint) {
  // The shortfall counts the reserve: 8 GB required + 2 GB reserved - 6 GB available = 4 GB. The
  // 3.0 GB in the hint is need_if_removed. As the archive is kept, the plan has no separate line
  // for standard extraction.
  engine::SpacePlan p{.available = 6000000000ULL, .required = 8000000000ULL, .reserved = 2000000000ULL,
                 .need_if_kept = 8000000000ULL, .need_if_removed = 3000000000ULL, .fits = false, .keep_archive = true};
  const std::string shortfall =
      "Insufficient disk space: 4.0 GB more is required. Free up space or lower --keep-free.\n"
      "Without --keep-archive, the archive is removed during extraction and only 3.0 GB is required.\n";
  EXPECT_EQ(space_plan_text(heading(), p, false),
            "big.zip  5.0 GB zip, 8.0 GB uncompressed in 3 entries\n"
            "  available                    6.0 GB\n"
            "  required                     8.0 GB (+2.0 GB reserved)\n"
            "  note: the archive is kept, so space is required for all extracted files\n" +
                shortfall);
  EXPECT_EQ(space_plan_text(heading(), p, true), shortfall);
  p.new_extraction = false;  // a resumed extraction never gets the hint
  EXPECT_EQ(space_plan_text(heading(), p, true),
            "Insufficient disk space: 4.0 GB more is required. Free up space or lower --keep-free.\n");
}

TEST(SpacePlan, NotesOfAnotherDriveSparseAndSolidBlocks) {
  PlanHeading h = heading();
  // The remaining bytes come first in the pair and the total second, printed as "1.0 KB of 8.0 GB
  // remaining".
  h.resuming = std::make_pair(uint64_t{1000}, uint64_t{8000000000ULL});
  // Several flags are set at once, so the exact comparison also fixes the order of the notes:
  // other drive, then no release inside a file, then the shortfall, then the solid block. The
  // shortfall is 5000 + 0 - 1000 = 4000 bytes, printed as 4.0 KB.
  engine::SpacePlan p{.available = 1000, .required = 5000, .reserved = 0, .need_if_kept = 9000, .need_if_removed = 5000,
                 .fits = false, .new_extraction = false, .same_volume = false, .solid_block_too_large = true,
                 .no_release_inside = true};
  EXPECT_EQ(space_plan_text(h, p, false),
            "big.zip  5.0 GB zip, 8.0 GB uncompressed in 3 entries\n"
            "  resuming: 1.0 KB of 8.0 GB remaining\n"
            "  available                    1.0 KB\n"
            "  standard extraction needs    9.0 KB\n"
            "  required                     5.0 KB (+0 B reserved)\n"
            "  note: the destination is on another drive, so removing the archive does not free space there\n"
            "  note: this drive cannot release space inside a file, so the compressed archive remains whole until "
            "extraction completes and room is required for the archive and every extracted file\n"
            "Insufficient disk space: 4.0 KB more is required. Free up space or lower --keep-free.\n"
            "Most of the required space is one solid block, which can only be released after it is fully extracted. "
            "Archives created with smaller solid blocks require much less space.\n");
}

TEST(SpacePlan, ReserveBeyondRangeNeverFitsAndShowsTheWholeShortfall) {
  // In 64 bits, 5 + UINT64_MAX would wrap to 4, which is less than the 10 available and would hide
  // the shortfall. The true difference is 2^64 - 6 bytes, which still fits in 64 bits and prints
  // as 18446744.1 TB, since TB is the largest unit used.
  engine::SpacePlan p{.available = 10, .required = 5, .reserved = UINT64_MAX, .fits = false};
  EXPECT_EQ(space_plan_text(heading(), p, true),
            "Insufficient disk space: 18446744.1 TB more is required. Free up space or lower --keep-free.\n");
}

}  // namespace
}  // namespace corvexia::cli

/*
 * Checks the decisions made about an archive before anything is extracted. check_entries walks the
 * units from the highest id down, refuses entries that cannot coexist, and on the way fills the
 * archive's case record with names that differ only in case. check_case_collisions then weighs
 * that record against the place of output, so it has to run after check_entries. Archives come
 * from FakeArchive, which builds them in memory from a few chained calls, and the messages are
 * compared in full.
 */
#include "engine/plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/case_names.h"
#include "engine/engine.h"
#include "support/fake_format.h"
#include "support/scratch_dir.h"

namespace corvexia {
namespace {

using archive::RelPath;
namespace fs = std::filesystem;
using testing::FakeArchive;

RelPath P(std::string_view s) { return RelPath::parse(s); }

// One archive and its expected outcome. The name becomes part of the test's name, where GoogleTest
// accepts just letters, digits and underscores.
struct RefusalCase {
  std::string name;
  std::function<void(FakeArchive&)> build;
  std::string message;  // empty: accepted
};

class EntryChecks : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EntryChecks, RefusesOrAccepts) {
  FakeArchive fake;
  GetParam().build(fake);
  auto archive = fake.archive();
  auto checked = engine::plan::check_entries(*archive);
  if (GetParam().message.empty()) {
    // The streamed part is evaluated when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(checked) << checked.error().chain();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().chain(), GetParam().message);
  }
}

// The unit numbers set the order in which entries are met, highest first, not the order in which
// they are written here. Several cases depend on that, because the message names whichever
// conflict turns up first.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryChecks,
    ::testing::Values(
        RefusalCase{"WorkSuffix",
                    [](FakeArchive& f) { f.unit(0).file("data/report.corvexia-part", "x"); },
                    "'data/report.corvexia-part' uses a name ending in .corvexia-part, which Corvexia "
                    "gives a file while it writes it, so extraction is refused. Extract this archive "
                    "with another program. Nothing was modified"},
        RefusalCase{"WorkSuffixInFolderAnyCase",
                    [](FakeArchive& f) { f.unit(0).file("x.CORVEXIA-PART/a", "x"); },
                    "'x.CORVEXIA-PART/a' uses a name ending in .corvexia-part, which Corvexia gives a "
                    "file while it writes it, so extraction is refused. Extract this archive with "
                    "another program. Nothing was modified"},
        RefusalCase{"SuffixNotAtTheEnd",
                    [](FakeArchive& f) { f.unit(0).file("report.corvexia-part.txt", "x"); }, ""},
        RefusalCase{"FileRequiredAsFolder",
                    // Units are taken from the highest id: a/b comes first, then a/c, then a.
                    [](FakeArchive& f) { f.unit(0).file("a", "x").unit(10).file("a/c", "y").unit(20).file("a/b", "z"); },
                    "'a' is a file, but 'a/b' requires a folder at that location; extraction refused"},
        RefusalCase{"LinkAndFolder",
                    [](FakeArchive& f) { f.unit(0).folder("a").unit(10).symlink("a", "t"); },
                    "'a' is both a symbolic link and a folder in the archive; extraction refused"},
        RefusalCase{"FolderEntryAfterFileInside",
                    [](FakeArchive& f) {
                      // 'd/x' first implies a folder 'd', then an entry states it outright. The
                      // file 'd' is therefore reported against that folder entry, not with the
                      // wording for a folder that some path merely requires.
                      f.unit(30).file("d/x", "1").unit(20).folder("d").unit(10).file("d", "2");
                    },
                    "'d' is both a file and a folder in the archive; extraction refused"},
        // A hard link to a symbolic link is a second name of the symbolic link itself.
        RefusalCase{"HardLinkToSymbolicLink",
                    [](FakeArchive& f) {
                      f.unit(20).symlink("s", "t").unit(10).hard_link("h", "s");
                    },
                    ""},
        RefusalCase{"HardLinkToHardLink",
                    [](FakeArchive& f) {
                      // 'g' would end up as a second name of 'x', yet it is not accepted as a
                      // target: a hard link has to name a file entry or a symbolic link directly.
                      f.unit(30).file("x", "1").unit(20).hard_link("g", "x").unit(10).hard_link("h", "g");
                    },
                    "hard link 'h' points to 'g', which is not a file in the archive; extraction refused"},
        RefusalCase{"HardLinkWithoutFiles",
                    [](FakeArchive& f) { f.unit(10).hard_link("h", "x"); },
                    "hard link 'h' points to 'x', which is not a file in the archive; extraction refused"},
        RefusalCase{"HardLinkToFileAnywhere",
                    [](FakeArchive& f) { f.unit(20).hard_link("h", "x").unit(10).file("x", "1"); }, ""},
        RefusalCase{"FolderConflictBeforeHardLinkTarget",
                    [](FakeArchive& f) { f.unit(20).file("h/x", "1").unit(10).hard_link("h", "nothing"); },
                    "'h' is a hard link, but 'h/x' requires a folder at that location; extraction refused"}),
    [](const auto& info) { return info.param.name; });

TEST(EntryChecks, FindsTheReplacedFolderNameInAnyAsciiCase) {
  FakeArchive fake;
  fake.unit(10).file("a/.Corvexia-Replaced/x", "1").unit(0).file("b", "2");
  auto archive = fake.archive();
  const archive::Entry* e = engine::plan::find_replaced_name_entry(archive->units);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path.str(), "a/.Corvexia-Replaced/x");
}

// Returns the record by value, as the archive ends with this function. EXPECT is used because
// ASSERT needs a function that returns void.
archive::CaseRecord record_of(std::function<void(FakeArchive&)> build) {
  FakeArchive fake;
  build(fake);
  auto archive = fake.archive();
  auto checked = engine::plan::check_entries(*archive);
  EXPECT_TRUE(checked);
  return archive->case_record;
}

TEST(CaseRecord, PairsByTheFolderWhereNamesPart) {
  auto r = record_of([](FakeArchive& f) { f.unit(10).file("Report.txt", "1").unit(0).file("report.txt", "2"); });
  ASSERT_EQ(r.pairs.size(), 1u);
  // The key is the folder in which the two paths first differ. An empty path stands for the top of
  // the archive.
  EXPECT_EQ(r.pairs.begin()->first, RelPath());
  EXPECT_EQ(r.pairs.begin()->second, std::make_pair(P("Report.txt"), P("report.txt")));
  EXPECT_FALSE(r.first_beyond_ascii);

  // The two folder names differ in case, but 'x' and 'y' would sit side by side in a merged
  // folder, so nothing could be lost and no pair is recorded.
  r = record_of([](FakeArchive& f) { f.unit(10).file("Docs/x", "1").unit(0).file("docs/y", "2"); });
  EXPECT_TRUE(r.pairs.empty());

  r = record_of([](FakeArchive& f) { f.unit(10).file("readme", "1").unit(0).file("README/a", "2"); });
  ASSERT_EQ(r.pairs.size(), 1u);
  // A folder that is merely implied by 'README/a' counts as a name too. 'readme' is met first but
  // comes second in the pair, since capitals sort before small letters.
  EXPECT_EQ(r.pairs.begin()->second, std::make_pair(P("README"), P("readme")));

  // These paths differ at both levels. They are filed under the top folder, where they part first,
  // not under 'Docs'.
  r = record_of([](FakeArchive& f) { f.unit(10).file("Docs/a.txt", "1").unit(0).file("docs/A.txt", "2"); });
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(r.pairs.begin()->first, RelPath());
  EXPECT_EQ(r.pairs.begin()->second, std::make_pair(P("Docs/a.txt"), P("docs/A.txt")));

  // ß folds to "ss", so both names become 'strasse' once case is ignored. A comparison of ASCII
  // letters alone would miss this, and the record notes that such a pair exists.
  r = record_of([](FakeArchive& f) { f.unit(10).file("d/stra\u00dfe", "1").unit(0).file("d/STRASSE", "2"); });
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(r.pairs.begin()->first, P("d"));
  ASSERT_TRUE(r.first_beyond_ascii);
}

TEST(CaseRecord, OutputThatDoesNotKeepCaseApartIsRefused) {
  testing::ScratchDir dir;
  FakeArchive fake;
  fake.unit(10).file("Report.txt", "1").unit(0).file("report.txt", "2");
  auto archive = fake.archive();
  ASSERT_TRUE(engine::plan::check_entries(*archive));
  const fs::path out = dir / "out";
  // This machine's temporary folder keeps such names apart (a case-sensitive file system).
  EXPECT_TRUE(engine::case_names::folder_keeps_case(dir.path(), true));
  // The output folder does not exist yet, so the answer has to come from the folder above it. The
  // emptiness check below also shows that 'out' itself was not created.
  EXPECT_TRUE(engine::check_case_collisions(*archive, out));
  // No probe files are left behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A place where no probe can be made (a file stands where the folder would be) is not known
  // to keep names apart.
  const fs::path blocked = dir / "blocked";
  testing::write_file(blocked, std::string("x"));
  auto refused = engine::check_case_collisions(*archive, blocked / "out");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "'Report.txt' and 'report.txt' differ only in case, and " + blocked.string() +
                " is not known to keep such names apart; extraction refused. Extract to a folder on "
                "a case-sensitive filesystem, or with another program");
  // This check gets the folders that hold pairs instead of an archive, so its message cannot name
  // the files and speaks of the extraction as a whole.
  auto resumed = engine::case_names::check_output_keeps_case(blocked / "out", {RelPath()}, false);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().chain(),
            "this extraction has names that differ only in case, and " + blocked.string() +
                " is not known to keep such names apart, so going on here could lose files. Move the "
                "output folder back to a case-sensitive filesystem and run the command again");
  EXPECT_TRUE(engine::case_names::check_output_keeps_case(out, {RelPath()}, true));
  // With no folders listed there is nothing to keep apart, and the check passes.
  EXPECT_TRUE(engine::case_names::check_output_keeps_case(out, {}, false));
}

TEST(CaseRecord, TooManyFoldersWithPairsAreRefused) {
  FakeArchive fake;
  for (int i = 0; i < 1001; ++i) {
    // Each folder holds one pair, 'A' and 'a'. Pairs are recorded by folder, so 1001 folders give
    // 1001 records.
    fake.unit(static_cast<uint64_t>(i) * 10).file(fmt::format("d{}/A", i), "1").file(fmt::format("d{}/a", i), "2");
  }
  auto archive = fake.archive();
  // Recording has no trouble with this many pairs; the refusal comes from the next check.
  ASSERT_TRUE(engine::plan::check_entries(*archive));
  EXPECT_EQ(archive->case_record.pairs.size(), 1001u);
  testing::ScratchDir dir;
  // The scratch folder keeps case apart, as the test above relies on, so the number of folders is
  // the sole reason for this refusal.
  auto refused = engine::check_case_collisions(*archive, dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "this archive has names that differ only in case in 1001 folders, more than Corvexia can "
            "keep track of; extraction refused. Extract this archive with another program");
}

}  // namespace
}  // namespace corvexia

/*
 * Covers two steps that surround the extraction of files. The first is creating the recorded links
 * once the files are there, with failures gathered into one report. The second is replacing
 * existing files: plan_replacement lists them, move_aside puts them into .corvexia-replaced, and
 * later either finish_replaced settles which version keeps the name or put_back_replaced returns
 * the old files. The journal's replace record ties these calls together, as its moved flag tells
 * whether files have been set aside. The tests work on real folders and inject system errors where
 * a disk would not produce them by itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/links.h"
#include "engine/replace.h"
#include <algorithm>
#include <set>
#include "support/fake_format.h"
#include "support/folder_flushes.h"
#include "support/scratch_dir.h"

namespace corvexia {
namespace {

namespace fs = std::filesystem;
using archive::RelPath;
using journal::Link;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// The length is passed explicitly because the file's bytes carry no terminating zero.
std::string text_of(const fs::path& p) {
  auto b = read_file(p);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

struct LinksTest : ::testing::Test {
  ScratchDir dir;
  platform::Tree tree = *platform::Tree::open(dir.path());
};

TEST_F(LinksTest, SymbolicLinksAreRealAndReplaceAnExistingLink) {
  ScratchDir victim;
  write_file(victim / "target.txt", std::string("untouched"));
  fs::create_directories(dir / "docs");
  // The existing link points at a file outside the tree. Opening it to write the new one would
  // damage that file, so the link itself has to be replaced, and the text checked below must stay
  // as it was.
  fs::create_symlink(victim / "target.txt", dir / "docs" / "latest");
  ASSERT_TRUE(engine::links::create_links({Link{"docs/latest", "next/readme.txt", false}}, tree));
  EXPECT_TRUE(fs::is_symlink(dir / "docs/latest"));
  // Nothing exists at next/readme.txt. A symbolic link stores its target as text, so a dangling
  // one is created without complaint.
  EXPECT_EQ(fs::read_symlink(dir / "docs/latest"), "next/readme.txt");
  EXPECT_EQ(text_of(victim / "target.txt"), "untouched");
  // A later finishing creates the list again.
  ASSERT_TRUE(engine::links::create_links({Link{"docs/latest", "next/readme.txt", false}}, tree));
  EXPECT_EQ(fs::read_symlink(dir / "docs/latest"), "next/readme.txt");
}

TEST_F(LinksTest, HardLinksShareTheFile) {
  write_file(dir / "a", std::string("data"));
  write_file(dir / "h", std::string("stale"));
  // A hard link's target is a path from the output folder, not from the link's own folder: 'sub/h'
  // finds 'a' at the top. The folder 'sub' is created on the way, and the stale file at 'h' gives
  // way to the link.
  ASSERT_TRUE(engine::links::create_links({Link{"sub/h", "a", true}, Link{"h", "a", true}}, tree));
  EXPECT_TRUE(fs::equivalent(dir / "a", dir / "sub/h"));
  EXPECT_TRUE(fs::equivalent(dir / "a", dir / "h"));
}

// A hard link becomes a copy only where the file system makes none; a link it has no room for
// (or that meets any other failure) is that link's failure, reported with the others, never a
// quiet copy.
TEST_F(LinksTest, OnlyARefusedHardLinkBecomesACopy) {
  struct Case {
    int code;
    bool copied;
  };
  // EPERM, EXDEV and EMLINK mean that this pair of names cannot be linked here, though the data
  // can still be copied. With a full disk, a used-up quota or an I/O error a copy would be no
  // better off, or would hide the trouble.
  for (const Case c : {Case{EPERM, true}, Case{EXDEV, true}, Case{EMLINK, true}, Case{ENOSPC, false},
                       Case{EDQUOT, false}, Case{EIO, false}}) {
    SCOPED_TRACE(c.code);
    // A copied case leaves its 'h' behind. It has to go before the next round, where a failed link
    // must leave nothing at that name.
    fs::remove(dir / "h");
    write_file(dir / "a", std::string("data"));
    platform::testing::inject_hard_link_errno(c.code);
    auto r = engine::links::create_links({Link{"h", "a", true}}, tree);
    // Reset before the assertions, because a failing ASSERT returns from the test and would leave
    // the error switched on for later ones.
    platform::testing::inject_hard_link_errno(0);
    if (c.copied) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(text_of(dir / "h"), "data");
      // The same text in a different file is what tells a copy from a hard link.
      EXPECT_FALSE(fs::equivalent(dir / "a", dir / "h"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), "1 link could not be created:\n  'h' (hard link to 'a'): " + Error::os(c.code).text());
      EXPECT_FALSE(fs::exists(dir / "h"));
    }
  }
}

// A hard link to a symbolic link met before it (extraction runs from the archive's end) is
// created after it, as a second name of the symbolic link itself.
TEST_F(LinksTest, HardLinkToASymbolicLinkOfTheList) {
  write_file(dir / "target.txt", std::string("data"));
  // In list order 'h' would come first, while 's' does not exist yet, so creating the links
  // strictly one after another would fail here.
  ASSERT_TRUE(engine::links::create_links({Link{"h", "s", true}, Link{"s", "target.txt", false}}, tree));
  EXPECT_TRUE(fs::is_symlink(dir / "h"));
  EXPECT_EQ(fs::read_symlink(dir / "h"), "target.txt");
  EXPECT_TRUE(fs::equivalent(dir / "h", dir / "s"));
  // fs::equivalent follows symbolic links, so it would also hold for two separate links to
  // target.txt. Comparing inode numbers from lstat, which does not follow them, proves that both
  // names are one link.
  struct stat h {}, s {};
  ASSERT_EQ(::lstat((dir / "h").c_str(), &h), 0);
  ASSERT_EQ(::lstat((dir / "s").c_str(), &s), 0);
  EXPECT_EQ(h.st_ino, s.st_ino);  // the link itself, not the file it points to
}

TEST_F(LinksTest, FailuresAreGatheredWithTheFirstTen) {
  ScratchDir victim;
  fs::create_directory_symlink(victim.path(), dir / "j");
  fs::create_directories(dir / "folder");
  // Two failures with causes of their own plus ten missing targets make 12. The report spells out
  // the first ten, up to 'h7', and sums up 'h8' and 'h9' as "and 2 more".
  std::vector<Link> list{Link{"j/x", "t", false}, Link{"folder", "t", false}};
  for (int i = 0; i < 10; ++i) list.push_back(Link{fmt::format("h{}", i), "missing", true});
  auto r = engine::links::create_links(list, tree);
  ASSERT_FALSE(r);
  const std::string text = r.error().chain();
  EXPECT_TRUE(text.starts_with("12 links could not be created:\n  'j/x' (symbolic link to 't'): 'j' is a "
                               "link, and this one would be created through it\n  'folder' (symbolic "
                               "link to 't'): a folder already exists at this location\n  'h0' (hard "
                               "link to 'missing'): "))
      << text;
  EXPECT_TRUE(text.ends_with("\n  and 2 more")) << text;
  EXPECT_TRUE(fs::is_empty(victim.path()));
  // 29 characters are just the heading with its line break, which checks the singular form without
  // depending on the reason that follows.
  EXPECT_EQ(engine::links::create_links({Link{"h", "missing", true}}, tree).error().chain().substr(0, 29),
            "1 link could not be created:\n");
}

TEST_F(LinksTest, FailuresShowTheStartOfLongTargets) {
  fs::create_directories(dir / "folder");
  // 50,000 bytes, with a two-byte character across the place where the target is cut.
  const std::string target = std::string(119, 'a') + "é" + std::string(49879, 'b');
  std::vector<Link> list;
  for (int i = 0; i < 12; ++i) list.push_back(Link{"folder", target, false});
  auto r = engine::links::create_links(list, tree);
  ASSERT_FALSE(r);
  const std::string text = r.error().chain();
  // Ten shown lines of roughly 200 bytes stay well below this bound, whereas whole targets would
  // come to about 500,000 bytes.
  EXPECT_LT(text.size(), 3000u);
  EXPECT_TRUE(text.starts_with("12 links could not be created:\n  'folder' (symbolic link to '" +
                               std::string(119, 'a') + "…'): a folder already exists at this location\n"))
      << text.substr(0, 400);
  // A target of up to 120 bytes is shown whole.
  const std::string shorter = std::string(118, 'a') + "é";
  EXPECT_EQ(engine::links::create_links({Link{"folder", shorter, false}}, tree).error().chain(),
            "1 link could not be created:\n  'folder' (symbolic link to '" + shorter +
                "'): a folder already exists at this location");
}

TEST(NumberedName, KeepsTheExtension) {
  ScratchDir dir;
  auto tree = *platform::Tree::open(dir.path());
  write_file(dir / "report (2).pdf", std::string("x"));
  struct Case {
    std::string name, expected;
  };
  // The number goes before the last dot, and a dot that starts the name does not count as one, so
  // '.bashrc' is numbered at its end. Counting starts at 2 and skips names already taken: 'report
  // (2).pdf' exists, which gives 3.
  for (const auto& c : {Case{"report.pdf", "report (3).pdf"}, Case{"a.b.c", "a.b (2).c"},
                        Case{".bashrc", ".bashrc (2)"}, Case{"name.", "name (2)."},
                        Case{"plain", "plain (2)"}}) {
    // A number is added even where the plain name is free, as it is for each of these cases. The
    // caller asks for a second name, not for the first available one.
    auto n = engine::replace::numbered_name(tree, c.name);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->string(), c.expected);
  }
}

// The output folder is just a path here, and a test creates it when it needs one. The journal's
// files lie beside it in dir, so a flush of dir can be told apart from flushes of the folders that
// files move between.
struct ReplaceTest : ::testing::Test {
  ScratchDir dir;
  fs::path out = dir / "out";
  journal::StatePaths paths{dir / "a.zip", dir / "a.zip.corvexia", dir / "a.zip.corvexia-tail",
                            dir / "a.zip.corvexia-folders", dir / "a.zip.corvexia-links"};
};

TEST_F(ReplaceTest, PlanIsEmptyWithoutAnOutputFolderAndRefusesItsOwnFolderName) {
  testing::FakeArchive fake;
  // The second entry clashes with the name of the replaced folder although its case differs.
  fake.unit(10).file("a.txt", "1").unit(0).file(".CORVEXIA-replaced/x", "2");
  auto archive = fake.archive();
  auto plan = engine::replace::plan_replacement(*archive, out);
  // Without an output folder there is nothing to move aside, so the clashing name does no harm and
  // the plan is simply empty. The same archive is refused once the folder exists with a file to
  // replace.
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->empty());
  fs::create_directories(out);
  write_file(out / "a.txt", std::string("old"));
  auto refused = engine::replace::plan_replacement(*archive, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "the archive contains '.CORVEXIA-replaced/x', but Corvexia uses the name .corvexia-replaced "
            "for the files it replaces, so existing files cannot be replaced in this extraction. Extract "
            "to an empty folder instead. Nothing was modified");
}

TEST_F(ReplaceTest, PlanRefusesAnOccupiedReplacedFolder) {
  testing::FakeArchive fake;
  fake.unit(10).file("A/x.txt", "1").unit(0).file("a/y.txt", "2");
  auto archive = fake.archive();
  // This needs a file system that tells 'A' from 'a'; on another, both calls would name one
  // folder.
  fs::create_directories(out / "A");
  fs::create_directories(out / "a");
  write_file(out / "A/x.txt", std::string("1"));
  write_file(out / "a/y.txt", std::string("2"));
  // The folder keeps A and a apart, so they can be moved aside.
  auto plan = engine::replace::plan_replacement(*archive, out);
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_EQ(*plan, (std::vector<RelPath>{RelPath::parse("A/x.txt"), RelPath::parse("a/y.txt")}));
  // An empty folder of that name is enough for a refusal. Files moved into it could otherwise get
  // mixed up with what someone else keeps there.
  fs::create_directories(out / ".corvexia-replaced");
  auto refused = engine::replace::plan_replacement(*archive, out);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().chain().starts_with((out / ".corvexia-replaced").string() + " already exists"));
}

TEST_F(ReplaceTest, MovesAsideThenKeepsBothAndReplaces) {
  testing::FakeArchive fake;
  fake.unit(30).file("keep.txt", "new-keep").unit(20).file("docs/report.pdf", "new-both").unit(10).file("gone.txt", "new-gone");
  auto archive = fake.archive();
  fs::create_directories(out / "docs");
  write_file(out / "keep.txt", std::string("old-keep"));
  write_file(out / "docs/report.pdf", std::string("old-both"));
  write_file(out / "docs/report (2).pdf", std::string("other"));
  write_file(out / "gone.txt", std::string("old-gone"));
  journal::Journal j;
  j.output = out;
  // The first list names files whose old version is to stay, the second those of which both
  // versions are kept. 'gone.txt' is in neither, so the archive's version takes its place. The
  // leading false says that nothing has been moved yet.
  j.replace = journal::Replace{false, {"keep.txt"}, {"docs/report.pdf"}};
  auto tree = *platform::Tree::open(out);
  {
    testing::FolderFlushes flushes;
    ASSERT_TRUE(engine::replace::move_aside(*archive, j, paths, tree));
    // Every folder that gained or lost a name is flushed before the journal (in dir) says so.
    const std::vector<fs::path> seen = flushes.seen();
    const auto journal_flush = std::find(seen.begin(), seen.end(), dir.path());
    ASSERT_NE(journal_flush, seen.end());
    // The set ignores repeats and order among the four folders: out and out/docs lose files, while
    // .corvexia-replaced and its docs folder gain them. If the journal reached the disk first, a
    // crash could leave it claiming moves that the disk does not show.
    std::set<fs::path> before(seen.begin(), journal_flush);
    EXPECT_EQ(before, (std::set<fs::path>{out, out / ".corvexia-replaced", out / ".corvexia-replaced/docs",
                                          out / "docs"}));
  }
  EXPECT_TRUE(j.replace->moved);
  EXPECT_TRUE(archive->own_files_present);
  EXPECT_EQ(text_of(out / ".corvexia-replaced/docs/report.pdf"), "old-both");
  EXPECT_FALSE(fs::exists(out / "keep.txt"));
  // The archive's versions land.
  write_file(out / "keep.txt", std::string("new-keep"));
  write_file(out / "docs/report.pdf", std::string("new-both"));
  write_file(out / "gone.txt", std::string("new-gone"));
  // The old keep.txt returns over the new one. The old report.pdf takes its name back and the new
  // one becomes 'report (3).pdf', as (2) is occupied by an unrelated file. The old gone.txt
  // disappears together with the replaced folder.
  ASSERT_TRUE(engine::replace::finish_replaced(j, paths, out));
  EXPECT_EQ(text_of(out / "keep.txt"), "old-keep");
  EXPECT_EQ(text_of(out / "docs/report.pdf"), "old-both");
  EXPECT_EQ(text_of(out / "docs/report (3).pdf"), "new-both");
  EXPECT_EQ(text_of(out / "docs/report (2).pdf"), "other");
  EXPECT_EQ(text_of(out / "gone.txt"), "new-gone");
  EXPECT_FALSE(fs::exists(out / ".corvexia-replaced"));
}

TEST_F(ReplaceTest, MovingAsideRefusesALinkInTheReplacedFolder) {
  testing::FakeArchive fake;
  fake.unit(0).file("docs/a.txt", "1");
  auto archive = fake.archive();
  ScratchDir victim;
  fs::create_directories(out / "docs");
  fs::create_directories(out / ".corvexia-replaced");
  // The replaced folder itself may exist at this point, unlike during planning. What stops the
  // move is the link inside it, which would carry docs/a.txt out of the output folder.
  fs::create_directory_symlink(victim.path(), out / ".corvexia-replaced/docs");
  write_file(out / "docs/a.txt", std::string("old"));
  journal::Journal j;
  j.output = out;
  j.replace = journal::Replace{};
  auto tree = *platform::Tree::open(out);
  auto r = engine::replace::move_aside(*archive, j, paths, tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (out / ".corvexia-replaced/docs").string() + " is a link, and " +
                                   (out / "docs/a.txt").string() +
                                   " would be moved through it. Nothing was extracted");
  // The flag must not claim a move that was refused, since later steps go by it.
  EXPECT_FALSE(j.replace->moved);
  EXPECT_TRUE(fs::is_empty(victim.path()));
}

TEST_F(ReplaceTest, PuttingBackLeavesFilesWhoseDestinationIsTaken) {
  fs::create_directories(out / ".corvexia-replaced/d");
  write_file(out / ".corvexia-replaced/d/a", std::string("old a"));
  write_file(out / ".corvexia-replaced/b", std::string("old b"));
  write_file(out / "b", std::string("new b"));
  journal::Journal j;
  j.output = out;
  j.replace = journal::Replace{true, {}, {}};
  // The result counts the files that could not return. 'd/a' goes back and its folder is made
  // again, while 'b' stays aside because a newer 'b' holds its name; overwriting either one would
  // lose data.
  auto stayed = engine::replace::put_back_replaced(j, paths);
  ASSERT_TRUE(stayed);
  EXPECT_EQ(*stayed, 1u);
  // Cleared even though one file stayed behind, so the flag alone does not show that the replaced
  // folder is empty.
  EXPECT_FALSE(j.replace->moved);
  EXPECT_EQ(text_of(out / "d/a"), "old a");
  EXPECT_EQ(text_of(out / "b"), "new b");
  EXPECT_TRUE(fs::exists(out / ".corvexia-replaced/b"));
}

}  // namespace
}  // namespace corvexia

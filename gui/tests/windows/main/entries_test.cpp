// The entry tree, its visible rows and the list model: the order of children, the folders the
// paths imply, expanding and collapsing with the exact ranges a view is told, and the loader on
// archives made here.
#include "windows/main/entries_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "made_archives.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace corvexia::gui {
namespace {

using archive::EntryKind;
using cli::testing::run_python;
using cli::testing::sh;
using cli::testing::sh_quote;
using corvexia::testing::ScopedEnv;
using corvexia::testing::ScratchDir;
using entries::TreeEntry;
namespace fs = std::filesystem;

TreeEntry file(std::string path, uint64_t size = 0) { return {std::move(path), EntryKind::File, size}; }
TreeEntry folder(std::string path) { return {std::move(path), EntryKind::Folder, 0}; }
// The size counts towards the folders above, although the link's own row shows the word "link" in
// its place.
TreeEntry symlink(std::string path, uint64_t size) { return {std::move(path), EntryKind::Symlink, size}; }

// Each visible row as "<depth spaces><name>", with "/" after a folder and "+" after an expanded one.
std::vector<std::string> shown(const entries::EntryTree& tree) {
  std::vector<std::string> out;
  // Rows hold indexes into the node list, and only visible nodes have a row. Children of a
  // collapsed folder are therefore missing from the result, which is what the tests compare.
  for (const entries::VisibleRow& row : tree.rows) {
    const entries::EntryNode& node = tree.nodes[row.node];
    out.push_back(std::string(size_t(row.depth), ' ') + node.name + (node.folder ? "/" : "") +
                  (node.expanded ? "+" : ""));
  }
  return out;
}

using Rows = std::vector<std::string>;

// Folders that appear only inside a path are created as well: "a/c/d.txt" gives a folder c that
// nobody listed. A folder starts expanded only when it is the single node at the top level.
TEST(EntryTree, BuildsTheOrderedTreeOfThePaths) {
  struct Case {
    const char* what;
    std::vector<TreeEntry> entries;
    Rows rows;
  };
  // In the ordering case "B" comes before "b" because the two are equal once lower-cased and the
  // byte of the capital is smaller. "Á" and "á" follow because their UTF-8 bytes are greater than
  // any ASCII letter. In the dots case there are two top folders, so neither is expanded and their
  // children stay hidden.
  const Case cases[] = {
      {"a single top folder opens expanded; folders come first",
       {folder("a/"), file("a/b.txt", 3), file("a/c/d.txt", 4)},
       {"a/+", " c/", " b.txt"}},
      {"folders A and a stay apart, capital first; no single top folder",
       {file("b.txt"), folder("A/"), folder("a/")},
       {"A/", "a/", "b.txt"}},
      {"dots and empty components add nothing; '..' is a name",
       {file("x/./y"), file("x//z"), file("."), file("//"), file("../up")},
       {"../", "x/", }},
      {"backslashes separate as slashes do",
       {file("w\\docs\\a.txt"), file("w/docs/b.txt"), folder("w\\empty\\")},
       {"w/+", " docs/", " empty/"}},
      {"a file and a folder of one name, and a twice-listed file, are separate nodes",
       {file("n"), folder("n"), file("t"), file("t")},
       {"n/", "n", "t", "t"}},
      {"lower-cased names order case-insensitively, then by bytes",
       {file("b"), file("B"), file("a"), file("Á"), file("á")},
       {"a", "B", "b", "Á", "á"}},
      {"a lone top-level file is not expanded", {file("only")}, {"only"}},
      {"no entries", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(entries::build_tree(c.entries)), c.rows) << c.what;
  }
}

// A folder's size is the sum of everything below it: a/c holds 4 + 10 = 14 bytes, and a adds the 3
// of b.txt to make 17. The folder big would pass the largest 64-bit number by 5, so its sum stops
// at that number and does not wrap round to 4.
TEST(EntryTree, FolderSizesAddUpFilesAndLinksAndSaturate) {
  const std::vector<TreeEntry> listed = {folder("a/"), file("a/b.txt", 3), file("a/c/d.txt", 4),
                                         symlink("a/c/l", 10), file("big/x", UINT64_MAX), file("big/y", 5)};
  const entries::EntryTree tree = entries::build_tree(listed);
  EntriesModel model(tree);
  std::vector<std::tuple<std::string, std::string, std::string, bool>> rows;
  model.toggle(0, 1);  // "a"
  model.toggle(1, 1);  // "a/c"
  for (size_t r = 0; r < model.row_count(); ++r) {
    const EntryRow row = *model.row_data(r);
    rows.emplace_back(row.path, row.size, std::to_string(row.depth), row.link);
  }
  using T = std::tuple<std::string, std::string, std::string, bool>;
  const std::string most = util::format_size(UINT64_MAX);
  EXPECT_EQ(rows, (std::vector<T>{T{"a", "17 B", "0", false}, T{"a/c", "14 B", "1", false},
                                  T{"a/c/d.txt", "4 B", "2", false}, T{"a/c/l", "link", "2", true},
                                  T{"a/b.txt", "3 B", "1", false}, T{"big", most, "0", false}}));
  EXPECT_EQ(model.row_data(0)->size, "17 B");
  // Node 0 is the unnamed root above the top level. Its total saturates as well, since it includes
  // big.
  EXPECT_EQ(tree.nodes[0].size, UINT64_MAX);
  // Asking for the row just past the end gives an empty result.
  EXPECT_FALSE(model.row_data(model.row_count()));
}

// A model under Qt's tester, with every insert, remove and change recorded as text.
struct WatchedModel {
  // The tester checks the model's contract at every signal and, in Fatal mode, aborts on the first
  // breach. It is built on the address of the model, so the model has to be declared before it.
  explicit WatchedModel(const std::vector<TreeEntry>& listed)
      : model(entries::build_tree(listed)),
        tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal) {
    // Ranges are inclusive at both ends: "+3..4" means rows 3 and 4 were inserted, "-" marks a
    // removal and "~" a change. The handlers capture this object, so it must stay where it was
    // constructed.
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int a, int b) {
      log.push_back("+" + std::to_string(a) + ".." + std::to_string(b));
    });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int a, int b) {
      log.push_back("-" + std::to_string(a) + ".." + std::to_string(b));
    });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [this](const QModelIndex& a, const QModelIndex& b) {
      log.push_back("~" + std::to_string(a.row()) + ".." + std::to_string(b.row()));
    });
  }
  // Empties the log as it returns it, so each step sees just its own signals.
  std::vector<std::string> take() { return std::exchange(log, {}); }

  EntriesModel model;
  QAbstractItemModelTester tester;
  std::vector<std::string> log;
};

// A positive action expands, a negative one collapses and 0 flips the present state. A negative
// row counts as row 0, while a row past the end does nothing.
TEST(EntriesModel, TogglesReportExactRanges) {
  WatchedModel w({folder("top/"), file("top/f1"), folder("top/empty/"), file("top/sub/deep/x"), file("top/sub/y"),
                  file("top/z\\win.txt")});
  EXPECT_EQ(shown(w.model.tree()), (Rows{"top/+", " empty/", " sub/", " z/", " f1"}));
  struct Step {
    int row, action;
    std::vector<std::string> log;
    Rows rows;
  };
  // The steps build on each other. Opening sub at row 2 inserts deep and y as rows 3 to 4, then
  // reports row 2 itself as changed. A collapsed folder remembers which inner folders were open:
  // closing top removes rows 1 to 7, and opening it again brings back all seven, with sub and deep
  // still expanded.
  const Step steps[] = {
      {2, 1, {"+3..4", "~2..2"}, {"top/+", " empty/", " sub/+", "  deep/", "  y", " z/", " f1"}},
      {3, 0, {"+4..4", "~3..3"}, {"top/+", " empty/", " sub/+", "  deep/+", "   x", "  y", " z/", " f1"}},
      {2, 1, {}, {"top/+", " empty/", " sub/+", "  deep/+", "   x", "  y", " z/", " f1"}},   // already expanded
      {1, 0, {"~1..1"}, {"top/+", " empty/+", " sub/+", "  deep/+", "   x", "  y", " z/", " f1"}},  // no children
      {7, 1, {}, {"top/+", " empty/+", " sub/+", "  deep/+", "   x", "  y", " z/", " f1"}},  // a file
      {99, 0, {}, {"top/+", " empty/+", " sub/+", "  deep/+", "   x", "  y", " z/", " f1"}},  // past the end
      {2, 0, {"-3..5", "~2..2"}, {"top/+", " empty/+", " sub/", " z/", " f1"}},  // collapses its inner folders' rows
      {2, -1, {}, {"top/+", " empty/+", " sub/", " z/", " f1"}},
      {2, 5, {"+3..5", "~2..2"}, {"top/+", " empty/+", " sub/+", "  deep/+", "   x", "  y", " z/", " f1"}},
      {-4, -1, {"-1..7", "~0..0"}, {"top/"}},  // a negative row is row 0
      {0, 0, {"+1..7", "~0..0"}, {"top/+", " empty/+", " sub/+", "  deep/+", "   x", "  y", " z/", " f1"}},
  };
  for (const Step& s : steps) {
    w.model.toggle(s.row, s.action);
    EXPECT_EQ(w.take(), s.log) << s.row << " " << s.action;
    EXPECT_EQ(shown(w.model.tree()), s.rows) << s.row << " " << s.action;
    // Compares the count the model gives to a view with the rows really shown, which would drift
    // apart if a range were reported without being applied.
    EXPECT_EQ(w.model.rowCount(), int(s.rows.size()));
  }
  // After the last step the folder z is row 6. Its path is written with a slash, though the entry
  // that implied it used a backslash below it.
  const EntryRow win = *w.model.row_data(6);
  EXPECT_EQ(win.path, "top/z");
}

TEST(EntriesModel, RowsHoldTheRecordAndTheRoles) {
  EntriesModel model(entries::build_tree(std::vector<TreeEntry>{folder("a/"), file("a/b.txt", 1500),
                                                                symlink("a/l", 3)}));
  // The last field marks a link. Its size column holds the word "link" and not its 3 bytes.
  EXPECT_EQ(*model.row_data(2), (EntryRow{"l", "a/l", "link", 1, false, false, true}));
  EXPECT_EQ(*model.row_data(1), (EntryRow{"b.txt", "a/b.txt", "1.5 KB", 1, false, false, false}));
  const QModelIndex first = model.index(0);
  EXPECT_EQ(model.data(first, EntriesModel::NameRole).toString(), "a");
  EXPECT_EQ(model.data(first, EntriesModel::PathRole).toString(), "a");
  // The folder's 1503 bytes, 1500 from the file and 3 from the link, are shown as 1.5 KB.
  EXPECT_EQ(model.data(first, EntriesModel::SizeRole).toString(), "1.5 KB");
  EXPECT_EQ(model.data(first, EntriesModel::DepthRole).toInt(), 0);
  EXPECT_TRUE(model.data(first, EntriesModel::FolderRole).toBool());
  EXPECT_TRUE(model.data(first, EntriesModel::ExpandedRole).toBool());
  EXPECT_FALSE(model.data(first, EntriesModel::LinkRole).toBool());
  // There are three rows, so index 3 is invalid and the model returns an empty value.
  EXPECT_FALSE(model.data(model.index(3), EntriesModel::NameRole).isValid());
  // The model is read-only for views. Edits, insertions and removals are refused, and the row
  // count below confirms that nothing changed.
  EXPECT_FALSE(model.setData(first, "x", EntriesModel::NameRole));
  EXPECT_FALSE(model.insertRows(0, 1));
  EXPECT_FALSE(model.removeRows(0, 1));
  EXPECT_EQ(model.rowCount(), 3);
}

TEST(EntriesModel, TenThousandEntriesInOneFolder) {
  std::vector<TreeEntry> listed;
  // Listed from last to first, so the order seen below has to come from sorting. Adding 100000
  // gives all names the same length, which makes the order by text match the order by number.
  for (int i = 9999; i >= 0; --i) listed.push_back(file("big/f" + std::to_string(100000 + i), 1));
  WatchedModel w(listed);
  // The single top folder starts expanded: its own row plus 10000 files.
  EXPECT_EQ(w.model.rowCount(), 10001);
  EXPECT_EQ(w.model.row_data(1)->name, "f100000");
  EXPECT_EQ(w.model.row_data(10000)->name, "f109999");
  EXPECT_EQ(w.model.row_data(0)->size, "10.0 KB");
  w.model.toggle(0, 0);
  // The whole folder goes in one removal. A signal for each row would make a view do the work ten
  // thousand times.
  EXPECT_EQ(w.take(), (std::vector<std::string>{"-1..10000", "~0..0"}));
  w.model.toggle(0, 0);
  EXPECT_EQ(w.take(), (std::vector<std::string>{"+1..10000", "~0..0"}));
}

TEST(EntriesModel, HundredThousandEntriesShowOnlyTheTopLevel) {
  std::vector<TreeEntry> listed;
  for (int f = 0; f < 100; ++f)
    for (int i = 0; i < 1000; ++i) listed.push_back(file("d" + std::to_string(f) + "/" + std::to_string(i), 2));
  WatchedModel w(listed);
  EXPECT_EQ(w.model.rowCount(), 100);
  // 100000 files, 100 folders and the root node.
  EXPECT_EQ(w.model.tree().nodes.size(), 100101u);
  // Row 99 is d99, the last folder by name, so its 1000 files take rows 100 to 1099. File 999 also
  // sorts last by text, which puts it in the final row.
  w.model.toggle(99, 1);
  EXPECT_EQ(w.take(), (std::vector<std::string>{"+100..1099", "~99..99"}));
  EXPECT_EQ(w.model.row_data(1099)->path, "d99/999");
}

// A scratch folder with its own state, settings and home.
class LoaderTest : public ::testing::Test {
 protected:
  // The variables take their paths from the scratch folder, which is declared first and therefore
  // exists by then.
  LoaderTest()
      : state_("XDG_STATE_HOME", (dir_.path() / "state").c_str()),
        config_("XDG_CONFIG_HOME", (dir_.path() / "config").c_str()),
        home_("HOME", (dir_.path() / "home").c_str()) {}

  // The callback notes each password request and answers from the front of the list. An empty list
  // counts as the user cancelling, so a test that expects no request needs no answers and checks
  // that asked stays empty.
  Result<entries::OpenedArchive> load(const fs::path& archive, std::optional<std::string> password = {}) {
    return entries::load_archive_entries(archive, std::move(password), std::make_shared<archive::ReadProgress>(),
                                         [this](const std::string& name, bool incorrect) {
                                           asked.emplace_back(name, incorrect);
                                           if (answers.empty()) return std::optional<std::string>();
                                           auto a = answers.front();
                                           answers.erase(answers.begin());
                                           return a;
                                         });
  }

  ScratchDir dir_;
  ScopedEnv state_, config_, home_;
  std::vector<std::pair<std::string, bool>> asked;
  std::vector<std::optional<std::string>> answers;
};

TEST_F(LoaderTest, ZipMadeOnWindowsWithLinksAndEmptyFolders) {
  const fs::path zip = dir_.path() / "w.zip";
  // Python on this platform keeps the backslashes in the names, as some Windows tools do. System 3
  // is Unix, which makes the upper 16 bits of the attributes a file mode, and 0o120777 is the mode
  // of a symbolic link. The link's content is its target, README.
  ASSERT_TRUE(run_python(dir_.path(), R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("proj\\src\\main.c", "int main;")
    z.writestr("proj\\README", "read me")
    z.writestr("proj/empty/", "")
    link = zipfile.ZipInfo("proj/link")
    link.create_system = 3
    link.external_attr = (0o120777 << 16)
    z.writestr(link, "README")
)", {zip.string()}));
  auto opened = load(zip);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(opened->extraction_state, entries::ExtractionState::NotStarted);
  EXPECT_EQ(opened->name, "w.zip");
  EXPECT_EQ(opened->destination, dir_.path() / "w");
  // The 9 bytes of main.c, the 7 of README and the 6 of the link's target.
  EXPECT_EQ(opened->uncompressed_size, 9u + 7u + 6u);
  // A remaining size has meaning only once an extraction has begun, so it is absent here.
  EXPECT_FALSE(opened->remaining_size);
  EXPECT_TRUE(opened->archive);
  EXPECT_EQ(shown(opened->entries), (Rows{"proj/+", " empty/", " src/", " link", " README"}));
  EntriesModel model(std::move(opened->entries));
  EXPECT_EQ(model.row_data(3)->size, "link");
  EXPECT_TRUE(asked.empty());
}

// Encrypted headers (-mhe=on) hide even the file names, so the password is needed to list the
// archive and not just to extract it.
TEST_F(LoaderTest, WrongPasswordThenCancelGivesThePasswordError) {
  fs::create_directories(dir_.path() / "t");
  std::ofstream(dir_.path() / "t" / "secret.txt") << "secret";
  const fs::path archive = dir_.path() / "s.7z";
  ASSERT_EQ(sh("cd " + sh_quote((dir_.path() / "t").string()) + " && 7zz a -bso0 -bsp0 -mhe=on -pright " +
               sh_quote(archive.string()) + " .")
                .exit_code,
            0);
  // One wrong answer and then an empty list, which stands for cancelling at the second request.
  // The error must still be the wrong password.
  answers = {std::string("wrong")};
  auto opened = load(archive);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().has<corvexia::WrongPassword>()) << opened.error().chain();
  // The flag tells the dialog whether the previous answer was wrong: false at the first request,
  // true after "wrong" was tried.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"s.7z", false}, {"s.7z", true}}));

  asked.clear();
  answers = {std::string("right")};
  opened = load(archive);
  ASSERT_TRUE(opened) << opened.error().chain();
  // The accepted password is kept with the opened archive, so a later step need not ask for it
  // again.
  EXPECT_EQ(opened->password, "right");
  EXPECT_EQ(shown(opened->entries), (Rows{"secret.txt"}));
}

// A missing archive is one that cannot be resolved, named as it was given.
TEST_F(LoaderTest, MissingArchiveIsAnError) {
  const fs::path missing = dir_.path() / "none.zip";
  auto opened = load(missing);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().chain().starts_with("resolving " + missing.string() + ": ")) << opened.error().chain();
  // The path is resolved before anything is read, so the failure comes without a password request.
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace corvexia::gui

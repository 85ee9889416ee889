/*
 * Checks the folders file, which keeps recorded modes and modified times of folders, and the step
 * that applies them to an extracted tree. The first tests go through serialize_folders and
 * read_folders, which is handed the count and CRC-32 that the journal holds as a Saved value. The
 * ApplyFolders tests store a folders file together with its journal entry, build an output tree by
 * hand and run apply_folder_metadata over it. The outcome there is an error, a warning text or
 * nothing, and the tests tell the three apart.
 */
#include "journal/folders.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/tree.h"
#include "support/scratch_dir.h"
#include "support/unprivileged.h"
#include "util/crc32.h"

namespace corvexia::journal::folders {
namespace {

using testing::ScratchDir;
using testing::write_file;

// Between them the records show both fields, neither field, and a time without a mode. The last
// time lies before 1970: the nanoseconds count forward from the whole second, so {-1, 750000000}
// is a quarter of a second before the epoch.
const std::vector<Folder> kFolders = {
    {"a", 0755, FolderTime{1700000000, 500}},
    {"a/b", std::nullopt, std::nullopt},
    {"q\"\\\x01\xc3\xa9", std::nullopt, FolderTime{-1, 750000000}},
};
// Mode 0755 appears in decimal, 7*64 + 5*8 + 5 = 493, and a field without a value is left out, not
// written as null. The UTF-8 letter stays as raw bytes; it sits in an ordinary literal because a
// raw string does not process \x.
constexpr const char* kGolden =
    R"([{"path":"a","mode":493,"mtime":[1700000000,500]},{"path":"a/b"},{"path":"q\"\\\u0001)"
    "\xc3\xa9"
    R"(","mtime":[-1,750000000]}])";

// Stores the text unparsed and fingerprints that same text with the claimed count. Malformed text
// therefore still passes the CRC check, which leaves the count or the parser to refuse it.
journal::Saved save(const fs::path& file, std::string_view text, uint64_t count) {
  write_file(file, std::string(text));
  return fingerprint(text, count);
}

int64_t mtime_ns(const fs::path& path) { return platform::stat_path(path, false).value().mtime_ns; }

TEST(FoldersFile, GoldenFormWritesAndReadsBack) {
  ScratchDir dir;
  auto text = serialize_folders(kFolders);
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, kGolden);
  auto saved = save(dir / "f", *text, 3);
  EXPECT_EQ(saved.crc, util::crc32(std::as_bytes(std::span(*text))));
  auto back = read_folders(dir / "f", saved.count, saved.crc);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, kFolders);
  EXPECT_EQ(serialize_folders({}).value(), "[]");
  // The byte 0xff cannot occur in UTF-8, so the path has no JSON form and the whole list is
  // refused.
  auto bad = serialize_folders({{"a\xff", std::nullopt, std::nullopt}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "path contains invalid UTF-8 characters");
}

TEST(FoldersFile, LenientFormsAreRead) {
  ScratchDir dir;
  // A record may also be an array in the order path, mode, mtime, with null for an absent value,
  // and an unknown key is skipped. 4294967295 is the largest 32-bit value and is accepted for the
  // mode and for the nanoseconds.
  const std::string text =
      " [ [\"x\", null, null], {\"mtime\":null,\"path\":\"y\",\"other\":[{}],\"mode\":null},\n"
      "[\"z/w\", 4294967295, [-5, 4294967295]] ]\t";
  auto saved = save(dir / "f", text, 3);
  auto back = read_folders(dir / "f", saved.count, saved.crc);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ((*back)[0], (Folder{"x", std::nullopt, std::nullopt}));
  EXPECT_EQ((*back)[1], (Folder{"y", std::nullopt, std::nullopt}));
  EXPECT_EQ((*back)[2], (Folder{"z/w", 4294967295u, FolderTime{-5, 4294967295u}}));
}

TEST(FoldersFile, EveryRefusalIsAMismatch) {
  ScratchDir dir;
  const fs::path f = dir / "f";
  const std::string mismatch = f.string() + " does not match its journal";
  struct Case {
    std::string text;
    uint64_t count;
  };
  // The CRC fits the text in each case, and only the first has a wrong count, so the others must
  // be refused by their content. In "a/../../b" the first ".." undoes "a" and the second leaves
  // the root; 4294967296 is one more than 32 bits hold.
  const Case cases[] = {
      {R"([{"path":"a"}])", 2},                       // count differs
      {R"([{"path":"/a"}])", 1},                      // absolute
      {R"([{"path":"a/../../b"}])", 1},               // climbs
      {R"([{"path":""}])", 1},                        // no component
      {R"([{"path":"C:\\a"}])", 1},                   // drive
      {R"([{"mode":1}])", 1},                         // no path
      {R"([{"path":"a","path":"b"}])", 1},            // key twice
      {R"([{"path":"a","mode":4294967296}])", 1},     // mode out of range
      {R"([{"path":"a","mode":"755"}])", 1},          // wrong type
      {R"([{"path":"a","mtime":[1]}])", 1},           // mtime of one value
      {R"([{"path":"a","mtime":[1,2,3]}])", 1},       // mtime of three values
      {R"([{"path":"a","mtime":[1,4294967296]}])", 1},
      {R"([["a",null]])", 1},                         // array element must hold all three
      {R"({"path":"a"})", 1},                         // not an array
      {R"([{"path":"a"}] x)", 1},                     // text after the array
  };
  for (const auto& c : cases) {
    auto saved = save(f, c.text, c.count);
    auto r = read_folders(f, saved.count, saved.crc);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain(), mismatch) << c.text;
  }
  // One byte changed: the CRC-32 differs, though the text still parses.
  auto saved = save(f, kGolden, 3);
  std::string changed = kGolden;
  // Index 10 is the letter in the first "path":"a", so the text becomes a valid record for "b"
  // with the same length and count.
  changed[10] = 'b';
  write_file(f, changed);
  EXPECT_EQ(read_folders(f, saved.count, saved.crc).error().chain(), mismatch);
}

TEST(FoldersFile, SessionCheckAsksToPutTheFileBack) {
  ScratchDir dir;
  journal::Journal j;
  journal::StatePaths p = journal::derive_state_paths(dir / "a.zip");
  EXPECT_TRUE(load_session_folders(j, p));  // no folders record: no file needed
  // The journal now claims a folders file that does not exist on disk, so the check fails with
  // ENOENT before the made-up CRC could matter.
  j.folders = journal::Saved{1, 2};
  auto r = load_session_folders(j, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), fmt::format("reading {}: {}. Put it back, or run `corvexia "
                                           "restore` to give the archive back.",
                                           p.folders.string(), Error::os(ENOENT).text()));
  j.folders = save(p.folders, kGolden, 3);
  EXPECT_TRUE(load_session_folders(j, p));
}

// Keeps the folders file and its journal entry in step. The output folder is not created here; a
// test that needs it makes it along with the folders inside.
class ApplyFolders : public ::testing::Test {
 protected:
  void write(const std::vector<Folder>& folders) {
    auto text = serialize_folders(folders).value();
    journal_.folders = save(file_, text, folders.size());
  }
  // An error means the step failed, a string is a warning about metadata that was not applied, and
  // an empty optional means there is nothing to report.
  Result<std::optional<std::string>> apply() { return apply_folder_metadata(journal_, file_, out_); }

  // Must stay the first member: out_ and file_ are built from it, and members are initialised in
  // the order they are declared.
  ScratchDir dir_;
  fs::path out_ = dir_ / "out";
  fs::path file_ = dir_ / "a.zip.corvexia-folders";
  journal::Journal journal_;
};

TEST_F(ApplyFolders, SetsTimesOfNestedFoldersAndPassesOverMissingOnes) {
  fs::create_directories(out_ / "a" / "b" / "c");
  fs::create_directories(out_ / "untimed");
  const int64_t untimed_before = mtime_ns(out_ / "untimed");
  // The records are in no order of depth, and several name folders that do not exist. -20000000000
  // seconds is about 634 years before 1970, which is earlier than 1601.
  write({{"a", 0701, FolderTime{1000, 1}},
         {"a/b/c", std::nullopt, FolderTime{3000, 999999999}},
         {"a/b", std::nullopt, FolderTime{2000, 0}},
         {"untimed", 0755, std::nullopt},
         {"gone/deeper", std::nullopt, FolderTime{5, 0}},
         {"a/gone", std::nullopt, FolderTime{5, 0}},
         {"before1970", std::nullopt, FolderTime{-1, 750000000}},
         {"too/early", std::nullopt, FolderTime{-20000000000, 0}},
         {"w\\v", std::nullopt, FolderTime{7, 0}}});  // one name: a recorded path joins with '/'
  fs::create_directories(out_ / "w\\v");
  fs::create_directories(out_ / "w" / "v");
  const int64_t w_v_before = mtime_ns(out_ / "w" / "v");
  fs::create_directories(out_ / "before1970");
  fs::create_directories(out_ / "too" / "early");
  const int64_t early_before = mtime_ns(out_ / "too" / "early");
  auto r = apply();
  ASSERT_TRUE(r) << r.error().chain();
  // Absent folders are passed over without even a warning.
  EXPECT_FALSE(*r);
  EXPECT_EQ(mtime_ns(out_ / "a"), 1000000000001);
  EXPECT_EQ(mtime_ns(out_ / "a" / "b"), 2000000000000);
  EXPECT_EQ(mtime_ns(out_ / "a" / "b" / "c"), 3000999999999);
  EXPECT_EQ(mtime_ns(out_ / "untimed"), untimed_before);
  EXPECT_EQ(mtime_ns(out_ / "before1970"), -250000000);
  EXPECT_EQ(mtime_ns(out_ / "too" / "early"), early_before);  // before 1601: left unset
  EXPECT_EQ(platform::stat_path(out_ / "a", false).value().mode & 07777, 0701u & ~platform::process_umask());
  EXPECT_FALSE(fs::exists(out_ / "gone"));
  EXPECT_EQ(mtime_ns(out_ / "w\\v"), 7000000000);
  EXPECT_EQ(mtime_ns(out_ / "w" / "v"), w_v_before);
}

// The mask drops the file type bits and keeps the nine permission bits plus set-user-ID,
// set-group-ID and sticky.
uint32_t permissions(const fs::path& path) { return platform::stat_path(path, false).value().mode & 07777; }

// A recorded mode is applied as a file's is, less the umask and without the set-user-ID and
// set-group-ID bits, but with the sticky bit; a folder's type bits in the mode change nothing.
TEST_F(ApplyFolders, SetsRecordedModesLessTheUmask) {
  const uint32_t umask = platform::process_umask();
  // With a umask of 022, for example, "open" ends as 0777 & ~022 = 0755. "ro/shut" lies in a
  // folder that itself ends without write permission, so both must come out right in one run.
  const struct {
    const char* path;
    uint32_t recorded;
    uint32_t expected;
  } cases[] = {
      {"private", 0700, 0700},     {"shared", 01777, 01777}, {"group", 02775, 0775}, {"user", 04755, 0755},
      {"typed", 040750, 0750},     {"open", 0777, 0777},      {"ro", 0555, 0555},    {"ro/shut", 0, 0},
  };
  std::vector<Folder> records;
  for (const auto& c : cases) {
    fs::create_directories(out_ / c.path);
    records.push_back({c.path, c.recorded, std::nullopt});
  }
  write(records);
  auto r = apply();
  ASSERT_TRUE(r) << r.error().chain();
  for (const auto& c : cases) EXPECT_EQ(permissions(out_ / c.path), c.expected & ~umask) << c.path;
}

// A run that stopped after shutting a folder to its owner (its recorded mode) but before every
// folder was done: the next run opens it to the owner again, reaches the folders inside and sets
// every mode.
TEST_F(ApplyFolders, AResumedRunReachesFoldersInsideAShutOne) {
  fs::create_directories(out_ / "shut" / "inner");
  fs::create_directories(out_ / "later");
  write({{"shut", 0, FolderTime{1000, 0}}, {"shut/inner", 0750, FolderTime{2000, 0}}, {"later", 0555, std::nullopt}});
  fs::permissions(out_ / "shut", fs::perms::none);  // where the stopped run left it
  // Root passes permission checks that stop other users, so only an unprivileged run shows that
  // the shut folder is really opened first. No value means no such user was available; otherwise
  // the string is the error text, empty on success.
  const std::optional<std::string> failure = corvexia::testing::run_unprivileged(dir_.path(), [&]() -> std::string {
    auto r = apply();
    return r ? std::string() : r.error().chain();
  });
  if (!failure) GTEST_SKIP() << "no unprivileged user can run here";
  EXPECT_EQ(*failure, "");
  const uint32_t umask = platform::process_umask();
  EXPECT_EQ(permissions(out_ / "shut"), 0u);
  // Opened only after its final mode was checked, because the checks that follow have to look
  // inside it.
  fs::permissions(out_ / "shut", fs::perms::owner_all);
  EXPECT_EQ(permissions(out_ / "shut" / "inner"), 0750u & ~umask);
  EXPECT_EQ(mtime_ns(out_ / "shut" / "inner"), 2000000000000);
  EXPECT_EQ(permissions(out_ / "later"), 0555u & ~umask);
}

TEST_F(ApplyFolders, OpeningBeneathTheOutputFollowsNoLink) {
  fs::create_directories(out_ / "a" / "b");
  fs::create_directories(dir_ / "elsewhere" / "b");
  fs::create_directory_symlink(dir_ / "elsewhere", out_ / "link");
  EXPECT_TRUE(platform::File::open_folder_beneath(out_, "a/b"));
  auto through_link = platform::File::open_folder_beneath(out_, "link/b");
  ASSERT_FALSE(through_link);
  // Systems differ in the error for a link met where a folder is required and links are not
  // followed, so either code counts.
  const int code = through_link.error().os_code();
  EXPECT_TRUE(code == ELOOP || code == ENOTDIR) << code;
  // The path leads back to the very folder it starts from, yet it is refused: a ".." is not
  // accepted even where it would end up inside.
  auto climbing = platform::File::open_folder_beneath(out_ / "a", "../a");
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().os_code(), EINVAL);
}

TEST_F(ApplyFolders, ALinkOnTheWayFailsBeforeAnyTimeIsSet) {
  fs::create_directories(out_ / "a");
  fs::create_directories(dir_ / "elsewhere" / "b");
  fs::create_directory_symlink(dir_ / "elsewhere", out_ / "link");
  const int64_t before = mtime_ns(out_ / "a");
  const int64_t elsewhere = mtime_ns(dir_ / "elsewhere" / "b");
  // "a" is a valid record and comes first, so its unchanged time below shows that the link is
  // found before times are set, not when its own turn comes.
  write({{"a", std::nullopt, FolderTime{1000, 0}}, {"link/b", std::nullopt, FolderTime{1000, 0}}});
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            fmt::format("every file is extracted, but the permissions and time of folder 'link/b' could not be set: {} "
                        "is a link\nResolve the problem, then resume the extraction to set them",
                        (out_ / "link").string()));
  EXPECT_EQ(mtime_ns(out_ / "a"), before);
  EXPECT_EQ(mtime_ns(dir_ / "elsewhere" / "b"), elsewhere);
}

TEST_F(ApplyFolders, AFileInPlaceOfAFolderFailsThatRecord) {
  fs::create_directories(out_ / "deep" / "er");
  write_file(out_ / "file", std::string("x"));
  // The bad record comes first in the file, yet "deep/er" still gets its time, so work is not done
  // in the order of the records.
  write({{"file", std::nullopt, FolderTime{1000, 0}}, {"deep/er", std::nullopt, FolderTime{2000, 0}}});
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            "every file is extracted, but the permissions and time of folder 'file' could not be set: it is not a "
            "folder\nResolve the problem, then resume the extraction to set them");
  EXPECT_EQ(mtime_ns(out_ / "deep" / "er"), 2000000000000);  // handled before the failure
}

TEST_F(ApplyFolders, AnUnreadableFoldersFileIsAWarning) {
  EXPECT_FALSE(apply().value());  // no folders record
  // Claims one folder while no file exists. The result is still a value, since the files
  // themselves are extracted and only metadata is lost.
  journal_.folders = journal::Saved{1, 0};
  EXPECT_EQ(apply().value(),
            fmt::format("reading {}: {}, so 1 folder in {} kept the default permissions and "
                        "modified times",
                        file_.string(), Error::os(ENOENT).text(), out_.string()));
  // The file can be read now but holds no records where three are claimed. The warning takes its
  // number from the journal, the only place that still knows it.
  write_file(file_, std::string("[]"));
  journal_.folders = journal::Saved{3, 0};
  EXPECT_EQ(apply().value(),
            fmt::format("{} does not match its journal, so 3 folders in {} kept the default permissions and modified "
                        "times",
                        file_.string(), out_.string()));
}

}  // namespace
}  // namespace corvexia::journal::folders

// Restore of paused in-place extractions: independent tools accept the restored archive and list
// exactly the entries not yet extracted; interruptions, failed verification, refusals, discarding.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "archive/stream_point.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "journal/outputs.h"
#include "session/session.h"
#include "restore/restore.h"
#include "restore/restore_internal.h"
#include "support/paused_extraction.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::restore {
namespace {

namespace fs = std::filesystem;
using corvexia::testing::PauseOptions;
using corvexia::testing::ScratchDir;

// The outcome of one shell command. The code stays -1 when popen fails or the command is ended by
// a signal, so neither can be mistaken for success by the checks for 0.
struct Shell {
  int code = -1;
  std::string out;
};

// Runs the command through popen and collects its standard output to the end before pclose waits
// for the exit status. The redirection is appended to the text, so in a list such as "cd x && zip
// y" it silences the last command alone. In a pipeline the exit code is that of the last command.
Shell shell(const std::string& command) {
  Shell s;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) s.out.append(buf, n);
  const int status = ::pclose(pipe);
  s.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

// Quotes a path for the shell, so that spaces and wildcards reach the tool as they are. The path
// itself must not contain a single quote, as that would end the quoting early.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Splits at line feeds. A line feed at the very end adds no empty last line, while an empty line
// in the middle is kept: "a\n\nb\n" gives "a", "" and "b". A last line without its line feed is
// kept too.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The names a tool lists that are not folders.
using Names = std::set<std::string>;

// For tools that print one name a line and mark folders with a trailing slash. A leading "./" is
// cut so that names match those of extracted(); the entry "./" itself becomes empty and is
// dropped. The exit code is not looked at, so a tool that fails to start gives an empty set, which
// is why callers assert that the listing taken before a run is not empty.
Names plain_listing(const std::string& command) {
  Names names;
  for (std::string line : lines(shell(command).out)) {
    if (line.starts_with("./")) line = line.substr(2);
    if (!line.empty() && !line.ends_with('/')) names.insert(line);
  }
  return names;
}

// Reads the property blocks 7zz prints for each entry. Path comes before Attributes within a
// block, so the path is remembered until the attributes tell whether to keep it.
Names sevenz_listing(const fs::path& archive) {
  Names names;
  std::string path;
  for (const std::string& line : lines(shell("7zz l -slt -ba " + q(archive)).out)) {
    if (line.starts_with("Path = ")) path = line.substr(7);
    if (line.starts_with("Attributes = ")) {
      // The value starts after the 13 characters of "Attributes = ", and its first word holds the
      // flags: "D drwxr-xr-x" gives "D". Looking at that word alone keeps the Unix mode after it
      // out of the test. Without a space the rest of the line is taken.
      const std::string flags = line.substr(13, line.find(' ', 13) - 13);
      if (flags.find('D') == std::string::npos) names.insert(path);
    }
  }
  return names;
}

// The volumes read again as one set, from its first volume still there: the names of the entries
// that are not folders, after decoding every entry's data (which checks its CRC); none when
// anything fails.
std::optional<Names> read_back(const std::vector<fs::path>& volumes) {
  // A set of which no volume is left is a valid result with no names, unlike nullopt, which means
  // that reading failed. The caller then expects to find the whole former content among the
  // extracted files.
  if (volumes.empty()) return Names{};
  auto opened = archive::open_archive(volumes.front(), false, std::nullopt, std::make_shared<archive::ReadProgress>());
  if (!opened) return std::nullopt;
  auto extractor = (*opened)->format->make_extractor(1);
  if (!extractor) return std::nullopt;
  Names out;
  std::vector<std::byte> buf(65536);
  for (const archive::Unit& u : (*opened)->units) {
    auto r = (*extractor)->extract(u, [&](const archive::Entry& e, archive::EntryReader& rd) -> Result<void> {
      // The data is thrown away; reading until 0 comes back is what makes the reader decode the
      // entry to its end. A read error leaves the callback through CVX_TRY before the name is
      // inserted.
      while (CVX_TRY(rd.read(buf)) > 0) {
      }
      if (e.kind.tag != archive::EntryKind::Folder) out.insert(e.path.str());
      return {};
    });
    if (!r) return std::nullopt;
  }
  return out;
}

// The files of the set that are still there.
std::vector<fs::path> present_volumes(const std::vector<fs::path>& set) {
  // The order of the set is kept, so the front of the result is the earliest volume still there,
  // which is the one read_back opens.
  std::vector<fs::path> out;
  for (const fs::path& p : set)
    if (fs::exists(p)) out.push_back(p);
  return out;
}

// Selects the tools that judge an archive. Rar has no listing here, so pause_restore_and_check
// cannot be used for it: its first assertion wants a listing that is not empty. The RAR tests
// compare the names from read_back instead.
enum class Kind { Zip, SevenZ, Tar, Rar };

Names listing(Kind kind, const fs::path& archive) {
  switch (kind) {
    case Kind::Zip: return plain_listing("unzip -Z1 " + q(archive));
    case Kind::SevenZ: return sevenz_listing(archive);
    case Kind::Tar: return plain_listing("tar tf " + q(archive));
    case Kind::Rar: return {};
  }
  return {};
}

// The commands that must accept the archive.
std::vector<std::string> acceptance(Kind kind, const fs::path& archive) {
  // Each command must exit with 0. The archive path comes last, and pause_restore_and_check may
  // append a password switch after it. TAR is given to two independent readers.
  switch (kind) {
    case Kind::Zip: return {"unzip -tq " + q(archive)};
    case Kind::SevenZ: return {"7zz t " + q(archive)};
    case Kind::Tar: return {"tar tf " + q(archive), "bsdtar tf " + q(archive)};
    case Kind::Rar: return {"bsdtar tf " + q(archive)};
  }
  return {};
}

// The members depend on their order: src, out and state_home are built from dir, and state takes
// the characters of state_home. XDG_STATE_HOME is pointed into the scratch folder so that per-user
// state is kept apart from that of the person running the tests.
struct RestoreTest : ::testing::Test {
  ScratchDir dir;
  fs::path src = dir / "src";
  fs::path out = dir / "out";
  std::string state_home = (dir / "state").string();
  corvexia::testing::ScopedEnv state{"XDG_STATE_HOME", state_home.c_str()};

  // Spreads the files over d0, d1 and d2 by f % 3 and gives each its own size, so that mixed-up
  // contents show. With the default base, file 5 is d2/f05.bin with 20000 + 5 * 3001 = 35005
  // bytes. With three or more files the tree has three folders, which the entry counts in later
  // tests include.
  void make_tree(int files, size_t base = 20000) {
    for (int f = 0; f < files; ++f) {
      fs::create_directories(src / fmt::format("d{}", f % 3));
      corvexia::testing::write_file(src / fmt::format("d{}/f{:02}.bin", f % 3, f),
                                    corvexia::testing::pattern(base + static_cast<size_t>(f) * 3001, f));
    }
  }

  // Runs inside src, so a command names its archive as ../a.zip to put it beside the tree instead
  // of into it. The assertion leaves this helper alone: the calling test goes on after a failure.
  void make(const std::string& command) { ASSERT_EQ(shell("cd " + q(src) + " && " + command).code, 0) << command; }

  // Names relative to out with forward slashes, the form the tools list, so that both sets can be
  // compared directly. A missing output folder counts as nothing extracted.
  Names extracted() {
    Names names;
    if (!fs::exists(out)) return names;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
      // is_directory() follows links, so without the second test a link to a folder would be
      // skipped as a folder. Such a link is an entry of its own and must be counted.
      if (it->is_directory() && !it->is_symlink()) continue;
      names.insert(fs::relative(it->path(), out).generic_string());
    }
    return names;
  }

  // Checks that neither the three state files beside the archive nor its record in the registry
  // are left. The path is made absolute first because the registry is asked by that form of the
  // name.
  void expect_no_state(const fs::path& archive) {
    const fs::path a = fs::absolute(archive);
    for (const char* suffix : {".corvexia", ".corvexia-tail", ".corvexia-folders"}) {
      EXPECT_FALSE(fs::exists(a.string() + suffix)) << suffix;
    }
    auto record = journal::outputs::record_path(a);
    ASSERT_TRUE(record);
    EXPECT_FALSE(fs::exists(*record));
  }

  // Pauses an extraction of archive, restores it, and checks the result with the tools.
  void pause_restore_and_check(Kind kind, const fs::path& archive, PauseOptions options = {}) {
    // Taken before the run, because the extraction cuts entries off the archive and this is the
    // one full list to compare with afterwards.
    const Names before = listing(kind, archive);
    ASSERT_FALSE(before.empty());
    const uint64_t length = fs::file_size(archive);
    auto paused = corvexia::testing::run_until_paused(archive, out, options);
    ASSERT_TRUE(paused) << paused.error().chain();
    ASSERT_FALSE(extracted().empty()) << "nothing was extracted before the pause";
    // Without this, the check in expect_no_state that the record is gone could pass although there
    // had never been one.
    ASSERT_TRUE(journal::outputs::read_record(fs::absolute(archive))) << "the registry has no record to remove";

    auto restored = restore_archive(archive, std::nullopt);
    ASSERT_TRUE(restored) << restored.error().chain();
    // Links whose target left the archive are created by the restore.
    const Names done = extracted();
    ASSERT_TRUE(std::holds_alternative<Restored>(*restored));
    EXPECT_EQ(std::get<Restored>(*restored).output, fs::absolute(out));
    // A restore may add a new index but must not bring the extracted data back in bulk: the margin
    // is 4096 + 65536 * 64 = 4198400 bytes over the length before the extraction.
    EXPECT_LE(fs::file_size(archive), length + 4096 + 65536 * 64);

    for (std::string command : acceptance(kind, archive)) {
      if (options.password) command += " -p" + *options.password;
      EXPECT_EQ(shell(command + " >/dev/null").code, 0) << command;
    }
    const Names after = listing(kind, archive);
    // Each original name must be in exactly one place, either in the restored archive or in the
    // output folder. An empty intersection shows that nothing is in both, and a union equal to the
    // first listing shows that nothing was lost or invented.
    Names both;
    Names all = after;
    for (const std::string& name : done) {
      if (after.contains(name)) both.insert(name);
      all.insert(name);
    }
    // The message is evaluated only when the expectation fails, so begin() is dereferenced only
    // when the set has an element.
    EXPECT_TRUE(both.empty()) << "listed and extracted: " << *both.begin();
    EXPECT_EQ(all, before);
    expect_no_state(archive);
  }
};

// --- ZIP ---------------------------------------------------------------------------------------

struct ZipCase {
  // The name becomes the suffix of the test name, so it may hold only letters, digits and
  // underscores and must be unique within the suite. The command runs inside src and must create
  // ../a.zip.
  const char* name;
  const char* command;
};

class RestoreZip : public RestoreTest, public ::testing::WithParamInterface<ZipCase> {};

TEST_P(RestoreZip, ToolsAcceptTheRestoredArchive) {
  make_tree(24);
  make(GetParam().command);
  pause_restore_and_check(Kind::Zip, dir / "a.zip", {});
}

// Each layout changes what the rebuilt index has to carry. zip -z reads the archive comment from
// standard input, hence the echo; -fz forces ZIP64 records on a small archive; -0 stores the data
// without compression.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RestoreZip,
    ::testing::Values(ZipCase{"Plain", "zip -q -r ../a.zip ."},
                      ZipCase{"Comment", "zip -q -r ../a.zip . && echo 'kept comment' | zip -q -z ../a.zip"},
                      ZipCase{"Zip64", "zip -q -r -fz ../a.zip ."},
                      ZipCase{"Stored", "zip -q -r -0 ../a.zip ."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestoreTest, ZipCommentIsCarriedOver) {
  make_tree(12);
  make("zip -q -r ../a.zip . && echo 'kept comment' | zip -q -z ../a.zip");
  pause_restore_and_check(Kind::Zip, dir / "a.zip");
  // Accepting the archive does not prove that the comment survived, as an archive without one is
  // just as valid. The text is therefore looked up in what unzip -z prints.
  EXPECT_NE(shell("unzip -z " + q(dir / "a.zip")).out.find("kept comment"), std::string::npos);
}

// Data in front of the ZIP data: the recorded offsets are smaller than the real ones.
TEST_F(RestoreTest, ZipWithStubKeepsItsShift) {
  make_tree(12);
  make("zip -q -r ../inner.zip .");
  corvexia::testing::write_file(dir / "stub", corvexia::testing::pattern(3000, 7));
  // The offsets in inner.zip count from its own start, so after cat has put 3000 bytes in front
  // each one is 3000 too small: the entry recorded at 0 lies at 3000. An index rebuilt with
  // offsets that ignore this would point into the stub.
  ASSERT_EQ(shell("cat " + q(dir / "stub") + " " + q(dir / "inner.zip") + " > " + q(dir / "a.zip")).code, 0);
  const Names before = listing(Kind::Zip, dir / "a.zip");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(corvexia::testing::run_until_paused(dir / "a.zip", out, {}));
  ASSERT_TRUE(restore_archive(dir / "a.zip", std::nullopt));
  // unzip warns about the leading bytes (exit 1) yet finds every entry intact.
  EXPECT_LE(shell("unzip -tq " + q(dir / "a.zip")).code, 1);
  Names all = listing(Kind::Zip, dir / "a.zip");
  for (const auto& name : extracted()) all.insert(name);
  EXPECT_EQ(all, before);
}

TEST_F(RestoreTest, ZipWithMoreThan65535EntriesGetsZip64Records) {
  fs::create_directories(src);
  // Makes e0 to e65599, which is 65600 empty files, and the file below brings the number to 65601.
  // The %g format prints these numbers in full because they have no more than six digits. xargs
  // splits the names over several touch commands where one command line would be too long.
  ASSERT_EQ(shell("cd " + q(src) + " && seq -f 'e%g' 0 65599 | xargs touch").code, 0);
  corvexia::testing::write_file(src / "zz-last.bin", corvexia::testing::pattern(9000, 3));
  make("zip -q -r -0 ../a.zip .");
  // Small batches keep the number of entries left above 65535, without which the restored archive
  // would not need ZIP64. Of the 65601 files at most 65 may go for that to hold.
  PauseOptions options{.batch_units = 16};
  pause_restore_and_check(Kind::Zip, dir / "a.zip", options);
  // The end record holds 0xFFFF as both counts; the ZIP64 record holds the real count.
  auto bytes = corvexia::testing::read_file(dir / "a.zip");
  // Guards the subtractions below, which are unsigned and would wrap around on a shorter file.
  ASSERT_GT(bytes.size(), 22u);
  // The end record is 22 bytes long when no comment follows, so it starts at size - 22. Bytes 8
  // and 9 in it are the 16-bit number of entries on this disk.
  EXPECT_EQ(static_cast<uint8_t>(bytes[bytes.size() - 22 + 8]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(bytes[bytes.size() - 22 + 9]), 0xFF);
}

// --- 7z ----------------------------------------------------------------------------------------

struct SevenZCase {
  const char* name;
  const char* command;
  // Null for a layout without encryption. Otherwise it must match the -p switch in the command,
  // since the extraction and the final 7zz test both use it.
  const char* password;
};

class RestoreSevenZ : public RestoreTest, public ::testing::WithParamInterface<SevenZCase> {};

TEST_P(RestoreSevenZ, ToolsAcceptTheRestoredArchive) {
  make_tree(24);
  // The 7z format keeps no data stream for empty files and folders, so these two entries exist in
  // the header alone and must survive its rebuilding. The folder is left out by sevenz_listing,
  // while empty.txt takes part in the comparison.
  fs::create_directories(src / "empty-folder");
  corvexia::testing::write_file(src / "d0/empty.txt", std::string());
  make(GetParam().command);
  PauseOptions options{};
  // The test for null is needed because a string cannot be made from a null pointer.
  if (GetParam().password) options.password = GetParam().password;
  pause_restore_and_check(Kind::SevenZ, dir / "a.7z", options);
}

// The layouts differ in how files share blocks: -ms=off gives each file its own, -ms=4f puts up to
// four into one. BCJ2 splits its input into several streams, so a block has more than one packed
// stream. With -mhe=off the names stay readable, which lets restore_archive work without the
// password; EncryptedNamesAreRefused covers the other setting. -mhc=off leaves the header itself
// uncompressed.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RestoreSevenZ,
    ::testing::Values(SevenZCase{"NonSolid", "7zz a -bd -ms=off ../a.7z . >/dev/null", nullptr},
                      SevenZCase{"SolidBlocks", "7zz a -bd -ms=4f ../a.7z . >/dev/null", nullptr},
                      SevenZCase{"Bcj2", "7zz a -bd -ms=3f -mf=BCJ2 ../a.7z . >/dev/null", nullptr},
                      SevenZCase{"AesDataPlainHeaders", "7zz a -bd -ms=off -psecret -mhe=off ../a.7z . >/dev/null",
                                 "secret"},
                      SevenZCase{"HeaderUncompressed", "7zz a -bd -ms=2f -mhc=off ../a.7z . >/dev/null", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- TAR ---------------------------------------------------------------------------------------

// Hard links near the end: one whose target stays in the archive goes back into it, one whose
// target is extracted is created in the output folder. Long names need their own records.
TEST_F(RestoreTest, TarPutsBackHardLinksAndLongNames) {
  make_tree(9);
  // A TAR header has room for 100 bytes of name. kept and taken have 70 + 1 + 60 + 4 = 135
  // characters and long_link has 131, so none fits and GNU tar writes an extra record in front of
  // each.
  const std::string folder(70, 'l');
  const std::string kept = folder + "/" + std::string(60, 'k') + ".bin";
  const std::string taken = folder + "/" + std::string(60, 'n') + ".bin";
  const std::string long_link = folder + "/" + std::string(60, 'h');
  fs::create_directories(src / folder);
  corvexia::testing::write_file(src / kept, corvexia::testing::pattern(4000, 4));
  corvexia::testing::write_file(src / taken, corvexia::testing::pattern(5000, 1));
  corvexia::testing::write_file(src / "z.bin", corvexia::testing::pattern(7000, 2));
  // tar stores the data under the first name it meets and any later name of the same file as a
  // link. The order of names in the command therefore decides that z.bin and d0/f00.bin hold the
  // data while hl-z and long_link are link entries.
  fs::create_hard_link(src / "z.bin", src / "hl-z");
  fs::create_hard_link(src / "d0/f00.bin", src / long_link);
  // The first batch holds the last four entries: the two links and both of their targets' fates.
  make("tar cf ../a.tar --format=gnu d0 d1 d2 " + kept + " " + taken + " z.bin hl-z " + long_link);
  // Entries are taken from the end, so the batch holds taken, z.bin, hl-z and long_link. The
  // target of hl-z leaves with it, so hl-z has to appear in the output folder. The target of
  // long_link stays behind, so that link goes back into the archive beside kept.
  pause_restore_and_check(Kind::Tar, dir / "a.tar", {.batch_units = 4});
  const Names left = listing(Kind::Tar, dir / "a.tar");
  EXPECT_TRUE(left.contains(long_link));
  EXPECT_TRUE(left.contains(kept));
  EXPECT_TRUE(fs::exists(out / "hl-z"));
  // grep -c prints the number of matching lines, so this also proves that the link was put back
  // once and not twice.
  EXPECT_EQ(shell("tar tvf " + q(dir / "a.tar") + " | grep -c 'link to d0/f00.bin'").out, "1\n");
  // The link put back has the owner names and the time of the file it names (a hard link is
  // another name of that file): its listing line starts like the file's, past the type letter.
  const std::string link_line = shell("tar tvf " + q(dir / "a.tar") + " | grep 'link to d0/f00.bin'").out;
  // The leading dash is the type letter of a regular file, which keeps the line of the hard link,
  // starting with h, out of the match.
  const std::string file_line = shell("tar tvf " + q(dir / "a.tar") + " | grep '^-.* d0/f00.bin$'").out;
  // A verbose listing has mode, owner/group, size, date and time, in that order. Mode and size are
  // read past but not compared: the type letter differs, and a hard link entry is listed with size
  // 0.
  auto owner_and_time = [](const std::string& line) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time;
    in >> mode >> owner >> size >> date >> time;
    return owner + " " + date + " " + time;
  };
  EXPECT_EQ(owner_and_time(link_line), owner_and_time(file_line)) << link_line << file_line;
  // tar prints numeric ids where a header has no owner names, so 0/0 would mean that the link was
  // written with an empty owner.
  EXPECT_EQ(owner_and_time(link_line).find("0/0"), std::string::npos) << link_line;
}

// A batch of nothing but a link whose folder holds no other entry of the batch: the link is
// only recorded, so its folder is neither created nor flushed.
TEST_F(RestoreTest, TarLinkAloneInItsFolder) {
  make_tree(3);
  fs::create_directories(src / "x");
  fs::create_hard_link(src / "d0/f00.bin", src / "x/hl");
  fs::create_symlink("../d0/f00.bin", src / "x/sl");
  make("tar cf ../a.tar d0 d1 d2 x/sl x/hl");
  // With one unit a batch, the three commits take x/hl, then x/sl, then d2/f02.bin. The third is
  // needed because pause_restore_and_check wants something in the output folder before the
  // restore, and links may still be waiting at that point. d0/f00.bin stays in the archive, so
  // x/hl must go back there.
  pause_restore_and_check(Kind::Tar, dir / "a.tar", {.after_commits = 3, .batch_units = 1});
  EXPECT_TRUE(listing(Kind::Tar, dir / "a.tar").contains("x/hl"));
  EXPECT_TRUE(fs::is_symlink(out / "x/sl"));
}

TEST_F(RestoreTest, ALinkThatCannotBeCreatedStopsBeforeTheArchiveIsWritten) {
  make_tree(3);
  fs::create_directories(src / "x");
  fs::create_symlink("../d0/f00.bin", src / "x/sl");
  make("tar cf ../a.tar d0 d1 d2 x/sl");
  ASSERT_TRUE(corvexia::testing::run_until_paused(dir / "a.tar", out, {.after_commits = 2, .batch_units = 1}));
  // A folder that is not empty takes the name of the link still to be created, so the link cannot
  // be put there without deleting something.
  fs::create_directories(out / "x/sl/in-the-way");
  const auto before = corvexia::testing::read_file(dir / "a.tar");
  auto restored = restore_archive(dir / "a.tar", std::nullopt);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().chain().ends_with(
      "\nThe archive was not modified. Resolve the problem shown for each link, then run restore again"))
      << restored.error().chain();
  EXPECT_EQ(corvexia::testing::read_file(dir / "a.tar"), before);
  // The journal must outlive the refusal, as the advice to run restore again depends on it.
  EXPECT_TRUE(fs::exists(dir / "a.tar.corvexia"));
}

// Without links to put back, the new end is exactly two blocks of zeros.
TEST_F(RestoreTest, TarWithoutLinksEndsWithTwoZeroBlocks) {
  make_tree(9);
  make("tar cf ../a.tar d0 d1 d2");
  ASSERT_TRUE(corvexia::testing::run_until_paused(dir / "a.tar", out, {}));
  // Read before the restore, which deletes the journal when it succeeds. committed_len is the
  // length of the archive data still to be extracted, and the new end has to start right there.
  auto j = journal::read_journal(journal::derive_state_paths(fs::absolute(dir / "a.tar")));
  ASSERT_TRUE(j);
  const uint64_t committed = j->journal.committed_len;
  ASSERT_TRUE(restore_archive(dir / "a.tar", std::nullopt));
  auto bytes = corvexia::testing::read_file(dir / "a.tar");
  // Two TAR blocks of 512 bytes make 1024. The exact size also rules out padding up to a larger
  // record, as tar itself would write.
  ASSERT_EQ(bytes.size(), committed + 1024);
  EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<ptrdiff_t>(committed), bytes.end(),
                          [](std::byte b) { return b == std::byte{0}; }));
}

// --- RAR (third-party samples) -------------------------------------------------------------------

struct RarCase {
  // File names in the samples folder, first volume first: the front one is given to the
  // extraction, to the restore and to expect_no_state.
  std::vector<const char*> volumes;
  uint64_t batch_units = 1;  // the samples end with six folders: the first batch takes a file too
};

class RestoreRar : public RestoreTest, public ::testing::WithParamInterface<RarCase> {};

TEST_P(RestoreRar, TheRestoredArchiveReadsBack) {
  const fs::path fixtures = fs::path(CORVEXIA_FIXTURES_DIR) / "rarfile";
  if (!fs::exists(fixtures)) GTEST_SKIP() << "the sample archives are not here";
  std::vector<fs::path> set;
  for (const char* name : GetParam().volumes) {
    // Works on copies, because the extraction cuts and deletes the volumes it has finished with
    // and the samples must stay whole for later runs.
    fs::copy_file(fixtures / name, dir / name);
    set.push_back(dir / name);
  }
  const auto before = read_back(set);
  ASSERT_TRUE(before && !before->empty());
  auto paused = corvexia::testing::run_until_paused(set.front(), out, {.batch_units = GetParam().batch_units});
  ASSERT_TRUE(paused) << paused.error().chain();
  ASSERT_FALSE(extracted().empty());
  auto restored = restore_archive(set.front(), std::nullopt);
  ASSERT_TRUE(restored) << restored.error().chain();
  const Names done = extracted();
  const std::vector<fs::path> left = present_volumes(set);
  // bsdtar is given a single file, so it can judge the result only when one volume is left. A set
  // of several volumes is judged by read_back alone.
  if (left.size() == 1) {
    EXPECT_EQ(shell("bsdtar tf " + q(left.front()) + " >/dev/null").code, 0);
  }
  const auto after = read_back(left);
  ASSERT_TRUE(after) << "the restored set does not read back";
  Names all = *after;
  for (const std::string& name : done) {
    EXPECT_FALSE(after->contains(name)) << name;
    all.insert(name);
  }
  EXPECT_EQ(all, *before);
  expect_no_state(set.front());
}

// The test names are picked by position, so the array in the last line must have one name for each
// sample, in the same order. A sample added without a name would index past its end.
INSTANTIATE_TEST_SUITE_P(
    Samples, RestoreRar,
    ::testing::Values(RarCase{{"rar3-subdirs.rar"}, 7}, RarCase{{"rar5-subdirs.rar"}, 7},
                      RarCase{{"rar3-vols.part1.rar", "rar3-vols.part2.rar", "rar3-vols.part3.rar"}},
                      RarCase{{"rar5-vols.part1.rar", "rar5-vols.part2.rar", "rar5-vols.part3.rar"}}),
    [](const auto& info) { return std::string(std::array{"Rar4", "Rar5", "Rar4Volumes", "Rar5Volumes"}[info.index]); });

}  // namespace
}  // namespace corvexia::restore

namespace corvexia::restore {
namespace {

// --- interruptions, verification, refusals, discarding -----------------------------------------

struct RestoreFlow : RestoreTest {
  fs::path zip = dir / "a.zip";
  // Derived from the name alone: member initialisers run before SetUp, when the archive does not
  // exist yet.
  journal::StatePaths paths = journal::derive_state_paths(fs::absolute(dir / "a.zip"));

  // Eighteen files in three folders give an archive of 21 entries, the number that later tests
  // spell as 18u + 3u.
  void SetUp() override {
    make_tree(18);
    make("zip -q -r ../a.zip .");
  }
  // The hooks are globals shared by the whole test program, and some capture locals of a test by
  // reference. TearDown also runs after a failed assertion, so no hook reaches the next test with
  // dangling references.
  void TearDown() override {
    after_restoring_written = nullptr;
    before_verification = nullptr;
  }
  // Uses EXPECT because ASSERT needs a function returning void. When reading fails, the failure is
  // recorded and an empty journal is returned, so callers never dereference a missing one.
  journal::Journal read_journal() {
    auto j = journal::read_journal(paths);
    EXPECT_TRUE(j) << j.error().chain();
    return j ? j->journal : journal::Journal{};
  }
  // Changes a real journal in place, so the fields a test does not touch keep the values of an
  // actual paused run. The change is on disk when this returns, where the next restore will find
  // it.
  void rewrite_journal(const std::function<void(journal::Journal&)>& change) {
    journal::Journal j = read_journal();
    change(j);
    ASSERT_TRUE(journal::write_journal(j, paths));
  }
  // diff -r compares both ways, so a leftover in the output folder counts as a difference just as
  // a missing or altered file does.
  bool same_as_source() { return shell("diff -r " + q(src) + " " + q(out) + " >/dev/null").code == 0; }
};

TEST_F(RestoreFlow, AnInterruptedRestoreIsRevertedByTheNextRestore) {
  const Names before = listing(Kind::Zip, zip);
  ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {}));
  // The failing hook stops the restore once the journal has its restoring part, which the check
  // below confirms. It must be cleared before the second call, or that one would stop at the same
  // place.
  after_restoring_written = [] { return Result<void>(fail("interrupted for the test")); };
  ASSERT_FALSE(restore_archive(zip, std::nullopt));
  EXPECT_TRUE(read_journal().restoring.has_value());
  after_restoring_written = nullptr;
  auto restored = restore_archive(zip, std::nullopt);
  ASSERT_TRUE(restored) << restored.error().chain();
  EXPECT_EQ(shell("unzip -tq " + q(zip) + " >/dev/null").code, 0);
  expect_no_state(zip);
  Names all = listing(Kind::Zip, zip);
  // Counted before the extracted names are merged in. Fewer names than at the start proves that
  // the extraction had taken some; otherwise the comparison of the union would hold trivially.
  const size_t left = all.size();
  for (const std::string& name : extracted()) all.insert(name);
  EXPECT_EQ(all, before);
  EXPECT_LT(left, before.size());
}

// An index half written when the run stopped: the next extraction cuts it off, writes the saved
// bytes back and completes.
TEST_F(RestoreFlow, AnInterruptedRestoreIsRevertedByTheNextExtraction) {
  ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {}));
  before_verification = [] { std::abort(); };  // never reached
  // Lengthens the archive by 100 bytes that belong to no valid index and then fails, leaving the
  // file as a stop in the middle of writing would.
  after_restoring_written = [&]() -> Result<void> {
    auto bytes = corvexia::testing::read_file(zip);
    bytes.resize(bytes.size() + 100, std::byte{0x50});
    corvexia::testing::write_file(zip, bytes);
    return fail("interrupted for the test");
  };
  ASSERT_FALSE(restore_archive(zip, std::nullopt));
  before_verification = nullptr;
  after_restoring_written = nullptr;
  const session::ResolvedArchive resolved = *session::resolve_archive(zip);
  auto opened = session::open_session(resolved.archive, resolved.state, out, true, std::nullopt, nullptr);
  ASSERT_TRUE(opened) << opened.error().chain();
  auto* resume = std::get_if<session::Session::Resume>(&opened->value);
  ASSERT_TRUE(resume);
  // Opening the session has already undone the restore, so the journal handed to the engine is
  // that of an ordinary paused extraction and can be moved into the run as it is.
  EXPECT_FALSE(resume->journal.restoring.has_value());
  engine::RunParams p;
  p.archive = std::move(resume->archive);
  p.journal = std::move(resume->journal);
  p.paths = resolved.state;
  auto outcome = engine::run_extraction(std::move(p));
  ASSERT_TRUE(std::holds_alternative<engine::Finished>(outcome)) << std::get<engine::Failed>(outcome).error.chain();
  EXPECT_TRUE(same_as_source());
  EXPECT_FALSE(fs::exists(zip));
}

TEST_F(RestoreFlow, AFailedVerificationLeavesTheArchiveAsItWas) {
  ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {}));
  const auto paused = corvexia::testing::read_file(zip);
  // The written index is spoilt before it is proved.
  before_verification = [&] {
    auto bytes = corvexia::testing::read_file(zip);
    // The archive has no comment, so its end record takes up the last 22 bytes and this is the
    // first byte of the record's signature. With that byte zeroed a reader cannot find the index.
    bytes[bytes.size() - 22] = std::byte{0};
    corvexia::testing::write_file(zip, bytes);
  };
  auto restored = restore_archive(zip, std::nullopt);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().chain().starts_with("the restored archive failed verification (")) << restored.error().chain();
  EXPECT_TRUE(restored.error().chain().ends_with(
      ") and the restore was reverted. No data was lost. Run extract to complete the extraction, and report this issue"));
  // Compared with the bytes read after the pause, not with the original archive: going back means
  // going back to the paused state, including its saved journal without a restoring part.
  EXPECT_EQ(corvexia::testing::read_file(zip), paused);
  EXPECT_FALSE(read_journal().restoring.has_value());
}

// A file another program put at the destination of an entry still in the archive is not a
// leftover of the extraction: the restore leaves it where it is.
TEST_F(RestoreFlow, AnotherProgramsFileAtAPendingDestinationStays) {
  ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {}));
  // Finds a file of the source tree that has no counterpart in the output folder, which means that
  // its entry is still in the archive. Several may qualify, and the last one met is used.
  std::optional<fs::path> pending;
  for (const auto& item : fs::recursive_directory_iterator(src)) {
    const fs::path at = out / item.path().lexically_relative(src);
    if (item.is_regular_file() && !fs::exists(at)) pending = at;
  }
  ASSERT_TRUE(pending);
  // The folder of a pending entry may not have been created yet.
  fs::create_directories(pending->parent_path());
  corvexia::testing::write_file(*pending, std::string("another program's file"));
  auto restored = restore_archive(zip, std::nullopt);
  ASSERT_TRUE(restored) << restored.error().chain();
  EXPECT_EQ(shell("cat " + q(*pending)).out, "another program's file");
  EXPECT_EQ(shell("unzip -tq " + q(zip) + " >/dev/null").code, 0);
}

TEST_F(RestoreFlow, NothingCutMeansNothingWritten) {
  // With no commits the run pauses before it has cut anything, so the restore has no index to
  // rebuild and the archive must stay the same byte for byte.
  ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {.after_commits = 0}));
  const auto before = corvexia::testing::read_file(zip);
  auto restored = restore_archive(zip, std::nullopt);
  ASSERT_TRUE(restored) << restored.error().chain();
  EXPECT_EQ(std::get<Restored>(*restored).entries, 18u + 3u);
  EXPECT_EQ(corvexia::testing::read_file(zip), before);
  expect_no_state(zip);
}

TEST_F(RestoreFlow, DiscardingAKeptArchiveLeavesItUntouched) {
  const auto before = corvexia::testing::read_file(zip);
  ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {.after_commits = 0, .keep = true}));
  auto outcome = restore_archive(zip, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  // An extraction that keeps its archive has nothing to rebuild, so the outcome is Discarded where
  // the test above gets Restored. As no entry was committed, all 21 are reported.
  const auto* discarded = std::get_if<Discarded>(&*outcome);
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->first_part, fs::absolute(zip));
  EXPECT_EQ(discarded->format, "zip");
  EXPECT_EQ(discarded->entries, 18u + 3u);
  EXPECT_EQ(corvexia::testing::read_file(zip), before);
  expect_no_state(zip);
}

// Discarding takes the archive's lock like every run: while an extraction holds it, nothing is
// deleted.
TEST_F(RestoreFlow, DiscardingWaitsForTheRunThatHoldsAKeptArchive) {
  ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {.after_commits = 0, .keep = true}));
  const auto journal_before = corvexia::testing::read_file(paths.journal);
  // Opens the archive parts as a run would and keeps them open in this same process. The restore
  // must be refused even so.
  auto held = storage::open_recorded_parts(read_journal().parts, true);
  ASSERT_TRUE(held) << held.error().chain();
  auto refused = restore_archive(zip, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), paths.archive.string() + " is in use by another Corvexia run. Nothing was modified");
  EXPECT_EQ(corvexia::testing::read_file(paths.journal), journal_before);
  EXPECT_TRUE(fs::exists(paths.tail));
  // Assigning a failure destroys the storage held until now and so lets the lock go. The second
  // call then succeeds with nothing else changed.
  held = Result<storage::StoragePtr>(fail("let go"));
  auto discarded = restore_archive(zip, std::nullopt);
  ASSERT_TRUE(discarded) << discarded.error().chain();
  expect_no_state(zip);
}

// Restoring and discarding hold the archive until the journal is gone: an extraction started in
// the meantime is refused.
TEST_F(RestoreFlow, TheArchiveStaysHeldUntilTheJournalIsGone) {
  // The first round ends in a restore after one commit, the second in a discard with the archive
  // kept and nothing committed. The second extracts the archive that the first has restored, and
  // the output folder is emptied in between.
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    fs::remove_all(out);
    ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {.after_commits = keep ? 0u : 1u, .keep = keep}));
    const auto parts = read_journal().parts;
    // Has three states: it stays empty when the journal is never removed, so the comparison below
    // fails then too, and not just when the archive could be opened.
    std::optional<bool> held;
    platform::testing::inject_before_remove([&](const fs::path& path) {
      // Probes at the first removal of the journal and ignores other paths and repeated calls.
      // Being refused with InUse just before the file goes shows that the lock is still held at
      // that moment.
      if (path != paths.journal || held) return;
      auto opened = storage::open_recorded_parts(parts, true);
      held = !opened && opened.error().has<storage::InUse>();
    });
    auto outcome = restore_archive(zip, std::nullopt);
    platform::testing::inject_before_remove({});
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(held, std::optional<bool>(true));
    expect_no_state(zip);
  }
}

// A file moved aside for the extraction goes back over the extracted copy while the kept archive
// is there; with the archive gone it stays in the replaced-files folder and is counted.
TEST_F(RestoreFlow, DiscardingPutsReplacedFilesBack) {
  for (const bool archive_there : {true, false}) {
    SCOPED_TRACE(archive_there);
    fs::remove_all(out);
    fs::create_directories(out / "d0");
    corvexia::testing::write_file(out / "d0/f00.bin", std::string("old"));
    ASSERT_TRUE(corvexia::testing::run_until_paused(
        zip, out, {.after_commits = 0, .keep = true, .existing = session::ReplacePolicy{}}));
    ASSERT_TRUE(fs::exists(out / ".corvexia-replaced/d0/f00.bin"));
    // With no commits the run has moved the old file aside without writing the new one, so the
    // test plays the part of the extracted copy itself.
    corvexia::testing::write_file(out / "d0/f00.bin", std::string("extracted"));
    if (!archive_there) fs::rename(zip, dir / "away.zip");
    auto outcome = restore_archive(zip, out);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    const auto& discarded = std::get<Discarded>(*outcome);
    // The file moved aside goes back only while the archive is there. Without the archive, the
    // extracted copy may be the last one, so it stays and the old file is counted as left.
    EXPECT_EQ(discarded.replaced_left, archive_there ? 0u : 1u);
    EXPECT_EQ(discarded.entries, archive_there ? 21u : 0u);
    EXPECT_EQ(shell("cat " + q(out / "d0/f00.bin")).out, archive_there ? "old" : "extracted");
    expect_no_state(zip);
    if (!archive_there) fs::rename(dir / "away.zip", zip);
  }
}

// A run that keeps its archive, stopped right after its last commit, leaves a journal that says
// done while the files it replaced wait in the replaced-files folder. Restore discards such an
// extraction like any other that keeps its archive: the replaced files go back, none is deleted.
// A clean-up stopped after deleting the saved tail is discarded the same way.
TEST_F(RestoreFlow, AKeptExtractionWithEveryEntryWrittenIsDiscarded) {
  using platform::testing::Step;
  const auto before = corvexia::testing::read_file(zip);
  for (const bool tail_gone : {false, true}) {
    SCOPED_TRACE(tail_gone);
    fs::remove_all(out);
    fs::create_directories(out / "d0");
    corvexia::testing::write_file(out / "d0/f00.bin", std::string("the user's own file"));
    // Throwing the step out of the hook ends the run right there. The stack unwinds, so the locks
    // held by objects of the run are let go, but none of its later steps happen.
    platform::testing::inject_step([](Step step) {
      if (step == Step::LastCommitSaved) throw step;
    });
    try {
      // A limit of UINT64_MAX commits is never reached, so the run goes on until the hook stops
      // it.
      auto ran = corvexia::testing::run_until_paused(
          zip, out, {.after_commits = UINT64_MAX, .keep = true, .existing = session::ReplacePolicy{}});
      ADD_FAILURE() << "the run did not stop at its step";
    } catch (Step) {
    }
    platform::testing::inject_step({});
    const journal::Journal j = read_journal();
    ASSERT_TRUE(j.done && j.keep);
    ASSERT_TRUE(fs::exists(out / ".corvexia-replaced/d0/f00.bin"));
    // Imitates the clean-up that had already deleted the tail, so discarding must manage with the
    // journal alone.
    if (tail_gone) fs::remove(paths.tail);
    auto outcome = restore_archive(zip, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    const auto* discarded = std::get_if<Discarded>(&*outcome);
    ASSERT_TRUE(discarded);
    EXPECT_EQ(discarded->first_part, fs::absolute(zip));
    EXPECT_EQ(discarded->format, "zip");
    // Unlike the discards after no commits, which report 21, nothing was pending here.
    EXPECT_EQ(discarded->entries, 0u);
    EXPECT_EQ(discarded->replaced_left, 0u);
    EXPECT_EQ(shell("cat " + q(out / "d0/f00.bin")).out, "the user's own file");
    EXPECT_EQ(corvexia::testing::read_file(zip), before);
    expect_no_state(zip);
  }
}

// Every refusal comes before anything is modified.
struct Refusal {
  const char* name;
  // Applied to the journal of a real paused run, so each case differs from a restorable state in
  // just the fields it sets.
  std::function<void(journal::Journal&)> change;
  const char* text;  // "{}" stands for the archive path
};

class RestoreRefusal : public RestoreFlow, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RestoreRefusal, ComesBeforeAnyChange) {
  ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {}));
  rewrite_journal(GetParam().change);
  // Both files are read after the journal has been rewritten, so the comparisons below show what
  // the restore did and not what the test did.
  const auto before = corvexia::testing::read_file(zip);
  const auto journal_before = corvexia::testing::read_file(paths.journal);
  auto restored = restore_archive(zip, std::nullopt);
  ASSERT_FALSE(restored);
  std::string expected = GetParam().text;
  // Replaces the first {} alone, so a text may name the archive once. The whole message is
  // compared, not just a part of it.
  if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, paths.archive.string());
  EXPECT_EQ(restored.error().chain(), expected);
  EXPECT_EQ(corvexia::testing::read_file(zip), before);
  EXPECT_EQ(corvexia::testing::read_file(paths.journal), journal_before);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RestoreRefusal,
    ::testing::Values(
        Refusal{"LargeEntry",
                [](journal::Journal& j) {
                  // The resume part is optional and must exist before its fields can be set. The
                  // 1500000 bytes given below appear as 1.5 MB in the text.
                  j.resume = archive::Resume{};
                  j.resume->written = 1500000;
                },
                "{} cannot be restored: a large entry was being extracted, and the archive space of its first 1.5 MB "
                "may already be released. Run extract to complete the extraction instead"},
        Refusal{"CompressedTar",
                [](journal::Journal& j) {
                  j.resume = archive::Resume{};
                  // The archive is still the ZIP of the fixture: the presence of a stream point,
                  // here a default one, is what leads to this refusal.
                  j.resume->stream = std::make_shared<archive::StreamPoint>();
                },
                "{} cannot be restored: part of its compressed data may already be released, and a compressed tar "
                "cannot be rebuilt from what remains. Run extract to complete the extraction instead"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every unit committed but the extraction not finished: nothing is left to restore, and the
// refusal says whether links are still to be created.
TEST_F(RestoreFlow, NoUnitsLeftIsRefusedNamingTheLinksStillToCreate) {
  struct Case {
    bool links;
    const char* text;
  } cases[] = {
      {false, "all entries are already extracted. Run extract to complete the extraction"},
      {true, "every entry is already extracted, so there is nothing to restore; only the links remain to be created. "
             "Run extract to create them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.links);
    // Each round ends by deleting the archive, so it is made again for the next one.
    if (!fs::exists(zip)) make("zip -q -r ../a.zip .");
    fs::remove_all(out);
    ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {}));
    rewrite_journal([&](journal::Journal& j) {
      // A committed length of 0 says that no unit is left in the archive. The links are cleared
      // first so that the two cases differ only in the one pushed here.
      j.committed_len = 0;
      j.links.clear();
      if (c.links) j.links.push_back(journal::Link{"d0\\link", "f00.bin", false});
    });
    auto restored = restore_archive(zip, std::nullopt);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().chain(), c.text);
    EXPECT_TRUE(fs::exists(paths.journal));
    // The refusal leaves the state files in place, which the line above checks, so they are
    // removed by hand. Otherwise the next round would find the journal of this one beside its new
    // archive.
    ASSERT_TRUE(journal::delete_state_files(paths));
    fs::remove(zip);
  }
}

// Once every entry is extracted nothing is left to restore: restore completes the extraction as
// extract would, whether the run stopped before cutting the archive, with the archive cut to
// nothing and only the links left, or with the archive already deleted.
TEST_F(RestoreFlow, AnExtractionWithOnlyItsFinishingLeftIsCompleted) {
  using platform::testing::Step;
  // Each round stops at a later point of finishing, and restore has to pick up from whatever is
  // left there. A successful round deletes the archive, which is why it is made again when
  // missing.
  for (const Step at : {Step::LastCommitSaved, Step::ArchiveEmptied, Step::ArchiveDeleted}) {
    SCOPED_TRACE(static_cast<int>(at));
    if (!fs::exists(zip)) make("zip -q -r ../a.zip .");
    fs::remove_all(out);
    platform::testing::inject_step([at](Step step) {
      if (step == at) throw at;
    });
    try {
      auto ran = corvexia::testing::run_until_paused(zip, out, {.after_commits = UINT64_MAX});
      ADD_FAILURE() << "the run did not stop at its step";
    } catch (Step) {
    }
    // Cleared before the restore, which goes through the remaining steps of finishing itself and
    // must not be stopped by the hook.
    platform::testing::inject_step({});
    ASSERT_TRUE(read_journal().done);
    auto restored = restore_archive(zip, std::nullopt);
    ASSERT_TRUE(restored) << restored.error().chain();
    const auto& finished = std::get<Finished>(*restored);
    EXPECT_EQ(finished.output, fs::absolute(out));
    EXPECT_FALSE(finished.kept);
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_TRUE(same_as_source());
    expect_no_state(zip);
  }
}

// A run stopped before its first journal write leaves at most a registry record: restore says
// there is nothing to restore and removes the record.
TEST_F(RestoreFlow, WithoutAJournalThereIsNothingToRestore) {
  journal::outputs::write_record(paths.archive, out);
  // Proves that the record exists, as its absence at the end would otherwise show nothing.
  ASSERT_TRUE(journal::outputs::read_record(paths.archive));
  auto restored = restore_archive(zip, std::nullopt);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().chain(), paths.archive.string() + " is not partially extracted; there is nothing to restore");
  EXPECT_FALSE(journal::outputs::read_record(paths.archive));
}

TEST_F(RestoreFlow, AMovedArchiveIsNamedAndRestoredOnceItIsBack) {
  ASSERT_TRUE(corvexia::testing::run_until_paused(zip, out, {}));
  // The state files stay under the old name while the archive is elsewhere, so the refusal can
  // name the place it belongs. Moving it back is enough for the same command to succeed.
  fs::rename(zip, dir / "elsewhere.zip");
  auto restored = restore_archive(zip, std::nullopt);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().chain(),
            paths.archive.string() +
                " was moved or deleted before its extraction was complete, and the entries not yet extracted are "
                "only in that file. Put it back where it was, then run the command again. Nothing was modified");
  fs::rename(dir / "elsewhere.zip", zip);
  restored = restore_archive(zip, std::nullopt);
  ASSERT_TRUE(restored) << restored.error().chain();
  EXPECT_EQ(shell("unzip -tq " + q(zip) + " >/dev/null").code, 0);
}

TEST_F(RestoreFlow, EncryptedNamesAreRefused) {
  make("7zz a -bd -ms=off -psecret -mhe=on ../e.7z . >/dev/null");
  const fs::path e = dir / "e.7z";
  // The extraction is given the password, whereas the restore has no way to take one. With -mhe=on
  // the names are encrypted as well, so the index cannot even be read without it.
  ASSERT_TRUE(corvexia::testing::run_until_paused(e, out, {.password = "secret"}));
  const auto before = corvexia::testing::read_file(e);
  auto restored = restore_archive(e, std::nullopt);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().chain(),
            fs::absolute(e).string() +
                " has encrypted file names, so this extraction cannot be restored: that needs the password, which "
                "restore does not take. Run extract with the password to complete the extraction instead");
  EXPECT_EQ(corvexia::testing::read_file(e), before);
  EXPECT_TRUE(fs::exists(e.string() + ".corvexia"));
}

TEST(RestoreIndex, UnknownFormatAndEmptyRarSet) {
  auto tail = std::make_shared<storage::SavedTail>();
  auto unknown = rebuild_index("tar.gz", {}, tail, 0, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "unknown archive format 'tar.gz' in the journal");
  // The file does not exist, yet the expected error says that nothing is left and not that opening
  // failed: with 0 given as the committed length, the answer comes before any part is opened.
  auto rar = rebuild_index("rar", {storage::Part{"/nowhere.rar", 0, 100}}, tail, 0, {});
  ASSERT_FALSE(rar);
  EXPECT_EQ(rar.error().chain(), "nothing of the archive is left to restore");
}

TEST(RestoreIndex, DamagedZipTails) {
  // Ten bytes are fewer than the 22 of the smallest ZIP end record. Two hundred are enough in
  // length but are zeros, so no signature is found in them. Both must end in the same message and
  // not in a read past the end.
  for (std::vector<std::byte> bytes : {std::vector<std::byte>(10), std::vector<std::byte>(200)}) {
    auto tail = std::make_shared<storage::SavedTail>(storage::SavedTail{1000, bytes});
    auto rebuilt = rebuild_index("zip", {}, tail, 500, {});
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().chain(), "the saved ZIP index is damaged. Run extract to complete the extraction");
  }
}

}  // namespace
}  // namespace corvexia::restore

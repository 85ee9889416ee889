// The user's flows through the built program for every format that can be made here: extract in
// place, kill -9 and Ctrl+C in the middle of a run and the same command again, list and test, a
// wrong password, a damaged archive, several archives. Formats whose reader this build lacks are
// skipped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_internal.h"
#include "archive/rar/rar_test_util.h"
#include "command.h"
#include "console.h"
#include "made_archives.h"
#include "run.h"
#include "support/scratch_dir.h"
#include "archive/tar/tar_test_util.h"
#include "util/format.h"

namespace corvexia::cli {
namespace {

namespace fs = std::filesystem;
using ::corvexia::testing::ScratchDir;
using namespace testing;

const std::string kPausing =
    "Pausing after the current batch. Partly written files are redone on resume. Press Ctrl+C again to exit "
    "immediately.";
const std::string kStoppedSaved = "Stopped. Progress is saved. Run the same command to resume.";
const std::string kPaused = "Extraction paused. Run the same command to resume.";
const std::string kPasswordHint = "Pass --password or set CORVEXIA_PASSWORD when not running in a terminal.";

// Enough small files for a run of four batches or more.
constexpr size_t kManyFiles = 2000;
constexpr size_t kSmallFile = 2000;

class Formats : public ::testing::TestWithParam<KindInfo> {
 protected:
  // Makes "a<suffix>" from `tree`; false (and the test is to be skipped) when this build cannot
  // read the format.
  bool make(const fs::path& tree, fs::path& archive) {
    archive = dir_ / (std::string("a") + GetParam().suffix);
    EXPECT_TRUE(make_archive(GetParam().kind, tree, archive)) << GetParam().name;
    return reader_built(archive);
  }
  ScratchDir dir_;
};

// What reads an archive without changing it.
class Reading : public Formats {};
// What extracts in place, and its interruptions.
class InPlace : public Formats {
 protected:
  // Makes "a<suffix>" from many small files in "tree"; false when this build cannot read it.
  bool make_many(fs::path& archive) {
    make_many_files(dir_ / "tree", kManyFiles, kSmallFile);
    return make(dir_ / "tree", archive);
  }
};

// Presses Ctrl+C on the child's terminal while the child is held stopped, so that it cannot end
// before the key reaches it.
void press_ctrl_c(PtyChild& child) {
  ::kill(child.pid(), SIGSTOP);
  child.write("\x03");
  ::kill(child.pid(), SIGCONT);
}

// The last line a terminal showed, without the terminal's line end.
std::string closing_line(const std::string& text) {
  std::string line = last_line(text);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string kind_name(const ::testing::TestParamInfo<KindInfo>& info) { return info.param.name; }

// Runs interrupted in the middle. A tar inside one gzip or xz stream records its resume points
// every 256 MiB, so a small archive has none before its end: LargeCompressedTar interrupts that
// route on a large one.
class Interrupted : public InPlace {};

// Runs the same command again after an interruption: it completes, and the tree is the original.
void expect_resumed_to_the_end(const fs::path& archive, const fs::path& reference) {
  Finished again = run_corvexia({"extract", archive.string(), "-y"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  // An interruption that came after the last commit leaves only the clean-up, which has its own line.
  EXPECT_TRUE(again.out.find("The archive was removed.") != std::string::npos ||
              again.out.starts_with("Extraction complete. Files are in "))
      << again.out;
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(journal_of(archive)));
  EXPECT_TRUE(same_tree(reference, default_output(archive)));
}

// Runs `extract <archive> -y` without a terminal and kills it with -9 once `reached` holds for
// its journal's text; false when the run ended first.
bool killed_once(const fs::path& archive, const std::function<bool(const std::string&)>& reached) {
  const pid_t pid = spawn_silent(CORVEXIA_BIN, {"extract", archive.string(), "-y"});
  if (pid <= 0) return false;
  const bool seen = wait_for_journal_text(pid, archive, reached);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seen && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_P(InPlace, ExtractRemovesTheArchiveAndTheTreeMatches) {
  make_tree(dir_ / "tree");
  fs::path archive;
  if (!make(dir_ / "tree", archive)) GTEST_SKIP() << "no reader for " << GetParam().name;
  Finished f = run_corvexia({"extract", archive.string(), "-y"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  const std::string result = last_line(f.out);
  EXPECT_TRUE(result.starts_with("Extraction complete: ")) << f.out;
  EXPECT_TRUE(result.ends_with(" entries in " + default_output(archive).string() + ". The archive was removed."))
      << f.out;
  EXPECT_EQ(f.err, "");
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(journal_of(archive)));
  EXPECT_TRUE(same_tree(dir_ / "tree", default_output(archive)));
}

// list and test read the archive and leave it as it was.
TEST_P(Reading, ListAndTestLeaveTheArchiveAsItWas) {
  make_tree(dir_ / "tree");
  fs::path archive;
  if (!make(dir_ / "tree", archive)) GTEST_SKIP() << "no reader for " << GetParam().name;
  const std::string before = sha256(archive);
  Finished listed = run_corvexia({"list", archive.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("      Size  Name\n")) << listed.out;
  for (const char* line : {"  300.0 KB  a.bin\n", "   70.0 KB  b.bin\n", "      12 B  sub/c.txt\n",
                           "  250.0 KB  sub/deeper/d.bin\n", "       0 B  empty\n"})
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << listed.out;
  EXPECT_NE(listed.out.find(" entries, 620.0 KB uncompressed, " +
                            util::format_size(fs::file_size(archive)) + " "),
            std::string::npos)
      << listed.out;
  EXPECT_TRUE(listed.out.ends_with(" archive\n")) << listed.out;

  Finished tested = run_corvexia({"test", archive.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.err;
  EXPECT_TRUE(tested.out.starts_with("Test passed: ") && tested.out.ends_with(" entries verified.\n")) << tested.out;
  EXPECT_EQ(sha256(archive), before);
  EXPECT_FALSE(fs::exists(journal_of(archive)));
  EXPECT_FALSE(fs::exists(default_output(archive)));
}

// kill -9 once the journal says part of the archive was given back; the same command finishes.
TEST_P(Interrupted, KillNineThenTheSameCommandFinishes) {
  fs::path archive;
  if (!make_many(archive)) GTEST_SKIP() << "no reader for " << GetParam().name;
  const uint64_t original = fs::file_size(archive);
  ASSERT_TRUE(killed_once(archive, [original](const std::string& journal) {
    const std::optional<uint64_t> len = committed_len_in(journal);
    return len && *len < original;
  })) << "the run ended before it committed a batch";
  EXPECT_TRUE(fs::exists(journal_of(archive)));
  expect_resumed_to_the_end(archive, dir_ / "tree");
}

// Ctrl+C in the middle of a run on a terminal: the notice, the pause at the next batch, 130 with
// the journal kept; the same command finishes.
TEST_P(Interrupted, CtrlCInTheMiddleOfARunPauses) {
  fs::path archive;
  if (!make_many(archive)) GTEST_SKIP() << "no reader for " << GetParam().name;
  const uint64_t original = fs::file_size(archive);
  {
    PtyChild child = on_terminal({"extract", archive.string(), "-y"});
    ASSERT_TRUE(wait_for_shrinking(child.pid(), archive, original)) << child.output();
    press_ctrl_c(child);
    EXPECT_EQ(child.wait(), 130) << child.output();
    EXPECT_NE(child.output().find(kPausing), std::string::npos) << child.output();
    EXPECT_NE(child.output().find(kPaused), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("Extraction complete"), std::string::npos) << child.output();
  }
  EXPECT_TRUE(fs::exists(journal_of(archive)));
  expect_resumed_to_the_end(archive, dir_ / "tree");
}

// A second Ctrl+C ends the run at once with 130; what was committed stays, and the same command
// finishes. The first press is answered by the notice while the run goes on to the end of its
// batch; should the run pause before the second press arrives, the same command is run again
// (it resumes) and pressed again.
TEST_P(Interrupted, SecondCtrlCInTheMiddleOfARunEndsAtOnce) {
  fs::path archive;
  if (!make_many(archive)) GTEST_SKIP() << "no reader for " << GetParam().name;
  bool ended_at_once = false;
  for (int attempt = 0; attempt < 5 && !ended_at_once && fs::exists(archive); ++attempt) {
    const uint64_t before = committed_len(archive).value_or(fs::file_size(archive));
    PtyChild child = on_terminal({"extract", archive.string(), "-y"});
    ASSERT_TRUE(wait_for_shrinking(child.pid(), archive, before)) << child.output();
    press_ctrl_c(child);
    ASSERT_TRUE(child.read_until(kPausing)) << child.output();
    ::kill(child.pid(), SIGSTOP);
    siginfo_t info{};
    const bool running = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == 0;
    if (running) child.write("\x03");
    ::kill(child.pid(), SIGCONT);
    EXPECT_EQ(child.wait(), 130) << child.output();
    // The run may have paused on its own just before the second press reached it.
    ended_at_once = running && child.output().find(kPaused) == std::string::npos;
    // Whichever way it ended, its last line says where it stands.
    if (ended_at_once) {
      EXPECT_EQ(closing_line(child.output()), kStoppedSaved) << child.output();
    }
  }
  EXPECT_TRUE(ended_at_once) << "every run paused before the second Ctrl+C reached it";
  EXPECT_TRUE(fs::exists(journal_of(archive)));
  expect_resumed_to_the_end(archive, dir_ / "tree");
}

INSTANTIATE_TEST_SUITE_P(All, Reading, ::testing::ValuesIn(kKinds), kind_name);
INSTANTIATE_TEST_SUITE_P(Containers, InPlace,
                         ::testing::Values(kind_info(Kind::Zip), kind_info(Kind::Tar), kind_info(Kind::SevenZip)), kind_name);
INSTANTIATE_TEST_SUITE_P(Containers, Interrupted,
                         ::testing::Values(kind_info(Kind::Zip), kind_info(Kind::Tar), kind_info(Kind::SevenZip)), kind_name);
// A tar inside one gzip or xz stream goes through its own route, with resume points inside the stream.
INSTANTIATE_TEST_SUITE_P(CompressedTar, InPlace,
                         ::testing::Values(kind_info(Kind::TarGz), kind_info(Kind::TarXz)), kind_name);

// --- a large tar inside one compressed stream -----------------------------------------------------

// The bit offset in the compressed stream of the journal's resume point; none while the journal
// holds no point inside the stream.
std::optional<uint64_t> stream_point(const std::string& journal) {
  const size_t resume = journal.find("\"resume\":{");
  if (resume == std::string::npos || journal.find("\"stream\":", resume) == std::string::npos) return std::nullopt;
  const size_t bit = journal.find("\"bit\":", resume);
  if (bit == std::string::npos) return std::nullopt;
  try {
    return std::stoull(journal.substr(bit + 6));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Disk space the file takes, holes left out.
uint64_t allocated(const fs::path& file) {
  struct stat s {};
  return ::stat(file.c_str(), &s) == 0 ? static_cast<uint64_t>(s.st_blocks) * 512 : 0;
}

// Three files of 200 MiB, each a 1 MiB block (64-byte lines drawn from 256 random ones, so that
// it compresses fast and moderately) repeated with its file and MiB numbers at the start.
void make_large_tree(const fs::path& root) {
  constexpr size_t kLine = 64, kMiB = size_t{1} << 20;
  std::mt19937_64 random(11);
  std::vector<std::string> lines(256, std::string(kLine, '\0'));
  for (std::string& line : lines)
    for (char& c : line) c = static_cast<char>(random());
  std::string block;
  while (block.size() < kMiB) block += lines[random() % lines.size()];
  fs::create_directories(root);
  for (int file = 0; file < 3; ++file) {
    std::ofstream out(root / ("f" + std::to_string(file) + ".bin"), std::ios::binary);
    for (int mib = 0; mib < 200; ++mib) {
      const std::string header = std::to_string(file) + ":" + std::to_string(mib) + ":";
      block.replace(0, header.size(), header);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
}

struct CompressedTarCase {
  const char* name;
  const char* suffix;
  const char* compressor;  // reads the tar on standard input
};

// Names the parameter in test output.
void PrintTo(const CompressedTarCase& c, std::ostream* os) { *os << c.name; }

class LargeCompressedTar : public ::testing::TestWithParam<CompressedTarCase> {};

// About 600 MiB inside one stream: Ctrl+C once the journal holds a point inside the stream pauses
// with 130, keeps the journal and has given the compressed bytes behind the point back; kill -9
// after the next point; the same command then finishes with the original tree.
TEST_P(LargeCompressedTar, CtrlCThenKillNineAtStreamPointsThenFinishes) {
  ScratchDir dir;
  const fs::path tree = dir / "tree";
  make_large_tree(tree);
  const fs::path archive = dir / (std::string("a") + GetParam().suffix);
  ASSERT_EQ(sh("tar cf - -C " + sh_quote(tree.string()) + " . | " + GetParam().compressor + " > " +
               sh_quote(archive.string()))
                .exit_code,
            0);
  if (!reader_built(archive)) GTEST_SKIP() << "no reader for " << GetParam().name;
  const uint64_t before = allocated(archive);

  std::optional<uint64_t> first;
  {
    PtyChild child = on_terminal({"extract", archive.string(), "-y"});
    ASSERT_TRUE(wait_for_journal_text(child.pid(), archive,
                                      [&](const std::string& text) { return (first = stream_point(text)).has_value(); }))
        << child.output();
    press_ctrl_c(child);
    EXPECT_EQ(child.wait(), 130) << child.output();
    EXPECT_NE(child.output().find(kPaused), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("Extraction complete"), std::string::npos) << child.output();
  }
  ASSERT_TRUE(fs::exists(journal_of(archive)));
  EXPECT_LT(allocated(archive), before);

  ASSERT_TRUE(killed_once(archive, [&](const std::string& journal) {
    const std::optional<uint64_t> point = stream_point(journal);
    return point && *point > *first;
  })) << "the resumed run ended before it recorded its next point";
  EXPECT_TRUE(fs::exists(journal_of(archive)));
  expect_resumed_to_the_end(archive, tree);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LargeCompressedTar,
    ::testing::Values(CompressedTarCase{"tar_gz", ".tar.gz", "gzip -1"},
                      CompressedTarCase{"tar_xz", ".tar.xz", "xz -T1 --block-size=16MiB -1"}),
    [](const ::testing::TestParamInfo<CompressedTarCase>& info) { return std::string(info.param.name); });

// On a terminal the "Extracting" bar is drawn on standard error and cleared; with -q nothing at
// all is written.
TEST(Bars, DrawnOnATerminalAndNothingWhenQuiet) {
  ScratchDir dir;
  make_tree(dir / "tree");
  const fs::path zip = dir / "a.zip";
  if (!make_archive(Kind::Zip, dir / "tree", zip) || !reader_built(zip)) GTEST_SKIP() << "no ZIP reader";
  fs::copy_file(zip, dir / "b.zip");
  {
    PtyChild child = on_terminal({"extract", zip.string(), "-y"}, {{"TERM", "xterm"}});
    EXPECT_EQ(child.wait(), 0) << child.output();
    EXPECT_NE(child.output().find("\rExtracting ["), std::string::npos) << child.output();
    EXPECT_NE(child.output().find("\r\x1b[K"), std::string::npos) << child.output();
  }
  PtyChild quiet = on_terminal({"-q", "extract", (dir / "b.zip").string(), "-y"}, {{"TERM", "xterm"}});
  EXPECT_EQ(quiet.wait(), 0) << quiet.output();
  EXPECT_EQ(quiet.output(), "");
  EXPECT_TRUE(same_tree(dir / "tree", default_output(dir / "b.zip")));
}

// An extraction begun with --keep-archive and killed is resumed by the plain command, from a
// script and without --yes: it follows its journal, says so first, and keeps the archive intact.
TEST(KeptArchive, ResumedByThePlainCommandAndStillKept) {
  ScratchDir dir;
  make_many_files(dir / "tree", kManyFiles, kSmallFile);
  const fs::path zip = dir / "k.zip";
  if (!make_archive(Kind::Zip, dir / "tree", zip) || !reader_built(zip)) GTEST_SKIP() << "no ZIP reader";
  const std::string before = sha256(zip);
  const pid_t pid = spawn_silent(CORVEXIA_BIN, {"extract", zip.string(), "--keep-archive"});
  ASSERT_GT(pid, 0);
  const bool started = wait_for_journal(pid, zip, [](uint64_t) { return true; });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(started) << "the run ended before its journal was seen";

  Finished f = run_corvexia({"extract", zip.string()});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_TRUE(f.out.starts_with("This extraction was started with --keep-archive; the archive is kept.\n")) << f.out;
  EXPECT_TRUE(last_line(f.out).ends_with(" entries in " + default_output(zip).string() + ". The archive was kept."))
      << f.out;
  EXPECT_EQ(sha256(zip), before);
  EXPECT_FALSE(fs::exists(journal_of(zip)));
  EXPECT_TRUE(same_tree(dir / "tree", default_output(zip)));
}

// An archive on a read-only volume (a read-only bind mount; skipped where none can be made): in
// place it is refused before anything is written, advising --keep-archive; kept, it is extracted
// with its state files in the user's state folder, and nothing is left there or beside it.
TEST(KeptArchive, FromAReadOnlyVolume) {
  ScratchDir dir;
  make_tree(dir / "tree");
  const fs::path media = dir / "media";
  const fs::path mount = dir / "mnt";
  fs::create_directories(media);
  fs::create_directories(mount);
  if (!make_archive(Kind::Zip, dir / "tree", media / "a.zip") || !reader_built(media / "a.zip"))
    GTEST_SKIP() << "no ZIP reader";
  const std::string m = sh_quote(mount.string());
  if (sh("mount --bind " + sh_quote(media.string()) + " " + m + " 2>/dev/null && mount -o remount,bind,ro " + m +
         " 2>/dev/null")
          .exit_code != 0) {
    sh("umount " + m + " 2>/dev/null");
    GTEST_SKIP() << "no read-only bind mount here";
  }
  struct Unmount {
    std::string m;
    ~Unmount() { sh("umount " + m); }
  } unmount{m};
  const fs::path zip = mount / "a.zip";
  const std::string before = sha256(zip);
  const std::string state_home = (dir / "state").string();
  const EnvChanges env{{"XDG_STATE_HOME", state_home}};
  const fs::path out = dir / "out";

  Finished in_place = run_corvexia({"extract", zip.string(), "-y", "-o", out.string()}, env);
  EXPECT_EQ(in_place.exit_code, 1);
  EXPECT_EQ(in_place.err, "error: " + zip.string() +
                              " cannot be written (Read-only file system), so it cannot be extracted in place. Run the "
                              "command again with --keep-archive to extract it and keep the archive, or extract it "
                              "with another program\n");
  EXPECT_FALSE(fs::exists(out));

  Finished kept = run_corvexia({"extract", zip.string(), "--keep-archive", "-o", out.string()}, env);
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_TRUE(last_line(kept.out).ends_with(". The archive was kept.")) << kept.out;
  EXPECT_TRUE(same_tree(dir / "tree", out));
  EXPECT_EQ(sha256(zip), before);
  for (const auto& item : fs::directory_iterator(media)) EXPECT_EQ(item.path().filename(), "a.zip");
  for (const auto& item : fs::recursive_directory_iterator(dir / "state"))
    EXPECT_FALSE(item.is_regular_file()) << item.path();
}

// --- one format's particular flows ---------------------------------------------------------------

// A 7z whose data and names need the password "secret"; none when this build cannot read 7z.
std::optional<fs::path> make_encrypted_7z(const ScratchDir& dir) {
  make_tree(dir / "tree");
  const fs::path archive = dir / "enc.7z";
  if (!have_tool("7zz") || !make_archive(Kind::SevenZip, dir / "tree", archive, "secret")) return std::nullopt;
  Finished probe = run_corvexia({"list", archive.string(), "-p", "secret"});
  if (probe.err.find("cannot be read by this build") != std::string::npos) return std::nullopt;
  return archive;
}

// From a script, a wrong password ends the archive with 5, without the hint to pass a password
// (one was passed); nothing is modified.
TEST(Password, WrongPasswordFromAScriptLeavesTheArchive) {
  ScratchDir dir;
  auto archive = make_encrypted_7z(dir);
  if (!archive) GTEST_SKIP() << "no 7z reader or no 7zz";
  const std::string before = sha256(*archive);
  Finished f = run_corvexia({"extract", archive->string(), "-p", "wrong", "-y"});
  EXPECT_EQ(f.exit_code, 5);
  EXPECT_EQ(f.err, "Incorrect password.\nerror: incorrect password\n");
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(sha256(*archive), before);
  EXPECT_FALSE(fs::exists(journal_of(*archive)));
  EXPECT_FALSE(fs::exists(default_output(*archive)));
}

// On a terminal: the option's password and three typed answers, all wrong, then 5; the hint is
// for scripts only. The right answer extracts.
TEST(Password, FourWrongAnswersOnATerminalThenTheRightOne) {
  ScratchDir dir;
  auto archive = make_encrypted_7z(dir);
  if (!archive) GTEST_SKIP() << "no 7z reader or no 7zz";
  const std::string before = sha256(*archive);
  {
    PtyChild child = on_terminal({"extract", archive->string(), "-y", "-p", "wrong1"});
    size_t prompts = 0;
    for (const char* answer : {"wrong2\n", "wrong3\n", "wrong4\n"}) {
      ASSERT_TRUE(child.read_until_count("Password: ", ++prompts)) << child.output();
      child.write(answer);
    }
    EXPECT_EQ(child.wait(), 5) << child.output();
    EXPECT_EQ(count_of(child.output(), "Incorrect password."), 4u) << child.output();
    EXPECT_EQ(child.output().find(kPasswordHint), std::string::npos) << child.output();
  }
  EXPECT_EQ(sha256(*archive), before);
  EXPECT_FALSE(fs::exists(journal_of(*archive)));

  PtyChild child = on_terminal({"extract", archive->string(), "-y"}, {{"CORVEXIA_PASSWORD", std::nullopt}});
  ASSERT_TRUE(child.read_until("Password: ")) << child.output();
  child.write("secret\n");
  EXPECT_EQ(child.wait(), 0) << child.output();
  EXPECT_EQ(child.output().find("Incorrect password."), std::string::npos) << child.output();
  EXPECT_FALSE(fs::exists(*archive));
  EXPECT_TRUE(same_tree(dir / "tree", default_output(*archive)));
}

// A zip whose stored data was damaged after it was made; none when this build cannot read ZIP.
std::optional<fs::path> make_damaged_zip(const ScratchDir& dir) {
  make_tree(dir / "tree");
  const fs::path zip = dir / "bad.zip";
  if (!have_tool("zip") || sh("cd " + sh_quote((dir / "tree").string()) + " && zip -q0r " + sh_quote(zip.string()) +
                              " .").exit_code != 0)
    return std::nullopt;
  if (!reader_built(zip)) return std::nullopt;
  std::fstream f(zip, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(fs::file_size(zip) / 3));
  f.write("\xff\xff\xff\xff", 4);
  return zip;
}

// test and --verify-first find the damage with 4, and the archive is left exactly as it was.
TEST(Damaged, TestAndVerifyFirstGiveFourAndModifyNothing) {
  ScratchDir dir;
  auto zip = make_damaged_zip(dir);
  if (!zip) GTEST_SKIP() << "no zip tool or no ZIP reader in this build";
  const std::string before = sha256(*zip);
  const std::string damaged = "error: the archive is damaged; no files were extracted: ";
  Finished tested = run_corvexia({"test", zip->string()});
  EXPECT_EQ(tested.exit_code, 4);
  EXPECT_TRUE(tested.err.starts_with(damaged)) << tested.err;
  EXPECT_EQ(count_of(tested.err, "\nerror:"), 0u) << tested.err;

  Finished extracted = run_corvexia({"extract", zip->string(), "--verify-first", "-y"});
  EXPECT_EQ(extracted.exit_code, 4);
  EXPECT_TRUE(extracted.err.starts_with(damaged)) << extracted.err;
  EXPECT_EQ(extracted.err.find("Progress is saved"), std::string::npos) << extracted.err;
  EXPECT_EQ(extracted.out.find("Extraction complete"), std::string::npos) << extracted.out;
  EXPECT_EQ(sha256(*zip), before);
  EXPECT_FALSE(fs::exists(journal_of(*zip)));
}

// --- several archives ----------------------------------------------------------------------------

// Three zips "a.zip", "b.zip", "c.zip" of their own trees; empty when this build cannot read ZIP.
std::vector<fs::path> make_three_zips(const ScratchDir& dir) {
  std::vector<fs::path> zips;
  for (const char* name : {"a", "b", "c"}) {
    const fs::path tree = dir / (std::string("tree-") + name);
    make_tree(tree);
    const fs::path zip = dir / (std::string(name) + ".zip");
    if (!have_tool("zip") || !make_archive(Kind::Zip, tree, zip)) return {};
    zips.push_back(zip);
  }
  if (!reader_built(zips.front())) return {};
  return zips;
}

TEST(SeveralArchives, AMissingOneStopsBeforeAnyIsExtracted) {
  ScratchDir dir;
  auto zips = make_three_zips(dir);
  if (zips.empty()) GTEST_SKIP() << "no zip tool or no ZIP reader in this build";
  const std::string before = sha256(zips[0]);
  const fs::path missing = dir / "missing.zip";
  Finished f = run_corvexia({"extract", zips[0].string(), missing.string(), "-y"});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.err, "error: " + missing.string() + " does not exist. No archive was extracted\n");
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(sha256(zips[0]), before);
  EXPECT_FALSE(fs::exists(default_output(zips[0])));
}

TEST(SeveralArchives, TestEndsWithAllPassed) {
  ScratchDir dir;
  auto zips = make_three_zips(dir);
  if (zips.empty()) GTEST_SKIP() << "no zip tool or no ZIP reader in this build";
  Finished f = run_corvexia({"test", zips[0].string(), zips[1].string(), zips[2].string()});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_TRUE(f.out.starts_with(zips[0].string() + "\nTest passed: ")) << f.out;
  EXPECT_NE(f.out.find(" verified.\n\n" + zips[1].string() + "\nTest passed: "), std::string::npos) << f.out;
  EXPECT_TRUE(f.out.ends_with(" verified.\nAll 3 archives passed.\n")) << f.out;
}

// Ctrl+C in the middle of the second of three archives: the second pauses with its progress
// saved, the third is not started, and the summary says so; 130. The same command finishes the
// second and extracts the third.
TEST(SeveralArchives, CtrlCDuringTheSecondPausesTheWalk) {
  ScratchDir dir;
  auto zips = make_three_zips(dir);
  if (zips.empty()) GTEST_SKIP() << "no zip tool or no ZIP reader in this build";
  fs::remove(zips[1]);
  make_many_files(dir / "many", kManyFiles, kSmallFile);
  ASSERT_TRUE(make_archive(Kind::Zip, dir / "many", zips[1]));
  const std::vector<std::string> command = {"extract", zips[0].string(), zips[1].string(), zips[2].string(), "-y"};
  {
    PtyChild child = on_terminal(command);
    ASSERT_TRUE(wait_for_shrinking(child.pid(), zips[1], fs::file_size(zips[1]))) << child.output();
    press_ctrl_c(child);
    EXPECT_EQ(child.wait(), 130) << child.output();
    const std::string& out = child.output();
    EXPECT_NE(out.find(kPausing), std::string::npos) << out;
    EXPECT_EQ(out.find(kPaused), std::string::npos) << out;  // the summary replaces it
    EXPECT_NE(out.find("\r\nStopped at archive 2 of 3.\r\n  " + zips[0].string() + "  (extracted)\r\n  " +
                       zips[1].string() + "  (paused, progress saved)\r\n  " + zips[2].string() +
                       "  (not started)\r\n"),
              std::string::npos)
        << out;
  }
  EXPECT_TRUE(fs::exists(journal_of(zips[1])));
  EXPECT_TRUE(fs::exists(zips[2]));
  EXPECT_FALSE(fs::exists(default_output(zips[2])));

  // As the summary says: extract again with the archives that are not extracted.
  Finished again = run_corvexia({"extract", zips[1].string(), zips[2].string(), "-y"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("\nAll 2 archives extracted.\n")) << again.out;
  EXPECT_TRUE(same_tree(dir / "many", default_output(zips[1])));
  EXPECT_TRUE(same_tree(dir / "tree-c", default_output(zips[2])));
}

// Damage found in the first batch of the second of three archives, after its journal was written:
// nothing was recorded as extracted, so the run takes back what it did. The error line, no
// per-archive hint, the summary without saved progress, and 1; no state file is left.
TEST(SeveralArchives, DamageFoundInTheSecondsFirstBatchStopsWithNothingSaved) {
  ScratchDir dir;
  auto zips = make_three_zips(dir);
  if (zips.empty()) GTEST_SKIP() << "no zip tool or no ZIP reader in this build";
  ScratchDir bad_dir;
  auto bad = make_damaged_zip(bad_dir);
  ASSERT_TRUE(bad);
  fs::remove(zips[1]);
  fs::copy_file(*bad, zips[1]);
  const std::string before = sha256(zips[1]);
  Finished f = run_corvexia({"extract", zips[0].string(), zips[1].string(), zips[2].string(), "-y"});
  EXPECT_EQ(f.exit_code, 1) << f.err;
  EXPECT_TRUE(f.err.starts_with("error: ")) << f.err;
  EXPECT_EQ(f.err.find("Progress is saved"), std::string::npos) << f.err;
  EXPECT_EQ(f.err.find("Nothing was extracted"), std::string::npos) << f.err;
  EXPECT_TRUE(f.out.ends_with("\nStopped at archive 2 of 3.\n  " + zips[0].string() + "  (extracted)\n  " +
                              zips[1].string() + "  (not extracted)\n  " + zips[2].string() +
                              "  (not started)\n"
                              "To continue, run extract again with the archives that are not extracted. An archive "
                              "with saved progress resumes where it stopped.\n"))
      << f.out;
  EXPECT_FALSE(fs::exists(journal_of(zips[1])));
  EXPECT_EQ(sha256(zips[1]), before);
  EXPECT_FALSE(fs::exists(default_output(zips[2])));

  // Alone, the same archive stops saying that nothing was extracted.
  Finished alone = run_corvexia({"extract", zips[1].string(), "-y"});
  EXPECT_EQ(alone.exit_code, 1) << alone.err;
  EXPECT_TRUE(alone.err.ends_with("\nNothing was extracted, and the archive was not modified.\n")) << alone.err;
  EXPECT_FALSE(fs::exists(journal_of(zips[1])));
}

// Free bytes of the file system holding `path`.
uint64_t free_bytes(const fs::path& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return 0;
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

// Three archives, the second too large for the space left above the --keep-free reserve: the
// first is extracted, the second's plan shows the shortfall, the stop summary follows, and 3.
// The second holds 1 GiB of zeros (a few MB compressed) and the reserve leaves 512 MiB, so the
// margins stay far above what other work on the machine changes meanwhile.
TEST(SeveralArchives, SecondShortOfSpaceStopsTheWalkWithThree) {
  ScratchDir dir;
  auto zips = make_three_zips(dir);
  if (zips.empty()) GTEST_SKIP() << "no zip tool or no ZIP reader in this build";
  fs::remove(zips[1]);
  fs::create_directories(dir / "zeros");
  ASSERT_EQ(sh("truncate -s 1G " + sh_quote((dir / "zeros" / "zeros.bin").string())).exit_code, 0);
  ASSERT_TRUE(make_archive(Kind::Zip, dir / "zeros", zips[1]));
  const std::string before = sha256(zips[1]);
  const uint64_t reserve = free_bytes(dir.path()) - (uint64_t{512} << 20);
  Finished f = run_corvexia({"extract", zips[0].string(), zips[1].string(), zips[2].string(), "--keep-archive",
                             "--keep-free", std::to_string(reserve) + "B"});
  EXPECT_EQ(f.exit_code, 3) << f.err;
  EXPECT_NE(f.out.find("Insufficient disk space: "), std::string::npos) << f.out;
  EXPECT_TRUE(f.out.ends_with("\nStopped at archive 2 of 3.\n  " + zips[0].string() + "  (extracted)\n  " +
                              zips[1].string() + "  (not extracted)\n  " + zips[2].string() +
                              "  (not started)\n"
                              "To continue, run extract again with the archives that are not extracted. An archive "
                              "with saved progress resumes where it stopped.\n"))
      << f.out;
  EXPECT_TRUE(same_tree(dir / "tree-a", default_output(zips[0])));
  EXPECT_EQ(sha256(zips[1]), before);
  EXPECT_FALSE(fs::exists(journal_of(zips[1])));
  EXPECT_FALSE(fs::exists(default_output(zips[2])));
}

// --- archives of many entries ------------------------------------------------------------------

// The state, settings and home folders of a run, inside dir.
EnvChanges own_state(const fs::path& dir) {
  return {{"XDG_STATE_HOME", (dir / "state").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"HOME", (dir / "home").string()}};
}

// A tar.gz of `count` empty files "d<i % 100>/entry-<i>", its headers written here and compressed
// by gzip as they are written.
bool make_empty_entries_tar_gz(const fs::path& archive, size_t count) {
  std::FILE* gzip = ::popen(("gzip -1 > " + sh_quote(archive.string())).c_str(), "w");
  if (gzip == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    const auto h = testing_tar::header(fmt::format("d{}/entry-{:07}", i % 100, i), '0', testing_tar::octal(0));
    std::fwrite(h.data(), 1, h.size(), gzip);
  }
  const std::vector<char> end(1024, 0);
  std::fwrite(end.data(), 1, end.size(), gzip);
  return ::pclose(gzip) == 0;
}

// Runs the program with its output thrown away; its exit code and peak resident size in bytes.
std::pair<int, uint64_t> run_measuring_memory(const std::vector<std::string>& args, const EnvChanges& env) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    apply_env(env);
    exec_program(CORVEXIA_BIN, args);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {exit_code_of(status), static_cast<uint64_t>(usage.ru_maxrss) * 1024};
}

// Checking a tar.gz of many empty entries, which takes a few bytes of the archive each, takes a
// few hundred bytes of memory per entry: the entry's record (twice, while the list moves into
// place) and its name, and nothing per entry that grows with the checks made on the list.
TEST(ManyEntries, CheckOfATarGzOfEmptyEntriesTakesLittleMemoryPerEntry) {
  ScratchDir dir;
  constexpr size_t kEntries = 200000;
  const fs::path one = dir / "one.tar.gz";
  const fs::path many = dir / "many.tar.gz";
  ASSERT_TRUE(make_empty_entries_tar_gz(one, 1));
  if (!reader_built(one)) GTEST_SKIP() << "no TAR.GZ reader in this build";
  ASSERT_TRUE(make_empty_entries_tar_gz(many, kEntries));
  const auto [one_code, one_peak] = run_measuring_memory({"check", one.string()}, own_state(dir.path()));
  const auto [many_code, many_peak] = run_measuring_memory({"check", many.string()}, own_state(dir.path()));
  EXPECT_EQ(one_code, 0);
  EXPECT_EQ(many_code, 0);
  const uint64_t per_entry = many_peak > one_peak ? (many_peak - one_peak) / kEntries : 0;
  EXPECT_LT(per_entry, 450u) << "peak " << many_peak << " bytes for " << kEntries << " entries, " << one_peak
                             << " bytes for one";
}

// An archive whose entry list would pass the memory set aside for it is refused while its index is
// read, with exit code 1 and nothing modified. The limit is lowered in a child of this process, so
// that a few thousand entries pass it.
class EntryListLimit : public Formats {};

TEST_P(EntryListLimit, AnArchivePastItIsRefusedAndLeftAsItWas) {
  make_many_files(dir_ / "tree", 3000, 0);
  fs::path archive;
  if (!make(dir_ / "tree", archive)) GTEST_SKIP() << "no reader for this format in this build";
  const std::string before = sha256(archive);
  EnvChanges env = own_state(dir_.path());
  env.emplace("TERM", "dumb");
  PtyChild child(
      [&] {
        archive::set_test_entry_list_limit(64000);
        const ParseOutcome parsed = parse_args({"corvexia", "extract", archive.string(), "-y"}, false, 0);
        if (!parsed.cli) return 2;
        auto result = run(*parsed.cli, "corvexia");
        return static_cast<int>(result ? *result : report_error(result.error()));
      },
      env);
  EXPECT_EQ(child.wait(), 1) << child.output();
  EXPECT_NE(child.output().find("this archive lists more entries than Corvexia can hold in memory: their names "
                                "and details would take more than 64.0 KB. Nothing was modified. Extract this "
                                "archive with another program"),
            std::string::npos)
      << child.output();
  EXPECT_EQ(sha256(archive), before);
  EXPECT_FALSE(fs::exists(journal_of(archive)));
  EXPECT_FALSE(fs::exists(default_output(archive)));
}

INSTANTIATE_TEST_SUITE_P(TarFamily, EntryListLimit,
                         ::testing::Values(kind_info(Kind::Tar), kind_info(Kind::TarGz), kind_info(Kind::TarXz)),
                         kind_name);

// --- RAR, from third-party samples (a RAR archive cannot be made here) ----------------------------

const fs::path kFixtures = CORVEXIA_FIXTURES_DIR;

bool have_rar_samples() { return fs::is_directory(kFixtures / "rarfile"); }

// A copy of a three-volume sample set as <stem>.part1.rar … <stem>.part3.rar in `folder`.
fs::path copy_rar_set(const fs::path& folder, const std::string& stem) {
  fs::create_directories(folder);
  for (const char* part : {"part1", "part2", "part3"})
    fs::copy_file(kFixtures / "rarfile" / (std::string("rar3-vols.") + part + ".rar"),
                  folder / (stem + "." + part + ".rar"));
  return folder / (stem + ".part1.rar");
}

// Archives made by RAR 1.5 and 2.0 end without an end of archive header, so a cut between two
// headers would pass unseen: they are listed and extracted with the archive kept, and refused in
// place before anything is modified.
TEST(Rar, OldArchivesWithoutAnEndHeaderExtractOnlyWithTheArchiveKept) {
  if (!have_rar_samples()) GTEST_SKIP() << "no RAR samples";
  ScratchDir dir;
  const fs::path v20 = dir / "v20.rar", v15 = dir / "v15.rar";
  fs::copy_file(kFixtures / "libarchive" / "rar" / "test_read_format_rar2_v20_multimember.rar", v20);
  fs::copy_file(kFixtures / "rarfile" / "rar15-comment.rar", v15);
  for (const fs::path& archive : {v20, v15}) {
    const std::string before = sha256(archive);
    Finished refused = run_corvexia({"extract", archive.string(), "-y"});
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find(archive.string() + " has no end of archive header"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--keep-archive"), std::string::npos) << refused.err;
    EXPECT_EQ(sha256(archive), before);
    EXPECT_FALSE(fs::exists(default_output(archive)));
    EXPECT_FALSE(fs::exists(journal_of(archive)));
    Finished listed = run_corvexia({"list", archive.string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    Finished tested = run_corvexia({"test", archive.string()});
    EXPECT_EQ(tested.exit_code, 0) << tested.err;
    Finished kept = run_corvexia({"extract", archive.string(), "--keep-archive"});
    EXPECT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_EQ(sha256(archive), before);
  }
  auto text = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(text(default_output(v20) / "a.txt"), "This is a.txt, the first member.\n");
  EXPECT_EQ(text(default_output(v20) / "b.txt"), "And this is b.txt, the second one.\n");
  EXPECT_EQ(run("/usr/bin/rhash", {"--printf=%C", (default_output(v15) / "FILE1.TXT").string()}).out, "E27F07A9");
}

// Numbered pieces end at the first missing number. A piece further on shows that the pieces
// found may be only the start of the file, so the set is read but not extracted in place.
TEST(NumberedPieces, AGapEndsTheSetAndRefusesAnExtractionInPlace) {
  ScratchDir dir;
  // The first file with its header fills the first piece exactly, so that piece alone reads as
  // a whole tar.
  ASSERT_EQ(sh("cd " + sh_quote(dir.path().string()) +
               " && head -c 19968 /dev/urandom > first.bin && head -c 50000 /dev/urandom > second.bin"
               " && tar --format=ustar -cf t.tar first.bin second.bin && split -d -a 3 --numeric-suffixes=1"
               " -b 20480 t.tar t.tar. && rm t.tar t.tar.002 && test -e t.tar.003")
                .exit_code,
            0);
  const fs::path first = dir / "t.tar.001";
  const std::string before = sha256(first);
  Finished listed = run_corvexia({"list", first.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("first.bin"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("second.bin"), std::string::npos) << listed.out;

  Finished refused = run_corvexia({"extract", first.string(), "-y"});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find((dir / "t.tar.002").string() + " is missing, although " + (dir / "t.tar.003").string() +
                             " is there"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--keep-archive"), std::string::npos) << refused.err;
  EXPECT_EQ(sha256(first), before);
  EXPECT_TRUE(fs::exists(dir / "t.tar.003"));
  EXPECT_FALSE(fs::exists(journal_of(first)));
  EXPECT_FALSE(fs::exists(default_output(first)));
}

// A split set extracted in place gives the tree that an extraction keeping the archive gives; all
// volumes are removed.
TEST(Rar, SplitSetInPlaceMatchesAKeptExtraction) {
  if (!have_rar_samples()) GTEST_SKIP() << "no RAR samples";
  ScratchDir dir;
  const fs::path kept = copy_rar_set(dir / "kept", "set");
  if (!reader_built(kept)) GTEST_SKIP() << "no RAR reader in this build";
  Finished reference = run_corvexia({"extract", kept.string(), "--keep-archive"});
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  const fs::path set = copy_rar_set(dir / "inplace", "set");
  Finished f = run_corvexia({"extract", set.string(), "-y"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(last_line(f.out),
            "Extraction complete: 2 entries in " + default_output(set).string() + ". The archive was removed.");
  for (const char* part : {"set.part1.rar", "set.part2.rar", "set.part3.rar"})
    EXPECT_FALSE(fs::exists(dir / "inplace" / part)) << part;
  EXPECT_TRUE(same_tree(default_output(kept), default_output(set)));
  const fs::path big = default_output(set) / "vols" / "bigfile.txt";
  EXPECT_EQ(run("/usr/bin/rhash", {"--printf=%C", big.string()}).out, "509AD74C");
}

// A solid RAR 3 archive extracts with the archive kept, each file decoded from the state the one
// before it left; in place it is refused before anything is modified.
TEST(Rar, SolidOldArchiveExtractsWithTheArchiveKept) {
  if (!have_rar_samples()) GTEST_SKIP() << "no RAR samples";
  ScratchDir dir;
  const fs::path archive = dir / "solid.rar";
  fs::copy_file(kFixtures / "rarfile" / "rar3-solid.rar", archive);
  if (!reader_built(archive)) GTEST_SKIP() << "no RAR reader in this build";
  const std::string before = sha256(archive);
  Finished refused = run_corvexia({"extract", archive.string(), "-y"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("this RAR archive is solid"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(default_output(archive)));
  Finished f = run_corvexia({"extract", archive.string(), "--keep-archive"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(sha256(archive), before);
  for (const char* name : {"stest1.txt", "stest2.txt"})
    EXPECT_EQ(run("/usr/bin/rhash", {"--printf=%C", (default_output(archive) / name).string()}).out, "C5B7E6A2") << name;
  // The same stream cut across two volumes.
  const auto volumes = rar::test::solid_set_across_volumes();
  ASSERT_EQ(volumes.size(), 2u);
  const fs::path set = dir / "cut" / "cut.part1.rar";
  fs::create_directories(set.parent_path());
  for (size_t i = 0; i < volumes.size(); ++i)
    std::ofstream(dir / "cut" / ("cut.part" + std::to_string(i + 1) + ".rar"), std::ios::binary)
        .write(reinterpret_cast<const char*>(volumes[i].data()), std::streamsize(volumes[i].size()));
  Finished cut = run_corvexia({"extract", set.string(), "--keep-archive"});
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  for (const char* name : {"stest1.txt", "stest2.txt"})
    EXPECT_EQ(run("/usr/bin/rhash", {"--printf=%C", (default_output(set) / name).string()}).out, "C5B7E6A2") << name;
}

// A split set whose SFV list has a wrong line is refused with 4 before anything is modified.
TEST(Rar, BadSfvLineRefusesTheSetBeforeAnythingIsModified) {
  if (!have_rar_samples()) GTEST_SKIP() << "no RAR samples";
  ScratchDir dir;
  const fs::path set = copy_rar_set(dir.path(), "set");
  if (!reader_built(set)) GTEST_SKIP() << "no RAR reader in this build";
  ASSERT_EQ(sh("cd " + sh_quote(dir.path().string()) + " && cksfv -b set.part*.rar > set.sfv").exit_code, 0);
  std::ifstream in(dir / "set.sfv");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const size_t at = text.find("set.part3.rar ");
  ASSERT_NE(at, std::string::npos) << text;
  text[at + 14] = text[at + 14] == '0' ? '1' : '0';
  std::ofstream(dir / "set.sfv", std::ios::trunc) << text;
  std::vector<std::string> before;
  for (const char* part : {"set.part1.rar", "set.part2.rar", "set.part3.rar"}) before.push_back(sha256(dir / part));

  Finished f = run_corvexia({"extract", set.string(), "-y"});
  EXPECT_EQ(f.exit_code, 4);
  EXPECT_TRUE(f.err.starts_with("error: set.part3.rar does not match its CRC-32 in set.sfv")) << f.err;
  size_t i = 0;
  for (const char* part : {"set.part1.rar", "set.part2.rar", "set.part3.rar"})
    EXPECT_EQ(sha256(dir / part), before[i++]) << part;
  EXPECT_FALSE(fs::exists(journal_of(set)));
  EXPECT_FALSE(fs::exists(default_output(set)));
}

// A solid RAR 4 archive cannot be extracted at all: with or without --keep-archive, and by check,
// the refusal comes before any state file, does not advise keeping the archive and leaves nothing
// that would make test take the archive for a partly extracted one.
// A solid set can be extracted only with the archive kept: the in-place refusal says so, and
// neither it nor check leaves a state file or a registry record behind.
TEST(Rar, SolidRar4InPlaceIsRefusedBeforeAnyStateFile) {
  if (!have_rar_samples()) GTEST_SKIP() << "no RAR samples";
  ScratchDir dir;
  const fs::path rar = dir / "solid.rar";
  fs::copy_file(kFixtures / "rarfile" / "rar3-solid.rar", rar);
  if (!reader_built(rar)) GTEST_SKIP() << "no RAR reader in this build";
  const std::string state_home = (dir / "state").string();
  const std::string before = sha256(rar);
  const std::vector<std::vector<std::string>> commands = {{"extract", rar.string(), "-y"}, {"check", rar.string()}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    Finished f = run_corvexia(command, {{"XDG_STATE_HOME", state_home}});
    EXPECT_EQ(f.exit_code, 1) << f.err;
    EXPECT_NE(f.err.find("cannot be extracted in place"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("--keep-archive"), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("Progress is saved"), std::string::npos) << f.err;
    EXPECT_EQ(sha256(rar), before);
    for (const auto& item : fs::directory_iterator(dir.path()))
      EXPECT_EQ(item.path().filename().string().find(".corvexia"), std::string::npos) << item.path();
    EXPECT_FALSE(fs::exists(dir / "state" / "corvexia" / "outputs") &&
                 !fs::is_empty(dir / "state" / "corvexia" / "outputs"));
  }
}

}  // namespace
}  // namespace corvexia::cli

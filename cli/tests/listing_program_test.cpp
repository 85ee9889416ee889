// The built program's archive subcommands end to end over third-party RAR samples (skipped when
// the samples are absent): archive arguments, list, test, the password prompt and proof, SFV
// checks and the extract walk's check before the first archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "made_archives.h"
#include "support/scratch_dir.h"

namespace corvexia::cli {
namespace {

namespace fs = std::filesystem;
using ::corvexia::testing::ScratchDir;
using namespace testing;

const fs::path kFixtures = CORVEXIA_FIXTURES_DIR;

#define NEED_SAMPLES()                                                              \
  do {                                                                              \
    if (!fs::is_directory(kFixtures / "rarfile")) GTEST_SKIP() << "no RAR samples"; \
  } while (0)

std::string sample(const std::string& name) { return (kFixtures / "rarfile" / name).string(); }

// A copy of a three-volume sample set as set.part1.rar … set.part3.rar.
void copy_set(const ScratchDir& dir) {
  for (const char* part : {"part1", "part2", "part3"})
    fs::copy_file(sample(std::string("rar3-vols.") + part + ".rar"), dir / (std::string("set.") + part + ".rar"));
}

TEST(List, ColumnsAndSummaryOfASplitSet) {
  NEED_SAMPLES();
  Finished f = run_corvexia({"list", sample("rar3-vols.part1.rar")});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out,
            "      Size  Name\n"
            "  205.0 KB  vols/bigfile.txt\n"
            "    2.0 KB  vols/smallfile.txt\n"
            "2 entries, 207.1 KB uncompressed, 207.4 KB rar archive\n");
  Finished quiet = run_corvexia({"-q", "list", sample("rar3-vols.part1.rar"), sample("rar5-vols.part1.rar")});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out,
            "      Size  Name\n  205.0 KB  vols/bigfile.txt\n    2.0 KB  vols/smallfile.txt\n"
            "      Size  Name\n  205.0 KB  vols/bigfile.txt\n    2.0 KB  vols/smallfile.txt\n");
}

// Two volumes of one set, or one archive named relatively and absolutely, are one archive.
TEST(ArchiveArguments, DuplicateSetsAreDroppedSilently) {
  NEED_SAMPLES();
  ScratchDir dir;
  copy_set(dir);
  const std::string absolute = (dir / "set.part1.rar").string();
  Finished f = sh("cd " + sh_quote(dir.path().string()) + " && " + sh_quote(CORVEXIA_BIN) + " test set.part2.rar " +
                  sh_quote(absolute) + " ./set.part1.rar");
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out, "Test passed: 2 entries verified.\n");
  EXPECT_EQ(f.err, "");
}

TEST(Test, SeveralArchivesEndWithAllPassed) {
  NEED_SAMPLES();
  Finished f = run_corvexia({"t", sample("rar3-vols.part1.rar"), sample("rar5-crc.rar")});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out, sample("rar3-vols.part1.rar") + "\nTest passed: 2 entries verified.\n\n" + sample("rar5-crc.rar") +
                       "\nTest passed: 2 entries verified.\nAll 2 archives passed.\n");
}

// A damaged archive gives 4 and the walk still reaches the next archive; no closing line.
TEST(Test, DamagedEntryGivesFour) {
  NEED_SAMPLES();
  ScratchDir dir;
  const fs::path bad = dir / "bad.rar";
  fs::copy_file(sample("rar3-vols.part1.rar"), dir / "bad.part1.rar");
  fs::copy_file(sample("rar3-vols.part2.rar"), dir / "bad.part2.rar");
  fs::copy_file(sample("rar3-vols.part3.rar"), dir / "bad.part3.rar");
  {
    std::fstream f(dir / "bad.part2.rar", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40000);
    f.put('\x5a');
    f.put('\xa5');
  }
  Finished f = run_corvexia({"test", (dir / "bad.part1.rar").string(), sample("rar5-crc.rar")});
  EXPECT_EQ(f.exit_code, 4);
  EXPECT_TRUE(f.err.starts_with("error: the archive is damaged; no files were extracted: ")) << f.err;
  EXPECT_EQ(count_of(f.err, "error:"), 1u);
  EXPECT_NE(f.out.find("Test passed: 2 entries verified."), std::string::npos);
  EXPECT_EQ(f.out.find("All 2 archives passed."), std::string::npos);
}

// Volumes that an SFV list describes are checked first; a bad line refuses the set with 4.
TEST(Test, SfvListIsChecked) {
  NEED_SAMPLES();
  ScratchDir dir;
  copy_set(dir);
  const std::string sfv = (dir / "set.sfv").string();
  ASSERT_EQ(sh("cd " + sh_quote(dir.path().string()) + " && cksfv -b set.part*.rar > set.sfv").exit_code, 0);
  Finished good = run_corvexia({"test", (dir / "set.part1.rar").string()});
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(good.out, "Checksums match: volumes verified against set.sfv.\nTest passed: 2 entries verified.\n");

  std::ifstream in(sfv);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const size_t at = text.find("set.part2.rar ");
  ASSERT_NE(at, std::string::npos) << text;
  char& digit = text[at + 14];
  digit = digit == '0' ? '1' : '0';
  std::ofstream(sfv, std::ios::trunc) << text;
  Finished bad = run_corvexia({"test", (dir / "set.part1.rar").string()});
  EXPECT_EQ(bad.exit_code, 4);
  EXPECT_TRUE(bad.err.starts_with("error: set.part2.rar does not match its CRC-32 in set.sfv")) << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST(Password, FromTheOptionOrTheEnvironment) {
  NEED_SAMPLES();
  Finished option = run_corvexia({"test", sample("rar5-psw.rar"), "-p", "password"});
  EXPECT_EQ(option.exit_code, 0) << option.err;
  Finished env = run_corvexia({"list", sample("rar5-hpsw.rar")}, {{"CORVEXIA_PASSWORD", "password"}});
  EXPECT_EQ(env.exit_code, 0) << env.err;
  EXPECT_NE(env.out.find("stest1.txt"), std::string::npos);
  // Unencrypted archives never ask, whatever password is given.
  Finished plain = run_corvexia({"test", sample("rar5-crc.rar"), "-p", "anything"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
}

// Outside a terminal the first failure ends the archive with 5; the hint comes with a missing
// password only.
TEST(Password, MissingOrWrongWithoutATerminal) {
  NEED_SAMPLES();
  const std::string hint = "Pass --password or set CORVEXIA_PASSWORD when not running in a terminal.\n";
  Finished missing = run_corvexia({"test", sample("rar5-hpsw.rar")}, {{"CORVEXIA_PASSWORD", std::nullopt}});
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_EQ(missing.err, "error: this archive is password protected\n" + hint);
  Finished wrong = run_corvexia({"list", sample("rar5-psw.rar"), "-p", "wrong"});
  EXPECT_EQ(wrong.exit_code, 5);
  EXPECT_EQ(wrong.err, "Incorrect password.\nerror: incorrect password\n");  // a password was passed
}

// The first non-zero code of the walk wins; every archive is still processed.
TEST(Password, FirstNonZeroCodeOfSeveralArchives) {
  NEED_SAMPLES();
  Finished f = run_corvexia({"list", sample("rar5-hpsw.rar"), "/nonexistent/x.rar", sample("rar5-crc.rar")},
                            {{"CORVEXIA_PASSWORD", std::nullopt}});
  EXPECT_EQ(f.exit_code, 5);
  EXPECT_NE(f.out.find("2 entries"), std::string::npos) << f.out;
  EXPECT_NE(f.err.find("error: reading /nonexistent/x.rar"), std::string::npos) << f.err;
}

// On a terminal: asked again until four attempts failed; "Incorrect password." after each wrong
// one; the hint is not printed.
TEST(Password, FourAttemptsOnATerminal) {
  NEED_SAMPLES();
  const std::string archive = sample("rar5-psw.rar");
  PtyChild child = on_terminal({"test", archive, "-p", "wrong1"});
  size_t prompts = 0;
  for (const char* answer : {"wrong2\n", "\n", "wrong4\n"}) {
    ASSERT_TRUE(child.read_until_count("Password: ", ++prompts)) << child.output();
    child.write(answer);
  }
  EXPECT_EQ(child.wait(), 5);
  const std::string& out = child.output();
  EXPECT_EQ(count_of(out, "Incorrect password."), 4u) << out;
  EXPECT_EQ(count_of(out, "Password: "), 3u) << out;
  EXPECT_NE(out.find("error: incorrect password"), std::string::npos) << out;
  EXPECT_EQ(out.find("Pass --password"), std::string::npos) << out;
  EXPECT_EQ(out.find("wrong2"), std::string::npos) << "typed text was echoed: " << out;
}

TEST(Password, PromptedAnswerIsProved) {
  NEED_SAMPLES();
  const std::string archive = sample("rar5-hpsw.rar");
  PtyChild child = on_terminal({"list", archive}, {{"CORVEXIA_PASSWORD", std::nullopt}});
  ASSERT_TRUE(child.read_until("Password: ")) << child.output();
  child.write("password\n");
  EXPECT_EQ(child.wait(), 0) << child.output();
  EXPECT_EQ(child.output().find("Incorrect password."), std::string::npos) << child.output();
  EXPECT_NE(child.output().find("stest1.txt"), std::string::npos) << child.output();
}

// extract with several archives checks that each exists before anything is touched.
TEST(Extract, MissingArchiveAmongSeveralExtractsNothing) {
  NEED_SAMPLES();
  Finished f = run_corvexia({"extract", sample("rar5-crc.rar"), "/nonexistent/missing.rar", "-y"});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.err, "error: /nonexistent/missing.rar does not exist. No archive was extracted\n");
  EXPECT_EQ(f.out, "");
}

// Files and folders get the times their RAR headers record, to the nanosecond where RAR 5 has
// them; RAR 4 times are local times (here UTC) refined by the extended time record.
TEST(Extract, RarTimesFromTheirHeaders) {
  NEED_SAMPLES();
  struct Case {
    const char* sample;
    const char* path;
    int64_t seconds;
    long nanoseconds;
  } cases[] = {
      {"ctime5.rar", "timed.txt", 1596140819, 677675904},           // RAR 5, Unix nanoseconds
      {"rar5-times2.rar", "afile.txt", 1305052127, 899345100},      // RAR 5, Windows file time
      {"rar5-crc.rar", "stest2.txt", 1307872413, 0},                // RAR 5, Unix seconds
      {"rar3-subdirs.rar", "sub/dir1/file1.txt", 1595278893, 875008200},
      {"rar3-subdirs.rar", "sub/dir1", 1595278893, 887008500},      // a folder
  };
  for (const bool keep : {false, true}) {
    for (const Case& c : cases) {
      ScratchDir dir;
      const fs::path archive = dir / c.sample;
      fs::copy_file(sample(c.sample), archive);
      fs::permissions(archive, fs::perms::owner_write, fs::perm_options::add);
      Finished f = run_corvexia({"extract", archive.string(), "-o", (dir / "out").string(), keep ? "--keep-archive" : "-y"},
                                {{"TZ", "UTC"}});
      ASSERT_EQ(f.exit_code, 0) << c.sample << ": " << f.err;
      struct stat st {};
      ASSERT_EQ(::stat((dir / "out" / c.path).c_str(), &st), 0) << c.sample << " " << c.path;
      EXPECT_EQ(st.st_mtim.tv_sec, c.seconds) << c.sample << " " << c.path;
      EXPECT_EQ(st.st_mtim.tv_nsec, c.nanoseconds) << c.sample << " " << c.path;
    }
  }
}

// A RAR archive cut into numbered pieces (not RAR volumes) is one stream, as other formats' are.
TEST(Extract, RarCutIntoNumberedPieces) {
  NEED_SAMPLES();
  ScratchDir dir;
  ASSERT_EQ(sh("cd " + sh_quote(dir.path().string()) + " && split -b 200 -a 3 --numeric-suffixes=1 " +
               sh_quote(sample("rar3-subdirs.rar")) + " pieces.rar.").exit_code, 0);
  ASSERT_TRUE(fs::exists(dir / "pieces.rar.003"));
  Finished tested = run_corvexia({"test", (dir / "pieces.rar.001").string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.err;
  EXPECT_EQ(tested.out, "Test passed: 10 entries verified.\n");
  Finished f = run_corvexia({"extract", (dir / "pieces.rar.001").string(), "-o", (dir / "out").string(), "-y"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_FALSE(fs::exists(dir / "pieces.rar.001"));
  std::ifstream in(dir / "out/sub/dir1/file1.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}).size(), 6u);
}

// What cannot be extracted says what the file is, with the code of its kind (1: not read, 4: a
// damaged archive), and leaves it as it was: an empty file is no empty archive.
TEST(Refusals, NameWhatTheFileIsWithTheCodeOfItsKind) {
  ScratchDir dir;
  const std::string d = sh_quote(dir.path().string());
  ASSERT_EQ(sh("cd " + d + " && head -c 60000 /dev/urandom > data.bin && seq 1 5000 > words.txt"
                           " && tar cf t.tar words.txt && : > empty.7z && : > empty.tar.gz"
                           " && xz -c words.txt > plain.xz && bzip2 -c t.tar > t.tar.bz2 && zstd -q -c t.tar > t.tar.zst"
                           " && (printf 'LZIP\\001\\014'; head -c 64 /dev/zero) > t.tar.lz"
                           " && (printf '\\377\\330\\377\\340'; head -c 2000 /dev/urandom;"
                           " printf 'Rar!\\032\\007\\001\\000'; head -c 200 /dev/urandom) > photo.jpg"
                           " && zip -q cut.zip data.bin words.txt && head -c 30000 cut.zip > cut.tmp && mv cut.tmp cut.zip"
                           " && 7zz a -bso0 -bsp0 -mx0 cut.7z data.bin words.txt && head -c 40000 cut.7z > cut.tmp"
                           " && mv cut.tmp cut.7z && 7zz a -bso0 -bsp0 -mx0 -v25k split.7z data.bin && rm split.7z.002")
                .exit_code,
            0);
  struct Case {
    std::vector<std::string> args;  // the archive is the second
    int code;
    std::string text;  // in the error line
  };
  std::vector<Case> cases = {
      {{"list", "plain.xz"}, 1, "this is an xz-compressed file that does not contain a tar archive"},
      {{"list", "t.tar.lz"}, 1, "this file is compressed with lzip, which Corvexia does not read"},
      {{"extract", "t.tar.bz2", "--keep-archive"}, 1, "this file is compressed with bzip2, which Corvexia does not read"},
      {{"extract", "t.tar.zst", "-y"}, 1, "this file is compressed with zstd, which Corvexia does not read"},
      {{"extract", "empty.7z", "-y"}, 1, "empty.7z is empty: a file of 0 bytes holds no archive"},
      {{"extract", "empty.tar.gz", "-y"}, 1, "empty.tar.gz is empty: a file of 0 bytes holds no archive"},
      {{"list", "photo.jpg"}, 1, "this file is a JPEG image, not an archive Corvexia can read"},
      {{"test", "cut.zip"}, 1, "this ZIP archive looks truncated"},
      {{"test", "cut.7z"}, 1, "this 7z archive looks truncated"},
      {{"list", "split.7z.001"}, 1, "this 7z archive looks truncated"},
      {{"list", "missing.zip"}, 1, "missing.zip: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    const fs::path archive = dir / args[1];
    args[1] = archive.string();
    const bool existed = fs::exists(archive);
    const std::string before = existed ? sha256(archive) : "";
    Finished f = run_corvexia(args);
    EXPECT_EQ(f.exit_code, c.code) << args[1] << ": " << f.err;
    EXPECT_NE(f.err.find(c.text), std::string::npos) << args[1] << ": " << f.err;
    EXPECT_EQ(f.err.find("os error"), std::string::npos) << f.err;
    EXPECT_EQ(fs::exists(archive), existed) << args[1];
    if (existed) {
      EXPECT_EQ(sha256(archive), before) << args[1];
    }
    EXPECT_FALSE(fs::exists(archive.string() + ".corvexia")) << args[1];
  }
}

TEST(ArchiveArguments, AnEmptyArgumentFailsBeforeAnyArchiveIsOpened) {
  NEED_SAMPLES();
  Finished f = run_corvexia({"list", sample("rar5-crc.rar"), ""});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(f.err.starts_with("error: resolving : ")) << f.err;
}

}  // namespace
}  // namespace corvexia::cli

namespace corvexia::cli {
namespace {

// A zip made at test time from two files; none when this build cannot read ZIP archives.
std::optional<fs::path> make_zip(const ScratchDir& dir) {
  fs::create_directories(dir / "tree" / "docs");
  {
    std::ofstream numbers(dir / "tree" / "docs" / "numbers.txt");
    for (int i = 0; numbers.tellp() < 150000; ++i) numbers << (i * 7919 % 100003) << '\n';
  }
  std::ofstream(dir / "tree" / "one.txt") << "1";
  const fs::path zip = dir / "z.zip";
  if (!make_archive(Kind::Zip, dir / "tree", zip) || !reader_built(zip)) return std::nullopt;
  return zip;
}

TEST(List, ZipColumns) {
  ScratchDir dir;
  auto zip = make_zip(dir);
  if (!zip) GTEST_SKIP() << "no zip tool or no ZIP reader in this build";
  Finished f = run_corvexia({"list", zip->string()});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_NE(f.out.find("            docs/\n"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("  150.0 KB  docs/numbers.txt\n"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("       1 B  one.txt\n"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("3 entries, 150.0 KB uncompressed, "), std::string::npos) << f.out;
}

// A damaged entry: 4 with the verification's text, and the archive is left as it was.
TEST(Test, DamagedZipGivesFour) {
  ScratchDir dir;
  auto zip = make_zip(dir);
  if (!zip) GTEST_SKIP() << "no zip tool or no ZIP reader in this build";
  {
    std::fstream f(*zip, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(*zip) / 3));
    f.write("\xff\xff\xff\xff", 4);
  }
  const auto before = fs::file_size(*zip);
  Finished f = run_corvexia({"test", zip->string()});
  EXPECT_EQ(f.exit_code, 4);
  EXPECT_TRUE(f.err.starts_with("error: the archive is damaged; no files were extracted: ")) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(fs::file_size(*zip), before);
}

}  // namespace
}  // namespace corvexia::cli

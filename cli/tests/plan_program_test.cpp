// The disk-space plan on the console and `corvexia check`, end to end over tar archives made at
// test time: the plan's lines and figures, several archives, the notes on existing files, and a
// reserve larger than any disk (exit code 3, nothing modified; a started extraction keeps its
// journal). Skipped when this build has no TAR reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "session/session.h"
#include "engine/space_plan.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "util/format.h"
#include "util/paths.h"
#include "platform/paths.h"

namespace corvexia::cli {
namespace {

namespace fs = std::filesystem;
using ::corvexia::testing::ScopedEnv;
using ::corvexia::testing::ScratchDir;
using testing::Finished;
using testing::run;

// With TB as 10^12 bytes this is 2e19, more than an unsigned 64-bit byte count can hold (about
// 1.8e19). The runs that pass it therefore need the option to accept a value beyond that range and
// still report a shortfall.
constexpr const char* kHugeReserve = "20000000TB";
// Includes the line end, so a search for it in whole output also proves that the sentence closes
// its line. A line taken from lines_of needs "\n" added back before it is compared.
constexpr const char* kShortfallEnd = " more is required. Free up space or lower --keep-free.\n";

// Each test keeps the registry of started extractions in its own folder.
class Plan : public ::testing::Test {
 protected:
  // Sets the variable in the test process itself, because planned and start_without_running call
  // the session code directly, not through the built program.
  Plan() : state_("XDG_STATE_HOME", (dir_ / "state").c_str()) {}

  // Hands the child the same state folder that the fixture uses in-process, so the program can
  // find an extraction that start_without_running has begun.
  Finished corvexia(const std::vector<std::string>& args) {
    return run(CORVEXIA_BIN, args, {{"XDG_STATE_HOME", (dir_ / "state").string()}});
  }

  // A tar of a few files; name ends in .tar.
  fs::path make_tar(const std::string& name) {
    // The tree is named after the archive, so two archives made in one test don't share files.
    const fs::path tree = dir_ / ("tree-" + name);
    fs::create_directories(tree / "sub");
    // The sizes add up to 120000 + 5000 + 0 = 125000 bytes, the "125.0 KB" expected below. Three
    // files and the folder sub give the 4 entries. Changing this list changes both figures.
    const std::pair<const char*, size_t> files[] = {{"one.bin", 120000}, {"sub/two.txt", 5000}, {"three", 0}};
    for (const auto& [file, size] : files) std::ofstream(tree / file, std::ios::binary) << std::string(size, 'x');
    const fs::path archive = dir_ / name;
    run("/bin/tar", {"cf", archive.string(), "-C", tree.string(), "."});
    return archive;
  }

  // Looks for one specific message on standard error. Any other failure of `list` counts as having
  // a reader, so the test goes on and fails visibly instead of being skipped.
  bool reader_built(const fs::path& archive) {
    return corvexia({"list", archive.string()}).err.find("cannot be read by this build") == std::string::npos;
  }

  // The figures the engine plans for a new extraction of archive into its default folder.
  engine::SpacePlan planned(const fs::path& archive, bool keep) {
    // For archives with no started extraction only: std::get throws when the session holds another
    // alternative than New. The checks are EXPECT because the ASSERT macros can't be used in a
    // function that returns a value.
    auto resolved = session::resolve_archive(archive);
    EXPECT_TRUE(resolved);
    auto opened = session::open_session(resolved->archive, resolved->state, std::nullopt, false, std::nullopt, nullptr);
    EXPECT_TRUE(opened) << opened.error().chain();
    auto& s = std::get<session::Session::New>(opened->value);
    auto plan = engine::plan_space(*s.archive, s.output, false, 0, keep);
    EXPECT_TRUE(plan) << plan.error().chain();
    return *plan;
  }

  // Writes the state files of a new extraction without running it, as a run paused before its
  // first unit leaves them.
  void start_without_running(const fs::path& archive) {
    // ASSERT returns from this helper alone, not from the calling test, so the caller has to check
    // for itself that the journal exists before relying on it.
    auto resolved = session::resolve_archive(archive);
    ASSERT_TRUE(resolved);
    auto opened = session::open_session(resolved->archive, resolved->state, std::nullopt, true, std::nullopt, nullptr);
    ASSERT_TRUE(opened) << opened.error().chain();
    auto& s = std::get<session::Session::New>(opened->value);
    auto started = session::start_extraction(*s.archive, resolved->state, s.output, false, std::nullopt);
    ASSERT_TRUE(started) << started.error().chain();
  }

  // Must stay declared before state_: the initializer of state_ builds its path from dir_, and
  // members are constructed in declaration order. Destruction runs in reverse, so the folder
  // outlives the environment change.
  ScratchDir dir_;
  ScopedEnv state_;
};

std::string journal_of(const fs::path& archive) { return archive.string() + ".corvexia"; }

// Keeps blank lines and drops text after the last line end: "a\n\nb\n" gives "a", "" and "b",
// while "a\nb" gives only "a". Checks on the number of lines therefore count blank separators too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool has_prefix_line(const std::string& text, const std::string& prefix) {
  for (const std::string& line : lines_of(text))
    if (line.starts_with(prefix)) return true;
  return false;
}

TEST_F(Plan, CheckPrintsThePlanExtractWouldFollow) {
  const fs::path tar = make_tar("a.tar");
  if (!reader_built(tar)) GTEST_SKIP() << "no TAR reader in this build";
  // Planned in-process before the program runs, so the printed figures are compared with the
  // engine's own and not with constants that depend on how tar lays out the archive.
  const engine::SpacePlan removed = planned(tar, false);
  Finished f = corvexia({"check", tar.string(), "--keep-free", "1MB"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.err, "");
  const std::vector<std::string> lines = lines_of(f.out);
  ASSERT_EQ(lines.size(), 6u) << f.out;
  EXPECT_EQ(lines[0], fmt::format("a.tar  {} tar, 125.0 KB uncompressed in 4 entries",
                                  util::format_size(fs::file_size(tar))));
  // Only the label is compared, since free space can change between two readings. The same holds
  // for "available after" below.
  EXPECT_TRUE(lines[1].starts_with("  available                    ")) << f.out;
  EXPECT_EQ(lines[2], "  standard extraction needs    " + util::format_size(removed.need_if_kept));
  // The reserve is printed beside the requirement and isn't added to it, so the engine's figure
  // matches whatever --keep-free says.
  EXPECT_EQ(lines[3], "  required                     " + util::format_size(removed.need_if_removed) +
                          " (+1.0 MB reserved)");
  EXPECT_TRUE(lines[4].starts_with("  available after              ")) << f.out;
  EXPECT_EQ(lines[5], "  note: there is also enough space to keep the archive (--keep-archive)");
  EXPECT_TRUE(fs::exists(tar));
  EXPECT_FALSE(fs::exists(journal_of(tar)));

  // Without --keep-free the expected reserve is 2.0 GB, so this run needs more than that free on
  // the test volume to end with 0.
  Finished kept = corvexia({"check", tar.string(), "--keep-archive"});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  // One search over two lines: the leading line end pins the label to the start of a line, and the
  // note must follow directly.
  EXPECT_NE(kept.out.find("\n  required                     " + util::format_size(planned(tar, true).required) +
                          " (+2.0 GB reserved)\n  note: the archive is kept, so space is required for all extracted "
                          "files\n"),
            std::string::npos)
      << kept.out;
  EXPECT_EQ(kept.out.find("standard extraction needs"), std::string::npos);
}

TEST_F(Plan, CheckOfSeveralArchivesProcessesEveryOne) {
  const fs::path a = make_tar("a.tar");
  if (!reader_built(a)) GTEST_SKIP() << "no TAR reader in this build";
  const fs::path b = make_tar("b.tar");
  const std::string closing =
      "\nEach archive is checked against the space available now. Extracting one changes the space available for "
      "the next; extract checks each one again just before it starts.\n";

  // The missing archive stands in the middle, so the output for b.tar shows that an error doesn't
  // end the run, though the exit code is still 1.
  Finished f = corvexia({"c", a.string(), (dir_ / "missing.tar").string(), b.string()});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_TRUE(f.out.starts_with("a.tar  ")) << f.out;
  EXPECT_NE(f.out.find("\n\n\nb.tar  "), std::string::npos) << f.out;  // the missing one printed nothing here
  EXPECT_TRUE(f.out.ends_with(closing)) << f.out;
  EXPECT_TRUE(f.err.starts_with("error: ")) << f.err;

  Finished none = corvexia({"check", a.string(), b.string(), "--keep-free", kHugeReserve});
  EXPECT_EQ(none.exit_code, 3);
  size_t shortfalls = 0;
  for (const std::string& line : lines_of(none.out)) {
    if (!line.starts_with("Insufficient disk space: ")) continue;
    ++shortfalls;
    EXPECT_TRUE((line + "\n").ends_with(kShortfallEnd)) << line;
  }
  // Two shortfalls mean that the second archive was checked even though the first did not fit.
  EXPECT_EQ(shortfalls, 2u) << none.out;
  EXPECT_TRUE(none.out.ends_with(closing)) << none.out;

  // Quiet: the shortfall lines alone.
  Finished quiet = corvexia({"-q", "check", a.string(), b.string(), "--keep-free", kHugeReserve});
  EXPECT_EQ(quiet.exit_code, 3);
  const std::vector<std::string> lines = lines_of(quiet.out);
  // Blank lines would count here, so exactly two lines also rules out separators and the closing
  // text.
  ASSERT_EQ(lines.size(), 2u) << quiet.out;
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("Insufficient disk space: ")) << line;
}

// A destination on another volume: removing the archive frees nothing there.
TEST_F(Plan, CheckNamesADestinationOnAnotherDrive) {
  const fs::path tar = make_tar("o.tar");
  if (!reader_built(tar)) GTEST_SKIP() << "no TAR reader in this build";
  const fs::path other = "/dev/shm";
  // The case needs two distinct volumes. When the scratch folder is itself on the same volume as
  // /dev/shm, nothing would be tested.
  if (!fs::is_directory(other) || platform::same_volume(dir_.path(), other)) GTEST_SKIP() << "no second volume";
  ScratchDir out(other);
  Finished f = corvexia({"check", tar.string(), "-o", (out / "x").string(), "--keep-free", "0"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  const std::vector<std::string> lines = lines_of(f.out);
  ASSERT_GE(lines.size(), 5u) << f.out;
  // The standard need is what is required; figures start in column 32.
  ASSERT_TRUE(lines[2].starts_with("  standard extraction needs    ")) << f.out;
  // The label before the figure is 31 characters long, so substr(31) takes the figure alone. The
  // ASSERT above guarantees that the line is long enough. Both needs are equal because deleting
  // the archive gives nothing back to the destination's volume.
  EXPECT_EQ(lines[3], "  required                     " + lines[2].substr(31) + " (+0 B reserved)") << f.out;
  EXPECT_EQ(lines[4],
            "  note: the destination is on another drive, so removing the archive does not free space there");
  EXPECT_FALSE(fs::exists(out / "x"));
}

// Every format the tools here can make is planned the same way: it fits with no reserve, and a
// reserve no disk holds stops it with exit code 3 and nothing written.
TEST_F(Plan, CheckPlansEveryFormat) {
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "sub");
  // 70000 bytes exceed two xz blocks of 32768, so the tar.xz really has several blocks.
  std::ofstream(tree / "one.bin", std::ios::binary) << std::string(70000, 'y');
  std::ofstream(tree / "sub" / "two.txt") << "two";
  // The commands run inside the tree and write to its parent, which keeps the archive from being
  // packed into itself.
  const std::string in_tree = "cd '" + tree.string() + "' && ";
  const std::pair<std::string, std::string> made[] = {
      {"f.tar.gz", "tar czf ../f.tar.gz ."},
      {"f.tar.xz", "tar cf - . | xz --block-size=32768 > ../f.tar.xz"},  // several blocks
      {"f.zip", "zip -qr ../f.zip ."},
      {"f.7z", "7zz a -bso0 -bsp0 ../f.7z ."},
  };
  // Formats without a reader are passed over one by one; the test counts as skipped only if none
  // was planned.
  size_t planned_formats = 0;
  for (const auto& [name, command] : made) {
    SCOPED_TRACE(name);
    ASSERT_EQ(run("/bin/sh", {"-c", in_tree + command}).exit_code, 0);
    const fs::path archive = dir_ / name;
    if (!reader_built(archive)) continue;
    ++planned_formats;
    Finished fits = corvexia({"check", archive.string(), "--keep-free", "0"});
    EXPECT_EQ(fits.exit_code, 0) << fits.err;
    EXPECT_TRUE(has_prefix_line(fits.out, "  required                     ")) << fits.out;
    EXPECT_TRUE(has_prefix_line(fits.out, "  available after              ")) << fits.out;
    Finished none = corvexia({"-q", "extract", archive.string(), "-y", "--keep-free", kHugeReserve});
    EXPECT_EQ(none.exit_code, 3) << none.err;
    EXPECT_TRUE(none.out.starts_with("Insufficient disk space: ")) << none.out;
    EXPECT_FALSE(fs::exists(journal_of(archive)));
    EXPECT_TRUE(fs::exists(archive));
  }
  if (planned_formats == 0) GTEST_SKIP() << "no reader for these formats in this build";
}

TEST_F(Plan, CheckNotesFilesAlreadyInTheDestination) {
  const fs::path tar = make_tar("n.tar");
  if (!reader_built(tar)) GTEST_SKIP() << "no TAR reader in this build";
  // The default destination of n.tar is the folder n beside it. The folders made here already
  // exist as well, but the expected note counts 1, so only files are counted.
  fs::create_directories(dir_ / "n" / "sub");
  std::ofstream(dir_ / "n" / "one.bin") << "old";
  Finished f = corvexia({"check", tar.string()});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_TRUE(f.out.ends_with(
      "  note: 1 file already exists in the destination; extract with --replace to replace existing files\n"))
      << f.out;
  std::ofstream(dir_ / "n" / "sub" / "two.txt") << "old";
  Finished replaced = corvexia({"check", tar.string(), "--replace"});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_TRUE(replaced.out.ends_with("  note: 2 existing files will be replaced\n")) << replaced.out;
}

// A reserve no disk holds: a new extraction stops before it writes anything.
TEST_F(Plan, NewExtractionShortOfSpaceStopsWithNoJournal) {
  const fs::path tar = make_tar("s.tar");
  if (!reader_built(tar)) GTEST_SKIP() << "no TAR reader in this build";
  // Taken before the run, to show afterwards that the archive has not been shortened.
  const uintmax_t size = fs::file_size(tar);
  Finished f = corvexia({"extract", tar.string(), "-y", "--keep-free", kHugeReserve});
  EXPECT_EQ(f.exit_code, 3) << f.err;
  // A shortfall is reported on standard output with exit code 3, and standard error stays empty,
  // unlike an error with exit code 1.
  EXPECT_EQ(f.err, "");
  EXPECT_TRUE(has_prefix_line(f.out, "Insufficient disk space: ")) << f.out;
  EXPECT_NE(f.out.find(kShortfallEnd), std::string::npos) << f.out;
  EXPECT_FALSE(fs::exists(journal_of(tar)));
  EXPECT_FALSE(fs::exists(dir_ / "s"));
  EXPECT_EQ(fs::file_size(tar), size);

  Finished check = corvexia({"check", tar.string(), "--keep-free", kHugeReserve});
  EXPECT_EQ(check.exit_code, 3);
}

// The same on a started extraction: it stops with its journal kept, and a plan that fits resumes.
TEST_F(Plan, ResumedExtractionShortOfSpaceKeepsItsJournal) {
  const fs::path tar = make_tar("r.tar");
  if (!reader_built(tar)) GTEST_SKIP() << "no TAR reader in this build";
  start_without_running(tar);
  ASSERT_TRUE(fs::exists(journal_of(tar)));

  Finished check = corvexia({"check", tar.string()});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // No unit has been extracted yet, so the whole 125000 bytes remain.
  EXPECT_TRUE(has_prefix_line(check.out, "  resuming: 125.0 KB of 125.0 KB remaining")) << check.out;
  EXPECT_EQ(check.out.find("enough space to keep the archive"), std::string::npos) << check.out;

  Finished short_check = corvexia({"check", tar.string(), "--keep-free", kHugeReserve});
  EXPECT_EQ(short_check.exit_code, 3);
  // Refused as an error with exit code 1, before any plan is printed, whereas a lack of space
  // gives 3.
  Finished keep = corvexia({"check", tar.string(), "--keep-archive"});
  EXPECT_EQ(keep.exit_code, 1);
  EXPECT_EQ(keep.err,
            "error: this archive is partially extracted in place, so part of it is already removed and it cannot be "
            "kept. Resume without --keep-archive, or run restore first\n");
  EXPECT_EQ(keep.out, "");

  // No -y here, unlike the new extraction above: standard input is /dev/null, so resuming must get
  // by without an answer.
  Finished f = corvexia({"extract", tar.string(), "--keep-free", kHugeReserve});
  EXPECT_EQ(f.exit_code, 3) << f.err;
  EXPECT_EQ(f.err, "");
  EXPECT_TRUE(has_prefix_line(f.out, "Insufficient disk space: ")) << f.out;
  EXPECT_TRUE(fs::exists(journal_of(tar)));
  EXPECT_TRUE(fs::exists(tar));

  // Continues from the journal that the stopped run left. Finishing removes it, and the full size
  // of one.bin shows that its data arrived.
  Finished resumed = corvexia({"extract", tar.string(), "--keep-free", "0"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_FALSE(fs::exists(journal_of(tar)));
  EXPECT_EQ(fs::file_size(dir_ / "r" / "one.bin"), 120000u);
}

}  // namespace
}  // namespace corvexia::cli

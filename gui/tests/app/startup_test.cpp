/*
 * Checks how command-line words turn into either parsed arguments or an exit code with text on one
 * of two streams. Most tests call parse_args in this process through a helper that captures both
 * streams, and accepted lines go on through launch_mode to the mode the program would start in. A
 * refused line has no args, so its outcome is read from exit_code and the captured text. The last
 * test runs the built program and expects the same codes and streams from it.
 */
#include "app/startup.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace corvexia::gui::startup {
namespace {

struct Parse {
  ParsedArgs parsed;
  std::string out, err;
};

// The streams get their text while parse_args runs inside the initialiser, so out and err start
// empty there and are filled only afterwards.
Parse parse(const std::vector<std::string>& words) {
  std::ostringstream out, err;
  Parse p{parse_args(words, out, err), {}, {}};
  p.out = out.str();
  p.err = err.str();
  return p;
}

using Paths = std::vector<fs::path>;

TEST(CommandLine, AcceptedLinesAndTheirLaunchModes) {
  // The rows fix three rules. A list option given twice adds to one list, so two --extract-here
  // with a path each equal one with both paths. --keep-archive sets the Task's flag whether it
  // stands before or after the extract option. No words at all still open the program, without a
  // path.
  const struct {
    std::vector<std::string> words;
    LaunchMode mode;
  } cases[] = {
      {{}, Open{}},
      {{"a.zip"}, Open{fs::path("a.zip")}},
      {{"--extract-here", "a.zip", "b.7z"}, Task{Paths{"a.zip", "b.7z"}, TaskKind::ExtractHere, false, {}}},
      {{"--extract-here", "a.zip", "--extract-here", "b.7z"},
       Task{Paths{"a.zip", "b.7z"}, TaskKind::ExtractHere, false, {}}},
      {{"--extract-files", "a.zip", "--keep-archive"}, Task{Paths{"a.zip"}, TaskKind::ExtractFiles, true, {}}},
      {{"--keep-archive", "--extract-here", "a.zip"}, Task{Paths{"a.zip"}, TaskKind::ExtractHere, true, {}}},
      {{"--extract-to", "a.zip", "b.zip"}, Task{Paths{"a.zip", "b.zip"}, TaskKind::ExtractTo, false, {}}},
      {{"--test", "a.zip"}, Task{Paths{"a.zip"}, TaskKind::Test, false, {}}},
      {{"--register-shell"}, RegisterShell{}},
      {{"--unregister-shell"}, UnregisterShell{}},
      // Paths are bytes, passed on unchanged.
      {{"\xff\xfe.zip"}, Open{fs::path("\xff\xfe.zip")}},
  };
  for (const auto& c : cases) {
    Parse p = parse(c.words);
    // Stops the test when a line is refused, because the next check dereferences args.
    ASSERT_TRUE(p.parsed.args) << ::testing::PrintToString(c.words) << p.err;
    EXPECT_EQ(launch_mode(*p.parsed.args), c.mode) << ::testing::PrintToString(c.words);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
  }
}

// An option that was not given stays nullopt rather than becoming an empty list, so the two cases
// can be told apart.
TEST(CommandLine, AbsentListsAreNoneAndPresentOnesHoldPaths) {
  Parse p = parse({"--extract-to", "a.zip"});
  ASSERT_TRUE(p.parsed.args);
  EXPECT_EQ(p.parsed.args->extract_here, std::nullopt);
  EXPECT_EQ(p.parsed.args->test, std::nullopt);
  EXPECT_EQ(p.parsed.args->archive, std::nullopt);
  EXPECT_EQ(p.parsed.args->extract_to, Paths{"a.zip"});
}

TEST(CommandLine, UsageErrorsEndWithCodeTwoAndTheParsersMessage) {
  // --keep-archive needs an extract option, so it is refused alone and beside --test. Two
  // different tasks, or a task beside a lone path, are refused too. Repeating a flag is an error
  // even where repeating --extract-here with a path each time is not.
  const std::vector<std::vector<std::string>> cases = {
      {"--test", "a.zip", "--keep-archive"},
      {"--keep-archive"},
      {"a.zip", "--test", "b.zip"},
      {"--extract-here", "a.zip", "--extract-to", "b.zip"},
      {"--register-shell", "--unregister-shell"},
      {"--register-shell", "a.zip"},
      {"--no-such-option"},
      {"a.zip", "b.zip"},
      {"--extract-here"},
      // A list ends at the next option: one right after a list option leaves the list empty
      // (the option is never taken for an archive).
      {"--extract-to", "--keep-archive", "a.zip"},
      {"--extract-here", "--extract-here", "a.zip"},
      {"--test", "-x"},
      {"--keep-archive", "--keep-archive", "--extract-here", "a.zip"},
      {"--register-shell", "--register-shell"},
      {"-platformpluginpath", "/tmp"},
  };
  for (const auto& words : cases) {
    Parse p = parse(words);
    EXPECT_FALSE(p.parsed.args) << ::testing::PrintToString(words);
    EXPECT_EQ(p.parsed.exit_code, 2) << ::testing::PrintToString(words);
    EXPECT_EQ(p.out, "") << ::testing::PrintToString(words);
    EXPECT_NE(p.err, "") << ::testing::PrintToString(words);
  }
}

TEST(CommandLine, HelpAndVersionOnStandardOutput) {
  Parse version = parse({"--version"});
  EXPECT_FALSE(version.parsed.args);
  EXPECT_EQ(version.parsed.exit_code, 0);
  // The version is a literal here and again in the run of the built program below, so both change
  // with the program's version.
  EXPECT_EQ(version.out, "0.1.10\n");
  EXPECT_EQ(version.err, "");

  Parse help = parse({"--help"});
  EXPECT_EQ(help.parsed.exit_code, 0);
  EXPECT_EQ(help.err, "");
  const std::string_view texts[] = {
      "Extract large archives in place, removing the archive progressively.",
      "The archive to open, or any part of a split archive",
      "Extract into the folder each archive is in",
      "Extract into a new folder named after each archive",
      "Ask for a folder, then extract every archive into it",
      "Check every file for damage, without writing anything",
      "With an extract option: keep the archive, removing nothing",
      "Add Corvexia to the file manager's right-click menu, then exit",
      "Remove Corvexia from the file manager's right-click menu, then exit",
  };
  // Each search starts at the top of the help, and its position may not lie before the previous
  // one. A text that moved up would give a smaller position and fail.
  size_t previous = 0;
  for (std::string_view text : texts) {
    const size_t at = help.out.find(text);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GE(at, previous) << text;  // in the order of the definition
    previous = at;
  }
  // Every path argument is named ARCHIVE, the positional one too.
  EXPECT_EQ(help.out.find("TEXT"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("archive ARCHIVE"), std::string::npos) << help.out;
}

// The built program: the same exit codes and streams, and Qt never sees the user's words.
TEST(CommandLine, TheProgramExitsBeforeQtStarts) {
  using cli::testing::run;
  auto version = run(CORVEXIA_GUI_BIN, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "0.1.10\n");
  auto bad = run(CORVEXIA_GUI_BIN, {"--keep-archive"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("--keep-archive"), std::string::npos) << bad.err;
  // Qt itself knows this option and would take the next word as its value. Exit code 2 shows that
  // the program's own parser refused it first.
  auto qt_option = run(CORVEXIA_GUI_BIN, {"-platformpluginpath", "/nonexistent"});
  EXPECT_EQ(qt_option.exit_code, 2);
}

}  // namespace
}  // namespace corvexia::gui::startup

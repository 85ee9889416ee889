// The built program end to end: exit codes, help, usage errors, completion scripts that load in
// their shells, the manual page, console styles and broken pipes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "process.h"
#include "support/scratch_dir.h"

namespace corvexia::cli {
namespace {

namespace fs = std::filesystem;
using testing::Finished;
using testing::have_tool;
using testing::run;
using testing::run_corvexia;
using testing::run_on_pty;
using testing::sh;


using TempDir = ::corvexia::testing::ScratchDir;

// The program reached through a link with another file name.
std::string linked_program(const TempDir& dir, const std::string& name) {
  // Creating the link throws if the name is already there, so each name can be used once per
  // scratch folder.
  const fs::path link = dir.path() / name;
  fs::create_symlink(CORVEXIA_BIN, link);
  return link.string();
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the
// file. A tool started afterwards therefore reads the complete text.
std::string write_file(const TempDir& dir, const std::string& name, const std::string& text) {
  const fs::path path = dir.path() / name;
  std::ofstream(path) << text;
  return path.string();
}

// Running without a command counts as a usage error: the help goes to standard error and the exit
// code is 2. The missing "Exit status:" section is what tells the short help from the long one.
TEST(Program, NoArgumentsPrintsShortHelpOnStandardError) {
  Finished f = run_corvexia({});
  EXPECT_EQ(f.exit_code, 2);
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(f.err.starts_with("Extract large archives in place, removing the archive progressively.\n")) << f.err;
  EXPECT_NE(f.err.find("Usage: corvexia [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_EQ(f.err.find("Exit status:"), std::string::npos);
}

TEST(Program, LongHelpHasExamplesAndExitStatuses) {
  Finished f = run_corvexia({"--help"});
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_EQ(f.err, "");
  EXPECT_NE(f.out.find("\nExamples:\n"), std::string::npos);
  EXPECT_NE(f.out.find("\nExit status:\n  0    success\n"), std::string::npos);
  EXPECT_NE(f.out.find("  130  paused with Ctrl+C; run the same command to resume\n"), std::string::npos);
  // The examples use paths of this system.
  EXPECT_NE(f.out.find("corvexia x game.7z.001 -o ~/Games"), std::string::npos) << f.out;
  EXPECT_EQ(f.out.find("D:\\"), std::string::npos) << f.out;
}

// The command x alone is a usage error because its archive is missing, so this also shows that -V
// wins over the check for required arguments.
TEST(Program, VersionAfterASubcommand) {
  Finished f = run_corvexia({"x", "-V"});
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_EQ(f.out, "corvexia 0.1.10\n");
}

// The cases cover two options that exclude each other, a value that fails to parse and a flag
// given twice. In each case nothing may reach standard output.
TEST(Program, UsageErrorsEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"extract", "a", "--replace", "--skip-existing"},
       "error: the argument '--replace' cannot be used with '--skip-existing'"},
      {{"extract", "a", "--keep-free", "1e3"},
       "error: invalid value '1e3' for '--keep-free <SIZE>': unknown unit in '1e3'. Use B, KB, MB, GB or TB"},
      {{"extract", "a", "-y", "-y"}, "error: the argument '--yes' cannot be used multiple times"},
  };
  for (const Case& c : cases) {
    Finished f = run_corvexia(c.args);
    EXPECT_EQ(f.exit_code, 2);
    EXPECT_EQ(f.out, "");
    // Only the first line is compared, so usage text may follow it. Without a newline, find gives
    // npos and substr keeps the whole text.
    EXPECT_EQ(f.err.substr(0, f.err.find('\n')), c.first_line);
  }
}

// Subcommands whose engine side is not built yet parse fully and fail with 1.
TEST(Program, ClosedPipeIsNotAnError) {
  // The read end is closed before the fork, so neither process holds a reader and a write into the
  // pipe fails instead of being buffered.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    // Descriptor 1 is now a copy of the write end, so the help text goes into the pipe that has no
    // reader.
    testing::exec_program(CORVEXIA_BIN, {"--help"});
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit. A child killed by SIGPIPE stops the test
  // here, and the message names the signal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Program, DocumentsReportFailedWrites) {
  // Writes to /dev/full fail with ENOSPC, which stands for a full disk. The shell is needed for
  // the redirection.
  Finished man = sh(std::string(CORVEXIA_BIN) + " man > /dev/full");
  EXPECT_EQ(man.exit_code, 1);
  EXPECT_EQ(man.err, "error: writing the manual page: No space left on device\n");
  Finished completions = sh(std::string(CORVEXIA_BIN) + " completions zsh > /dev/full");
  EXPECT_EQ(completions.exit_code, 1);
  EXPECT_EQ(completions.err, "error: failed to write completion file\n");
  // A reader that went away is no failure.
  Finished piped = sh("(sleep 0.2; " + std::string(CORVEXIA_BIN) + " man; echo \"rc=$?\" >&2) | true");
  // The sleep gives "true" time to exit, so the pipe has lost its reader by the time the page is
  // written. The exit code is echoed to standard error because standard output is that broken
  // pipe, and the pipeline itself would report the status of "true".
  EXPECT_EQ(piped.err, "rc=0\n");
}

TEST(Styles, OnATerminalOnly) {
  // A refusal: restore of an archive that was never extracted.
  const std::string refusal = " is not partially extracted; there is nothing to restore";
  // On the pseudo-terminal the error line is looked for in the single output stream, hence the
  // searches in tty.out rather than in err.
  Finished tty = run_on_pty({"restore", "a.zip"}, {{"TERM", "xterm"}});
  EXPECT_EQ(tty.exit_code, 1);
  // Bold and red are switched on separately and reset right after the colon, so the message itself
  // is plain. The slash starts the absolute path that the relative a.zip was turned into.
  EXPECT_NE(tty.out.find("\x1b[1m\x1b[31merror:\x1b[0m /"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find(refusal), std::string::npos) << tty.out;

  Finished dumb = run_on_pty({"restore", "a.zip"}, {{"TERM", "dumb"}});
  EXPECT_EQ(dumb.exit_code, 1);
  EXPECT_NE(dumb.out.find("error: /"), std::string::npos) << dumb.out;
  EXPECT_EQ(dumb.out.find("\x1b["), std::string::npos) << dumb.out;

  // TERM still names a capable terminal here, so the redirection alone has to turn the styles off.
  Finished redirected = run_corvexia({"restore", "a.zip"}, {{"TERM", "xterm"}});
  EXPECT_TRUE(redirected.err.starts_with("error: /")) << redirected.err;
  EXPECT_TRUE(redirected.err.ends_with(refusal + "\n")) << redirected.err;

  // Errors from argument parsing carry the same style as errors from running a command, but end
  // with 2 instead of 1.
  Finished usage = run_on_pty({"x"}, {{"TERM", "xterm"}});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.out.find("\x1b[1m\x1b[31merror:\x1b[0m the following required"), std::string::npos) << usage.out;
}

TEST(Completions, EveryShellGetsAScript) {
  for (const std::string shell : {"bash", "elvish", "fish", "powershell", "zsh"}) {
    Finished f = run_corvexia({"completions", shell});
    EXPECT_EQ(f.exit_code, 0) << shell;
    EXPECT_EQ(f.err, "") << shell;
    EXPECT_NE(f.out.find("corvexia"), std::string::npos) << shell;
    // An option name in the script shows that it covers the options of the subcommands and not
    // just the program name.
    EXPECT_NE(f.out.find("keep-free"), std::string::npos) << shell;
  }
}

TEST(Completions, ProgramNamedCxCompletesAsCx) {
  TempDir dir;
  struct Case {
    std::string file;
    std::string name;
  };
  // The extension is dropped before the name is compared, so cx.exe counts as cx. The comparison
  // is case-sensitive, and a name other than cx, such as CX or cvx, falls back to corvexia.
  for (const Case& c : {Case{"cx", "cx"}, Case{"cx.exe", "cx"}, Case{"CX", "corvexia"}, Case{"cvx", "corvexia"}}) {
    Finished f = run(linked_program(dir, c.file), {"completions", "bash"});
    EXPECT_EQ(f.exit_code, 0);
    // The name to complete is the last word of the registration line, just before the closing
    // "fi". The function name checked next must be built from the same name.
    EXPECT_TRUE(f.out.ends_with(" " + c.name + "\nfi\n")) << c.file << "\n" << f.out;
    EXPECT_NE(f.out.find("_" + c.name + "() {"), std::string::npos) << c.file;
  }
  Finished ps = run(linked_program(dir, "cx.ps1"), {"completions", "powershell"});
  EXPECT_NE(ps.out.find("Register-ArgumentCompleter -Native -CommandName 'cx' "), std::string::npos) << ps.out;
}

TEST(Completions, BashLoadsAndCompletes) {
  if (!have_tool("bash")) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  Finished script = run(linked_program(dir, "cx"), {"completions", "bash"});
  const std::string file = write_file(dir, "cx.bash", script.out);
  EXPECT_EQ(sh("bash -n " + file).exit_code, 0);
  // The show function fills COMP_WORDS and COMP_CWORD as bash does when Tab is pressed, calls _cx
  // directly and prints COMPREPLY on one line. For "show cx ex" the words are (cx ex) and the
  // index is 2 - 1 = 1, the word being typed.
  const std::string probe =
      "source " + file +
      "\n"
      "show() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _cx; echo \"${COMPREPLY[*]}\"; }\n"
      "show cx ex\nshow cx x --ke\nshow cx completions ''\nshow cx -q rest\nshow cx c a.zip --s\n"
      "complete -p cx\n";
  // The probe is passed as one argument, so its quotes and dollar signs reach bash without another
  // shell expanding them.
  Finished f = run("/bin/bash", {"-c", probe});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  // There is one line per probe: --ke matches two options, a command still completes after -q, and
  // the alias c offers options after its archive. The last line is the registration printed by
  // "complete -p".
  EXPECT_EQ(f.out,
            "extract\n--keep-archive --keep-free\nbash elvish fish powershell zsh\nrestore\n--skip-existing\n"
            "complete -o bashdefault -o default -o nosort -F _cx cx\n");
}

TEST(Completions, ZshLoads) {
  if (!have_tool("zsh")) GTEST_SKIP() << "zsh is not installed";
  TempDir dir;
  const std::string file = write_file(dir, "_cx", run(linked_program(dir, "cx"), {"completions", "zsh"}).out);
  // With -n the script is parsed but not run. The second run executes it with -f, which skips the
  // user's startup files, so compdef is not defined and an empty function takes its place.
  Finished f = sh("zsh -n " + file);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  // Loading it defines the function and its command list.
  Finished loaded = run("/bin/sh", {"-c", "zsh -f -c 'compdef() { :; }; source " + file +
                                              "; whence -w _cx _cx_commands'"});
  EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "_cx: function\n_cx_commands: function\n");
}

TEST(Completions, FishLoadsAndCompletes) {
  if (!have_tool("fish")) GTEST_SKIP() << "fish is not installed";
  TempDir dir;
  const std::string file = write_file(dir, "cx.fish", run(linked_program(dir, "cx"), {"completions", "fish"}).out);
  EXPECT_EQ(sh("fish -n " + file).exit_code, 0);
  // "complete -C" prints the candidates for a command line without an interactive session, with a
  // tab before the description. The shell names have no description, so powershell stands alone.
  Finished f = sh("fish --no-config -c 'source " + file +
                                         "; complete -C \"cx ex\"; complete -C \"cx x --skip\"; complete -C \"cx "
                                         "completions p\"'");
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out,
            "extract\tExtract an archive, removing it progressively\n--skip-existing\tKeep files that already exist in "
            "the destination folder. The archive's copies of them are extracted and then discarded, so when the "
            "archive is removed, they are not kept anywhere\npowershell\n");
}

TEST(Completions, ElvishLoadsAndCompletes) {
  if (!have_tool("elvish")) GTEST_SKIP() << "elvish is not installed";
  TempDir dir;
  std::string script = run(linked_program(dir, "cx"), {"completions", "elvish"}).out;
  // Outside the interactive editor there is no edit: module; stand in for the two names used.
  const std::string hook = "set edit:completion:arg-completer[cx] =";
  // The position is used in the replacement below, where npos would throw, so the test has to stop
  // here when the text is absent.
  ASSERT_NE(script.find(hook), std::string::npos);
  script.replace(script.find(hook), hook.size(), "var completer =");
  // The loop ends because the new text no longer contains the "edit:" prefix it searches for.
  for (size_t at; (at = script.find("edit:complex-candidate")) != std::string::npos;)
    script.replace(at, std::string("edit:complex-candidate").size(), "complex-candidate");
  // The replacement function must be defined ahead of the script that calls it. It passes on the
  // text and drops the display part, so the output holds bare candidates.
  script = "fn complex-candidate {|text &display=''| put $text }\n" + script +
           "\necho (str:join ' ' [($completer cx ex)])\n"
           "echo (str:join ' ' [($completer cx completions '')])\n";
  const std::string file = write_file(dir, "cx.elv", script);
  Finished f = sh("elvish -norc " + file);
  EXPECT_EQ(f.exit_code, 0) << f.err << script;
  // The completer returns all candidates although "ex" was typed, since matching against the typed
  // text is left to the Elvish editor.
  EXPECT_TRUE(f.out.starts_with("-q --quiet -h --help -V --version extract x check c list l test t restore "
                                 "completions man help\n"))
      << f.out;
  EXPECT_TRUE(f.out.ends_with("\n-q --quiet -h --help -V --version bash elvish fish powershell zsh\n")) << f.out;
}

TEST(ManPage, PassesGroffWithoutWarnings) {
  if (!have_tool("groff")) GTEST_SKIP() << "groff is not installed";
  TempDir dir;
  Finished man = run_corvexia({"man"});
  ASSERT_EQ(man.exit_code, 0);
  EXPECT_NE(man.out.find(".TH corvexia 1"), std::string::npos);
  // In the page source hyphens are written as \-, so groff prints real minus signs that can be
  // copied into a shell.
  EXPECT_NE(man.out.find("\\-\\-keep\\-free"), std::string::npos);
  const std::string file = write_file(dir, "corvexia.1", man.out);
  // All warnings are on with -ww and -z drops the formatted page, so empty standard error means
  // that there were no complaints.
  Finished groff = sh("groff -man -ww -z " + file);
  EXPECT_EQ(groff.exit_code, 0);
  EXPECT_EQ(groff.err, "");
  // The options after -P go to the terminal driver and turn off bold, underline and overstriking,
  // so the example can be found as plain text.
  Finished text = sh("groff -man -Tutf8 -P-cbou " + file);
  EXPECT_NE(text.out.find("corvexia x game.7z.001 -o ~/Games"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace corvexia::cli

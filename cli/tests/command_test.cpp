/*
 * Checks how argument lists become either a filled command record or a text to print with an exit
 * code. Most tests call the parser directly, without starting the program, and look at the
 * outcome's record, exit code and two output texts. Usage errors are rows of a table that share
 * one test body, while successful parses are read out of the command variant. The password
 * variable is process-wide state, so the fixture clears it around its tests. The last tests check
 * the help text itself, its columns and its wrapping.
 */
#include "command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "help.h"

namespace corvexia::cli {
namespace {

// Puts a program path in front, as the parser expects the full argument list with the program name
// first. The vector is taken by value, so the insertion does not touch the caller's list. Styling
// is off, which lets the tests compare plain text.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/corvexia");
  return parse_args(args, false, 0);
}

// Keeps CORVEXIA_PASSWORD out of the parses unless a test sets it.
class CommandLine : public ::testing::Test {
 protected:
  // Clears a value inherited from the shell that started the tests; otherwise a parse without -p
  // could pick up a password.
  void SetUp() override { ::unsetenv("CORVEXIA_PASSWORD"); }
  // Removes what the test itself set, so the value does not reach later tests in the same process.
  void TearDown() override { ::unsetenv("CORVEXIA_PASSWORD"); }
};

struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // the error line after "error: "
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the row in its
// output; without it a failing row would appear as raw bytes. The arguments are printed unquoted,
// so one that holds a space looks like two.
void PrintTo(const UsageCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

// Deriving from the fixture makes each row start without the password variable, as the other
// parses do.
class UsageErrors : public CommandLine, public ::testing::WithParamInterface<UsageCase> {};

// The whole error is framed: the row's message must be followed at once by a blank line and the
// usage, so extra words after the message fail the row too. Standard output must stay empty, so
// that a script reading it never takes an error for a result.
TEST_P(UsageErrors, EndWithCodeTwoAndTheMessage) {
  ParseOutcome got = parse(GetParam().args);
  EXPECT_FALSE(got.cli.has_value());
  EXPECT_EQ(got.exit_code, 2);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.starts_with("error: " + GetParam().message + "\n\nUsage: ")) << got.err;
  EXPECT_TRUE(got.err.ends_with("\n\nFor more information, try '--help'.\n")) << got.err;
}

// Each row becomes a test of its own. In a conflict the option given first is named first, so
// swapping the two swaps the message. A repeated option is reported by its long name and value
// placeholder, also when it was typed once short and once long, or once on each side of the
// subcommand. A bad size is quoted as typed, leading space included, while the size parser's own
// message has it trimmed. Unknown options are named without their value, and shell names are
// case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageErrors,
    ::testing::Values(
        UsageCase{{"extract", "a", "--replace", "--skip-existing"},
                  "the argument '--replace' cannot be used with '--skip-existing'"},
        UsageCase{{"x", "a", "--skip-existing", "--replace"},
                  "the argument '--skip-existing' cannot be used with '--replace'"},
        UsageCase{{"check", "--replace", "a", "--skip-existing"},
                  "the argument '--replace' cannot be used with '--skip-existing'"},
        UsageCase{{"extract", "a", "--keep-free", "1e3"},
                  "invalid value '1e3' for '--keep-free <SIZE>': unknown unit in '1e3'. Use B, KB, MB, GB or TB"},
        UsageCase{{"c", "a", "--keep-free= 1.2.3GB"},
                  "invalid value ' 1.2.3GB' for '--keep-free <SIZE>': '1.2.3GB' is not a valid size, such as 500MB "
                  "or 2GB"},
        UsageCase{{"extract", "a", "--keep-free", "\xff"},
                  "invalid UTF-8 was detected in the value of '--keep-free <SIZE>'"},
        UsageCase{{"extract", "a", "-y", "-y"}, "the argument '--yes' cannot be used multiple times"},
        UsageCase{{"-q", "extract", "a", "-q"}, "the argument '--quiet' cannot be used multiple times"},
        UsageCase{{"x", "a", "-o", "d", "--output", "e"}, "the argument '--output <DIR>' cannot be used multiple times"},
        UsageCase{{"x", "a", "--yes=false"}, "unexpected value for '--yes' found; no more were expected"},
        UsageCase{{"x", "a", "--keep-free"}, "a value is required for '--keep-free <SIZE>' but none was supplied"},
        UsageCase{{"-q"}, "'corvexia' requires a subcommand but one was not provided\n  [subcommands: extract, x, "
                          "check, c, list, l, test, t, restore, completions, man, help]"},
        UsageCase{{"unpack", "a"}, "unrecognized subcommand 'unpack'"},
        UsageCase{{"extract"}, "the following required arguments were not provided:\n  <ARCHIVE>..."},
        UsageCase{{"list"}, "the following required arguments were not provided:\n  <ARCHIVE>..."},
        UsageCase{{"restore"}, "the following required arguments were not provided:\n  <ARCHIVE>"},
        UsageCase{{"completions"}, "the following required arguments were not provided:\n  <SHELL>"},
        UsageCase{{"restore", "a", "b"}, "unexpected argument 'b' found"},
        UsageCase{{"completions", "bash", "zsh"}, "unexpected argument 'zsh' found"},
        UsageCase{{"check", "a", "--yes"}, "unexpected argument '--yes' found"},
        UsageCase{{"restore", "a", "-p", "hunter2"}, "unexpected argument '-p' found"},
        UsageCase{{"list", "a", "--verify-first"}, "unexpected argument '--verify-first' found"},
        UsageCase{{"x", "a", "--bogus=hunter2"}, "unexpected argument '--bogus' found"},
        UsageCase{{"completions", "Bash"},
                  "invalid value 'Bash' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]"},
        UsageCase{{"completions", "tcsh"},
                  "invalid value 'tcsh' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]"},
        UsageCase{{"help", "unpack"}, "unrecognized subcommand 'unpack'"}));

TEST_F(CommandLine, UsageLineNamesTheCommandAsStarted) {
  // Only the last part of the path, "cx", appears in the usage line, and the alias "x" is shown
  // under its full name, "extract".
  ParseOutcome got = parse_args({"/opt/bin/cx", "x"}, false, 0);
  EXPECT_NE(got.err.find("\n\nUsage: cx extract [OPTIONS] <ARCHIVE>...\n"), std::string::npos) << got.err;
}

TEST_F(CommandLine, StylesOnlyTheErrorLabel) {
  // True turns styling on. The reset sequence directly after "error:" shows that the style ends
  // there and the message itself stays plain.
  ParseOutcome got = parse_args({"corvexia", "x"}, true, 0);
  EXPECT_TRUE(got.err.starts_with("\x1b[")) << got.err;
  EXPECT_NE(got.err.find("error:\x1b[0m the following required"), std::string::npos) << got.err;
}

TEST_F(CommandLine, PasswordNeverAppearsInErrors) {
  ::setenv("CORVEXIA_PASSWORD", "env-secret", 1);
  // Each list fails for a different reason: a repeated option, a bad size beside a good password,
  // an option that list does not take, a command that takes no password, and invalid UTF-8 inside
  // the password. "secret" is part of both the typed values and the environment's, so one search
  // covers both sources.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"x", "a", "-p", "opt-secret", "-p", "opt-secret"},
           {"x", "a", "--password=opt-secret", "--keep-free", "zz"},
           {"list", "a", "-p", "opt-secret", "--replace"},
           {"restore", "a", "-p", "opt-secret"},
           {"t", "a", "-p", "opt\xff-secret"}}) {
    ParseOutcome got = parse(args);
    EXPECT_EQ(got.exit_code, 2);
    EXPECT_EQ(got.err.find("secret"), std::string::npos) << got.err;
  }
  // Help may name the variable, but must not show its current value, which is still set at this
  // point.
  ParseOutcome help = parse({"extract", "--help"});
  EXPECT_NE(help.out.find("[env: CORVEXIA_PASSWORD]"), std::string::npos);
  EXPECT_EQ(help.out.find("env-secret"), std::string::npos);
}

TEST_F(CommandLine, AliasesFillTheSameRecords) {
  for (const std::string name : {"extract", "x"}) {
    // Archives stand before and after the options on purpose: they are collected in the order
    // given, and the repeated a.zip is kept rather than merged.
    ParseOutcome got = parse({name, "a.zip", "-o", "out", "-p", "pw", "--keep-archive", "--replace", "--verify-first",
                              "--keep-free", "10GB", "-y", "b.zip", "a.zip"});
    ASSERT_TRUE(got.cli) << got.err;
    const auto& e = std::get<Extract>(got.cli->command);
    EXPECT_EQ(e.target.archives, (std::vector<fs::path>{"a.zip", "b.zip", "a.zip"}));
    EXPECT_EQ(e.target.output, fs::path("out"));
    EXPECT_EQ(e.target.secret.password, "pw");
    EXPECT_TRUE(e.keep.keep_archive);
    EXPECT_TRUE(e.existing.replace);
    EXPECT_FALSE(e.existing.skip_existing);
    EXPECT_TRUE(e.verify_first);
    EXPECT_EQ(e.space.keep_free, 10000000000ull);
    EXPECT_TRUE(e.yes);
    EXPECT_FALSE(got.cli->quiet);
  }
  for (const std::string name : {"check", "c"}) {
    // Zero needs no unit, and it must be stored as a real reserve of zero bytes rather than
    // replaced by the default.
    ParseOutcome got = parse({name, "a.zip", "--skip-existing", "--keep-free", "0"});
    ASSERT_TRUE(got.cli) << got.err;
    const auto& c = std::get<Check>(got.cli->command);
    EXPECT_TRUE(c.existing.skip_existing);
    EXPECT_EQ(c.space.keep_free, 0u);
    // Holds only because the fixture cleared the variable; a missing password stays distinct from
    // an empty one.
    EXPECT_FALSE(c.target.secret.password.has_value());
  }
  for (const std::string name : {"list", "l"}) {
    ParseOutcome got = parse({name, "a", "b", "--password", "pw"});
    ASSERT_TRUE(got.cli) << got.err;
    const auto& l = std::get<List>(got.cli->command);
    EXPECT_EQ(l.archives, (std::vector<fs::path>{"a", "b"}));
    EXPECT_EQ(l.secret.password, "pw");
  }
  for (const std::string name : {"test", "t"}) {
    ParseOutcome got = parse({name, "a"});
    ASSERT_TRUE(got.cli) << got.err;
    // The cli:: prefix is needed: the fixture inherits from ::testing::Test, whose own name "Test"
    // is found first inside a test body and would hide the command record.
    EXPECT_EQ(std::get<cli::Test>(got.cli->command).archives, std::vector<fs::path>{"a"});
  }
}

TEST_F(CommandLine, DefaultReserveIsTwoGigabytes) {
  ParseOutcome got = parse({"extract", "a"});
  ASSERT_TRUE(got.cli);
  const auto& e = std::get<Extract>(got.cli->command);
  // Decimal gigabytes: 2 * 1000^3, not 2 * 1024^3. This is the value that the help shows as
  // "[default: 2GB]".
  EXPECT_EQ(e.space.keep_free, 2000000000ull);
  EXPECT_FALSE(e.target.output.has_value());
  EXPECT_FALSE(e.yes);
}

TEST_F(CommandLine, QuietOnEitherSideOfTheSubcommand) {
  // The flag lands in one field of the outer record wherever it stands, so code that reads it need
  // not know the subcommand.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-q", "extract", "a"}, {"extract", "a", "-q"}, {"extract", "--quiet", "a"}, {"restore", "a", "-q"}}) {
    ParseOutcome got = parse(args);
    ASSERT_TRUE(got.cli) << got.err;
    EXPECT_TRUE(got.cli->quiet);
  }
}

TEST_F(CommandLine, PasswordFromEnvironmentUnlessGiven) {
  ::setenv("CORVEXIA_PASSWORD", "from-env", 1);
  ParseOutcome env = parse({"test", "a"});
  ASSERT_TRUE(env.cli);
  EXPECT_EQ(std::get<cli::Test>(env.cli->command).secret.password, "from-env");
  // The variable is still set to "from-env" here, so this shows that the option wins over it and
  // not merely that the option works.
  ParseOutcome opt = parse({"x", "a", "-p", "given"});
  ASSERT_TRUE(opt.cli);
  EXPECT_EQ(std::get<Extract>(opt.cli->command).target.secret.password, "given");
}

TEST_F(CommandLine, RestoreAndCompletionsAndMan) {
  ParseOutcome restore = parse({"restore", "a.zip", "-o", "dest"});
  ASSERT_TRUE(restore.cli);
  // Restore holds a single archive path where the other commands hold a list, in line with the
  // usage error for a second one.
  EXPECT_EQ(std::get<Restore>(restore.cli->command).archive, fs::path("a.zip"));
  EXPECT_EQ(std::get<Restore>(restore.cli->command).output, fs::path("dest"));

  const std::pair<const char*, CompletionShell> shells[] = {{"bash", CompletionShell::Bash},
                                                            {"elvish", CompletionShell::Elvish},
                                                            {"fish", CompletionShell::Fish},
                                                            {"powershell", CompletionShell::Powershell},
                                                            {"zsh", CompletionShell::Zsh}};
  // The names are the exact lower-case spellings accepted on the command line; the table of usage
  // errors covers a wrong case and an unknown shell.
  for (const auto& [name, shell] : shells) {
    ParseOutcome got = parse({"completions", name});
    ASSERT_TRUE(got.cli) << name;
    EXPECT_EQ(std::get<Completions>(got.cli->command).shell, shell);
  }
  ParseOutcome man = parse({"man"});
  ASSERT_TRUE(man.cli);
  EXPECT_TRUE(std::holds_alternative<Man>(man.cli->command));
}

TEST_F(CommandLine, NothingGivenPrintsShortHelpAsError) {
  // An empty command line gives the short help, but as an error: code 2 and the text on the error
  // side. The pointer to '--help' and the missing examples tell it from the long form. With only
  // -q given, the result is a usage error instead.
  ParseOutcome got = parse({});
  EXPECT_EQ(got.exit_code, 2);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.starts_with("Extract large archives in place, removing the archive progressively.\n\nUsage: "));
  EXPECT_NE(got.err.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_EQ(got.err.find("Examples:"), std::string::npos);
}

// Help and version end with 0 and print on standard output.
TEST_F(CommandLine, HelpAndVersion) {
  // The two help options differ in content: -h gives the summary without the exit statuses, --help
  // adds the description, the examples and the statuses. Each one points to the other in its own
  // help line.
  ParseOutcome short_help = parse({"-h"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_EQ(short_help.err, "");
  EXPECT_NE(short_help.out.find("\n  extract "), std::string::npos) << short_help.out;
  EXPECT_NE(short_help.out.find(" Extract an archive, removing it progressively [aliases: x]\n"), std::string::npos)
      << short_help.out;
  EXPECT_EQ(short_help.out.find("Exit status:"), std::string::npos);

  ParseOutcome long_help = parse({"--help"});
  EXPECT_EQ(long_help.exit_code, 0);
  EXPECT_NE(long_help.out.find("Corvexia extracts an archive from its end"), std::string::npos);
  EXPECT_NE(long_help.out.find("\nExamples:\n  corvexia check game.zip "), std::string::npos) << long_help.out;
  EXPECT_NE(long_help.out.find("\nExit status:\n  0    success\n"), std::string::npos) << long_help.out;
  EXPECT_NE(long_help.out.find("Print help (see a summary with '-h')"), std::string::npos);

  // The version is also accepted after a subcommand, and it comes before the check for required
  // arguments: neither "x -V" nor "restore --version" names an archive, yet both end with 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-V"}, {"--version"}, {"x", "-V"}, {"restore", "--version"}}) {
    ParseOutcome got = parse(args);
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.out, "corvexia 0.1.10\n");
  }

  ParseOutcome check = parse({"check", "--help"});
  EXPECT_NE(check.out.find("Show the space plan for an archive without modifying it"), std::string::npos);
  // Here the help line stands alone, without the pointer to another form that the program's own
  // help carries.
  EXPECT_NE(check.out.find("  -h, --help\n          Print help\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("[default: 2GB]"), std::string::npos);

  // The help subcommand resolves aliases and prints the long form, whose first sentence ends with
  // a period and is followed by more text. The short form from "x -h" has no period and goes
  // straight to the usage.
  ParseOutcome via_help = parse({"help", "x"});
  EXPECT_EQ(via_help.exit_code, 0);
  EXPECT_TRUE(via_help.out.starts_with("Extract an archive, removing it progressively.\n\nPrints the space plan"))
      << via_help.out;
  ParseOutcome help_of_help = parse({"help", "help"});
  EXPECT_TRUE(help_of_help.out.starts_with("Print this message or the help of the given subcommand(s)\n\nUsage: "
                                           "corvexia help [COMMAND]...\n"))
      << help_of_help.out;
  ParseOutcome extract_short = parse({"x", "-h"});
  EXPECT_TRUE(extract_short.out.starts_with("Extract an archive, removing it progressively\n\nUsage: corvexia extract "
                                            "[OPTIONS] <ARCHIVE>...\n"))
      << extract_short.out;
}

TEST(AfterLongHelp, ExampleColumnsAndStatuses) {
  // Descriptions start at column 39, counted from 0. "  corvexia check game.zip" takes 25 columns
  // and is padded with 14 spaces. The three-archive command takes 38, so a single space is left.
  // The --keep-archive command takes 42, so its description moves to the next line behind 39
  // spaces. A command without a description is followed directly by the next one.
  const std::string text = after_long_help_text();
  EXPECT_TRUE(text.starts_with("Examples:\n  corvexia check game.zip              Show the space plan without modifying "
                               "anything\n"));
  EXPECT_NE(text.find("\n  corvexia extract game.zip --keep-archive\n" + std::string(39, ' ') +
                      "Extract to ./game and keep game.zip unchanged\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  corvexia extract a.zip b.7z c.tar.gz Extract several archives"), std::string::npos);
  EXPECT_NE(text.find("\n  corvexia extract big.zip --verify-first --keep-free 10GB\n  corvexia test"),
            std::string::npos);
  EXPECT_NE(text.find("\n  130  paused with Ctrl+C; run the same command to resume\nWith several archives"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("resuming an interrupted extraction prompts again."));
}

TEST(HelpWrapping, KeepsLinesWithinTheWidth) {
  auto def = build_command();
  // The widths go through help_width first, as render_help takes its result rather than the raw
  // column count.
  for (size_t width : {60u, 80u, 100u}) {
    const std::string help = render_help(*def, &def->app(), true, help_width(width));
    size_t start = 0;
    while (start < help.size()) {
      size_t end = help.find('\n', start);
      const std::string line = help.substr(start, end - start);
      // An example command longer than the width is the only line allowed to overflow.
      if (line.find("--verify-first --keep-free 10GB") == std::string::npos) {
        // The size is in bytes, which equals columns for ASCII text. A character of several bytes
        // would count more than once, so the check can be stricter than the terminal but not
        // looser for characters one column wide.
        EXPECT_LE(line.size(), width) << line;
      }
      start = end + 1;
    }
  }
}

}  // namespace
}  // namespace corvexia::cli

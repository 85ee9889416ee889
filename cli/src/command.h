// The command line of `corvexia`: the command tree handed to CLI11 (with the texts and value
// hints CLI11 has no place for), the records it is filled into, and the parse entry point that
// turns the process arguments into a `Cli` or into the text and exit code of help, version or a
// usage error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

namespace corvexia::cli {

namespace fs = std::filesystem;

inline constexpr std::string_view kProgramName = "corvexia";
inline constexpr std::string_view kVersion = "0.1.10";
inline constexpr std::string_view kPasswordVariable = "CORVEXIA_PASSWORD";

struct Secret {
  std::optional<std::string> password;
};
struct Target {
  std::vector<fs::path> archives;
  std::optional<fs::path> output;
  Secret secret;
};
struct Keep {
  bool keep_archive = false;
};
// --replace / --skip-existing; never both set.
struct Replace {
  bool replace = false;
  bool skip_existing = false;
};
struct Space {
  uint64_t keep_free = 2000000000;
};
enum class CompletionShell { Bash, Elvish, Fish, Powershell, Zsh };

struct Extract {
  Target target;
  Keep keep;
  Replace existing;
  bool verify_first = false;
  Space space;
  bool yes = false;
};
struct Check {
  Target target;
  Keep keep;
  Replace existing;
  Space space;
};
struct List {
  std::vector<fs::path> archives;
  Secret secret;
};
struct Test {
  std::vector<fs::path> archives;
  Secret secret;
};
struct Restore {
  fs::path archive;
  std::optional<fs::path> output;
};
struct Completions {
  CompletionShell shell = CompletionShell::Bash;
};
struct Man {};

using CliCommand = std::variant<Extract, Check, List, Test, Restore, Completions, Man>;

struct Cli {
  CliCommand command;
  bool quiet = false;
};

// How a shell should complete an argument's value.
enum class ValueHint { None, AnyPath, DirPath, Text };

// What the definition knows about one argument beyond CLI11's own fields.
struct ArgInfo {
  std::string id;  // identifier: quiet, archives, output, password, keep_free, ...
  ValueHint hint = ValueHint::None;
  std::vector<std::string> possible_values;
  bool takes_value = false;  // an option followed by a value (not a flag, not a positional)
};

// The command tree. CLI11 holds the commands, arguments, help texts, defaults, the environment
// variable and the conflict; the side tables hold the long descriptions and value hints.
class Definition {
 public:
  CLI::App& app() { return *app_; }
  const CLI::App& app() const { return *app_; }
  // Name shown in usage lines and help (the file name the program was started by).
  const std::string& bin_name() const { return bin_name_; }

  // The long description shown by --help, or empty when the command has none.
  std::string long_about(const CLI::App* cmd) const;
  // The text after the long help (top level only).
  const std::string& after_long_help() const { return after_long_help_; }
  const ArgInfo& info(const CLI::Option* opt) const;
  // The argument with this identifier in `cmd`, or null.
  CLI::Option* find(const CLI::App* cmd, std::string_view id) const;
  // The subcommands of `cmd` in definition order, `help` included.
  std::vector<const CLI::App*> subcommands(const CLI::App* cmd) const;
  // The arguments of `cmd` in definition order: positionals and options, help and version
  // included; the global `quiet` is listed for subcommands too.
  std::vector<const CLI::Option*> arguments(const CLI::App* cmd) const;
  bool is_help(const CLI::Option* opt) const;
  bool is_version(const CLI::Option* opt) const;
  bool is_help_command(const CLI::App* cmd) const { return cmd == help_cmd_; }
  // "corvexia extract" for the extract subcommand.
  std::string command_path(const CLI::App* cmd) const;

 private:
  friend std::unique_ptr<Definition> build_command(std::string bin_name);
  std::unique_ptr<CLI::App> app_;
  std::string bin_name_;
  std::string after_long_help_;
  std::map<const CLI::App*, std::string> long_about_;
  std::map<const CLI::Option*, ArgInfo> info_;
  const CLI::App* help_cmd_ = nullptr;
  const CLI::Option* quiet_ = nullptr;
};

// Builds the whole definition; rebuilt on every call, no side effect.
std::unique_ptr<Definition> build_command(std::string bin_name = std::string(kProgramName));

// Result of parsing the process arguments: either the filled `Cli`, or the text to print (on
// standard output for help and version, on standard error otherwise) and the exit code.
struct ParseOutcome {
  std::optional<Cli> cli;
  std::string out;
  std::string err;
  uint8_t exit_code = 0;
};

// `args` are the process arguments, the program path first. `styled_errors` styles "error:".
// `terminal_width` is used to wrap help texts (0: not a terminal).
ParseOutcome parse_args(const std::vector<std::string>& args, bool styled_errors, size_t terminal_width);

// The name shown in messages: the file name of the program path.
std::string program_file_name(std::string_view program_path);

}  // namespace corvexia::cli

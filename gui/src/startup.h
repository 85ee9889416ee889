// Start-up of the graphical program: its command line (parsed before any Qt object exists, so
// that Qt never reads its own options from a user's command line), the launch mode the line
// asks for, and the program's entry.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvexia::gui::startup {

namespace fs = std::filesystem;

inline constexpr std::string_view kVersion = "0.1.10";

// The parse result. A list option that is absent is none; a present one holds at least one path.
struct Args {
  std::optional<fs::path> archive;
  std::optional<std::vector<fs::path>> extract_here;
  std::optional<std::vector<fs::path>> extract_to;
  std::optional<std::vector<fs::path>> extract_files;
  std::optional<std::vector<fs::path>> test;
  bool keep_archive = false;
  bool register_shell = false;
  bool unregister_shell = false;
  bool operator==(const Args&) const = default;
};

enum class TaskKind {
  ExtractFiles,  // into one folder that start-up asks for
  ExtractHere,   // each into the folder that holds it
  ExtractTo,     // each into a new folder named after it
  ExtractInto,   // into `folder`: ExtractFiles once the folder is chosen; never from the command line
  Test,
};

struct Task {
  std::vector<fs::path> archives;
  TaskKind kind = TaskKind::ExtractHere;
  bool keep_archive = false;
  fs::path folder;  // ExtractInto only
  bool operator==(const Task&) const = default;
};
struct Open {
  std::optional<fs::path> archive;
  bool operator==(const Open&) const = default;
};
struct RegisterShell {
  bool operator==(const RegisterShell&) const = default;
};
struct UnregisterShell {
  bool operator==(const UnregisterShell&) const = default;
};
using LaunchMode = std::variant<Open, Task, RegisterShell, UnregisterShell>;

// The words after the program name parsed: the arguments, or the exit code when the parse ends
// the program: 0 after --help or --version (printed to `out`), 2 after a usage error (the
// parser's message on `err`).
struct ParsedArgs {
  std::optional<Args> args;
  int exit_code = 0;
};
ParsedArgs parse_args(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// The first of: register, unregister, each task option in turn, else the main window.
LaunchMode launch_mode(Args args);

// The program's entry; returns the process exit code.
int gui_main(int argc, char** argv);

}  // namespace corvexia::gui::startup

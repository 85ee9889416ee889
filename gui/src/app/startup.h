// Start-up of the graphical program: its command line (parsed before any Qt object exists, so
// that Qt never reads its own options from a user's command line), the launch mode the line
// asks for, and the program's entry.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/backend.h"
#include "util/error.h"
#include "windows/task/task.h"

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

// The manual page (roff) of the command line that parse_args reads.
std::string man_page();

// The first of: register, unregister, each task option in turn, else the main window.
LaunchMode launch_mode(Args args);

// The program's entry; returns the process exit code.
int gui_main(int argc, char** argv);

// The folder question of --extract-files: the title and the folder it starts in (empty for the
// dialog's own default); the chosen folder, or none when cancelled. Tests replace the dialog.
using FolderQuestion = std::function<std::optional<fs::path>(const std::string& title, const fs::path& start)>;
void set_folder_question(FolderQuestion question);
// The folder the question starts in: the folder holding the first archive, made absolute.
fs::path folder_question_start(const std::vector<fs::path>& archives);

// Runs a task launch in the task window until it closes; a cancelled folder question is success.
Result<void> run_task_window(Task task);
// The main window, with the archive given on the command line opening, until it closes.
Result<void> run_main_window(std::optional<fs::path> archive, const DropHooksPtr& hooks);

}  // namespace corvexia::gui::startup

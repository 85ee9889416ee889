// Help texts, usage lines and usage errors, rendered from the command definition: `-h` shows the
// short descriptions, `--help` the long ones and, at the top level, the examples and exit
// statuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command.h"

namespace corvexia::cli {

struct Example {
  std::string command;
  std::string description;  // empty: the command stands alone
};
struct ExitStatusLine {
  int code;
  std::string meaning;
};
// The pieces of the text after the top-level long help, shared with the manual page.
const std::vector<Example>& examples();
const std::vector<std::string>& usage_notes();
const std::vector<ExitStatusLine>& exit_status_lines();
extern const char* const kSeveralArchivesStatus;
extern const char* const kEncryptedNote;

// The text after the top-level long help: examples, resuming, several archives, exit statuses,
// encrypted archives.
std::string after_long_help_text();
// The width help is wrapped to: the terminal's, at most 100 columns; 100 when not a terminal.
size_t help_width(size_t terminal_width);
// The help of `cmd`, ending with a line break.
std::string render_help(const Definition& def, const CLI::App* cmd, bool long_form, size_t width);
// "corvexia extract [OPTIONS] <ARCHIVE>..."
std::string usage_line(const Definition& def, const CLI::App* cmd);
// An argument as error messages name it: "--keep-free <SIZE>", "--yes", "<ARCHIVE>...".
std::string display_argument(const Definition& def, const CLI::Option* opt);
// "[default: 2GB]", "[env: CORVEXIA_PASSWORD]" (never the value), "[possible values: ...]".
std::vector<std::string> argument_notes(const Definition& def, const CLI::Option* opt);
// "<ARCHIVE>..." or "<SHELL>".
std::string display_positional(const CLI::Option* opt);
// "error: {message}", the usage line and the hint to try --help.
std::string render_usage_error(const Definition& def, const CLI::App* cmd, std::string_view message, bool styled);

}  // namespace corvexia::cli

// Console conventions of the command-line program: exit codes, the quiet flag, the four styles
// (written only to a terminal whose TERM is not "dumb"), writes that survive a closed pipe, and
// the error line with its exit code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/color.h>
#include <fmt/core.h>

#include "util/error.h"

namespace corvexia::cli {

// Process exit codes.
enum class ExitStatus : uint8_t {
  Success = 0,
  Failure = 1,
  InvalidCommandLine = 2,
  InsufficientSpace = 3,
  Damaged = 4,
  Password = 5,
  Paused = 130,
};
constexpr uint8_t code(ExitStatus s) { return static_cast<uint8_t>(s); }

// Set once from -q/--quiet before the subcommand runs (and before any other thread starts);
// read-only afterwards. Silences informational lines and progress bars, never errors or prompts.
inline bool QUIET = false;

enum class Style { Error, Success, Heading, Note };

// Whether styles and bars may be drawn on this stream: it is a terminal and TERM is not "dumb".
bool styles_enabled(std::FILE* stream);
// The escape sequences that start a style, and the reset.
fmt::text_style text_style(Style style);
// `text` in `style` when the stream takes styles, else `text` alone.
std::string styled(std::FILE* stream, Style style, std::string_view text);

// Writes to standard output / standard error. A failed write (a closed pipe) is ignored: the text
// is lost and the program goes on.
void write_to(std::FILE* stream, std::string_view text);
inline void out(std::string_view text) { write_to(stdout, text); }
inline void err(std::string_view text) { write_to(stderr, text); }
inline void out_line(std::string_view text) { write_to(stdout, std::string(text) + "\n"); }
inline void err_line(std::string_view text) { write_to(stderr, std::string(text) + "\n"); }
// Writes a whole document (a script, the manual page) and reports a failed write; a closed pipe
// still counts as written.
Result<void> write_document(std::FILE* stream, std::string_view text);

// Prints "error: " and the error with its causes on standard error.
void print_error_line(const Error& error);
// Prints "error: " and the error with its causes on standard error and returns the exit code
// that the error's kind asks for (5 password, 4 damaged, 1 otherwise).
uint8_t report_error(const Error& error);
// Whether the chain holds a WrongPassword marker (PasswordNeeded does not count).
bool is_password_error(const Error& error);

}  // namespace corvexia::cli

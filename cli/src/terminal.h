// The controlling terminal: its width, and its settings saved while a prompt hides the input, so
// that every way out of the process (normal return, a signal, the second Ctrl+C) puts them back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvexia::cli {

// Columns of the terminal on standard output, else standard error; 0 when neither is one.
size_t terminal_width();
// Columns of the terminal on `fd`; 0 when it is not one.
size_t terminal_width(int fd);

// Puts back the terminal settings saved by a prompt that is hiding input, if any. Safe to call
// from a signal handler and from any thread.
void restore_terminal();

// Prints `prompt` on the controlling terminal (/dev/tty) and reads one line with echo off.
// The settings are restored on every path, also when a signal ends the process meanwhile.
// Fails when there is no terminal. End of input without a line is an empty answer.
Result<std::string> read_hidden_line(std::string_view prompt);

}  // namespace corvexia::cli

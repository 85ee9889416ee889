// Dispatch of a parsed command line to its subcommand.
#pragma once

#include <cstdint>
#include <string_view>

#include "command.h"
#include "util/error.h"

namespace corvexia::cli {

// Runs the chosen subcommand on this thread and returns its exit code, or an error for
// `main` to report. `program_path` is the first process argument (names the completion scripts).
Result<uint8_t> run(const Cli& cli, std::string_view program_path);

}  // namespace corvexia::cli

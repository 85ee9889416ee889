// The restore subcommand: gives a partly extracted archive back, or discards the progress of an
// extraction that kept its archive, and prints the outcome.
#pragma once

#include <cstdint>
#include <string>

#include "command.h"
#include "restore/restore.h"
#include "util/error.h"

namespace corvexia::cli {

// The result lines of an outcome, without styles when `styles` is false.
std::vector<std::string> restore_lines(const restore::RestoreOutcome& outcome, bool styles);

// Runs restore on the archive argument exactly as given; an error goes back to main unchanged.
Result<uint8_t> run_restore(const Restore& command);

}  // namespace corvexia::cli

// The inspection subcommands: `check` prints the disk-space plan extract would follow, `list`
// the entries, `test` decodes every entry. Each walks all its archives and returns the first
// non-zero exit code.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive.h"
#include "command.h"
#include "util/error.h"

namespace corvexia::cli {

Result<uint8_t> run_check(const Check& check);
Result<uint8_t> run_list(const List& list);
Result<uint8_t> run_test(const Test& test);

// The column heading and one line per entry, in archive order (styled for standard output).
std::string listing_text(const archive::Archive& archive);
// "{} entries, {} uncompressed, {} {} archive" (unstyled).
std::string listing_summary(const archive::Archive& archive);
// The summary of an archive whose extraction is under way: what remains of it, and the archive's
// size on disk now (unstyled).
std::string partial_summary(const archive::Archive& archive);

}  // namespace corvexia::cli

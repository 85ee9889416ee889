// The `extract` subcommand: the walk over its archives (the check before the first, the
// headings, the stop at the first archive that does not complete and the stop summary) and the
// extraction of one archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "command.h"
#include "util/error.h"

namespace corvexia::cli {

namespace fs = std::filesystem;

struct ExtractRequest {
  uint64_t keep_free = 0;
  bool keep_archive = false;
  bool replace = false;
  bool skip_existing = false;
  bool verify_first = false;
  bool yes = false;
  bool several = false;  // more than one archive remains after duplicates are dropped
};

struct Completed {};
struct Stopped {
  bool progress_saved = false;  // the archive has a journal: the same command resumes it
  uint8_t status = 0;
};
using ExtractOutcome = std::variant<Completed, Stopped>;

// Asks on the terminal whether to extract to `destination` and remove the archive; refused
// outside a terminal, and by any answer but y, Y or yes.
Result<void> confirm_extraction(const std::string& display_name, const fs::path& destination);

// Extracts one archive from its argument to its end.
Result<ExtractOutcome> extract_one(const fs::path& argument, std::optional<fs::path> output,
                                   std::optional<std::string> password, const ExtractRequest& request);

Result<uint8_t> run_extract(const Extract& extract);

}  // namespace corvexia::cli

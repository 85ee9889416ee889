// Opening the archives a subcommand names: the archive arguments without duplicate sets, and
// the session of one archive with its password proved (asked for again on a terminal).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "session/session.h"
#include "util/error.h"

namespace corvexia::cli {

namespace fs = std::filesystem;

// The arguments to work through, in command-line order and unchanged, keeping only the first
// argument of each archive set; the error of the first argument that cannot be resolved.
Result<std::vector<fs::path>> resolve_archives(const std::vector<fs::path>& arguments);

struct OpenedSession {
  session::Session session;
  journal::StatePaths state;
};

// Resolves the argument and opens its session with the "Reading" bar shown. When the archive
// has encrypted units the password is proved; a missing or wrong one is asked for on the
// terminal, four attempts in all, and outside a terminal the first failure is returned.
Result<OpenedSession> open_with_password(const fs::path& argument, const std::optional<fs::path>& output,
                                         bool extracting, std::optional<std::string> password);

// The probe notice for an archive whose password can only be proved by decoding a whole unit:
// the text, or none when the unit is small (below 64 MiB) or there is nothing to decode.
std::optional<std::string> probe_notice(const archive::Archive& archive);

// Whether the file's metadata can be read (a link counts as itself).
bool metadata_readable(const fs::path& path);

}  // namespace corvexia::cli

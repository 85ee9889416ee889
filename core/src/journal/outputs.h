// The registry of started extractions: one small record per archive, in the user's own state
// folder, naming the output folder chosen on this computer. A resumed extraction may go to the
// journal's output folder without the user naming it only when this registry agrees.
//
// Location: $XDG_STATE_HOME/corvexia/outputs (default ~/.local/state/corvexia/outputs); folders
// are created 0700 and records 0600. A record file is named by the CRC-32 of the archive path's
// bytes as 8 lower-case hexadecimal digits followed by ".json". Every failure here counts as the
// absence of a record and is reported nowhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace corvexia::journal::outputs {

namespace fs = std::filesystem;

struct Record {
  fs::path archive;  // the archive's first-volume path, as its state paths hold it
  fs::path output;   // the output folder chosen for the extraction
  bool operator==(const Record&) const = default;
};

// The registry folder, or none when neither XDG_STATE_HOME nor HOME holds an absolute path.
std::optional<fs::path> registry_folder();
// The record file of an archive, or none when there is no registry.
std::optional<fs::path> record_path(const fs::path& archive);
// The record file and its record, when it exists, parses and names this archive.
std::optional<std::pair<fs::path, Record>> read_record(const fs::path& archive);
// The state files of an extraction whose archive's folder cannot take them, found again by the
// archive's path: $XDG_STATE_HOME/corvexia/journals/<CRC-32 of the path, 8 hex digits>, to which
// the state files' suffixes are added. None when there is no state folder.
std::optional<fs::path> state_base(const fs::path& archive);
// Creates the folder and every missing parent, each private to the user (0700).
Result<void> create_private_folder(const fs::path& folder);
// Writes the record of a started extraction; any failure leaves no record and is ignored.
void write_record(const fs::path& archive, const fs::path& output);
// Deletes the archive's record when it exists, parses and names this archive, and the temporary
// file that an interrupted write of it left when that is empty or names this archive; never fails.
void remove_record(const fs::path& archive);

// The compact JSON form {"archive":…,"output":…}; fails for a path that is not valid UTF-8.
Result<std::string> serialize_record(const Record& record);
// A record file's text: an object with both keys (any order, others skipped) or an array of
// the two strings; anything else is refused.
Result<Record> parse_record(std::string_view text);

}  // namespace corvexia::journal::outputs

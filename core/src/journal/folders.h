// The folders file beside the archive: the folder entries whose permissions and modification
// times are set once every file is in place, and the finishing step that sets them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "util/error.h"

namespace corvexia::journal::folders {

namespace fs = std::filesystem;

// Seconds since 1970-01-01 00:00 UTC (negative before) and nanoseconds counted forward from them.
struct FolderTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const FolderTime&) const = default;
};

// One folder to finish.
struct Folder {
  std::string path;  // relative to the output folder, as the archive names the folder entry
  std::optional<uint32_t> mode;
  std::optional<FolderTime> mtime;
  bool operator==(const Folder&) const = default;
};

// The largest folders file that is read.
inline constexpr uint64_t kFoldersLimit = 128ULL << 20;

// The folders file's compact JSON bytes; fails for a path that is not valid UTF-8.
Result<std::string> serialize_folders(const std::vector<Folder>& folders);
// The journal's fingerprint of a folders file holding these bytes and records.
journal::Saved fingerprint(std::string_view bytes, uint64_t count);
// Reads the folders file and checks it against its fingerprint; every mismatch, parse error or
// path that is not a plain relative one is "{} does not match its journal".
Result<std::vector<Folder>> read_folders(const fs::path& path, uint64_t count, uint32_t crc);
// The check made when an unfinished extraction's session is opened.
Result<void> load_session_folders(const journal::Journal& journal, const journal::StatePaths& paths);
// The folder's full path; none when it, or a folder on its way, no longer exists; an error when
// it or a folder on its way is a link.
Result<std::optional<fs::path>> resolve_folder(const std::string& path, const fs::path& output);
// Sets the recorded modification times and permissions (a mode less the umask, keeping the
// sticky bit but not the set-user-ID and set-group-ID bits), deepest folders first. Returns a
// warning when the folders file cannot be read or checked (nothing is changed then), and an error
// that asks to resume when a folder cannot be given its time or permissions.
Result<std::optional<std::string>> apply_folder_metadata(const journal::Journal& journal, const fs::path& folders_path,
                                                         const fs::path& output);

}  // namespace corvexia::journal::folders

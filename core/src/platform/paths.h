// Questions about paths that the file system answers: the nearest existing folder, the volume
// that holds a path, and whether two paths name one file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvexia::platform {

namespace fs = std::filesystem;

// The nearest existing path on path (made absolute first); "." when none exists.
fs::path existing_ancestor(const fs::path& path);
// A text identifying the volume that holds path (links resolved), or none.
std::optional<std::string> volume_key(const fs::path& path);
// Whether both paths (or their nearest existing ancestors) lie on the same known volume.
bool same_volume(const fs::path& a, const fs::path& b);
// Whether two paths name the same file: their bytes are equal, or their folders are one folder
// (same device and inode, links on the way followed) and their names are equal, or differ only in
// case while both name one file (same device and inode, the file itself not followed). A folder
// reached through a link is thus the same folder; case alone never makes two paths the same, since
// a case-sensitive file system keeps them apart.
bool same_file_path(const fs::path& a, const fs::path& b);

}  // namespace corvexia::platform

// Whether a name (one path component) can be created as a file or folder name.
#pragma once

#include <optional>
#include <string_view>

namespace corvexia::archive::names {

// The Windows rules: reserved device names, a trailing dot or space, forbidden characters and
// the length limit (241 UTF-16 units). None when the name can be created, else the reason.
// Invalid UTF-8 counts as replacement characters.
std::optional<std::string_view> windows_name_problem(std::string_view name);

// The rules of a POSIX file system: a name without NUL or '/'. Its length is no reason here: it
// counts only where the name is created (session::check_path_lengths), so that listing and
// testing an archive never refuse a name for its length.
std::optional<std::string_view> posix_name_problem(std::string_view name);

// The rules of the output's file system: the Windows rules where it is a Windows file system
// (vfat, exfat, ntfs, cifs, or any volume under a Windows build), else the POSIX rules.
std::optional<std::string_view> name_problem_for(std::string_view name, bool windows_rules);

// The rules of this system's own file systems, which the layout checks apply when an archive
// is opened.
std::optional<std::string_view> name_problem(std::string_view name);

// The longest name component in UTF-16 units on Windows, which still leaves room for the
// work-file suffix.
inline constexpr size_t kMaxNameLength = 241;

}  // namespace corvexia::archive::names

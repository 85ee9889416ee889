// The file manager's context-menu entries of the graphical program, for the current user: the
// keys of the registry (a submenu "Corvexia" with five tasks for ten archive extensions), and
// for Linux desktops a desktop entry with the same five actions and a KDE service menu, written
// and removed by the same calls. Nothing here shows anything; the callers report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvexia::gui::shell {

namespace fs = std::filesystem;

inline constexpr std::string_view kExtensions[] = {"zip", "7z", "tar", "tgz", "gz", "txz", "xz", "001", "rar", "r00"};

struct Verb {
  std::string_view key;        // below the extension key's "shell"
  std::string_view action;     // the desktop entry's action name
  std::string_view title;      // the entry's text, English only
  std::string_view arguments;  // before the clicked file
};
inline constexpr Verb kVerbs[] = {
    {"01extract-files", "extract-files", "Extract files\u2026", "--extract-files"},
    {"02extract-here", "extract-here", "Extract here", "--extract-here"},
    {"03extract-here-keep", "extract-here-keep", "Extract here (keep archive)", "--keep-archive --extract-here"},
    {"04extract-to", "extract-to", "Extract to a new folder", "--extract-to"},
    {"05test", "test", "Test archive", "--test"},
};

// "Software\Classes\SystemFileAssociations\.zip\shell\Corvexia" for "zip".
std::string extension_key(std::string_view extension);

// Writes the entries of all ten extensions and the desktop files; returns the report lines that
// name the desktop entry and the service menu written, or the first error.
Result<std::vector<std::string>> register_context_menu(const fs::path& program);
// Removes them all, and the folders of the keys and of the service menu that are left empty;
// keys and files that are not there count as removed. Returns the report lines that name the
// desktop files removed (none when neither was there).
Result<std::vector<std::string>> unregister_context_menu();
// Whether the zip extension's key is there and can be read; never fails.
bool context_menu_registered();

// The program path the entries start: APPIMAGE when it is set and not empty, else the running
// executable.
Result<fs::path> program_path();

// The desktop files, below XDG_DATA_HOME (or ~/.local/share); none without either.
std::optional<fs::path> desktop_entry_path();
std::optional<fs::path> service_menu_path();

// One argument of a desktop entry's Exec= key, quoted by the Desktop Entry rules and escaped as
// a string value; control characters are refused.
Result<std::string> exec_argument(std::string_view argument);
// The desktop entry and the service menu for a program path.
Result<std::string> desktop_entry_text(std::string_view program);
Result<std::string> service_menu_text(std::string_view program);

}  // namespace corvexia::gui::shell

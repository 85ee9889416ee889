/*
 * Registers and removes the context-menu entries, as registry keys for each extension and as two
 * generated desktop files. Both forms are built from the kVerbs table, so a verb added there
 * reaches the registry, the desktop entry and the service menu. Registering and unregistering each
 * take the registry lock first, handle the extensions in turn, then the desktop entry and the
 * service menu, and stop at the first error they report. The desktop texts pass the program path
 * through exec_argument, which can refuse it, and that error travels as a Result into
 * write_desktop_file.
 */
#include "desktop/shell.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

#include "platform/platform.h"
#include "platform/registry.h"
#include "desktop/backend.h"
#include "util/utf8.h"

namespace corvexia::gui::shell {
namespace registry = platform::registry;
namespace {

// Relative to HKCU; extension_key builds the full key from it.
constexpr std::string_view kKeyPrefix = "Software\\Classes\\SystemFileAssociations";
// Written unchanged into both desktop files. Each type ends with a semicolon, the last one too, as
// desktop entry lists expect.
constexpr std::string_view kMimeTypes =
    "application/zip;application/x-7z-compressed;application/x-tar;application/gzip;application/x-compressed-tar;"
    "application/x-xz;application/x-xz-compressed-tar;application/vnd.rar;application/x-rar;"
    // The volumes of split archives, typed by the program's own shared-mime-info package.
    "application/x-corvexia-split-archive;application/x-corvexia-rar-volume;";

std::optional<fs::path> data_home() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A variable that is set but empty counts as unset, so the lookup moves on to HOME and then to
  // none. HOME=/home/u gives /home/u/.local/share.
  if (data != nullptr && *data != '\0') return fs::path(data);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

// The path as text, each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path) { return util::replace_invalid_utf8(path.native()); }

// Clears the extension's key, then rebuilds it from the top down: the submenu's own values first,
// then a key and a command for each verb. An error part way returns at once and leaves what was
// already written.
Result<void> register_extension(std::string_view extension, std::string_view program) {
  const std::string key = extension_key(extension);
  // Whatever an earlier registration left goes, old verbs too.
  (void)registry::delete_tree(key);
  if (auto created = registry::create_key(key); !created)
    return fail(std::move(created).error().context(fmt::format("creating HKCU\\{}", key)));
  CVX_TRY(registry::set_value(key, "MUIVerb", "Corvexia"));
  CVX_TRY(registry::set_value(key, "Icon", fmt::format("\"{}\",0", program)));
  // With SubCommands present, Explorer shows the key as a submenu and takes its items from the
  // shell key below.
  CVX_TRY(registry::set_value(key, "SubCommands", ""));
  for (const Verb& verb : kVerbs) {
    // Explorer lists these verbs in the order of their key names, so the digits in
    // "01extract-files" to "05test" keep the order of kVerbs.
    const std::string verb_key = fmt::format("{}\\shell\\{}", key, verb.key);
    CVX_TRY(registry::create_key(verb_key));
    CVX_TRY(registry::set_value(verb_key, "MUIVerb", verb.title));
    const std::string command_key = verb_key + "\\command";
    CVX_TRY(registry::create_key(command_key));
    // Program and file are both quoted so that spaces do not split them: for C:\cvx.exe the test
    // verb becomes "C:\cvx.exe" --test "%1".
    CVX_TRY(registry::set_value(command_key, "", fmt::format("\"{}\" {} \"%1\"", program, verb.arguments)));
  }
  return {};
}

// Takes the path and the text as their makers return them and checks both here, before any folder
// is created. Success therefore means that the path was set, and register_context_menu relies on
// this when it dereferences it.
Result<void> write_desktop_file(const std::optional<fs::path>& path, const Result<std::string>& text, uint32_t mode) {
  if (!path) return fail("neither XDG_DATA_HOME nor HOME is set");
  if (!text) return fail(text.error().context(fmt::format("writing {}", path->string())));
  if (auto created = platform::create_folders(path->parent_path()); !created)
    return fail(std::move(created).error().context(fmt::format("creating {}", path->parent_path().string())));
  if (auto written = platform::replace_file_content(*path, *text, mode); !written)
    return fail(std::move(written).error().context(fmt::format("writing {}", path->string())));
  return {};
}

// Removes the file, then the folders above it up to `levels` of them as they become empty;
// true when the file was there.
Result<bool> remove_desktop_file(const std::optional<fs::path>& path, int levels) {
  // Without a data folder there is nothing to remove, so this is false and not an error.
  if (!path) return false;
  auto removed = platform::remove_file(*path);
  // ENOENT means the file is missing, ENOTDIR that part of its path is not a folder; either way it
  // is not there, and the clean-up of folders still goes ahead.
  if (!removed && removed.error().os_code() != ENOENT && removed.error().os_code() != ENOTDIR)
    return fail(std::move(removed).error().context(fmt::format("removing {}", path->string())));
  fs::path folder = path->parent_path();
  // Stops at the first folder that cannot be removed. With levels 2 the service menu's
  // servicemenus folder is tried first, then kio; with 0 no folder is touched.
  for (int i = 0; i < levels && platform::remove_folder(folder); ++i) folder = folder.parent_path();
  return removed.has_value();
}

// Removes the key's folder and those above it, up to the user's root, as they become empty.
void remove_empty_keys(std::string key) {
  for (;;) {
    auto folder = registry::key_folder(key);
    // A folder that stays ends the climb, since those above it cannot be empty either.
    if (!folder || !platform::remove_folder(*folder)) return;
    // Cuts the last component: "Software\Classes" becomes "Software", which has no backslash left
    // and so leads on to the root.
    const size_t slash = key.rfind('\\');
    if (slash == std::string::npos) break;
    key.resize(slash);
  }
  if (auto root = registry::user_root()) (void)platform::remove_folder(*root);
}

// The `Exec=` of one action: the program, the verb's arguments and the clicked file.
Result<std::string> exec_line(std::string_view program, std::string_view arguments) {
  std::string line = CVX_TRY(exec_argument(program));
  if (!arguments.empty()) line += fmt::format(" {}", arguments);
  // %f stays outside the quotes, because the Desktop Entry rules do not allow field codes in a
  // quoted argument. The test verb for /opt/cvx gives "/opt/cvx" --test %f.
  return line + " %f";
}

// One group for each verb, each opening with a blank line. The group names must match those in
// action_list, or the desktop would not find the action.
Result<std::string> actions_text(std::string_view program) {
  std::string text;
  for (const Verb& verb : kVerbs)
    text += fmt::format("\n[Desktop Action {}]\nName={}\nExec={}\n", verb.action, verb.title,
                        CVX_TRY(exec_line(program, verb.arguments)));
  return text;
}

std::string action_list() {
  std::string list;
  for (const Verb& verb : kVerbs) list += fmt::format("{};", verb.action);
  return list;
}

}  // namespace

std::string extension_key(std::string_view extension) {
  return fmt::format("{}\\.{}\\shell\\Corvexia", kKeyPrefix, extension);
}

Result<std::string> exec_argument(std::string_view argument) {
  // Inside double quotes the Desktop Entry rules escape ", `, $ and \ with a backslash; the
  // string value's own rule then doubles every backslash once more. A literal % is %%.
  std::string quoted = "\"";
  for (const char c : argument) {
    // Plain char may be signed, and the bytes of a UTF-8 letter would then be negative and wrongly
    // fall below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    // A newline, for one, would end the Exec= line in the middle of the path.
    if (byte < 0x20 || byte == 0x7F) return fail("a control character cannot be written into a desktop entry");
    switch (c) {
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      // One backslash becomes four: two by the quoting rule, each doubled by the string rule. By
      // the same steps /opt/a$b becomes "/opt/a\\$b".
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  return quoted + "\"";
}

// The main Exec= has no verb arguments, so it opens the file in the main window. NoDisplay=true
// keeps the entry out of application menus while it still applies to its MIME types.
Result<std::string> desktop_entry_text(std::string_view program) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Corvexia\nComment=Extract archives in place\n"
      "Icon={}\nExec={}\nTerminal=false\nNoDisplay=true\nMimeType={}\nActions={}\n{}",
      kApplicationId, CVX_TRY(exec_line(program, "")), kMimeTypes, action_list(),
      CVX_TRY(actions_text(program)));
}

// There is no main Exec= here: the menu consists of the actions alone, grouped under the
// X-KDE-Submenu name.
Result<std::string> service_menu_text(std::string_view program) {
  return fmt::format(
      "[Desktop Entry]\nType=Service\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\nMimeType={}\nActions={}\n"
      "X-KDE-Submenu=Corvexia\nIcon={}\n{}",
      kMimeTypes, action_list(), kApplicationId, CVX_TRY(actions_text(program)));
}

std::optional<fs::path> desktop_entry_path() {
  auto home = data_home();
  if (!home) return std::nullopt;
  return *home / "applications" / fmt::format("{}-actions.desktop", kApplicationId);
}

std::optional<fs::path> service_menu_path() {
  auto home = data_home();
  if (!home) return std::nullopt;
  return *home / "kio" / "servicemenus" / fmt::format("{}.desktop", kApplicationId);
}

Result<std::vector<std::string>> register_context_menu(const fs::path& program) {
  const std::string program_text = path_text(program);
  // The named local keeps the lock object alive to the end of the function, so it also spans the
  // writing of the desktop files.
  auto lock = CVX_TRY(registry::Lock::take());
  // Each step replaces what is there, so registering again after an error or a move of the program
  // rewrites the entries with the new path.
  for (std::string_view extension : kExtensions) CVX_TRY(register_extension(extension, program_text));
  const std::optional<fs::path> entry = desktop_entry_path();
  CVX_TRY(write_desktop_file(entry, desktop_entry_text(program_text), 0644));
  // KDE runs a user's service menu only when the file is executable.
  const std::optional<fs::path> menu = service_menu_path();
  CVX_TRY(write_desktop_file(menu, service_menu_text(program_text), 0755));
  return std::vector<std::string>{fmt::format("Desktop entry written: {}", path_text(*entry)),
                                  fmt::format("Service menu written: {}", path_text(*menu))};
}

Result<std::vector<std::string>> unregister_context_menu() {
  auto lock = CVX_TRY(registry::Lock::take());
  for (std::string_view extension : kExtensions) {
    const std::string key = extension_key(extension);
    auto deleted = registry::delete_tree(key);
    // A missing key is no error, so unregistering twice, or after a partial registration, still
    // reaches the later extensions and files.
    if (!deleted && !registry::not_there(deleted.error()))
      return fail(std::move(deleted).error().context(fmt::format("removing HKCU\\{}", key)));
    // The tree below Corvexia is already gone, so the climb starts one level up, at
    // "...\.zip\shell" for zip.
    remove_empty_keys(key.substr(0, key.rfind('\\')));
  }
  std::vector<std::string> lines;
  const std::optional<fs::path> entry = desktop_entry_path();
  // applications/ stays; kio/servicemenus/ and kio/ go when nothing else is in them.
  if (CVX_TRY(remove_desktop_file(entry, 0))) lines.push_back(fmt::format("Desktop entry removed: {}", path_text(*entry)));
  const std::optional<fs::path> menu = service_menu_path();
  if (CVX_TRY(remove_desktop_file(menu, 2))) lines.push_back(fmt::format("Service menu removed: {}", path_text(*menu)));
  return lines;
}

// Only the first extension, zip, is looked up, and it stands for all ten.
bool context_menu_registered() { return registry::open_for_read(extension_key(kExtensions[0])).has_value(); }

Result<fs::path> program_path() {
  // The AppImage runtime sets APPIMAGE to the image file. The running executable then lies in a
  // temporary mount that disappears on exit, so entries naming it would soon lead nowhere.
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage != nullptr && *appimage != '\0') return fs::path(appimage);
  auto own = platform::executable_path();
  if (!own) return fail(std::move(own).error().context("finding corvexia-gui itself"));
  return *own;
}

}  // namespace corvexia::gui::shell

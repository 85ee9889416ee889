// The file-backed registry on Linux.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace corvexia::platform::registry {
namespace {

// Used as a prefix, not only as a whole name: key_folder refuses any component that starts with it
// and subkeys skips such entries, so no key can share a name with the values' file.
constexpr std::string_view kValuesName = ".values.json";
constexpr uint64_t kMaxValuesSize = 1048576;

// The mutex behind Lock. The key functions below do not take it themselves, so a caller that
// changes keys holds a Lock around the calls; two unserialised set_value calls on one key could
// each read the same object, and the later replace would drop the other's value.
std::mutex g_lock;

std::optional<fs::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset, so an empty XDG_CONFIG_HOME falls through to
  // HOME.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> registry_folder() {
  if (auto config = env_folder("XDG_CONFIG_HOME")) return *config / "corvexia" / "registry";
  if (auto home = env_folder("HOME")) return *home / ".config" / "corvexia" / "registry";
  return fail("neither XDG_CONFIG_HOME nor HOME is set");
}

// Removes what lies at `path` without following links: a folder with its content, anything
// else as a file.
Result<void> remove_tree(const fs::path& path) {
  const FileInfo info = CVX_TRY(stat_path(path, false));
  if (info.type != FileType::Folder) return remove_file(path);
  // The content goes before the folder itself. An error ends the walk at once, and what was
  // deleted by then stays deleted.
  for (const std::string& name : CVX_TRY(list_folder(path))) CVX_TRY(remove_tree(path / name));
  return remove_folder(path);
}

Result<nlohmann::ordered_json> read_object(const fs::path& file) {
  auto bytes = read_file(file, kMaxValuesSize);
  if (!bytes) {
    // A key that has been created but given no value has no values' file yet; it reads as an empty
    // object.
    if (bytes.error().os_code() == ENOENT) return nlohmann::ordered_json::object();
    return fail(std::move(bytes).error());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line turns into EINVAL.
  auto object = nlohmann::ordered_json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return fail(Error::os(EINVAL, "the key's values are damaged"));
  // Checked for each value here so that the get<std::string>() in read_values cannot meet another
  // type; {"a": 1} fails with EINVAL.
  for (const auto& [name, value] : object.items())
    if (!value.is_string()) return fail(Error::os(EINVAL, "the key's values are damaged"));
  return object;
}

Result<void> require_folder(const fs::path& folder) {
  // The link itself is examined, so a link that points to a folder is refused with ENOTDIR too,
  // which not_there counts as a missing key.
  const FileInfo info = CVX_TRY(stat_path(folder, false));
  if (info.type != FileType::Folder) return fail(Error::os(ENOTDIR));
  return {};
}

}  // namespace

Result<fs::path> user_root() { return CVX_TRY(registry_folder()) / "HKCU"; }

Result<fs::path> key_folder(std::string_view key) {
  fs::path folder = CVX_TRY(user_root());
  size_t start = 0;
  for (;;) {
    // Without a further backslash the part runs to the end of the key. "Software\Classes" gives
    // end 8, then start 9 and end 16, the key's size, which returns. An empty key or a trailing
    // backslash yields an empty part and fails.
    const size_t end = std::min(key.find('\\', start), key.size());
    const std::string_view part = key.substr(start, end - start);
    // A '/' would make one component span several folders, and a NUL would cut the path short
    // where it is passed on as a C string.
    if (part.empty() || part == "." || part == ".." || part.starts_with(kValuesName) ||
        part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos)
      return fail(Error::os(EINVAL));
    folder /= std::string(part);
    if (end == key.size()) return folder;
    start = end + 1;
  }
}

Result<void> delete_tree(std::string_view key) {
  const fs::path folder = CVX_TRY(key_folder(key));
  // Without this check remove_tree would delete a file or link standing in the key's place instead
  // of reporting ENOTDIR.
  CVX_TRY(require_folder(folder));
  return remove_tree(folder);
}

Result<void> create_key(std::string_view key) {
  const fs::path folder = CVX_TRY(key_folder(key));
  return create_folders(folder, 0700);
}

Result<void> set_value(std::string_view key, std::string_view name, std::string_view text) {
  const fs::path folder = CVX_TRY(key_folder(key));
  CVX_TRY(require_folder(folder));
  const fs::path file = folder / kValuesName;
  // The whole object is read, one entry is changed and everything is written back; if the present
  // values are damaged, this fails before the file is touched.
  nlohmann::ordered_json object = CVX_TRY(read_object(file));
  object[std::string(name)] = std::string(text);
  return replace_file_content(file, object.dump(2) + "\n", 0600);
}

Result<void> open_for_read(std::string_view key) {
  const fs::path folder = CVX_TRY(key_folder(key));
  // Only the folder is opened; its values are not parsed, so a key with damaged values still
  // opens.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os());
  ::close(fd);
  return {};
}

Result<std::map<std::string, std::string>> read_values(std::string_view key) {
  const fs::path folder = CVX_TRY(key_folder(key));
  CVX_TRY(require_folder(folder));
  const nlohmann::ordered_json object = CVX_TRY(read_object(folder / kValuesName));
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : object.items()) values[name] = value.get<std::string>();
  return values;
}

Result<std::vector<std::string>> subkeys(std::string_view key) {
  const fs::path folder = CVX_TRY(key_folder(key));
  std::vector<std::string> names;
  for (std::string& name : CVX_TRY(list_folder(folder))) {
    if (name.starts_with(kValuesName)) continue;
    // An entry that cannot be examined, for instance because it has just been deleted, is left out
    // rather than failing the list. Links to folders are not counted as subkeys.
    if (auto info = stat_path(folder / name, false); info && info->type == FileType::Folder)
      names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool not_there(const Error& error) {
  const int code = error.os_code();
  return code == ENOENT || code == ENOTDIR;
}

Result<Lock> Lock::take() {
  // The mutex comes first, so at most one thread of the process waits for the file lock, and each
  // early return below releases it. It is not recursive: a thread that holds a Lock must not take
  // another.
  std::unique_lock<std::mutex> thread_lock(g_lock);
  const fs::path folder = CVX_TRY(registry_folder());
  CVX_TRY(create_folders(folder, 0700));
  // The lock file lies beside HKCU, not in it, so delete_tree cannot reach it.
  const fs::path path = folder / ".lock";
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  File file(fd);
  int rc;
  do {
    // Waits until the process holding the lock lets go; a signal during the wait only starts it
    // again.
    rc = ::flock(file.fd(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::last_os());
  return Lock(std::move(thread_lock), std::move(file));
}

Lock::Lock(std::unique_lock<std::mutex> thread_lock, File file)
    : thread_lock_(std::move(thread_lock)), file_(std::move(file)) {}

Lock::~Lock() {
  // Closing the file lets other processes in; the mutex is released after it, by its member.
  file_.close();
}

}  // namespace corvexia::platform::registry

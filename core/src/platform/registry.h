// A small registry of keys and text values kept in files: the current user's keys live under
// $XDG_CONFIG_HOME/corvexia/registry/HKCU (or ~/.config/...), one folder per key, each key's
// values in a JSON object of name to text ("" names the default value) in the key's folder.
// Key paths are written with backslashes ("Software\Classes\..."). Values are replaced through
// a temporary file and a rename, so a reader sees the old or the new object, never half of one.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "util/error.h"

namespace corvexia::platform::registry {

namespace fs = std::filesystem;

// The folder of the current user's root key; an error when neither XDG_CONFIG_HOME nor HOME is set.
Result<fs::path> user_root();
// The folder of a key below the user's root. A key with an empty, "." or ".." component, or one
// starting with ".values.json" (the name of the values' file), fails with EINVAL.
Result<fs::path> key_folder(std::string_view key);

// Deletes the key with everything below it. A key that is not there fails with ENOENT or
// ENOTDIR (see not_there).
Result<void> delete_tree(std::string_view key);
// Creates the key and every key above it; an existing key is kept as it is. A file where a key
// belongs fails with ENOTDIR.
Result<void> create_key(std::string_view key);
// Sets one value of an existing key ("" is the default value).
Result<void> set_value(std::string_view key, std::string_view name, std::string_view text);
// Opens the key for reading and closes it again: success when the key is there and readable.
Result<void> open_for_read(std::string_view key);
// The values of an existing key.
Result<std::map<std::string, std::string>> read_values(std::string_view key);
// The names of the subkeys of an existing key, sorted.
Result<std::vector<std::string>> subkeys(std::string_view key);

// Whether an error of the calls above means that the key is not there.
bool not_there(const Error& error);

// Serialises changes of the registry between threads (a mutex) and processes (an exclusive
// `flock` on a lock file beside the root key). Held until destroyed.
class Lock {
 public:
  static Result<Lock> take();
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  ~Lock();

 private:
  Lock(std::unique_lock<std::mutex> thread_lock, File file);
  std::unique_lock<std::mutex> thread_lock_;
  File file_;
};

}  // namespace corvexia::platform::registry

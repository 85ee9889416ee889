// The graphical program's four options kept between runs in a small JSON file: where it lives,
// reading it (anything missing or unreadable gives the defaults), writing it through a temporary
// file, and the saver thread that writes only the newest of the requests queued while it was busy.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvexia::gui::settings {

namespace fs = std::filesystem;

struct Settings {
  uint64_t keep_free = 2000000000;
  bool verify_first = false;
  bool keep_archive = false;
  bool close_when_done = true;
  bool operator==(const Settings&) const = default;
};

// $XDG_CONFIG_HOME/corvexia/settings.json, else $HOME/.config/corvexia/settings.json; none when
// neither variable is set to a non-empty value.
std::optional<fs::path> settings_path();

// The record the file's bytes hold, or none when they are not exactly one JSON object by this
// record's rules (a byte-order mark, a duplicate key, a wrong type or range, text after the
// object). Keys other than the four are skipped with their values; a missing key keeps its default.
std::optional<Settings> parse_settings(std::string_view bytes);
// Never fails: the defaults when the file cannot be read or parsed.
Settings load_settings(const fs::path& path);

// The file's exact content: the four keys in order, two-space indent, no newline at the end.
std::string settings_text(const Settings& settings);
// Creates the folder, writes "settings.json.tmp" beside the file and renames it over the file;
// nothing is flushed. Contexts: "creating {}", "writing {}", "replacing {}".
Result<void> write_settings(const Settings& settings, const fs::path& path);

// A queue of save requests and the thread that writes them, newest only.
class Saver {
 public:
  using Writer = std::function<Result<void>(const Settings&, const fs::path&)>;
  using Report = std::function<void(const Error&)>;
  // The writer and the report of a failed write (by default: one line on standard error).
  explicit Saver(Writer writer = write_settings, Report report = {});
  // Closes the queue; the thread ends once it has written what it holds.
  ~Saver();
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Queues a copy of both; starts the thread on the first call. Never blocks on the disk.
  void save(const Settings& settings, const fs::path& path);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  Writer writer_;
  Report report_;
  bool started_ = false;
};

// The process's saver, created on the first call and never ended.
void save_in_background(const Settings& settings, const fs::path& path);

}  // namespace corvexia::gui::settings

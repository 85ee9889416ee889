/*
 * Loads the settings from a small JSON record and saves them, either directly or on a worker
 * thread. Loading streams the bytes through Reader, which tracks nesting depth and the current
 * key; a refused record yields the defaults as a whole, never a partly filled result. Writing goes
 * to a temporary file that is then renamed over the real one. Saver passes requests to its worker
 * through a queue that both own, and a newer request supersedes those still waiting.
 */
#include "windows/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "jobs/threads.h"

namespace corvexia::gui::settings {
namespace {

constexpr uint64_t kMaxFileSize = 1048576;

// Reads the one top-level object, keeping the four known keys and skipping the rest; any
// departure from the record's rules stops the parse.
class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // A key absent from the text leaves its member as Settings initialises it.
  Settings settings;

  bool null() override { return scalar(false); }
  bool boolean(bool value) override {
    if (depth_ != 1) return true;
    // The last branch is reached for keep_free, where scalar refuses a boolean, and for unknown
    // keys, where it skips the value.
    if (field_ == Field::VerifyFirst) settings.verify_first = value;
    else if (field_ == Field::KeepArchive) settings.keep_archive = value;
    else if (field_ == Field::CloseWhenDone) settings.close_when_done = value;
    else return scalar(false);
    return true;
  }
  // Only negative numbers, "-0" included, arrive here.
  bool number_integer(number_integer_t) override { return scalar(false); }
  // For keep_free, 5 is taken here, while -5 and 5.0 arrive at the other number callbacks and are
  // refused.
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && field_ == Field::KeepFree) {
      settings.keep_free = value;
      return true;
    }
    return scalar(false);
  }
  // Fractions, exponents and integers beyond 64 bits.
  bool number_float(number_float_t, const string_t&) override { return scalar(false); }
  bool string(string_t&) override { return scalar(false); }
  bool binary(binary_t&) override { return scalar(false); }
  // Depth is 0 outside the record, 1 among its own keys and higher inside an unknown key's value.
  // A known key cannot hold an object.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      if (seen_object_) return false;
      seen_object_ = true;
    } else if (depth_ == 1 && field_ != Field::Other) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Nested keys are neither recorded nor matched, so a "keep_free" inside an unknown key's value
    // changes nothing and does not count as a duplicate.
    if (depth_ != 1) return true;
    // A repeated key stops the parse, even an unknown one.
    if (!keys_.insert(name).second) return false;
    if (name == "keep_free") field_ = Field::KeepFree;
    else if (name == "verify_first") field_ = Field::VerifyFirst;
    else if (name == "keep_archive") field_ = Field::KeepArchive;
    else if (name == "close_when_done") field_ = Field::CloseWhenDone;
    else field_ = Field::Other;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // An array counts as a level of its own, so in {"x": [true]} the boolean arrives at depth 2
    // and is skipped.
    if (depth_ == 0 || (depth_ == 1 && field_ != Field::Other)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Field { Other, KeepFree, VerifyFirst, KeepArchive, CloseWhenDone };

  // A scalar value: skipped inside an unknown key's value, refused for a known key or at the top.
  bool scalar(bool accepted) {
    if (depth_ == 0) return false;
    if (depth_ > 1 || field_ == Field::Other) return true;
    return accepted;
  }

  int depth_ = 0;
  bool seen_object_ = false;
  // The latest key at depth 1. It stays Other throughout an unknown key's nested value, because
  // deeper keys do not touch it.
  Field field_ = Field::Other;
  std::set<std::string> keys_;
};

// A variable that is set but empty counts as unset, so an empty XDG_CONFIG_HOME falls back to
// HOME.
std::optional<fs::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

Result<void> create_folders(const fs::path& folder) {
  if (folder.empty() || platform::stat_path(folder, true)) return {};
  // Parents are made first: with only /a present, /a/b/c creates /a/b and then /a/b/c. The
  // comparison ends the recursion at a root, which is its own parent.
  if (folder.has_parent_path() && folder.parent_path() != folder) CVX_TRY(create_folders(folder.parent_path()));
  auto created = platform::create_folder(folder, 0777);
  // EEXIST is no failure: the folder may have appeared between the check and the creation.
  if (!created && created.error().os_code() != EEXIST) return fail(std::move(created).error());
  return {};
}

Result<void> write_whole(const fs::path& path, std::string_view content) {
  auto file = platform::File::create_new(path, 0666);
  if (!file && file.error().os_code() == EEXIST) {
    file = platform::File::open_write(path);
    // A file left by an earlier save is reused; without the cut, a shorter text would leave the
    // old tail behind it.
    if (file) CVX_TRY(file->set_length(0));
  }
  if (!file) return fail(std::move(file).error());
  CVX_TRY(file->write_all_at(0, std::as_bytes(std::span(content.data(), content.size()))));
  return {};
}

void report_to_stderr(const Error& error) {
  std::fputs(fmt::format("corvexia-gui: could not save settings: {}\n", error.chain()).c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<fs::path> settings_path() {
  if (auto config = env_folder("XDG_CONFIG_HOME")) return *config / "corvexia" / "settings.json";
  if (auto home = env_folder("HOME")) return *home / ".config" / "corvexia" / "settings.json";
  return std::nullopt;
}

std::optional<Settings> parse_settings(std::string_view bytes) {
  // The library's parser would pass over a byte-order mark; this record refuses one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Reader reader;
  // The final true asks for strict parsing, so anything but whitespace after the record is
  // refused.
  if (!nlohmann::json::sax_parse(bytes, &reader, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  return reader.settings;
}

Settings load_settings(const fs::path& path) {
  auto bytes = platform::read_file(path, kMaxFileSize);
  if (!bytes) return Settings{};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return parse_settings(text).value_or(Settings{});
}

std::string settings_text(const Settings& s) {
  // Doubled braces are fmt's escape for single ones. Booleans print as true and false, which is
  // the form Reader accepts.
  return fmt::format("{{\n  \"keep_free\": {},\n  \"verify_first\": {},\n  \"keep_archive\": {},\n"
                     "  \"close_when_done\": {}\n}}",
                     s.keep_free, s.verify_first, s.keep_archive, s.close_when_done);
}

Result<void> write_settings(const Settings& settings, const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (auto created = create_folders(folder); !created)
    return fail(std::move(created).error().context(fmt::format("creating {}", folder.string())));
  // settings.json gives settings.json.tmp in the same folder. The real file is touched only by the
  // rename at the end, so a failed write leaves the earlier settings in place.
  fs::path temporary = path;
  temporary.replace_extension("json.tmp");
  if (auto written = write_whole(temporary, settings_text(settings)); !written)
    return fail(std::move(written).error().context(fmt::format("writing {}", temporary.string())));
  if (auto renamed = platform::rename_replace(temporary, path); !renamed)
    return fail(std::move(renamed).error().context(fmt::format("replacing {}", path.string())));
  return {};
}

// --- the saver -------------------------------------------------------------------------------

struct Saver::Queue {
  // Guards both the requests and the closed flag.
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<Settings, fs::path>> requests;
  bool closed = false;
};

Saver::Saver(Writer writer, Report report)
    : queue_(std::make_shared<Queue>()), writer_(std::move(writer)), report_(std::move(report)) {
  if (!report_) report_ = report_to_stderr;
}

// Does not wait for the worker, which shares ownership of the queue and so can still write the
// newest waiting request before it ends.
Saver::~Saver() {
  std::lock_guard guard(queue_->lock);
  queue_->closed = true;
  queue_->wake.notify_all();
}

// The worker is started by the first call. started_ is not covered by the queue's lock, so calls
// on one saver must not overlap.
void Saver::save(const Settings& settings, const fs::path& path) {
  if (!started_) {
    started_ = true;
    // The thread holds the queue and copies of the writer and the report, never the saver.
    auto started = start_worker([queue = queue_, writer = writer_, report = report_] {
      for (;;) {
        std::pair<Settings, fs::path> request;
        {
          std::unique_lock guard(queue->lock);
          queue->wake.wait(guard, [&] { return !queue->requests.empty() || queue->closed; });
          // An empty queue after the wait means it was closed; testing for requests rather than
          // for closed lets a last save be written first.
          if (queue->requests.empty()) return;
          // Only the newest of the requests waiting is written.
          request = std::move(queue->requests.back());
          // With A, B and C waiting, C is written and the others are dropped, even if their paths
          // differ.
          queue->requests.clear();
        }
        // Runs outside the lock, so save() never waits for the disk.
        if (auto written = writer(request.first, request.second); !written) report(written.error());
      }
    });
    if (!started) return;
  }
  std::lock_guard guard(queue_->lock);
  queue_->requests.emplace_back(settings, path);
  queue_->wake.notify_one();
}

void save_in_background(const Settings& settings, const fs::path& path) {
  // Created on the first save and never destroyed: the saver thread runs until the process ends.
  static Saver* const saver = new Saver();
  // Returns once the request is queued, so a failed write reaches the saver's report and not this
  // caller.
  saver->save(settings, path);
}

}  // namespace corvexia::gui::settings

/*
 * Checks the settings code from path to disk: where the file is looked for, what the reader
 * accepts, the exact bytes the writer leaves, and how the background saver orders its writes. The
 * read cases share one rule: a file with a fault in it yields the defaults as a whole, not the
 * part that parsed. The saver tests pass in a writer that wraps the real one, and use a mutex and
 * a condition variable to hold or count the writes made on the saver's thread.
 */
#include "windows/settings.h"

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::gui::settings {
namespace {

using corvexia::testing::ScopedEnv;
using corvexia::testing::ScratchDir;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SettingsPath, ConfigHomeThenHomeThenNone) {
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(settings_path(), fs::path("/cfg/corvexia/settings.json"));
  }
  {
    // An empty variable counts as no value, so the path falls back to .config under HOME instead
    // of becoming a relative path.
    ScopedEnv config("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(settings_path(), fs::path("/home/u/.config/corvexia/settings.json"));
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "");
    EXPECT_EQ(settings_path(), std::nullopt);
  }
}

TEST(SettingsRead, TableOfFiles) {
  const Settings defaults;
  Settings five;
  five.keep_free = 5;
  // The last value is close_when_done, which defaults to true while the other two flags default to
  // false, so all four fields differ from the defaults here.
  Settings all{123, true, true, false};
  Settings max;
  max.keep_free = 18446744073709551615ULL;
  // Where the defaults are expected, valid keys are dropped along with the bad one: in "null
  // boolean" the good keep_free of 5 is lost as well. Unknown keys are skipped, yet repeating one
  // still rejects the file, and a keep_free nested inside an unknown object does not count as the
  // setting.
  const struct {
    const char* name;
    std::string text;
    Settings expected;
  } cases[] = {
      {"empty object", "{}", defaults},
      {"keep_free only", R"({"keep_free": 5})", five},
      {"all four, any order",
       " \t\r\n{\"close_when_done\": false, \"keep_archive\": true, \"verify_first\": true, \"keep_free\": 123}\n ",
       all},
      {"unknown nested keys skipped",
       R"({"window": {"keep_free": "x", "a": [1, {"b": null}]}, "list": [[true], "s", -1.5], "keep_free": 5})", five},
      {"2^64 - 1", R"({"keep_free": 18446744073709551615})", max},
      {"2^64", R"({"keep_free": 18446744073709551616})", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"keep_free\": 5}", defaults},
      {"duplicate key", R"({"keep_free": 5, "keep_free": 5})", defaults},
      {"duplicate unknown key", R"({"x": 1, "keep_free": 5, "x": 2})", defaults},
      {"negative", R"({"keep_free": -5})", defaults},
      {"minus zero", R"({"keep_free": -0})", defaults},
      {"fraction", R"({"keep_free": 5.0})", defaults},
      {"exponent", R"({"keep_free": 5e3})", defaults},
      {"quoted number", R"({"keep_free": "5"})", defaults},
      {"null number", R"({"keep_free": null})", defaults},
      {"null boolean", R"({"keep_free": 5, "verify_first": null})", defaults},
      {"number as boolean", R"({"verify_first": 1})", defaults},
      {"string as boolean", R"({"close_when_done": "false"})", defaults},
      {"object as boolean", R"({"keep_archive": {}})", defaults},
      {"array as number", R"({"keep_free": [5]})", defaults},
      {"text after the object", R"({"keep_free": 5} x)", defaults},
      {"second object", R"({"keep_free": 5} {})", defaults},
      {"not an object", "[5, true, true, false]", defaults},
      {"truncated", R"({"keep_free": 5)", defaults},
      {"empty file", "", defaults},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / "settings.json";
    corvexia::testing::write_file(path, c.text);
    EXPECT_EQ(load_settings(path), c.expected) << c.name;
  }
  EXPECT_EQ(load_settings(dir / "missing.json"), defaults);
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(load_settings(dir / "folder.json"), defaults);
}

TEST(SettingsWrite, ExactBytesThroughTheTemporaryFile) {
  ScratchDir dir;
  const fs::path path = dir / "a" / "b" / "settings.json";
  // Neither "a" nor "b" exists yet, so the writer has to create the parent folders itself.
  ASSERT_TRUE(write_settings(Settings{}, path));
  EXPECT_EQ(read_text(path),
            "{\n  \"keep_free\": 2000000000,\n  \"verify_first\": false,\n  \"keep_archive\": false,\n"
            "  \"close_when_done\": true\n}");
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "settings.json.tmp"));
  const Settings changed{18446744073709551615ULL, true, true, false};
  ASSERT_TRUE(write_settings(changed, path));
  EXPECT_EQ(load_settings(path), changed);
}

TEST(SettingsWrite, AFolderInTheWayLeavesTheTemporaryFile) {
  ScratchDir dir;
  const fs::path path = dir / "settings.json";
  fs::create_directories(path / "inside");
  auto written = write_settings(Settings{}, path);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "replacing " + path.string());
  EXPECT_EQ(load_settings(dir / "settings.json.tmp"), Settings{});
  EXPECT_TRUE(fs::is_directory(path));
}

// The saver writes the newest of the requests that queued while a write ran.
TEST(SettingsSaver, OnlyTheNewestQueuedRequestIsWritten) {
  ScratchDir dir;
  const fs::path path = dir / "corvexia" / "settings.json";
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint64_t> written;
  bool first_started = false;
  bool release_first = false;
  {
    // The first call parks inside the writer until release_first is set. Waiting on the condition
    // variable gives up the mutex, which is what lets the test thread take it meanwhile.
    Saver saver([&](const Settings& s, const fs::path& p) -> Result<void> {
      std::unique_lock guard(lock);
      if (!first_started) {
        first_started = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release_first; });
      }
      auto result = write_settings(s, p);
      written.push_back(s.keep_free);
      changed.notify_all();
      return result;
    });
    saver.save(Settings{1}, path);
    {
      // The first write must have begun before more requests are queued; otherwise 1 could itself
      // be superseded and never reach the writer.
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return first_started; });
    }
    // These three arrive while write 1 is held. Each replaces the request waiting before it, so 2
    // and 3 are dropped and the writer sees 1, then 4.
    saver.save(Settings{2}, path);
    saver.save(Settings{3}, path);
    saver.save(Settings{4}, path);
    {
      std::unique_lock guard(lock);
      release_first = true;
      changed.notify_all();
      changed.wait(guard, [&] { return written.size() == 2; });
    }
  }
  std::lock_guard guard(lock);
  EXPECT_EQ(written, (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(load_settings(path).keep_free, 4u);
}

TEST(SettingsSaver, AFailedSaveIsReportedAndTheNextOneStartsAgain) {
  ScratchDir dir;
  const fs::path path = dir / "settings.json";
  fs::create_directories(path);
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> reports;
  int writes = 0;
  {
    Saver saver(
        [&](const Settings& s, const fs::path& p) {
          auto result = write_settings(s, p);
          std::lock_guard guard(lock);
          ++writes;
          changed.notify_all();
          return result;
        },
        [&](const Error& e) {
          std::lock_guard guard(lock);
          reports.push_back(e.chain());
        });
    saver.save(Settings{}, path);
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return writes == 1; });
    // Removing the folder works because it is empty, and it clears the way for the second save.
    // The count of 1 shows that the first write has already returned its error.
    fs::remove(path);
    guard.unlock();
    saver.save(Settings{7}, path);
    guard.lock();
    changed.wait(guard, [&] { return writes == 2; });
  }
  // This is read without the lock, so it relies on the saver having finished its callbacks by the
  // time it is destroyed at the end of the block above.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("replacing " + path.string() + ": ")) << reports[0];
  EXPECT_EQ(load_settings(path).keep_free, 7u);
}

}  // namespace
}  // namespace corvexia::gui::settings

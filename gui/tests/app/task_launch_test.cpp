// The built corvexia-gui started with a task option: exit codes and their lines, what the task
// leaves on disk, and the fallback to the software renderer under an X server without OpenGL.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "support/scratch_dir.h"

namespace corvexia::gui {
namespace {

namespace fs = std::filesystem;
using cli::testing::EnvChanges;
using cli::testing::Finished;
using cli::testing::have_tool;
using cli::testing::run;
using cli::testing::sh;
using cli::testing::sh_quote;
using corvexia::testing::read_text;
using corvexia::testing::ScratchDir;

// A folder with its own state, settings and home, and a zip of two files made there.
struct Launch {
  ScratchDir dir;
  fs::path zip = dir / "a.zip";
  std::string zip_bytes;

  Launch() {
    fs::create_directories(dir / "src");
    std::ofstream(dir / "src" / "one.txt") << "one\n";
    std::ofstream(dir / "src" / "two.txt") << std::string(100000, 'x');
    const Finished made = sh("cd " + sh_quote((dir / "src").string()) + " && zip -q " + sh_quote(zip.string()) +
                             " one.txt two.txt");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    zip_bytes = read_text(zip);
  }
  EnvChanges env(EnvChanges more = {}) const {
    EnvChanges all{{"XDG_STATE_HOME", (dir / "state").string()},
                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                   {"XDG_DATA_HOME", (dir / "data").string()},
                   {"HOME", dir.path().string()}};
    for (auto& [name, value] : more) all[name] = value;
    return all;
  }
  void expect_extracted(const fs::path& folder) const {
    EXPECT_EQ(read_text(folder / "one.txt"), "one\n") << folder;
    EXPECT_EQ(read_text(folder / "two.txt"), std::string(100000, 'x')) << folder;
  }
};

TEST(TaskLaunch, ExtractionsLeaveTheirFilesAndCloseByThemselves) {
  const struct {
    std::vector<std::string> options;
    const char* folder;  // where the files land, below the scratch folder
    bool archive_kept;
  } cases[] = {
      {{"--extract-here"}, "a", false},
      {{"--keep-archive", "--extract-here"}, "a", true},
      {{"--extract-to"}, "a", false},
  };
  for (const auto& c : cases) {
    Launch launch;
    std::vector<std::string> args = c.options;
    args.push_back(launch.zip.string());
    const Finished done = run(CORVEXIA_GUI_BIN, args, launch.env());
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, "");
    launch.expect_extracted(launch.dir / c.folder);
    if (c.archive_kept)
      EXPECT_EQ(read_text(launch.zip), launch.zip_bytes);
    else
      EXPECT_FALSE(fs::exists(launch.zip));
  }
}

TEST(TaskLaunch, ExitCodesAndTheirLines) {
  Launch launch;
  // No display: Qt's abort becomes one line and exit code 1; nothing is touched.
  const Finished no_display = run(CORVEXIA_GUI_BIN, {"--extract-here", launch.zip.string()},
                                  launch.env({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", std::nullopt},
                                              {"WAYLAND_DISPLAY", std::nullopt}}));
  EXPECT_EQ(no_display.exit_code, 1);
  EXPECT_EQ(no_display.out, "");
  EXPECT_TRUE(no_display.err.starts_with("corvexia-gui: starting the window system: ")) << no_display.err;
  EXPECT_EQ(std::count(no_display.err.begin(), no_display.err.end(), '\n'), 1) << no_display.err;
  EXPECT_EQ(read_text(launch.zip), launch.zip_bytes);

  const Finished usage = run(CORVEXIA_GUI_BIN, {"--test", launch.zip.string(), "--keep-archive"}, launch.env());
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err, "");

  const Finished done = run(CORVEXIA_GUI_BIN, {"--extract-here", launch.zip.string()}, launch.env());
  EXPECT_EQ(done.exit_code, 0) << done.err;
  // The offscreen platform of these tests says that it keeps no size limits each time the task
  // window's minimum height follows its rows; a desktop's window system takes them silently.
  std::string said = done.out + done.err;
  for (const std::string line = "This plugin does not support propagateSizeHints()\n";;) {
    const size_t at = said.find(line);
    if (at == std::string::npos) break;
    said.erase(at, line.size());
  }
  EXPECT_EQ(said, "");
}

// An X server of its own, without OpenGL for Qt: started with -displayfd, so that the test
// waits for it to be ready rather than for a time.
class Xserver {
 public:
  Xserver() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(ready[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xserver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(TaskLaunch, WithoutOpenGLTheProgramRestartsWithTheSoftwareRenderer) {
  if (!have_tool("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xserver x;
  ASSERT_NE(x.display(), "");
  const std::string line = "corvexia-gui: OpenGL is not available; using the software renderer\n";
  const struct {
    std::optional<std::string> backend;
    bool restarts;
  } cases[] = {{std::nullopt, true}, {"software", false}};
  for (const auto& c : cases) {
    Launch launch;
    // The run ends when both processes have closed the output pipes: the restarted one too.
    const Finished done = run(CORVEXIA_GUI_BIN, {"--extract-here", launch.zip.string()},
                              launch.env({{"QT_QPA_PLATFORM", "xcb"},
                                          {"DISPLAY", x.display()},
                                          {"QT_XCB_GL_INTEGRATION", "none"},
                                          {"QT_QUICK_BACKEND", c.backend}}));
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.err.find(line) != std::string::npos, c.restarts) << done.err;
    EXPECT_EQ(done.err.find("unable to restart"), std::string::npos) << done.err;
    launch.expect_extracted(launch.dir / "a");
    EXPECT_FALSE(fs::exists(launch.zip));
  }
}

}  // namespace
}  // namespace corvexia::gui

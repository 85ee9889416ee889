// `cmake --install` of this build into a fresh prefix: both programs, the manual pages, the
// completions, the desktop entry, the types of split volumes and the icons, where each is looked for.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <QCoreApplication>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include "desktop/backend.h"
#include "desktop/shell.h"
#include "process.h"
#include "support/scratch_dir.h"

namespace corvexia::gui {
namespace {

namespace fs = std::filesystem;
using cli::testing::Finished;
using cli::testing::run;

TEST(Install, PutsEveryFileWhereItIsLookedFor) {
  corvexia::testing::ScratchDir prefix;
  const Finished installed = run(CORVEXIA_CMAKE, {"--install", CORVEXIA_BUILD_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  for (const char* file : {"bin/corvexia", "bin/corvexia-gui", "share/man/man1/corvexia.1",
                           "share/man/man1/corvexia-gui.1",
                           "share/bash-completion/completions/corvexia", "share/zsh/vendor-completions/_corvexia",
                           "share/fish/vendor_completions.d/corvexia.fish",
                           "share/applications/org.corvexia.Corvexia.desktop",
                           "share/mime/packages/org.corvexia.Corvexia.xml",
                           "share/icons/hicolor/64x64/apps/org.corvexia.Corvexia.png",
                           "share/icons/hicolor/scalable/apps/org.corvexia.Corvexia.svg"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_GT(fs::file_size(prefix / file), 0u) << file;
  }
  const Finished version = run((prefix / "bin/corvexia-gui").string(), {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The manual page of the graphical program names every option of its command line.
  const std::string page = corvexia::testing::read_text(prefix / "share/man/man1/corvexia-gui.1");
  EXPECT_TRUE(page.starts_with(".TH CORVEXIA\\-GUI 1")) << page.substr(0, 80);
  for (const char* option : {"\\-\\-extract\\-here", "\\-\\-extract\\-to", "\\-\\-extract\\-files", "\\-\\-test",
                             "\\-\\-keep\\-archive", "\\-\\-register\\-shell", "\\-\\-unregister\\-shell",
                             "\\-\\-help", "\\-\\-version"})
    EXPECT_NE(page.find(std::string("\\fB") + option + "\\fR"), std::string::npos) << option;
  // The windows' class is the desktop entry's name and its StartupWMClass, so docks group them.
  backend::set_identity();
  const std::string entry = corvexia::testing::read_text(prefix / "share/applications/org.corvexia.Corvexia.desktop");
  EXPECT_EQ(QGuiApplication::desktopFileName().toStdString() + ".desktop", "org.corvexia.Corvexia.desktop");
  EXPECT_NE(entry.find("\nStartupWMClass=" + QCoreApplication::applicationName().toStdString() + "\n"),
            std::string::npos)
      << entry;
  if (cli::testing::have_tool("desktop-file-validate")) {
    const Finished valid =
        run("/usr/bin/desktop-file-validate", {(prefix / "share/applications/org.corvexia.Corvexia.desktop").string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");
  }
}

// The volumes of split archives that the program opens have a type once the system has taken in
// the installed package, and the desktop entry and the service menu both list that type.
TEST(Install, SplitVolumesGetATypeThatBothEntriesList) {
  if (!cli::testing::have_tool("update-mime-database")) GTEST_SKIP() << "update-mime-database is missing";
  corvexia::testing::ScratchDir prefix;
  const Finished installed = run(CORVEXIA_CMAKE, {"--install", CORVEXIA_BUILD_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const Finished updated = run("/usr/bin/update-mime-database", {(prefix / "share/mime").string()});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  std::map<std::string, std::string> type_of;  // glob to type, from lines "weight:type:glob"
  std::istringstream globs(corvexia::testing::read_text(prefix / "share/mime/globs2"));
  for (std::string line; std::getline(globs, line);) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (line.starts_with('#') || second == std::string::npos) continue;
    type_of[line.substr(second + 1)] = line.substr(first + 1, second - first - 1);
  }
  const std::string entry = corvexia::testing::read_text(prefix / "share/applications/org.corvexia.Corvexia.desktop");
  const auto service_menu = shell::service_menu_text("/usr/bin/corvexia-gui");
  ASSERT_TRUE(service_menu);
  for (const char* glob : {"*.zip.001", "*.tar.001", "*.rar.001", "*.tar.gz.001", "*.tar.xz.001", "*.r00"}) {
    ASSERT_TRUE(type_of.contains(glob)) << glob;
    const std::string listed = type_of[glob] + ";";
    EXPECT_NE(entry.find(listed), std::string::npos) << glob;
    EXPECT_NE(service_menu->find(listed), std::string::npos) << glob;
  }
}

}  // namespace
}  // namespace corvexia::gui

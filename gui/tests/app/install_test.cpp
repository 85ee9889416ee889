// `cmake --install` of this build into a fresh prefix: both programs, the manual page, the
// completions, the desktop entry and the icons, where each is looked for.
#include <filesystem>

#include <gtest/gtest.h>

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
                           "share/bash-completion/completions/corvexia", "share/zsh/vendor-completions/_corvexia",
                           "share/fish/vendor_completions.d/corvexia.fish",
                           "share/applications/org.corvexia.Corvexia.desktop",
                           "share/icons/hicolor/64x64/apps/org.corvexia.Corvexia.png",
                           "share/icons/hicolor/scalable/apps/org.corvexia.Corvexia.svg"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_GT(fs::file_size(prefix / file), 0u) << file;
  }
  const Finished version = run((prefix / "bin/corvexia-gui").string(), {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  if (cli::testing::have_tool("desktop-file-validate")) {
    const Finished valid =
        run("/usr/bin/desktop-file-validate", {(prefix / "share/applications/org.corvexia.Corvexia.desktop").string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");
  }
}

}  // namespace
}  // namespace corvexia::gui

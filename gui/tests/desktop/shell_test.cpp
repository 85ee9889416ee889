/*
 * Registers and removes the file manager's menu entries inside scratch folders and compares what
 * is stored afterwards with a tree spelled out in full. The change is made by the built program or
 * by a direct call, then the keys are read back in this process. Both sides have to see the same
 * folders: the child gets them through Homes::env(), this process through the scoped variables, so
 * a Homes must exist before anything is registered or read. The last test checks the quoting of
 * Exec arguments alone.
 */
#include "desktop/shell.h"

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "jobs/runner.h"
#include "process.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::gui::shell {
namespace {

using cli::testing::EnvChanges;
using cli::testing::Finished;
using cli::testing::run;
using corvexia::testing::ScopedEnv;
using corvexia::testing::read_text;
using corvexia::testing::ScratchDir;

// Every key below the user's root with its values, by full key path.
using Tree = std::map<std::string, std::map<std::string, std::string>>;

// Works depth first and records a key even when it has no values, so a stray empty key also makes
// two trees differ.
void walk(const fs::path& folder, const std::string& key, Tree& tree) {
  auto values = platform::registry::read_values(key);
  EXPECT_TRUE(values) << key;
  if (values) tree[key] = *values;
  auto names = platform::registry::subkeys(key);
  // A failure here leaves only this call; the callers carry on with the other keys, and the test
  // is still marked as failed.
  ASSERT_TRUE(names) << key;
  for (const std::string& name : *names) walk(folder / name, key + "\\" + name, tree);
}

// The tree below Software\Classes\SystemFileAssociations, as it stands under the current
// XDG_CONFIG_HOME.
Tree stored_tree() {
  Tree tree;
  const std::string top = "Software\\Classes\\SystemFileAssociations";
  // A missing top key gives an empty tree and no failure, which is how the tests recognise that
  // everything was removed.
  if (!platform::registry::open_for_read(top)) return tree;
  walk(*platform::registry::key_folder(top), top, tree);
  return tree;
}

// The tree a registration of `program` writes, spelled out.
Tree expected_tree(const std::string& program) {
  // Keys without values are listed as well, because the stored tree reports them too. Each
  // extension has four keys down to the inner shell and two for each of the five verbs, so with
  // the top key the tree holds 1 + 10 * 14 = 141 keys.
  Tree tree;
  const struct {
    const char* key;
    const char* title;
    const char* arguments;
  } verbs[] = {
      {"01extract-files", "Extract files\u2026", "--extract-files"},
      {"02extract-here", "Extract here", "--extract-here"},
      {"03extract-here-keep", "Extract here (keep archive)", "--keep-archive --extract-here"},
      {"04extract-to", "Extract to a new folder", "--extract-to"},
      {"05test", "Test archive", "--test"},
  };
  const std::string top = "Software\\Classes\\SystemFileAssociations";
  tree[top] = {};
  for (const char* extension : {"zip", "7z", "tar", "tgz", "gz", "txz", "xz", "001", "rar", "r00"}) {
    const std::string dotted = top + "\\." + extension;
    tree[dotted] = {};
    tree[dotted + "\\shell"] = {};
    const std::string key = dotted + "\\shell\\Corvexia";
    tree[key] = {{"MUIVerb", "Corvexia"}, {"Icon", "\"" + program + "\",0"}, {"SubCommands", ""}};
    tree[key + "\\shell"] = {};
    for (const auto& verb : verbs) {
      tree[key + "\\shell\\" + verb.key] = {{"MUIVerb", verb.title}};
      // For /opt/corvexia-gui and the extract-here verb the stored command is "/opt/corvexia-gui"
      // --extract-here "%1", with the program and the clicked file each in quotes.
      tree[key + "\\shell\\" + verb.key + "\\command"] = {
          {"", "\"" + program + "\" " + verb.arguments + " \"%1\""}};
    }
  }
  return tree;
}

// A home of its own for each test: registry under config, desktop files under data.
struct Homes {
  // The order of the members matters: the paths are built from dir and the variables from the
  // paths. Destruction runs backwards, so the variables go before the folder they point to.
  ScratchDir dir;
  fs::path config = dir / "config", data = dir / "data";
  ScopedEnv config_env{"XDG_CONFIG_HOME", config.c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", data.c_str()};
  ScopedEnv home_env{"HOME", dir.path().c_str()};

  // APPIMAGE is named even without a value, so a test has to ask for an AppImage path to get one.
  EnvChanges env(std::optional<std::string> appimage = std::nullopt) const {
    return {{"XDG_CONFIG_HOME", config.string()},
            {"XDG_DATA_HOME", data.string()},
            {"HOME", dir.path().string()},
            {"APPIMAGE", std::move(appimage)}};
  }
  // The "-actions" ending keeps this file apart from the installed org.corvexia.Corvexia.desktop.
  // Under the same name, an entry in the user's data folder would take the place of the installed
  // one.
  fs::path desktop_entry() const { return data / "applications" / "org.corvexia.Corvexia-actions.desktop"; }
  fs::path service_menu() const { return data / "kio" / "servicemenus" / "org.corvexia.Corvexia.desktop"; }
  // What --register-shell prints: the two files it wrote.
  std::string report() const {
    return "Desktop entry written: " + desktop_entry().string() + "\nService menu written: " + service_menu().string() +
           "\n";
  }
};

TEST(ContextMenu, RegisteringWritesTheKeysAndTheDesktopFilesAndRemovingTakesThemAway) {
  Homes homes;
  // The registered path is the resolved one, so the expected path is resolved too; a build folder
  // reached through a symbolic link would otherwise make every command differ.
  const std::string program = fs::canonical(CORVEXIA_GUI_BIN).string();
  for (int round = 0; round < 2; ++round) {  // registering twice gives the same
    Finished reg = run(CORVEXIA_GUI_BIN, {"--register-shell"}, homes.env());
    EXPECT_EQ(reg.exit_code, 0) << reg.err;
    EXPECT_EQ(reg.out, homes.report());
    EXPECT_EQ(reg.err, "");
    EXPECT_EQ(stored_tree(), expected_tree(program));
    EXPECT_TRUE(context_menu_registered());
  }
  const std::string entry = read_text(homes.desktop_entry());
  EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=application/zip;application/x-7z-compressed;application/x-tar;application/gzip;"
                       "application/x-compressed-tar;application/x-xz;application/x-xz-compressed-tar;"
                       "application/vnd.rar;application/x-rar;application/x-corvexia-split-archive;"
                       "application/x-corvexia-rar-volume;\n"),
            std::string::npos);
  EXPECT_NE(entry.find("Actions=extract-files;extract-here;extract-here-keep;extract-to;test;\n"), std::string::npos);
  // Desktop files write the clicked file as %f, unquoted, where the registry commands have "%1".
  EXPECT_NE(entry.find("[Desktop Action extract-here-keep]\nName=Extract here (keep archive)\nExec=\"" + program +
                       "\" --keep-archive --extract-here %f\n"),
            std::string::npos)
      << entry;
  const std::string menu = read_text(homes.service_menu());
  EXPECT_NE(menu.find("X-KDE-Submenu=Corvexia\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("[Desktop Action test]\nName=Test archive\nExec=\"" + program + "\" --test %f\n"),
            std::string::npos);
  EXPECT_NE(fs::status(homes.service_menu()).permissions() & fs::perms::owner_exec, fs::perms::none);
  if (cli::testing::have_tool("desktop-file-validate")) {
    Finished valid = run("/usr/bin/desktop-file-validate", {homes.desktop_entry().string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");
  }

  Finished unreg = run(CORVEXIA_GUI_BIN, {"--unregister-shell"}, homes.env());
  EXPECT_EQ(unreg.exit_code, 0) << unreg.err;
  EXPECT_EQ(unreg.out, "Desktop entry removed: " + homes.desktop_entry().string() +
                           "\nService menu removed: " + homes.service_menu().string() +
                           "\nContext menu entries removed.\n");
  EXPECT_FALSE(context_menu_registered());
  EXPECT_FALSE(fs::exists(homes.desktop_entry()));
  EXPECT_FALSE(fs::exists(homes.service_menu()));
  // No folder is left empty: neither the keys' nor the service menu's.
  EXPECT_TRUE(stored_tree().empty());
  // The tree covers only what lies below SystemFileAssociations. Looking for HKCU on disk also
  // catches Software or Classes left behind as empty parents.
  EXPECT_FALSE(fs::exists(homes.config / "corvexia" / "registry" / "HKCU"));
  EXPECT_FALSE(fs::exists(homes.data / "kio"));
}

TEST(ContextMenu, RemovingWhenNothingIsRegisteredSucceeds) {
  Homes homes;
  Finished unreg = run(CORVEXIA_GUI_BIN, {"--unregister-shell"}, homes.env());
  EXPECT_EQ(unreg.exit_code, 0) << unreg.err;
  // The two "removed" lines appear only for files that were there, so the closing line stands
  // alone.
  EXPECT_EQ(unreg.out, "Context menu entries removed.\n");
  EXPECT_EQ(unreg.err, "");
  EXPECT_FALSE(context_menu_registered());
}

TEST(ContextMenu, AnOldVerbDisappearsAndOnlyTheZipKeyMeansRegistered) {
  Homes homes;
  ASSERT_TRUE(register_context_menu("/opt/corvexia-gui"));
  // Plants a verb that the program does not write. Registering again has to clear it rather than
  // only overwrite its own keys, since the comparison of whole trees below fails on any extra key.
  const std::string old_verb = extension_key("7z") + "\\shell\\06old";
  ASSERT_TRUE(platform::registry::create_key(old_verb + "\\command"));
  ASSERT_TRUE(platform::registry::set_value(old_verb, "MUIVerb", "Old"));
  auto lines = register_context_menu("/opt/corvexia-gui");
  ASSERT_TRUE(lines) << lines.error().chain();
  EXPECT_EQ(*lines, (std::vector<std::string>{"Desktop entry written: " + homes.desktop_entry().string(),
                                              "Service menu written: " + homes.service_menu().string()}));
  EXPECT_EQ(stored_tree(), expected_tree("/opt/corvexia-gui"));

  // Only the zip menu goes; the r00 key is still there, yet the answer turns to not registered.
  ASSERT_TRUE(platform::registry::delete_tree(extension_key("zip")));
  EXPECT_FALSE(context_menu_registered());
  EXPECT_TRUE(platform::registry::open_for_read(extension_key("r00")));
}

TEST(ContextMenu, AFileWhereAKeyBelongsStopsRegisteringAtTheZipKey) {
  Homes homes;
  // Keys are folders below registry/HKCU, so a plain file named like the parent key stops any key
  // from being made under it. The system's "Not a directory" ends the message, and the missing
  // desktop entry shows that the keys are written before the files.
  fs::create_directories(homes.config / "corvexia" / "registry" / "HKCU" / "Software" / "Classes");
  std::ofstream(homes.config / "corvexia" / "registry" / "HKCU" / "Software" / "Classes" / "SystemFileAssociations")
      << "not a key";
  Finished reg = run(CORVEXIA_GUI_BIN, {"--register-shell"}, homes.env());
  EXPECT_EQ(reg.exit_code, 1);
  EXPECT_EQ(reg.out, "");
  EXPECT_EQ(reg.err,
            "corvexia-gui: creating HKCU\\Software\\Classes\\SystemFileAssociations\\.zip\\shell\\Corvexia: "
            "Not a directory\n");
  EXPECT_FALSE(fs::exists(homes.desktop_entry()));
  // Removing meets the same file: the keys are not there, so removing succeeds.
  Finished unreg = run(CORVEXIA_GUI_BIN, {"--unregister-shell"}, homes.env());
  EXPECT_EQ(unreg.exit_code, 0) << unreg.err;
}

TEST(ContextMenu, TheProgramPathComesFromAppImageWhenItIsSetAndNotEmpty) {
  Homes homes;
  const std::string program = fs::canonical(CORVEXIA_GUI_BIN).string();
  // An empty APPIMAGE counts as not set. The other path does not exist and is full of special
  // characters, yet the registry holds it unchanged; escaping belongs to the desktop files, which
  // the validator checks. The second registration runs over the first in the same home.
  const struct {
    std::optional<std::string> appimage;
    std::string registered;
  } cases[] = {
      {"", program},
      {"/nowhere/My Apps/Corvexia $HOME %1 \"x\".AppImage", "/nowhere/My Apps/Corvexia $HOME %1 \"x\".AppImage"},
  };
  for (const auto& c : cases) {
    Finished reg = run(CORVEXIA_GUI_BIN, {"--register-shell"}, homes.env(c.appimage));
    EXPECT_EQ(reg.exit_code, 0) << reg.err;
    EXPECT_EQ(reg.out, homes.report());
    EXPECT_EQ(stored_tree(), expected_tree(c.registered)) << c.registered;
    if (cli::testing::have_tool("desktop-file-validate")) {
      Finished valid = run("/usr/bin/desktop-file-validate", {homes.desktop_entry().string()});
      EXPECT_EQ(valid.out + valid.err, "") << c.registered;
    }
  }
}

// The Exec= line of a program whose path has spaces and other special characters: one argument
// each, the program and the clicked file.
TEST(ContextMenu, TheProgramAtAPathWithSpacesStaysOneArgument) {
  Homes homes;
  const fs::path folder = homes.dir / "Program Files $x";
  fs::create_directories(folder);
  const fs::path copy = folder / "corvexia gui";
  std::error_code linked;
  // A hard link gives the program a second real path without copying it, but fails across file
  // systems, hence the copy. A symbolic link would not do, as resolving it leads back to the
  // original path.
  fs::create_hard_link(CORVEXIA_GUI_BIN, copy, linked);
  if (linked) fs::copy_file(CORVEXIA_GUI_BIN, copy);
  Finished reg = run(copy.string(), {"--register-shell"}, homes.env());
  EXPECT_EQ(reg.exit_code, 0) << reg.err;
  EXPECT_EQ(stored_tree(), expected_tree(copy.string()));
  const std::string entry = read_text(homes.desktop_entry());
  // In the file the dollar sign follows two backslashes: quoting the argument adds one, and
  // escaping the whole value doubles it. The expected text is therefore cut at the dollar sign and
  // joined again around them.
  EXPECT_NE(entry.find("Exec=\"" + copy.string().substr(0, copy.string().find('$')) + "\\\\$x/corvexia gui\" --test %f"),
            std::string::npos)
      << entry;
}

// The main window's option switched on and off from two threads at once: the lock keeps the
// changes from interleaving, so every call succeeds and the tree ends whole or empty.
TEST(ContextMenu, RegistrationsFromTwoThreadsNeverInterleave) {
  Homes homes;
  std::atomic<int> failures{0};
  // `first` is what round 0 asks for, and each later round asks for the opposite. One thread goes
  // on, off, on, off while the other goes off, on, off, on, so they keep pulling in different
  // directions.
  auto switcher = [&](bool first) {
    for (int round = 0; round < 4; ++round)
      if (!runner::set_shell_registration((round % 2 == 0) == first)) ++failures;
  };
  std::thread a(switcher, true), b(switcher, false);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  const Tree tree = stored_tree();
  // The registration ran inside this process, so the path stored is that of the test program and
  // not of corvexia-gui. Which thread finishes last is open, so both end states are accepted.
  const std::string program = fs::canonical("/proc/self/exe").string();
  if (context_menu_registered()) {
    EXPECT_EQ(tree, expected_tree(program));
  } else {
    EXPECT_TRUE(tree.empty());
  }
}

TEST(ContextMenu, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  // Two layers of escaping apply in turn. For /a"b, quoting puts one backslash before the quote
  // and the value's own escaping doubles it, which gives two. A backslash in the path becomes two
  // and then four. A percent sign is doubled so that it does not start a field code, and the
  // accented letter passes unchanged.
  const struct {
    std::string argument;
    std::string written;
  } cases[] = {
      {"/usr/bin/corvexia-gui", "\"/usr/bin/corvexia-gui\""},
      {"/a b/c", "\"/a b/c\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a`b$c", "\"/a\\\\`b\\\\$c\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%", "\"/100%%\""},
      {"/caf\u00e9", "\"/caf\u00e9\""},
  };
  for (const auto& c : cases) {
    auto written = exec_argument(c.argument);
    ASSERT_TRUE(written) << c.argument;
    EXPECT_EQ(*written, c.written) << c.argument;
  }
  // Control characters give an error instead of a written form; a newline, for one, would end the
  // Exec line early.
  for (const std::string bad : {std::string("/a\nb"), std::string("/a\tb"), std::string("/a\x7f")})
    EXPECT_FALSE(exec_argument(bad)) << bad;
}

}  // namespace
}  // namespace corvexia::gui::shell

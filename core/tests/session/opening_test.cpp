/*
 * Checks the answers given before an archive is handed to a session: when a password is asked for,
 * whether the entries share one top folder, whether the destination names fit the system, and why
 * an archive cannot be extracted in place. The password tests run the real zip tool in a scratch
 * folder and reply through a callback. The other tests describe entries in memory and look only at
 * the returned value or error text, which the length checks compare in full.
 */
#include "session/opening.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_format.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::session {
namespace {

using corvexia::testing::FakeArchive;
using corvexia::testing::ScopedEnv;
using corvexia::testing::ScratchDir;

// A ZipCrypto archive made with zip, whose password is "right".
struct Encrypted {
  // dir is declared first because state and archive are built from it. Members are destroyed in
  // reverse order, so the folder outlives both.
  ScratchDir dir;
  ScopedEnv state{"XDG_STATE_HOME", (dir / "state").c_str()};
  fs::path archive = dir / "a.zip";
  Encrypted() {
    corvexia::testing::write_file(dir / "a.txt", std::string("secret\n"));
    const std::string command = "cd '" + dir.path().string() + "' && zip -q -P right a.zip a.txt";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  ResolvedArchive resolved() const { return *resolve_archive(archive); }
};

TEST(OpenWithPassword, AsksWithoutLimitUntilTheRightPassword) {
  Encrypted e;
  std::vector<bool> flags;
  const std::vector<std::string> answers = {"w1", "w2", "w3", "w4", "w5", "w6", "right"};
  auto progress = std::make_shared<archive::ReadProgress>();
  auto opened = open_with_password(e.resolved(), std::nullopt, false, std::nullopt, progress,
                                   [&](bool incorrect) -> std::optional<std::string> {
                                     flags.push_back(incorrect);
                                     // flags grows before the answer is picked, so its size less
                                     // one is the index of this question: the first reads
                                     // answers[0], the seventh reads answers[6], which is "right".
                                     return answers[flags.size() - 1];
                                   });
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(opened->password, "right");
  // No password at first: not marked incorrect; every later question follows a wrong one.
  EXPECT_EQ(flags, (std::vector<bool>{false, true, true, true, true, true, true}));
  EXPECT_EQ(progress->read.load(), 0u);
  EXPECT_EQ(progress->total.load(), 0u);
}

TEST(OpenWithPassword, TheRightPasswordAsksNothingAndACancelReturnsThePasswordFailure) {
  Encrypted e;
  // One counter runs through all three calls: 0 after the right password, 1 after the cancel, and
  // still 1 after the missing file.
  int asked = 0;
  auto opened = open_with_password(e.resolved(), std::nullopt, false, "right", nullptr, [&](bool) {
    ++asked;
    return std::optional<std::string>();
  });
  ASSERT_TRUE(opened);
  EXPECT_EQ(asked, 0);

  auto cancelled = open_with_password(e.resolved(), std::nullopt, false, "wrong", nullptr, [&](bool incorrect) {
    EXPECT_TRUE(incorrect);
    ++asked;
    // An empty optional means cancel; the caller then gets the wrong-password failure back instead
    // of another question.
    return std::optional<std::string>();
  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().has<WrongPassword>());
  EXPECT_EQ(asked, 1);

  // A failure of another kind never asks.
  auto missing = open_with_password(*resolve_archive(e.dir / "missing.zip"), std::nullopt, false, std::nullopt,
                                    nullptr, [&](bool) {
                                      ++asked;
                                      return std::optional<std::string>("x");
                                    });
  EXPECT_FALSE(missing);
  EXPECT_EQ(asked, 1);
}

TEST(SingleTopFolder, Table) {
  // What counts is whether the entries share one first component, compared with case. A backslash
  // separates like a slash, a lone a.txt is itself that component, and an empty list has none.
  const struct {
    const char* name;
    std::vector<std::string> paths;
    bool single;
  } cases[] = {
      {"one folder, both separators", {"top/a.txt", "top\\b.txt", "top/sub/c"}, true},
      {"case differs", {"Top/a.txt", "top/b.txt"}, false},
      {"a folder and a file", {"top/a.txt", "b.txt"}, false},
      {"one file", {"a.txt"}, true},
      {"no entries", {}, false},
  };
  for (const auto& c : cases) {
    FakeArchive fake;
    fake.unit(0);
    for (const std::string& p : c.paths) fake.file(p, 1);
    EXPECT_EQ(has_single_top_folder(*fake.archive()), c.single) << c.name;
  }
}

// The longest names the engine makes for an entry, its work file and its place among replaced
// files, stay within the system's limits: 4095 bytes for a path and 255 for a name.
TEST(CheckDestination, PathAndNameLimitsOnBothSides) {
  ScratchDir dir;
  const fs::path out = dir / "o";
  // Bytes left for an entry after the folder, a separator, the 18 bytes of .corvexia-replaced and
  // another separator. With a limit of 4095 and a folder path of 75 bytes, that is 4095 - (75 + 1
  // + 18 + 1) = 4000.
  const size_t room = kMaxPathBytes - (out.native().size() + 1 + std::string(".corvexia-replaced").size() + 1);
  std::string deep;
  while (deep.size() + 201 <= room) deep += std::string(200, 'd') + "/";
  // The loop stops with at most 200 bytes left, so the last name stays under the name limit even
  // with the added g. That case can therefore fail only for the length of its path.
  const std::string fits = deep + std::string(room - deep.size(), 'f');
  // A name as long as a name can be gets a shorter work name, so only the name itself is bounded.
  const std::string name_fits(kMaxNameBytes, 'n');
  const std::string path_error = ": the full path would be longer than this system allows. The archive was not "
                                 "modified. Extract to a folder with a shorter path";
  const std::string name_error =
      " cannot be created at this location: the name is longer than this system allows. The archive was not modified";
  const struct {
    std::string path;
    bool ok;
    bool name_too_long;
  } cases[] = {{fits, true, false}, {fits + "g", false, false}, {name_fits, true, false}, {name_fits + "n", false, true}};
  for (const auto& c : cases) {
    FakeArchive fake;
    fake.unit(0).file(c.path, 1);
    auto checked = check_destination(*fake.archive(), out);
    EXPECT_EQ(checked.has_value(), c.ok) << c.path.size();
    if (checked) EXPECT_EQ(*checked, out);
    if (!checked) {
      EXPECT_EQ(checked.error().chain(), c.name_too_long ? "'" + c.path + "'" + name_error
                                                         : "'" + c.path + "' cannot be created in " + out.string() +
                                                               path_error);
    }
  }
  FakeArchive fake;
  fake.unit(0).file("a", 1);
  // The entry itself is harmless here, so the empty folder alone causes the refusal.
  auto empty = check_destination(*fake.archive(), fs::path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain(), "cannot make an empty path absolute");
}

TEST(InPlaceHazard, FormatRefusalThenNone) {
  FakeArchive refused;
  refused.unit(0).file("a", 1).refusal("solid RAR archives cannot be extracted in place");
  EXPECT_EQ(describe_in_place_hazard(*refused.archive()), "solid RAR archives cannot be extracted in place");
  FakeArchive plain;
  plain.unit(0).file("a", 1);
  EXPECT_EQ(describe_in_place_hazard(*plain.archive()), std::nullopt);
}

}  // namespace
}  // namespace corvexia::session

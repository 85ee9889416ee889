#include "platform/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scratch_dir.h"

namespace corvexia::platform {
namespace {

using corvexia::testing::ScratchDir;
using corvexia::testing::write_file;

// real/a.zip with a second name A.ZIP (a hard link) beside it and other.zip, a hard link of it in
// another folder; via is a link to the folder real, and a.lnk a link to the file itself.
TEST(SameFilePath, OneFolderReachedByTwoPathsHoldsTheSameFiles) {
  ScratchDir dir;
  const fs::path real = dir / "real";
  fs::create_directories(real);
  fs::create_directories(dir / "elsewhere");
  write_file(real / "a.zip", std::string("archive"));
  write_file(real / "b.zip", std::string("another archive"));
  fs::create_hard_link(real / "a.zip", real / "A.ZIP");
  fs::create_hard_link(real / "a.zip", dir / "elsewhere" / "a.zip");
  fs::create_directory_symlink(real, dir / "via");
  fs::create_symlink("a.zip", real / "a.lnk");
  const fs::path via = dir / "via";

  struct Case {
    fs::path a;
    fs::path b;
    bool same;
  };
  const Case cases[] = {
      {real / "a.zip", real / "a.zip", true},
      {via / "a.zip", real / "a.zip", true},              // the folder through a link
      {via / "gone.zip", real / "gone.zip", true},        // a file that is not there (any more)
      {via / ".." / "real" / "a.zip", real / "a.zip", true},
      {real / "A.ZIP", via / "a.zip", true},              // one file under both spellings
      {real / "b.zip", via / "a.zip", false},             // another file of the folder
      {real / "B.ZIP", real / "b.zip", false},            // case alone: B.ZIP does not exist
      {dir / "elsewhere" / "a.zip", real / "a.zip", false},  // the same data in another folder
      {real / "a.lnk", real / "a.zip", false},            // a link to the file is not the file
      {dir / "nowhere" / "a.zip", real / "a.zip", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_file_path(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(same_file_path(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace corvexia::platform

// Format detection end to end with the tar family's real readers: archives made by the tools open
// as their format, and the gzip, one-byte tar and split-name cases reach the right reader.
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/tar/tar_test_util.h"

namespace corvexia::testing_tar {
namespace {

TEST(DetectionTest, ByContentAndName) {
  TempDir dir;
  write_text(dir / "src/a.txt", "some text");
  sh(dir.path(), "tar -C src -cf t.tar a.txt && gzip -c t.tar > t.tgz && xz -q -c t.tar > t.txz");
  sh(dir.path(), "printf 'plain text, not a tar' | gzip -c > data.gz && cp data.gz data.tar.gz.001");
  sh(dir.path(), "printf x > one.tar && printf x > one.bin && printf 'Rar!\\032' > short.tar");
  sh(dir.path(), "cp t.tar tar-content.bin && cp t.tgz gz-content.bin && cp t.txz xz-content.bin");
  struct Case {
    std::string file;
    std::string format;  // opened as this format, or
    std::string error;   // refused with a text that holds this
  };
  const std::vector<Case> cases = {
      {"t.tar", "tar", ""},
      {"tar-content.bin", "tar", ""},
      {"t.tgz", "tar.gz", ""},
      {"gz-content.bin", "tar.gz", ""},
      {"t.txz", "tar.xz", ""},
      {"xz-content.bin", "tar.xz", ""},
      {"one.tar", "", "reading the tar headers: an entry is incomplete"},
      {"short.tar", "", "reading the tar headers: an entry is incomplete"},
      {"data.gz", "",
       "this is a gzip-compressed file that does not contain a tar archive. Only compressed tar archives (.tar.gz) can "
       "be extracted"},
      {"data.tar.gz.001", "", "checking data.tar.gz.001 (nothing was changed): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto storage = open_storage(dir / c.file);
    ASSERT_TRUE(storage);
    auto opened = archive::open_format(storage, nullptr, std::nullopt);
    if (!c.format.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().chain();
      EXPECT_EQ(opened->format_name, c.format);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().chain().find(c.error), std::string::npos) << opened.error().chain();
    }
  }
  // Anything else falls to ZIP, whose reader decides.
  auto storage = open_storage(dir / "one.bin");
  auto zip = archive::open_format(storage, nullptr, std::nullopt);
  if (zip) {
    EXPECT_EQ(zip->format_name, "zip");
  } else {
    EXPECT_EQ(zip.error().chain().find("tar"), std::string::npos) << zip.error().chain();
  }
}

}  // namespace
}  // namespace corvexia::testing_tar

// ZIP archives through the archive layer: open_archive (volumes, format choice, layout checks)
// and whole-archive verification.
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/verify.h"
#include "archive/zip/zip_test_util.h"

namespace corvexia::zip {
namespace {

using namespace testing;

// Gives each archive a progress object of its own. Leaving out the password opens the archive
// without one, which works for encrypted archives too; the lack shows only in check_password.
Result<archive::ArchivePtr> open(const fs::path& path, std::optional<std::string> password = std::nullopt) {
  return archive::open_archive(path, false, std::move(password), std::make_shared<archive::ReadProgress>());
}

// Runs the whole path for each row: build the same small tree, pack it with the real tool, open,
// check the password, then decode everything. The zip and 7zz commands must be installed.
TEST(ZipArchive, VerifiesArchivesMadeByTheTools) {
  struct Case {
    const char* command;
    const char* open;
    const char* password;
  };
  // In the sfx row the offsets recorded in the archive still count from its own start, although
  // two copies of big.txt now precede it. The -v64k row cuts the archive into numbered pieces and
  // opens the first.
  const Case cases[] = {
      {"zip -qr a.zip d", "a.zip", nullptr},
      {"zip -qr -e -P pw a.zip d", "a.zip", "pw"},
      {"zip -qr -fz a.zip d", "a.zip", nullptr},
      {"zip -qry a.zip d", "a.zip", nullptr},
      {"7zz a -tzip a.zip d -mem=AES256 -ppw", "a.zip", "pw"},
      {"7zz a -tzip a.zip d -mem=ZipCrypto -ppw", "a.zip", "pw"},
      {"7zz a -tzip a.zip d -mm=Deflate64", "a.zip", nullptr},
      {"7zz a -tzip a.zip d -mm=BZip2", "a.zip", nullptr},
      {"7zz a -tzip a.zip d -mm=LZMA", "a.zip", nullptr},
      {"7zz a -tzip a.zip d -mm=Copy", "a.zip", nullptr},
      {"7zz a -tzip a.zip d -mtc=on", "a.zip", nullptr},
      {"zip -qr a.zip d && cat d/big.txt d/big.txt a.zip > sfx.zip", "sfx.zip", nullptr},
      {"zip -qr a.zip d && cat d/big.txt | zip -q a.zip -", "a.zip", nullptr},
      {"7zz a -tzip a.zip d -mx=0 -v64k", "a.zip.001", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Scratch s;
    std::string big;
    // The unsigned product wraps at 32 bits and scatters the digits, giving roughly 300 KB that
    // does not compress away and fills several 64 KB volumes.
    for (int i = 0; i < 30000; ++i) big += std::to_string(i * 2654435761u) + "\n";
    s.write("d/big.txt", big);
    s.write("d/small.txt", "small");
    s.run("ln -s small.txt d/link");
    s.run(c.command);
    std::optional<std::string> password;
    // A null pointer must leave the optional unset, as a std::string cannot be built from one.
    if (c.password) password = c.password;
    auto archive = open(s / c.open, password);
    ASSERT_TRUE(archive) << archive.error().chain();
    EXPECT_EQ((*archive)->format_name, "zip");
    // Units run from the archive's end to its start.
    for (size_t i = 1; i < (*archive)->units.size(); ++i)
      EXPECT_GT((*archive)->units[i - 1].id, (*archive)->units[i].id);
    // This must also succeed for the rows that have no password.
    EXPECT_TRUE(archive::verify::check_password(**archive));
    std::atomic<uint64_t> bytes{0};
    auto verified = archive::verify::verify_entries(**archive, [&](uint64_t n) { bytes += n; });
    EXPECT_TRUE(verified) << verified.error().chain();
    // big.txt plus the five bytes of "small" is a lower bound, since the link and the entry added
    // from standard input can bring more.
    EXPECT_GE(bytes.load(), big.size() + 5);
  }
}

// Covers AES and the traditional ZIP encryption. A missing and a wrong password both let the
// archive open, and check_password then reports them as different error types.
TEST(ZipArchive, PasswordProof) {
  Scratch s;
  s.write("f.txt", std::string(100000, 'p'));
  s.run("7zz a -tzip a.zip f.txt -mem=AES256 -ppw && zip -q -e -P pw b.zip f.txt");
  for (const char* name : {"a.zip", "b.zip"}) {
    SCOPED_TRACE(name);
    auto none = open(s / name);
    ASSERT_TRUE(none) << none.error().chain();
    auto r = archive::verify::check_password(**none);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has<PasswordNeeded>());
    auto wrong = open(s / name, std::string("nope"));
    ASSERT_TRUE(wrong);
    r = archive::verify::check_password(**wrong);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has<WrongPassword>());
    auto right = open(s / name, std::string("pw"));
    ASSERT_TRUE(right);
    EXPECT_TRUE(archive::verify::check_password(**right));
  }
}

// The text must stay above 64 KB once compressed, or zip would not split it. Unlike plain numbered
// cuts, this kind of set is refused at opening, before any entry is read out.
TEST(ZipArchive, PkwareSplitSetIsRefusedWhole) {
  Scratch s;
  std::string text;
  for (int i = 0; i < 40000; ++i) text += std::to_string(i * 2654435761u) + "\n";
  s.write("big.txt", text);
  s.run("zip -q -s 64k split.zip big.txt");
  auto archive = open(s / "split.zip");
  ASSERT_FALSE(archive);
  EXPECT_TRUE(archive.error().has<Unsupported>());
  EXPECT_NE(archive.error().chain().find("Nothing was modified"), std::string::npos) << archive.error().chain();
}

TEST(ZipArchive, DamagedEntriesAreListed) {
  Scratch s;
  s.write("a.txt", std::string(50000, 'a'));
  s.write("b.txt", std::string(50000, 'b'));
  // Stored without compression, so the contents appear literally in the archive and can be found
  // below.
  s.run("zip -q -0 a.zip a.txt b.txt");
  std::string bytes = s.read("a.zip");
  // A run of 100 b's occurs only in the data of b.txt, so the changed byte breaks that entry's
  // checksum and leaves the headers intact; opening still succeeds.
  bytes[bytes.find(std::string(100, 'b')) + 10] = 'X';
  s.write("a.zip", bytes);
  auto archive = open(s / "a.zip");
  ASSERT_TRUE(archive) << archive.error().chain();
  auto r = archive::verify::verify_entries(**archive, [](uint64_t) {});
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The count of 1 also shows that a.txt was not
  // reported.
  EXPECT_EQ(r.error().text().rfind("1 damaged:\n  'b.txt': checksum error", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace corvexia::zip

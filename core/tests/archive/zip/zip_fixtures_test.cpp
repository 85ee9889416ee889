// The third-party ZIP samples under the shared fixtures behave as their manifest says.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "archive/zip/zip_test_util.h"

namespace corvexia::zip {
namespace {

using namespace testing;

// One ZIP sample as its manifest record describes it, filled by zip_samples and judged in
// BehaveAsTheManifestSays.
struct Sample {
  std::string file;
  // Judged by its opening words: a value that begins with "7-Zip: OK" means the sample must open
  // and decode here, unless kRefused lists it.
  std::string checks;
  std::optional<std::string> password;
  // Paths without a trailing slash. The set stays empty when the record has no array, and an
  // archive with entries that reaches the comparison would then fail it.
  std::set<std::string> listing;
  bool listing_exact = true;
};

// Keeps the manifest records that look like ZIP files and turns each into a Sample. The record is
// const in the loop, so its "file", "password" and "tool_listing" keys must be present, though the
// last two may be null; "format" and "checks" may be absent and then count as empty text.
std::vector<Sample> zip_samples(const fs::path& root) {
  auto manifest = nlohmann::json::parse(std::ifstream(root / "MANIFEST.json"));
  std::vector<Sample> out;
  for (const auto& r : manifest["files"]) {
    std::string file = r["file"], format = r.value("format", "");
    bool zip_name = file.ends_with(".zip") || file.ends_with(".zipx") || file.ends_with(".z01");
    // Either test is enough: a ZIP with an unusual extension gets in by its format, and a split
    // piece such as x.z01 by its name.
    bool zip_format = format == "zip" || format.starts_with("zip-") || format.ends_with("(7-Zip: zip)");
    if (!zip_format && !zip_name) continue;
    Sample s;
    s.file = file;
    s.checks = r.value("checks", "");
    if (r["password"].is_string()) s.password = r["password"].get<std::string>();
    if (r["tool_listing"].is_array()) {
      for (const auto& name : r["tool_listing"]) {
        std::string n = name.get<std::string>();
        // The slashes are turned before the trimming below, so a folder listed as "d\" becomes
        // "d/" and then "d". In the other order the trailing separator would stay.
        std::replace(n.begin(), n.end(), '\\', '/');
        while (!n.empty() && n.back() == '/') n.pop_back();
        // The listing tool shows undecodable names with replacement characters.
        if (n.find("\xEF\xBF\xBD") != std::string::npos) s.listing_exact = false;
        // Both sides of the later comparison are sets, so a path that an archive holds twice
        // counts once.
        s.listing.insert(n);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Samples that 7-Zip reads but that are refused here, with the reason.
const std::map<std::string, std::string> kRefused = {
    {"libarchive/zip/test_read_format_zip_encryption_data.zip", "uses PKWARE strong encryption"},
    {"libarchive/zip/test_read_format_zip_encryption_partially.zip", "uses PKWARE strong encryption"},
    {"libarchive/zip/test_read_format_zip_ppmd8.zipx", "method 98 (PPMd)"},
    {"libarchive/zip/test_read_format_zip_ppmd8_multi.zipx", "method 98 (PPMd)"},
    {"libarchive/zip/test_read_format_zip_winzip_aes256_large_ppmd.zip", "method 98 (PPMd)"},
    {"zip2/ppmd.zip", "method 98 (PPMd)"},
    {"zip2/implode.zip", "method 6 (Implode)"},
    {"zip2/shrink.zip", "method 1 (Shrink)"},
    // Two records of one local header, both named test1.txt.
    {"commons-compress/COMPRESS-227.zip", "entries in this archive overlap"},
    // Names holding NUL bytes (the ZIP64 signatures).
    {"zip2/zip64_magic_in_filename_2.zip", "would be written outside the destination folder"},
    {"zip2/zip64_magic_in_filename_4.zip", "would be written outside the destination folder"},
    {"zip2/zip64_magic_in_filename_5.zip", "would be written outside the destination folder"},
    // The pieces of PKWARE split sets, each opened alone.
    {"commons-compress/COMPRESS-477/split_zip_created_by_zip/split_zip_created_by_zip.zip",
     "split set (its end record names disk 2)"},
    {"commons-compress/COMPRESS-477/split_zip_created_by_zip/split_zip_created_by_zip_zip64.zip",
     "split set (its end record names disk 2)"},
    {"commons-compress/COMPRESS-477/split_zip_created_by_winrar/split_zip_created_by_winrar.zip",
     "split set (its end record names disk 2)"},
    {"commons-compress/COMPRESS-477/split_zip_created_by_zip/split_zip_created_by_zip.z01", "no ZIP end record"},
    {"commons-compress/COMPRESS-477/split_zip_created_by_zip/split_zip_created_by_zip_zip64.z01", "no ZIP end record"},
    {"commons-compress/COMPRESS-477/split_zip_created_by_winrar/split_zip_created_by_winrar.z01", "no ZIP end record"},
};

// Samples that 7-Zip refuses but that open here: data before the archive is found by searching.
const std::set<std::string> kOpened = {"go-archive-zip/test-prefix.zip", "zip2/zip64_demo.zip"};

TEST(ZipFixtures, BehaveAsTheManifestSays) {
  fs::path root = CORVEXIA_FIXTURES_DIR;
  if (!fs::exists(root / "MANIFEST.json")) GTEST_SKIP() << "no fixtures at " << root;
  auto samples = zip_samples(root);
  // Guards against a manifest or a filter that yields few samples, where the loop would pass with
  // little checked.
  ASSERT_GT(samples.size(), 100u);
  size_t decoded = 0;
  for (const auto& s : samples) {
    SCOPED_TRACE(s.file);
    auto opened = open_zip_files({root / s.file}, s.password);
    bool tool_ok = s.checks.starts_with("7-Zip: OK") || kOpened.contains(s.file);
    // This comes before the tool's verdict is used, because a sample that 7-Zip reads would
    // otherwise run into the check that it opens. The reason may stand anywhere in the error
    // chain.
    if (auto it = kRefused.find(s.file); it != kRefused.end()) {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().chain().find(it->second), std::string::npos) << opened.error().chain();
      continue;
    }
    if (!tool_ok) {
      // Damaged or hostile samples: whatever happens, it is an error value, never a crash.
      if (opened) (void)decode_all(*opened);
      continue;
    }
    // A failed ASSERT ends the whole test, so later samples are not tried, while a failed EXPECT
    // lets the loop go on. The streamed message is evaluated only on failure, so error() is not
    // called on an opened archive.
    ASSERT_TRUE(opened) << opened.error().chain();
    std::set<std::string> paths;
    for (const auto& u : opened->units) paths.insert(u.entries[0].path.str());
    auto all = decode_all(*opened);
    EXPECT_TRUE(all) << all.error().chain();
    // 7-Zip refused the kOpened samples, so its listing is no measure for them; their decoding is
    // still checked above.
    if (s.listing_exact && !kOpened.contains(s.file)) {
      EXPECT_EQ(paths, s.listing);
    }
    ++decoded;
  }
  EXPECT_GT(decoded, 80u);
}

// Passwords from the manifest open their samples; a wrong one is refused at the first check.
TEST(ZipFixtures, WrongPasswordsAreRefused) {
  fs::path root = CORVEXIA_FIXTURES_DIR;
  if (!fs::exists(root / "MANIFEST.json")) GTEST_SKIP() << "no fixtures at " << root;
  for (const char* file : {"libarchive/zip/test_read_format_zip_winzip_aes128.zip",
                           "libarchive/zip/test_read_format_zip_winzip_aes256.zip", "zip2/aes_archive.zip",
                           "libarchive/zip/test_read_format_zip_traditional_encryption_data.zip"}) {
    SCOPED_TRACE(file);
    // Opening succeeds even with a wrong password, because the password is tested when a unit is
    // decoded.
    auto opened = open_zip_files({root / file}, std::string("wrong password"));
    ASSERT_TRUE(opened) << opened.error().chain();
    size_t refused = 0;
    for (const auto& u : opened->units) {
      if (!u.encrypted) continue;
      auto r = decode_unit(*opened->format, u);
      ASSERT_FALSE(r);
      // Adds 1 for a WrongPassword error and 0 for another one. Each encrypted unit has to fail,
      // but one such error per archive is enough for the check below.
      refused += r.error().has<WrongPassword>();
    }
    EXPECT_GT(refused, 0u);
  }
}

}  // namespace
}  // namespace corvexia::zip

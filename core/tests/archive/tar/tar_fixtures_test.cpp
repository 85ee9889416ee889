// The third-party tar samples: each lists and decodes, or is refused with the expected text.
#include <gtest/gtest.h>

#include "archive/readers.h"
#include "archive/tar/tar_test_util.h"

namespace corvexia::testing_tar {
namespace {

// Picks the reader from the end of the file name alone, without looking at the content; a name
// that matches no suffix goes to the plain tar reader. The comparison is case-sensitive, so
// "a.TGZ" would be opened as plain tar. Both tests open their samples through here, so a sample
// with a new suffix needs a branch here and a place in the name filter of the second test.
Result<archive::OpenedFormat> open_by_name(const fs::path& p) {
  auto storage = open_storage(p);
  const std::string n = p.filename().string();
  if (n.ends_with(".tgz") || n.ends_with(".tar.gz")) return targz::open_tar_gz(storage, nullptr);
  if (n.ends_with(".txz")) return xz::read_xz_structure(storage, nullptr);
  return tar::open_tar(storage, nullptr);
}

TEST(TarFixturesTest, ListVerifyOrRefuse) {
  const fs::path root = fixtures_dir();
  // Only this one folder is probed. With it present, a missing libarchive or tar-split-asm sample
  // makes the test fail instead of skip.
  if (!fs::exists(root / "go-archive-tar")) GTEST_SKIP() << "no fixtures";
  struct Case {
    std::string file;
    std::vector<std::string> entries;  // "path:size" in archive order; empty with an error
    std::string error;                 // a part of the refusal's text
  };
  const std::vector<Case> cases = {
      {"go-archive-tar/gnu.tar", {"small.txt:5", "small2.txt:11"}, ""},
      {"go-archive-tar/v7.tar", {"small.txt:5", "small2.txt:11"}, ""},
      {"go-archive-tar/star.tar", {"small.txt:5", "small2.txt:11"}, ""},
      {"go-archive-tar/hardlink.tar", {"file.txt:15", "hard.txt:15"}, ""},
      {"go-archive-tar/writer.tar", {"small.txt:5", "small2.txt:11", "link.txt:9"}, ""},
      {"go-archive-tar/pax-multi-hdrs.tar", {"PAX2/PAX2/long-path-name:28"}, ""},
      {"go-archive-tar/gnu-multi-hdrs.tar", {"GNU2/GNU2/long-path-name:28"}, ""},
      {"go-archive-tar/sparse-formats.tar", {}, "'sparse-gnu' is a sparse file, which is not supported"},
      {"go-archive-tar/pax-sparse-big.tar", {}, "is a sparse file, which is not supported"},
      {"go-archive-tar/gnu-incremental.tar", {}, "'test2/' is an entry of unknown type 68, which cannot be created"},
      {"go-archive-tar/hdr-only.tar", {}, "'fifo' is a Fifo entry, which cannot be created"},
      {"go-archive-tar/neg-size.tar", {}, "reading the tar headers: an entry size is invalid"},
      {"libarchive/tar/test_compat_tar_hardlink_1.tar", {"xmcd-3.3.2/docs_d/READMf:321", "xmcd-3.3.2/README:321"}, ""},
      {"libarchive/tar/test_read_format_gtar_sparse_1_17_posix10.tar", {}, "is a sparse file, which is not supported"},
      {"libarchive/tar/test_read_format_tar_pax_sun_holesdata.tar", {}, "'hole' is a sparse file, which is not supported"},
      {"libarchive/tar/test_read_format_tar_empty_with_gnulabel.tar", {}, "is an entry of unknown type 86"},
      {"libarchive/tar/test_compat_gzip_1.tgz", {"f1:3", "f2:3", "f3:3", "d1/f1:3", "d1/f2:3", "d1/f3:3"}, ""},
      {"libarchive/tar/test_compat_gzip_2.tgz", {}, "unexpected data follows the compressed data at byte 206"},
      {"libarchive/tar/test_compat_xz_1.txz", {}, "the archive holds 2 xz streams one after another"},
      {"tar-split-asm/t.tar.gz", {"hurr.txt:19", "ermahgerd.txt:27"}, ""},
      {"tar-split-asm/notenoughnils.tar.gz", {"file:0"}, ""},
      {"tar-split-asm/extranils.tar.gz", {"file:0"}, ""},
  };
  // The ASSERT checks in this loop return from the whole test, so a row that fails one leaves the
  // later rows unchecked; a failed EXPECT lets the loop go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto opened = open_by_name(root / c.file);
    if (!c.error.empty()) {
      // The refusal has to come from opening, before any decoding: one entry that cannot be
      // extracted, such as 'fifo' in hdr-only.tar, refuses the whole archive.
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().chain().find(c.error), std::string::npos) << opened.error().chain();
      // A refused archive has no value to decode, so the row must end here.
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    auto decoded = decode_all(*opened);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
    std::vector<std::string> listed;
    for (const auto& d : *decoded) {
      listed.push_back(d.entry.path.str() + ":" + std::to_string(d.entry.size));
      // Only regular files must yield as many bytes as they list. A hard link lists its target's
      // size but decodes to no data: hard.txt lists 15 like file.txt.
      if (d.entry.kind.tag == archive::EntryKind::File) {
        EXPECT_EQ(d.data.size(), d.entry.size) << d.entry.path.str();
      }
    }
    // Comparing whole vectors checks order, count, paths and sizes together, so an extra or
    // repeated entry fails too.
    EXPECT_EQ(listed, c.entries);
  }
  // The Go samples' small files hold known text.
  auto gnu = open_by_name(root / "go-archive-tar/gnu.tar");
  auto decoded = decode_all(*gnu);
  ASSERT_TRUE(decoded.has_value());
  // The indexes rely on archive order, small.txt before small2.txt, as in the gnu.tar row above.
  // The expected bytes come from loose copies beside the archive.
  EXPECT_EQ((*decoded)[0].data, text_of(read_bytes(root / "go-archive-tar/small.txt")));
  EXPECT_EQ((*decoded)[1].data, text_of(read_bytes(root / "go-archive-tar/small2.txt")));
}

// Every tar sample either opens and decodes or is refused with a message; none crashes or hangs.
TEST(TarFixturesTest, EverySampleOpensOrFailsCleanly) {
  const fs::path root = fixtures_dir();
  if (!fs::exists(root / "go-archive-tar")) GTEST_SKIP() << "no fixtures";
  size_t opened_count = 0;
  for (std::string sub : {"go-archive-tar", "libarchive/tar", "tar-split-asm", "commons-compress"}) {
    // The iterator throws when a folder is missing, so all four must exist once the first check
    // has passed.
    for (const auto& entry : fs::recursive_directory_iterator(root / sub)) {
      const std::string n = entry.path().filename().string();
      // Leaves out folders and companion files such as small.txt, which open_by_name would
      // otherwise hand to the tar reader.
      if (!entry.is_regular_file() || !(n.ends_with(".tar") || n.ends_with(".tgz") || n.ends_with(".tar.gz") || n.ends_with(".txz")))
        continue;
      SCOPED_TRACE(entry.path().string());
      auto opened = open_by_name(entry.path());
      if (!opened) {
        EXPECT_FALSE(opened.error().chain().empty());
        continue;
      }
      // Counted before decoding, so a sample that opens but then fails to decode still counts.
      ++opened_count;
      auto decoded = decode_all(*opened);
      // Unlike in the table test, a decoding error is accepted here as long as it carries text.
      if (!decoded) {
        EXPECT_FALSE(decoded.error().chain().empty());
      }
    }
  }
  // Refusals pass the loop, so a reader that refused everything would go unnoticed without this
  // floor of 41 opened samples.
  EXPECT_GT(opened_count, 40u);
}

}  // namespace
}  // namespace corvexia::testing_tar

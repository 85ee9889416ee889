/*
 * Exercises the archive layer without needing recorded archives: relative paths, the refusal of
 * entry names, the layout check and the detection of a format. The layout tests describe units in
 * a FakeArchive and pass its storage and opened contents through `check` to check_layout; the
 * detection tests write a few bytes to a scratch folder and wrap that file as a storage of one
 * part. Refusals are mostly compared by their full text, and often by whether the error carries
 * Damaged or Unsupported, so a change of wording or of tag shows up here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

#include <zlib.h>

#include "archive/archive.h"
#include "archive/archive_internal.h"
#include "support/fake_format.h"
#include "support/scratch_dir.h"

namespace corvexia::archive {
namespace {

using testing::FakeArchive;

// --- RelPath ---------------------------------------------------------------------------------

TEST(RelPath, ParseShowAndCompare) {
  // The leading, doubled and trailing separators add no component, so three names remain and str()
  // joins them with single slashes.
  RelPath p = RelPath::parse("/a//b/c/");
  EXPECT_EQ(std::vector<std::string>(p.components.begin(), p.components.end()),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.str(), "a/b/c");
  EXPECT_EQ(p.to_path(), fs::path("a/b/c"));
  EXPECT_EQ(p.parent(), RelPath::parse("a/b"));
  // The parent of the empty path is the empty path again, so a walk upwards has to stop on empty()
  // and cannot wait for parent() to fail.
  EXPECT_EQ(RelPath().parent(), RelPath());
  EXPECT_EQ(RelPath::parse("a").join("b"), RelPath::parse("a/b"));
  EXPECT_TRUE(p.starts_with(RelPath::parse("a/b")));
  EXPECT_TRUE(p.starts_with(RelPath()));
  EXPECT_FALSE(p.starts_with(RelPath::parse("a/bc")));
  EXPECT_FALSE(RelPath::parse("a").starts_with(p));
  // Component order: a prefix first, then by bytes of each component (not of the joined text).
  EXPECT_LT(RelPath::parse("a"), RelPath::parse("a/b"));
  EXPECT_LT(RelPath::parse("a/z"), RelPath::parse("a-b"));  // "a" < "a-b" although '/' > '-'
  std::unordered_set<RelPath, RelPathHash> set{RelPath::parse("a/b"), RelPath::parse("a/b"),
                                               RelPath::parse("ab")};
  // The repeated "a/b" collapses into one element, while "ab" stays apart from it: where the
  // components divide is part of a path's identity.
  EXPECT_EQ(set.size(), 2u);
  // The hash has to depend on the order of the components, not just on which names occur.
  EXPECT_NE(RelPathHash{}(RelPath::parse("a/b")), RelPathHash{}(RelPath::parse("b/a")));
}

// The components live in one text: they read, grow, shrink and order as a list of names would.
TEST(RelPath, ComponentsKeptInOneText) {
  // The explicit length 4 keeps the NUL and what follows it; built from the pointer alone, the
  // name would end after "n".
  RelPath p = RelPath(std::vector<std::string>{"top", std::string("n\0ul", 4), "last.txt"});
  EXPECT_EQ(p.components.size(), 3u);
  EXPECT_EQ(p.components.front(), "top");
  EXPECT_EQ(p.components[1], std::string_view("n\0ul", 4));
  EXPECT_EQ(p.components.back(), "last.txt");
  p.components.pop_back();
  p.components.push_back("other");
  EXPECT_EQ(p.str(), std::string("top/n\0ul/other", 14));
  const RelPath none;
  EXPECT_EQ(none.components.size(), 0u);
  EXPECT_TRUE(none.components.begin() == none.components.end());
  // Removing the only component must leave a truly empty path, with no leftover text or separator
  // that would make empty() false.
  RelPath q = RelPath::parse("x");
  q.components.pop_back();
  EXPECT_TRUE(q.empty());
  // '/' orders below every byte of a name, so a folder's contents come before a longer sibling.
  for (const auto& [lower, higher] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "a.b"}, {"a/b", std::string("a\0b", 3)}, {"a/b/c", "a/b-c"}, {"a/z", "a\xC3"}, {"ab/c", "abc"}}) {
    // A plain byte comparison of the joined texts would reverse the pair "a/b" and "a.b", because
    // '/' is 0x2F and '.' is 0x2E. Both directions are checked so that less-than and greater-than
    // cannot disagree.
    EXPECT_LT(RelPath::parse(lower), RelPath::parse(higher)) << lower << " / " << higher;
    EXPECT_GT(RelPath::parse(higher), RelPath::parse(lower)) << lower << " / " << higher;
  }
  EXPECT_TRUE(RelPath::parse("a/b/c").starts_with(RelPath::parse("a/b")));
  // The text "a/bc" does begin with "a/b", but its second component is "bc", so a prefix test on
  // the joined text would give the wrong answer.
  EXPECT_FALSE(RelPath::parse("a/bc").starts_with(RelPath::parse("a/b")));
}

// --- safe_relative_path ----------------------------------------------------------------------

TEST(SafeRelativePath, Table) {
  // Leading separators are dropped rather than refused, so "/etc/passwd" becomes a path below the
  // destination. A drive prefix counts only at the very start and only with a letter, which is why
  // "x/C:" and "1:x" pass. Any ".." component is refused even where it would stay inside, while
  // "..b" and "..." are ordinary names. A name that leaves no component, such as "//" or "./", is
  // refused too.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a//b/./c/", "a/b/c"},
      {"a\\b\\c", "a/b/c"},
      {"C:x", std::nullopt},
      {"C:", std::nullopt},
      {"C:/x", std::nullopt},
      {"x/C:", "x/C:"},
      {"/etc/passwd", "etc/passwd"},
      {"\\\\server\\share\\x", "server/share/x"},
      {"../x", std::nullopt},
      {"a/../x", std::nullopt},
      {"a/..b/...", "a/..b/..."},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"", std::nullopt},
      {"//", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"1:x", "1:x"},
  };
  for (const auto& [name, want] : cases) {
    auto got = safe_relative_path(name);
    // Turning the result into an optional text lets one comparison cover both outcomes; str() is
    // evaluated only when there is a path.
    EXPECT_EQ(got ? std::optional<std::string>(got->str()) : std::nullopt, want) << "name: " << name;
  }
  EXPECT_EQ(error_outside_destination("../x").chain(),
            "'../x' would be written outside the destination folder; extraction refused");
}

// --- layout checks ---------------------------------------------------------------------------

Result<ArchivePtr> check(const FakeArchive& fake, std::optional<uint64_t> length = std::nullopt) {
  // Without a length the storage's own joined length is used, as for an archive opened whole; a
  // shorter one stands for an archive that is reopened after part of it was extracted.
  auto storage = fake.storage();
  return check_layout(storage, fake.opened(), length.value_or(storage->joined_length()));
}

// In these tests a unit's id equals the start offset it was declared with, so the list shows both
// which units were kept and their order.
std::vector<uint64_t> ids(const Archive& a) {
  std::vector<uint64_t> out;
  for (const Unit& u : a.units) out.push_back(u.id);
  return out;
}

TEST(CheckLayout, AssemblesUnitsLastDataFirst) {
  FakeArchive fake;
  // The units are declared at 0, 300 and 100 and must come back as 300, 100, 0. With the last data
  // first, shortening the archive from its end removes units from the front of this list.
  fake.unit(0).file("a", 10).unit(300).file("c", 10).unit(100).file("b", 10).format_name("tar");
  fake.tail_start(310).length(400);
  auto a = check(fake);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(ids(**a), (std::vector<uint64_t>{300, 100, 0}));
  EXPECT_EQ((*a)->format_name, "tar");
  EXPECT_EQ((*a)->tail_start, 310u);
  EXPECT_EQ((*a)->length, 400u);
  EXPECT_FALSE((*a)->resume);
  EXPECT_FALSE((*a)->own_files_present);
  EXPECT_TRUE((*a)->case_record.pairs.empty());
}

TEST(CheckLayout, EmptyArchiveOpens) {
  FakeArchive fake;
  // No units at all is an acceptable layout, even though the file itself has bytes in it.
  fake.length(22);
  auto a = check(fake);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_TRUE((*a)->units.empty());
}

TEST(CheckLayout, ReopenedLengthDropsExtractedUnits) {
  FakeArchive fake;
  fake.unit(0).file("a", 10).unit(100).file("b", 10).unit(200).file("c", 10).unit(300).file("d", 10);
  // A length of 250 lies before the unit at 300, which is dropped, and behind the start of the
  // unit at 200, which stays.
  auto a = check(fake, 250);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(ids(**a), (std::vector<uint64_t>{200, 100, 0}));
  EXPECT_EQ((*a)->length, 250u);
  // A unit exactly at the length is gone as well.
  a = check(fake, 200);
  ASSERT_TRUE(a);
  EXPECT_EQ(ids(**a), (std::vector<uint64_t>{100, 0}));
}

TEST(CheckLayout, DataPastTheEndIsDamaged) {
  const std::string text =
      "this archive records data past the end of the file, so it is damaged or incomplete. "
      "Nothing was modified";
  // A start equal to the length already counts as past the end, since no byte exists at offset 100
  // of a 100-byte file. The tail is judged differently: it may start at the length, as the size
  // limit test does with 10 and 10, but not at 101 here.
  FakeArchive unit_at_end;
  unit_at_end.unit(0).file("a", 1).unit(100).file("b", 1).length(100);
  FakeArchive tail_beyond;
  tail_beyond.unit(0).file("a", 1).length(100).tail_start(101);
  for (const FakeArchive* fake : {&unit_at_end, &tail_beyond}) {
    auto a = check(*fake);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().chain(), text);
    EXPECT_TRUE(a.error().has<Damaged>());
  }
  // The check uses the storage's length, not the reopened length.
  FakeArchive ok;
  // The unit at 99 lies beyond the reopened length of 50 but inside the stored 100 bytes, so it is
  // dropped as already extracted instead of being reported as damage.
  ok.unit(0).file("a", 1).unit(99).file("b", 1).length(100);
  EXPECT_TRUE(check(ok, 50));
}

TEST(CheckLayout, SharedStartIsRefusedBeforeNames) {
  FakeArchive fake;
  // The two units at 50 also hold the same path "a", which would be refused as a duplicate; the
  // shared start has to be reported first.
  fake.unit(0).file(std::string(300, 'n'), 1).unit(50).file("a", 1).unit(50).file("a", 1).length(100);
  auto a = check(fake);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().chain(),
            "two parts of this archive start at the same offset, so extracting it in place could "
            "destroy data before it is extracted; extraction refused");
  // Not tagged as damage: the refusal concerns extracting in place, and the archive itself may be
  // intact.
  EXPECT_FALSE(a.error().has<Damaged>());
}

TEST(CheckLayout, TotalSizeLimitIsDamaged) {
  const uint64_t limit = uint64_t{1} << 62;
  FakeArchive exact;
  // The sum is (2^62 - 5) + 5, exactly the limit, and is accepted. With 6 in place of 5 it is one
  // byte over and refused.
  exact.unit(0).file("a", limit - 5).unit(1).file("b", 5).length(10).tail_start(10);
  EXPECT_TRUE(check(exact));

  FakeArchive over;
  over.unit(0).file("a", limit - 5).unit(1).file("b", 6).length(10).tail_start(10);
  FakeArchive wraps;  // the sum overflows 64 bits
  // UINT64_MAX + 2 wraps round to 1, so a limit tested after a plain addition would let this
  // archive through.
  wraps.unit(0).file("a", UINT64_MAX).unit(1).file("b", 2).length(10).tail_start(10);
  for (const FakeArchive* fake : {&over, &wraps}) {
    auto a = check(*fake);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().chain(),
              "the file sizes recorded in this archive add up to more than any disk can hold, so "
              "the archive is damaged. Nothing was modified");
    EXPECT_TRUE(a.error().has<Damaged>());
  }
}

TEST(CheckLayout, DuplicateFilePathsButRepeatedFolders) {
  FakeArchive dup;
  // The folder "a" is recorded at 10 and again at 20 without complaint; the refusal comes from the
  // file "a/b", recorded at 0 and at 30.
  dup.unit(0).file("a/b", 1).unit(10).folder("a").unit(20).folder("a").unit(30).file("a/b", 1).length(40);
  auto a = check(dup);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().chain(), "'a/b' appears more than once in the archive; extraction refused");
  EXPECT_FALSE(a.error().has<Damaged>());

  // A link holds its path like a file; a folder may share a path with a file here.
  FakeArchive link;
  link.unit(0).file("x", 1).unit(10).symlink("x", "y").length(40);
  EXPECT_FALSE(check(link));
  FakeArchive mixed;
  mixed.unit(0).file("a", 1).unit(10).folder("a").unit(20).folder("a").length(40);
  EXPECT_TRUE(check(mixed));
}

TEST(CheckLayout, NamesFollowThisSystemsRules) {
  FakeArchive bad_byte;
  // The lengths are given because the name holds a NUL: "dir/a", the NUL and "b" are 7 bytes, and
  // the expected text has 8 with its opening quote.
  bad_byte.unit(0).file(std::string("dir/a\0b", 7), 1).length(10);
  auto a = check(bad_byte);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().chain(), std::string("'dir/a\0b", 8) +
                                   "' cannot be created at this location: it contains a character that this system "
                                   "does not allow in names. The archive was not modified");
  EXPECT_FALSE(a.error().has<Damaged>());
  // A long name opens: only an extraction, which creates it, checks its length.
  FakeArchive long_names;
  long_names.unit(0).file("dir/" + std::string(255, 'n'), 1).unit(1).file(std::string(300, 'n'), 1).length(10);
  EXPECT_TRUE(check(long_names));
#ifndef _WIN32
  // Names that only Windows refuses can be created on this system's own file systems.
  FakeArchive windows_only;
  windows_only.unit(0).file("aux.c", 1).unit(1).file("a:b", 1).unit(2).file(std::string(241, 'n'), 1);
  EXPECT_TRUE(check(windows_only));
#endif
}

TEST(TailLimit, AtMostOneGigabyteAfterTheLastEntry) {
  // The limit is inclusive: (kTailLimit + 10) - 10 is exactly the limit and passes, and one byte
  // more is refused.
  EXPECT_TRUE(check_tail_limit(kTailLimit + 10, 10));
  EXPECT_TRUE(check_tail_limit(5, 10));  // a tail start beyond the end counts as no tail
  auto r = check_tail_limit(kTailLimit + 11, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            "this archive holds more than 1.0 GB after its last entry, which Corvexia would have to "
            "keep in memory for the whole extraction. The archive was not modified");
  EXPECT_FALSE(r.error().has<Damaged>());
}

// --- format detection ------------------------------------------------------------------------

class FormatDetection : public ::testing::Test {
 protected:
  // The name may contain a folder, which has to exist before the call. The bytes are on disk
  // before the storage is made, and the part's size is the number of bytes written.
  storage::StoragePtr make(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    testing::write_file(path, bytes);
    std::vector<storage::Part> parts{{path, 0, bytes.size()}};
    return std::make_shared<storage::Storage>(std::move(parts), platform::File{}, false);
  }

  testing::ScratchDir dir_;
};

// One 512-byte tar block that holds only a name and the magic at offset 257. Its checksum field
// stays zero, so a detector that insisted on a correct header checksum would not take it for tar.
std::string tar_header() {
  std::string h(512, '\0');
  h.replace(0, 5, "a.txt");
  h.replace(257, 6, std::string("ustar\0", 6));
  return h;
}

TEST_F(FormatDetection, ByContentThenName) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string format;
  };
  // Content beats the name, so a tar header in "x.zip" is tar. Without a signature the name
  // decides: ".tar" counts at the end or before another dot, in any case, but not inside
  // "x.tarball". When neither tells, the answer is zip. A signature that is cut short does not
  // count, as the five-byte rows show.
  const std::vector<Case> cases = {
      {"x.bin", std::string("7z\xBC\xAF\x27\x1C", 6) + "rest", "7z"},
      {"x.zip", tar_header(), "tar"},
      {"x.dat", std::string("\xFD" "7zXZ\0", 6), "tar.xz"},
      {"x.dat", std::string("Rar!\x1A\x07\x01\x00", 8), "rar"},
      {"x.tar", std::string("Rar!\x1A", 5), "tar"},  // five bytes are not a RAR signature
      {"x.bin", std::string("Rar!\x1A", 5), "zip"},
      {"x.tar", "x", "tar"},
      {"X.TAR.001", "x", "tar"},
      {"x.tar.zip", "x", "tar"},
      {"x.tarball", "x", "zip"},
      {"x.bin", "x", "zip"},
      {"x.bin", std::string("7z\xBC\xAF\x27", 5), "zip"},
  };
  for (const auto& c : cases) {
    auto got = detect_format(make(c.name, c.bytes));
    ASSERT_TRUE(got) << c.name << ": " << got.error().chain();
    EXPECT_EQ(*got, c.format) << c.name;
  }
}

TEST_F(FormatDetection, OnlyTheFirstPartsOwnNameCounts) {
  fs::create_directories(dir_ / "backup.tar.d");
  // The folder's name contains ".tar.", so matching against the whole path would wrongly give tar
  // for "x.zip".
  EXPECT_EQ(detect_format(make("backup.tar.d/x.zip", "PK")).value(), "zip");
  EXPECT_EQ(detect_format(make("backup.tar.d/x.tar", "PK")).value(), "tar");
}

TEST_F(FormatDetection, CompressedStreamsThatAreNotReadAreRefused) {
  const std::pair<std::string, std::string> cases[] = {{std::string("\x28\xB5\x2F\xFD", 4), "zstd"},
                                                       {"BZh91AY", "bzip2"},
                                                       {"LZIP\x01", "lzip"},
                                                       {std::string("\x04\x22\x4D\x18", 4), "LZ4"},
                                                       {"\x1F\x9D\x90", "compress (.Z)"}};
  for (const auto& [bytes, compression] : cases) {
    // The file name is the same for every case, so the compression named in the error can come
    // only from the bytes.
    auto got = detect_format(make("x.tar.zst", bytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "this file is compressed with " + compression +
                                       ", which Corvexia does not read. Only tar archives compressed with gzip "
                                       "(.tar.gz) or xz (.tar.xz) can be extracted. Nothing was modified");
    EXPECT_TRUE(got.error().has<Unsupported>());
  }
  // An empty file holds no archive at all, whatever its name says.
  for (const char* name : {"empty", "x.7z", "x.tar.gz", "x.tar"}) {
    auto got = detect_format(make(name, ""));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().chain(), (dir_ / name).string() + " is empty: a file of 0 bytes holds no archive. Nothing "
                                                            "was modified");
  }
}

std::string gzip_of(const std::string& data) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which tells zlib to write a gzip
  // wrapper instead of its own.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the whole result lets one deflate call with Z_FINISH reach Z_STREAM_END. deflateBound
  // needs the initialised stream, so it comes after deflateInit2.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(FormatDetection, GzipNeedsATarByNameOrContent) {
  const std::string not_tar = gzip_of(std::string(2000, 'x'));
  auto probe = detect_format(make("probe.gz", not_tar));
  // Unsupported here means that there is no gzip reader to test, and the whole test is skipped;
  // any other failure must be the exact refusal below.
  if (!probe && probe.error().has<Unsupported>()) GTEST_SKIP() << "the gzip reader is not built yet";
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().chain(),
            "this is a gzip-compressed file that does not contain a tar archive. Only compressed tar "
            "archives (.tar.gz) can be extracted");
  // A name that promises a compressed tar is enough, even though the contents are not one. Case
  // and a part number such as ".001" make no difference.
  for (const char* name : {"data.tar.gz", "DATA.TGZ", "x.taz", "data.tar.gz.001"}) {
    auto got = detect_format(make(name, not_tar));
    ASSERT_TRUE(got) << name << ": " << got.error().chain();
    EXPECT_EQ(*got, "tar.gz") << name;
  }
  // "data.gz" does not mention tar, so the decision has to come from the decompressed start. The
  // 1024 zero bytes are the two empty blocks that end a tar archive.
  auto by_content = detect_format(make("data.gz", gzip_of(tar_header() + std::string(1024, '\0'))));
  ASSERT_TRUE(by_content) << by_content.error().chain();
  EXPECT_EQ(*by_content, "tar.gz");
}

TEST_F(FormatDetection, UnreadableGzipStartIsReportedWithItsContext) {
  // Compression method 7 is not Deflate: no gzip reader can decode this stream.
  auto got = detect_format(make("data.tar.gz", std::string("\x1F\x8B\x07\0\0\0\0\0\0\x03", 10) + "not deflate"));
  ASSERT_FALSE(got);
  // Only the context in front is fixed; the text after it depends on what the decompressor
  // reports.
  EXPECT_TRUE(got.error().chain().starts_with("reading the start of the compressed stream: "))
      << got.error().chain();
}

TEST_F(FormatDetection, JournalNameIsComparedExactly) {
  auto storage = make("x.zip", "x");
  // The recorded format is neither folded to lower case nor replaced by detection, although the
  // file is named "x.zip".
  JournalRecord journal{"ZIP", nullptr, nullptr};
  auto got = open_format(storage, &journal, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "unknown archive format 'ZIP' in the journal");
}

TEST_F(FormatDetection, OpenArchiveSetsTheCallersProgressTotal) {
  auto storage = make("junk.bin", std::string(100, 'j'));
  auto progress = std::make_shared<ReadProgress>();
  // A starting value that matches nothing in the file shows that the total is overwritten, and
  // that this happens even though the opening fails afterwards.
  progress->total = 12345;
  auto opened = open_archive(storage->parts().front().path, false, std::nullopt, progress);
  ASSERT_FALSE(opened);  // no reader takes 100 bytes of junk for an archive
  EXPECT_EQ(progress->total.load(), 100u);

  EXPECT_FALSE(open_archive(dir_ / "missing.zip", false, std::nullopt, progress));
}

}  // namespace
}  // namespace corvexia::archive

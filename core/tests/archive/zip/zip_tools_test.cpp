// ZIP archives made at test time with zip and 7zz: listing, decoding and raw spans.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "archive/zip/zip_internal.h"
#include "archive/zip/zip_test_util.h"

namespace corvexia::zip {
namespace {

using namespace testing;

// A folder of files worth compressing: text, repeats far apart (long matches, far distances),
// random bytes, an empty file and a subfolder.
void make_sources(const Scratch& s) {
  // 7919 shares no factor with 1000, so the numbers run 0, 919, 838 and so on through all 1000
  // values before they repeat. The 4000 lines are that cycle four times over.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the sample text\n";
  s.write("src/text.txt", text);
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string noise(70000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  // The same random block twice, 70000 bytes apart, then a long run: matches that only a 64 KiB
  // window with long lengths can express.
  s.write("src/sub/repeats.bin", noise + noise + std::string(200000, 'z') + noise.substr(0, 5000));
  s.write("src/sub/random.bin", noise.substr(0, 33333));
  // The empty file covers the case of a unit that decodes to no bytes and records size 0.
  s.write("src/empty.txt", "");
}

// The content an entry must decode to. The tools run inside the scratch folder, so an entry's path
// is also the path of its source file there. A path with no such file reads as empty text, which
// shows up as a mismatch when the entry has data.
std::string expected_content(const Scratch& s, const archive::Entry& e) {
  if (e.kind.tag == archive::EntryKind::Folder) return {};
  return s.read(e.path.str());
}

// One way of making a.zip from the src folder. The label becomes part of the test's name, so it
// must be unique and hold just letters, digits and underscores.
struct ToolCase {
  const char* label;
  const char* command;
  // Null for the plain cases, and the archive is then opened with no password at all. Otherwise it
  // must equal the one in the command.
  const char* password;
  bool encrypted;
};

class ZipTools : public ::testing::TestWithParam<ToolCase> {};

// Makes an archive with the case's command, then checks each unit in three ways: its recorded
// facts, its bytes through the reader's own decoder, and its raw span where there is one.
// Encrypted cases are opened twice more, without a password and with a wrong one.
TEST_P(ZipTools, ListsDecodesAndGivesRawSpans) {
  const ToolCase& c = GetParam();
  Scratch s;
  make_sources(s);
  s.run(c.command);
  std::optional<std::string> password;
  if (c.password) password = c.password;
  auto opened = open_zip_files({s / "a.zip"}, password);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(opened->format_name, "zip");
  std::set<std::string> files;
  for (const auto& u : opened->units) {
    // decode_unit joins the output of a unit's entries into one string, so the comparisons below
    // need exactly one entry per unit.
    ASSERT_EQ(u.entries.size(), 1u);
    const auto& e = u.entries.front();
    if (e.kind.tag == archive::EntryKind::File) files.insert(e.path.str());
    EXPECT_TRUE(e.modified.has_value()) << e.path.str();
    if (!c.encrypted) {
      EXPECT_FALSE(u.encrypted);
    } else if (e.kind.tag == archive::EntryKind::File && e.size > 0) {
      EXPECT_TRUE(u.encrypted);
    }
    auto data = decode_unit(*opened->format, u);
    ASSERT_TRUE(data) << e.path.str() << ": " << data.error().chain();
    EXPECT_EQ(*data, expected_content(s, e)) << e.path.str();
    EXPECT_EQ(e.size, data->size());
    if (e.kind.tag != archive::EntryKind::File || u.encrypted) continue;
    // The result has two layers: an error, which fails the test, and an empty optional, which
    // means the unit has no raw span and is skipped.
    auto span = opened->format->raw_span(u);
    ASSERT_TRUE(span) << span.error().chain();
    if (!*span) continue;
    // decode_span takes the bytes straight from the file and inflates them with zlib, so a wrong
    // offset, length or method shows here even when the reader's own decoding is right.
    EXPECT_EQ(decode_span({s / "a.zip"}, **span), *data) << e.path.str();
    EXPECT_EQ((*span)->crc, crc_of(*data));
  }
  // The loop checks just the units it meets, so an archive that lost a file would pass without
  // this comparison.
  EXPECT_EQ(files, (std::set<std::string>{"src/text.txt", "src/sub/repeats.bin", "src/sub/random.bin",
                                          "src/empty.txt"}));
  if (c.encrypted) {
    // Without the password nothing decodes, and no byte is read before that is known.
    auto bare = open_zip_files({s / "a.zip"});
    // The names can be listed without the password, so opening succeeds and the error comes from
    // decoding.
    ASSERT_TRUE(bare) << bare.error().chain();
    for (const auto& u : bare->units) {
      if (!u.encrypted) continue;
      auto r = decode_unit(*bare->format, u);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().has<PasswordNeeded>()) << r.error().chain();
    }
    auto wrong = open_zip_files({s / "a.zip"}, std::string("not-it"));
    ASSERT_TRUE(wrong) << wrong.error().chain();
    size_t refused = 0;
    for (const auto& u : wrong->units) {
      if (!u.encrypted) continue;
      auto r = decode_unit(*wrong->format, u);
      ASSERT_FALSE(r);
      // The traditional cipher's one check byte lets a wrong password through 1 time in 256;
      // then the data fails its checks instead.
      if (r.error().has<WrongPassword>()) ++refused;
    }
    EXPECT_GT(refused, 0u);
  }
}

// Each command must pack src into a.zip, because the test opens that name and compares with those
// sources.
INSTANTIATE_TEST_SUITE_P(
    Made, ZipTools,
    ::testing::Values(ToolCase{"zip_r", "zip -qr a.zip src", nullptr, false},
                      ToolCase{"zip_encrypted", "zip -qr -e -P pw a.zip src", "pw", true},
                      ToolCase{"zip_zip64", "zip -qr -fz a.zip src", nullptr, false},
                      ToolCase{"aes256", "7zz a -tzip a.zip src -mem=AES256 -ppw", "pw", true},
                      ToolCase{"aes128", "7zz a -tzip a.zip src -mem=AES128 -ppw", "pw", true},
                      ToolCase{"zipcrypto", "7zz a -tzip a.zip src -mem=ZipCrypto -ppw", "pw", true},
                      ToolCase{"deflate64", "7zz a -tzip a.zip src -mm=Deflate64", nullptr, false},
                      ToolCase{"bzip2", "7zz a -tzip a.zip src -mm=BZip2", nullptr, false},
                      ToolCase{"lzma", "7zz a -tzip a.zip src -mm=LZMA", nullptr, false},
                      ToolCase{"lzma_eos", "7zz a -tzip a.zip src -mm=LZMA:eos", nullptr, false},
                      ToolCase{"xz", "7zz a -tzip a.zip src -mm=XZ", nullptr, false},
                      ToolCase{"copy", "7zz a -tzip a.zip src -mm=Copy", nullptr, false},
                      ToolCase{"aes_bzip2", "7zz a -tzip a.zip src -mm=BZip2 -mem=AES192 -ppw", "pw", true},
                      ToolCase{"ntfs_times", "7zz a -tzip a.zip src -mtc=on", nullptr, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ZipMade, NtfsTimesAreTheFilesTimes) {
  Scratch s;
  s.write("f.txt", "x");
  // The fraction .1234567 s is 1234567 units of 100 ns. The ZIP format's DOS time counts in steps
  // of two seconds, so it could hold neither this fraction nor the odd second 9.
  s.run("touch -d '2019-05-06 07:08:09.1234567 UTC' f.txt && 7zz a -tzip a.zip f.txt -mtc=on");
  auto opened = open_zip_files({s / "a.zip"});
  ASSERT_TRUE(opened) << opened.error().chain();
  ASSERT_EQ(opened->units.size(), 1u);
  // 2019-05-06 07:08:09 UTC is 1557126489 s after 1970; NTFS keeps 100 ns units.
  EXPECT_EQ(opened->units[0].entries[0].modified, archive::kUnixEpochAsFileTime + 1557126489ull * 10000000 + 1234567);
}

TEST(ZipMade, StreamedEntryWithDataDescriptor) {
  Scratch s;
  // The input comes through a pipe, so the entry has no file name and is recorded as "-". echo
  // adds the newline, which makes the content two bytes.
  s.run("echo x | zip -q s.zip -");
  auto opened = open_zip_files({s / "s.zip"});
  ASSERT_TRUE(opened) << opened.error().chain();
  ASSERT_EQ(opened->units.size(), 1u);
  EXPECT_EQ(opened->units[0].entries[0].path.str(), "-");
  auto data = decode_unit(*opened->format, opened->units[0]);
  ASSERT_TRUE(data) << data.error().chain();
  EXPECT_EQ(*data, "x\n");
  auto span = opened->format->raw_span(opened->units[0]);
  // Checks both layers at once: unlike in ZipTools, a missing raw span is a failure here.
  ASSERT_TRUE(span && *span);
  EXPECT_EQ(decode_span({s / "s.zip"}, **span), "x\n");
  // The descriptor after the data is not part of the archive's tail.
  EXPECT_EQ(opened->tail_start, (*span)->offset + (*span)->length);
}

TEST(ZipMade, SymbolicLinkKeepsItsTarget) {
  Scratch s;
  s.write("d/target.txt", "t");
  // With -y zip stores the link itself; without it, zip would follow the link and store the
  // content of target.txt.
  s.run("ln -s target.txt d/link && zip -qry a.zip d");
  auto opened = open_zip_files({s / "a.zip"});
  ASSERT_TRUE(opened) << opened.error().chain();
  bool seen = false;
  for (const auto& u : opened->units) {
    const auto& e = u.entries[0];
    if (e.path.str() != "d/link") continue;
    seen = true;
    EXPECT_EQ(e.kind.tag, archive::EntryKind::Symlink);
    // The top four bits of a Unix mode give the file type, and 0xA000 is the symbolic link.
    EXPECT_EQ(*e.mode & 0xF000, 0xA000u);
    EXPECT_EQ(*decode_unit(*opened->format, u), "target.txt");
  }
  // Without this the test would pass when the link is missing from the archive, as the loop would
  // skip each unit.
  EXPECT_TRUE(seen);
}

TEST(ZipMade, FoldersAndModes) {
  Scratch s;
  s.write("d/f.txt", "f");
  s.run("chmod 640 d/f.txt && chmod 750 d && zip -qr a.zip d");
  auto opened = open_zip_files({s / "a.zip"});
  ASSERT_TRUE(opened) << opened.error().chain();
  std::map<std::string, archive::Entry> by_path;
  for (const auto& u : opened->units) by_path[u.entries[0].path.str()] = u.entries[0];
  // Checked before the lookups below, since operator[] on a map adds an empty entry for a missing
  // path.
  ASSERT_EQ(by_path.size(), 2u);
  EXPECT_EQ(by_path["d"].kind.tag, archive::EntryKind::Folder);
  // The octal mode carries the file type too: 040000 for a folder plus 0750, and 0100000 for a
  // regular file plus 0640 below.
  EXPECT_EQ(by_path["d"].mode, 040750u);
  EXPECT_EQ(by_path["d/f.txt"].kind.tag, archive::EntryKind::File);
  EXPECT_EQ(by_path["d/f.txt"].mode, 0100640u);
}

// zip on Linux records a name's bytes as they are, without the UTF-8 flag: names that are not
// UTF-8 are read as Latin-1 and stay apart, as unzip and 7zz keep them apart.
TEST(ZipMade, NamesThatAreNotUtf8FromUnixStayApart) {
  Scratch s;
  s.write("l2/caf\xe9.txt", "acute");
  s.write("l2/caf\xe8.txt", "grave");
  // This name is already valid UTF-8. The "-utf8" part keeps it apart from the first one, which
  // turns into the same "caf\xc3\xa9" when read as Latin-1.
  s.write("l2/caf\xc3\xa9-utf8.txt", "utf8");
  s.run("zip -qr a.zip l2");
  auto opened = open_zip_files({s / "a.zip"});
  ASSERT_TRUE(opened) << opened.error().chain();
  std::map<std::string, std::string> content;
  for (const auto& u : opened->units) {
    const auto& e = u.entries[0];
    if (e.kind.tag == archive::EntryKind::File) content[e.path.str()] = *decode_unit(*opened->format, u);
  }
  // Byte E9 read as Latin-1 becomes C3 A9 in UTF-8, and E8 becomes C3 A8. The third name must come
  // through unchanged, not converted a second time.
  EXPECT_EQ(content, (std::map<std::string, std::string>{{"l2/caf\xc3\xa9.txt", "acute"},
                                                         {"l2/caf\xc3\xa8.txt", "grave"},
                                                         {"l2/caf\xc3\xa9-utf8.txt", "utf8"}}));
}

TEST(ZipMade, UnitsNameTheirLocalHeaderOffset) {
  Scratch s;
  s.write("a.txt", "aaa");
  s.write("b.txt", "bbbb");
  s.run("zip -q a.zip a.txt b.txt");
  auto opened = open_zip_files({s / "a.zip"});
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->units.size(), 2u);
  std::string bytes = s.read("a.zip");
  EXPECT_EQ(opened->units[0].id, 0u);
  // The first local header stands at offset 0, so the search starts at 1 and finds the second one.
  EXPECT_EQ(opened->units[1].id, bytes.find("PK\x03\x04", 1));
}

TEST(ZipMade, PkwareSplitSetIsRefused) {
  Scratch s;
  std::mt19937 rng(7);
  // Random bytes hardly shrink, so 200000 of them cannot fit in one 64 KiB piece and zip has to
  // split.
  std::string noise(200000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  s.write("big.bin", noise);
  s.run("zip -q -s 64k split.zip big.bin");
  ASSERT_TRUE(fs::exists(s / "split.z01"));
  auto opened = open_zip_files({s / "split.zip"});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().has<Unsupported>());
  // The searched text stops before the disk number, which depends on how many pieces zip made.
  EXPECT_NE(opened.error().chain().find("split set (its end record names disk"), std::string::npos)
      << opened.error().chain();
}

TEST(ZipMade, NumberedPiecesJoinIntoOneArchive) {
  Scratch s;
  make_sources(s);
  s.run("7zz a -tzip a.zip src -v64k");
  std::vector<fs::path> pieces;
  // Counts a.zip.001, a.zip.002 and on, and stops at the first number that is missing.
  for (int i = 1; fs::exists(s / fmt::format("a.zip.{:03}", i)); ++i) pieces.push_back(s / fmt::format("a.zip.{:03}", i));
  // The two random blocks in repeats.bin lie 70000 bytes apart, beyond Deflate's 32 KiB window, so
  // they take about 140000 bytes, more than two pieces of 65536.
  ASSERT_GT(pieces.size(), 2u);
  // The pieces are found from the first one, as the system finds any numbered set.
  auto storage = storage::open_volumes(pieces.front(), false);
  ASSERT_TRUE(storage) << storage.error().chain();
  ASSERT_EQ((*storage)->parts().size(), pieces.size());
  auto opened = open_zip(*storage, nullptr, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().chain();
  for (const auto& u : opened->units) {
    auto data = decode_unit(*opened->format, u);
    ASSERT_TRUE(data) << data.error().chain();
    EXPECT_EQ(*data, expected_content(s, u.entries[0]));
    if (u.entries[0].kind.tag != archive::EntryKind::File) continue;
    auto span = opened->format->raw_span(u);
    ASSERT_TRUE(span && *span);
    // Span offsets count through the whole set as if it were one file, so decode_span must get the
    // pieces in order.
    EXPECT_EQ(decode_span(pieces, **span), *data);
  }
}

TEST(ZipMade, SelfExtractorStubIsFoundBySearching) {
  Scratch s;
  make_sources(s);
  s.write("stub", std::string(4321, 'M'));
  // cat leaves the offsets recorded inside the archive as they were, so each is 4321 too small for
  // the joined file and the reader has to work out the shift.
  s.run("zip -qr a.zip src && cat stub a.zip > sfx.zip");
  auto plain = open_zip_files({s / "a.zip"});
  auto opened = open_zip_files({s / "sfx.zip"});
  ASSERT_TRUE(opened) << opened.error().chain();
  ASSERT_EQ(opened->units.size(), plain->units.size());
  for (size_t i = 0; i < opened->units.size(); ++i) {
    // An id is a position in the opened file, stub included: the unit at 0 in a.zip is at 4321
    // here.
    EXPECT_EQ(opened->units[i].id, plain->units[i].id + 4321);
    auto data = decode_unit(*opened->format, opened->units[i]);
    ASSERT_TRUE(data) << data.error().chain();
    EXPECT_EQ(*data, expected_content(s, opened->units[i].entries[0]));
  }
  EXPECT_EQ(opened->tail_start, plain->tail_start + 4321);
}

TEST(ZipMade, UndecodableMethodIsRefusedAtOpen) {
  Scratch s;
  s.write("f.txt", std::string(1000, 'a'));
  s.run("7zz a -tzip a.zip f.txt -mm=PPMd");
  auto opened = open_zip_files({s / "a.zip"});
  // The refusal comes at open, before a caller could start to extract anything.
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().has<Unsupported>());
  EXPECT_EQ(opened.error().chain(),
            "'f.txt' is compressed with method 98 (PPMd), which Corvexia cannot decode. Nothing was modified");
}

TEST(ZipMade, CorruptedAesByteFailsTheChecksum) {
  Scratch s;
  s.write("f.txt", std::string(5000, 'q'));
  // Copy keeps the data at its full 5000 bytes; a compressed run of one letter would be far too
  // short to reach the byte changed below.
  s.run("7zz a -tzip a.zip f.txt -mm=Copy -mem=AES256 -ppw");
  auto good = open_zip_files({s / "a.zip"}, std::string("pw"));
  ASSERT_TRUE(good);
  // The 5000 bytes of data start within the first hundred bytes of the file.
  std::string bytes = s.read("a.zip");
  bytes[2500] ^= 0x01;
  s.write("bad.zip", bytes);
  auto opened = open_zip_files({s / "bad.zip"}, std::string("pw"));
  // The headers are intact, so the archive still opens. The password check passes as well, and the
  // damage is met only by the authentication code over the data.
  ASSERT_TRUE(opened) << opened.error().chain();
  auto r = decode_unit(*opened->format, opened->units[0]);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().has<WrongPassword>());
  EXPECT_EQ(r.error().chain(), "checksum error: the encrypted data does not match its authentication code");
}

}  // namespace
}  // namespace corvexia::zip

namespace corvexia::zip {
namespace {

using namespace testing;

TEST(ZipMade, MissingPasswordIsReportedBeforeAnythingIsRead) {
  Scratch s;
  s.write("f.txt", "secret");
  s.run("7zz a -tzip a.zip f.txt -mem=AES256 -ppw");
  auto storage = open_files({s / "a.zip"});
  // Calls open_zip directly because the test needs the storage object, whose progress counter
  // shows whether anything was read.
  auto opened = open_zip(storage, nullptr, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().chain();
  ASSERT_TRUE(opened->units[0].encrypted);
  auto ex = opened->format->make_extractor(1);
  ASSERT_TRUE(ex);
  // Taken after opening and after making the extractor, so that just the reads of extract() can
  // move the counter.
  uint64_t before = storage->progress()->read.load();
  bool handler_called = false;
  auto r = (*ex)->extract(opened->units[0], [&](const archive::Entry&, archive::EntryReader&) -> Result<void> {
    handler_called = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<PasswordNeeded>());
  EXPECT_FALSE(handler_called);
  EXPECT_EQ(storage->progress()->read.load(), before);
}

// Damaged data in every method ends in an error value or in data that passes its checks; never
// in a crash, a hang or more output than recorded.
TEST(ZipMade, DamagedDataInEveryMethodFailsCleanly) {
  Scratch s;
  make_sources(s);
  const char* methods[] = {"-mm=Deflate", "-mm=Deflate64", "-mm=BZip2", "-mm=LZMA", "-mm=XZ", "-mm=Copy -mem=AES256 -ppw",
                           "-mm=Deflate -mem=ZipCrypto -ppw"};
  std::mt19937 rng(1234);
  for (const char* m : methods) {
    SCOPED_TRACE(m);
    // 7zz adds to an archive that already exists, so the one from the previous method must go
    // first.
    fs::remove(s / "a.zip");
    s.run(std::string("7zz a -tzip a.zip src ") + m);
    std::string bytes = s.read("a.zip");
    // The password is passed for the unencrypted methods too, which lets one loop serve them all.
    auto clean = open_zip_files({s / "a.zip"}, std::string("pw"));
    ASSERT_TRUE(clean) << clean.error().chain();
    size_t failures = 0;
    for (int round = 0; round < 40; ++round) {
      std::string bad = bytes;
      // The XOR value runs from 1 to 255 and is never 0, so each step changes the byte it hits.
      // Positions stay below tail_start, which puts the damage among the local headers and data.
      for (int k = 0; k < 3; ++k) bad[rng() % clean->tail_start] ^= static_cast<char>(1 + rng() % 255);
      s.write("bad.zip", bad);
      auto opened = open_zip_files({s / "bad.zip"}, std::string("pw"));
      // A refusal at open is a valid outcome of the damage, but it does not count as a failure to
      // decode.
      if (!opened) continue;
      for (const auto& u : opened->units) {
        auto d = decode_unit(*opened->format, u);
        if (!d) {
          ++failures;
        } else {
          // Damage may miss what a unit depends on, so decoding may succeed, but then the output
          // must have the recorded size.
          EXPECT_EQ(d->size(), u.entries[0].size);
        }
      }
    }
    // Shows that the damage reached the decoder of this method at least once in the 40 rounds.
    EXPECT_GT(failures, 0u);
  }
}

}  // namespace
}  // namespace corvexia::zip

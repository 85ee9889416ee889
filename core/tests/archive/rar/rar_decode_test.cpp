/*
 * Runs the RAR reader from opening to decoded bytes on recorded archives. A fixture set or a set
 * held in memory is opened, with or without a password, and its units are decoded either all at
 * once by decode_all or one by one through an extractor, which hands each entry to a handler that
 * reads it. Names, sizes and checksums, or the error, are then compared. driver_opens() is a
 * running counter, so the tests take a reading first and compare the difference. Tests that need
 * recorded archives skip themselves when the fixtures are absent.
 */
#include <gtest/gtest.h>

#include <thread>

#include "archive/rar/crypt/blake2sp.h"
#include "archive/verify.h"
#include "archive/rar/rar_test_util.h"

namespace corvexia::rar {
namespace {

using test::Decoded;
using test::fixture_set;
using test::MemorySet;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and so has
// to expand in the test body. The one folder it looks for stands for the whole fixture tree,
// including the sets under "rarfile".
#define SKIP_WITHOUT_FIXTURES() \
  if (!std::filesystem::exists(test::fixtures() / "libarchive/rar")) GTEST_SKIP() << "no fixtures"

// Numbers start at 1 and are padded with zeros to `width`: with a width of 2 the first name ends
// in "01.rar", with 1 in "1.rar". The names come out in volume order, which is the order in which
// the set is put together.
std::vector<std::string> volumes(const std::string& prefix, int count, int width) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(fmt::format("{}{:0{}}.rar", prefix, i, width));
  return out;
}

const std::string L = "libarchive/rar/";

TEST(RarDecode, FixturesListAndDecodeWithTheirChecksums) {
  SKIP_WITHOUT_FIXTURES();
  // The same contents occur in several archives, so one checksum serves rows that reach it through
  // different formats, volumes and passwords.
  const uint32_t kHtml = 0x5e05a663, kStest = 0xc5b7e6a2;
  struct Case {
    std::vector<std::string> files;
    // Empty braces in a row mean that the archive is opened without a password, which is not the
    // same as an empty one.
    std::optional<std::string> password;
    std::vector<Decoded> want;
  } cases[] = {
      {{L + "test_read_format_rar5_stored.rar"}, {}, {{"helloworld.txt", 29, 0x95a043b4}}},
      {{L + "test_read_format_rar5_compressed.rar"}, {}, {{"test.bin", 1200, 0x7cca70cd}}},
      {{L + "test_read_format_rar5_arm.rar"}, {}, {{"elf-Linux-ARMv7-ls", 90808, 0x886f91eb}}},
      {{L + "test_read_format_rar5_blake2.rar"}, {}, {{"cebula.txt", 814, 0x7e5ec49e}}},
      {{L + "test_read_format_rar5_solid.rar"}, {},
       {{"test.bin", 1200, 0x7cca70cd}, {"test1.bin", 4096, 0x7e13b2c6}, {"test2.bin", 4096, 0xf166afcb},
        {"test3.bin", 4096, 0x9fb123d9}, {"test4.bin", 4096, 0x10c43ed4}, {"test5.bin", 4096, 0xb9d155f2},
        {"test6.bin", 4096, 0x36a448ff}}},
      {{L + "test_read_format_rar_filter.rar"}, {}, {{"bsdcat.exe", 204288, 0x4db10349}}},
      {volumes(L + "test_rar_multivolume_single_file.part", 3, 1), {}, {{"LibarchiveAddingTest.html", 20111, kHtml}}},
      {volumes(L + "test_rar_multivolume_multiple_files.part", 6, 1), {},
       {{"LibarchiveAddingTest2.html", 20111, kHtml}, {"LibarchiveAddingTest.html", 20111, kHtml}}},
      {volumes(L + "test_read_format_rar5_multiarchive.part", 8, 2), {},
       {{"home/antek/temp/build/unrar5/libarchive/bin/bsdcat_test", 144608, 0x35277473},
        {"home/antek/temp/build/unrar5/libarchive/bin/bsdtar_test", 365672, 0xe59665f8}}},
      {volumes(L + "test_read_format_rar5_multiarchive_solid.part", 4, 2), {},
       {{"cebula.txt", 814, 0x7e5ec49e}, {"test.bin", 1200, 0x7cca70cd}, {"test1.bin", 4096, 0x7e13b2c6},
        {"test2.bin", 4096, 0xf166afcb}, {"test3.bin", 4096, 0x9fb123d9}, {"test4.bin", 4096, 0x10c43ed4},
        {"test5.bin", 4096, 0xb9d155f2}, {"test6.bin", 4096, 0x36a448ff},
        {"elf-Linux-ARMv7-ls", 90808, 0x886f91eb}}},
      {{"rarfile/rar3-old.rar", "rarfile/rar3-old.r00", "rarfile/rar3-old.r01"}, {},
       {{"vols/bigfile.txt", 205000, 0x509ad74c}, {"vols/smallfile.txt", 2050, 0xd08a1f86}}},
      {volumes("rarfile/rar3-vols.part", 3, 1), {},
       {{"vols/bigfile.txt", 205000, 0x509ad74c}, {"vols/smallfile.txt", 2050, 0xd08a1f86}}},
      {volumes("rarfile/rar5-vols.part", 3, 1), {},
       {{"vols/bigfile.txt", 205000, 0x509ad74c}, {"vols/smallfile.txt", 2050, 0xd08a1f86}}},
      {{"rarfile/unicode2.rar"}, {},
       {{"\xF0\x9D\x90\x80\xF0\x9D\x90\x81\xF0\x9D\x90\x81\xF0\x9D\x90\x82.txt", 2, 0x6751fc53},
        {"\xD1\x83\xD0\xB8\xD0\xB8\xD0\xBE\xD0\xBE\xD1\x82\xD0\xB8\xD0\xB2\xD0\xBB.txt", 2, 0x6751fc53}}},
      {{"rarfile/rar5-quick-open.rar"}, {}, {{"stest1.txt", 2048, kStest}, {"stest2.txt", 2048, kStest}}},
      {{L + "test_read_format_rar_encryption_data.rar"}, "12345678",
       {{"foo.txt", 16, 0xa6ad865c}, {"bar.txt", 16, 0xcd90e2be}}},
      {{L + "test_read_format_rar_encryption_header.rar"}, "12345678",
       {{"foo.txt", 16, 0xa6ad865c}, {"bar.txt", 16, 0xcd90e2be}}},
      {{L + "test_read_format_rar4_encrypted_filenames.rar"}, "password",
       {{"a.txt", 18, 0xee5a6e55}, {"b.txt", 18, 0xa9fa1485}, {"c.txt", 18, 0x949a3d35}, {"d.txt", 18, 0x26bae125}}},
      {{L + "test_read_format_rar5_encrypted_filenames.rar"}, "password",
       {{"a.txt", 18, 0xee5a6e55}, {"b.txt", 18, 0xa9fa1485}, {"c.txt", 18, 0x949a3d35}, {"d.txt", 18, 0x26bae125}}},
      {{L + "test_read_format_rar5_solid_encrypted.rar"}, "password",
       {{"a.txt", 18, 0xee5a6e55}, {"b.txt", 18, 0xa9fa1485}, {"c.txt", 18, 0x949a3d35}, {"d.txt", 18, 0x26bae125}}},
      {{"rarfile/rar5-psw.rar"}, "password", {{"stest1.txt", 2048, kStest}, {"stest2.txt", 2048, kStest}}},
      // RAR 2.9-4.x: solid sets (one of PPMd blocks), a low distance repeat across tables, and
      // streams that switch between LZ and PPMd blocks many times.
      {{L + "test_read_format_rar4_solid.rar"}, {},
       {{"testfile.png", 87, 0xafb0ac62}, {"testfile.jpg", 220, 0xda70b16c}}},
      {{"rarfile/rar3-solid.rar"}, {}, {{"stest1.txt", 2048, kStest}, {"stest2.txt", 2048, kStest}}},
      {{"rarfile/unicode.rar"}, {},
       {{"\xD1\x83\xD0\xB8\xD0\xB8\xD0\xBE\xD0\xBE\xD1\x82\xD0\xB8\xD0\xB2\xD0\xBB.txt", 2, 0x6751fc53},
        {"\xF0\x9D\x90\x80\xF0\x9D\x90\x81\xF0\x9D\x90\x81\xF0\x9D\x90\x82.txt", 2, 0x6751fc53}}},
      {{L + "test_read_format_rar4_solid_encrypted.rar"}, "password",
       {{"a.txt", 18, 0xee5a6e55}, {"b.txt", 18, 0xa9fa1485}, {"c.txt", 18, 0x949a3d35}, {"d.txt", 18, 0x26bae125}}},
      {{L + "test_read_format_rar3_lowdist_reset.rar"}, {}, {{"lowdist-reset.bin", 64, 0x6ff838dc}}},
      {{L + "test_read_format_rar_multi_lzss_blocks.rar"}, {}, {{"multi_lzss_blocks_test.txt", 20131111, 0x6ba21570}}},
      {{L + "test_read_format_rar_ppmd_lzss_conversion.rar"}, {},
       {{"ppmd_lzss_conversion_test.txt", 241647978, 0xf72b4477}}},
      {{"rarfile/rar5-hpsw.rar"}, "password", {{"stest1.txt", 2048, kStest}, {"stest2.txt", 2048, kStest}}},
      // RAR 1.5 and 2.0 compression, in archives without an end of archive header.
      {{"rarfile/rar15-comment.rar"}, {}, {{"FILE1.TXT", 7, 0xe27f07a9}, {"FILE2.TXT", 8, 0x3c4306f7}}},
      {{"rarfile/rar15-comment-lock.rar"}, {}, {{"FILE1.TXT", 7, 0xe27f07a9}, {"FILE2.TXT", 8, 0x3c4306f7}}},
      {{"rarfile/rar202-comment-nopsw.rar"}, {}, {{"FILE1.TXT", 7, 0x7a197dba}, {"FILE2.TXT", 7, 0x785fc3e3}}},
      // The same files encrypted with the RAR 2.0 cipher.
      {{"rarfile/rar202-comment-psw.rar"}, "password", {{"FILE1.TXT", 7, 0x7a197dba}, {"FILE2.TXT", 7, 0x785fc3e3}}},
      {{"rarfile/rar2-unix-owner.rar"}, {}, {{"file.txt", 4, 0x7e3265a8}}},
      {{L + "test_read_format_rar2_v20.rar"}, {}, {{"clam.exe", 544, 0xef073cfd}}},
      {{L + "test_read_format_rar2_v20_multimember.rar"}, {}, {{"a.txt", 33, 0x3189566b}, {"b.txt", 35, 0x7c864666}}},
      {{L + "test_read_format_rar_noeof.rar"}, {}, {{"test.txt", 20, 0xbec8a242}}},
      // RAR 5 edge cases: a header that ends near the end of the file; an end of archive header
      // without its flags; a dictionary that grows inside a solid stream (the grown part reads
      // as zeros, and a larger window later in the stream is already allocated).
      {{L + "test_read_format_rar5_varint_near_eof.rar"}, {}, {{"a", 0, 0}}},
      {{L + "test_read_format_rar5_solid_window_grow.rar"}, {}, {{"seed.bin", 1, 0xd3d99e8b}, {"leak.bin", 4, 0x2144df1c}}},
      {{L + "test_read_format_rar5_solid_window_bypass.rar"}, {},
       {{"file1.txt", 18, 0x76c0d829}, {"file2.txt", 18, 0x74866670}, {"file3.txt", 18, 0x75440c47}}},
  };
  for (const Case& c : cases) {
    // The assertions end the table at the first archive that does not open or decode, because the
    // next line would use a result that is not there; the file name in the message tells which row
    // it was.
    auto opened = fixture_set(c.files).open(c.password);
    ASSERT_TRUE(opened) << c.files[0] << ": " << opened.error().chain();
    auto decoded = test::decode_all(*opened);
    ASSERT_TRUE(decoded) << c.files[0] << ": " << decoded.error().chain();
    // Comparing whole vectors also checks the number and order of the entries. The order is that
    // of the archive, not of the names: "LibarchiveAddingTest2.html" comes before
    // "LibarchiveAddingTest.html".
    EXPECT_EQ(*decoded, c.want) << c.files[0];
  }
}

TEST(RarDecode, PasswordsAreProvenByHeadersOrByDecoding) {
  SKIP_WITHOUT_FIXTURES();
  // Headers with check values.
  auto rar5 = fixture_set({"rarfile/rar5-psw.rar"}).open("wrong");
  // Opening succeeds with the wrong password because the headers of this set are readable without
  // one; the error comes only from verify_password.
  ASSERT_TRUE(rar5);
  EXPECT_EQ(rar5->format->password_check_kind(), archive::PasswordCheck::Headers);
  EXPECT_TRUE(rar5->format->verify_password().error().has<WrongPassword>());
  auto none = fixture_set({"rarfile/rar5-psw.rar"}).open();
  // With no password at all the error is PasswordNeeded, both from the check and from decoding, so
  // a caller can tell "ask for one" from "ask again".
  EXPECT_TRUE(none->format->verify_password().error().has<PasswordNeeded>());
  EXPECT_TRUE(test::decode_all(*none).error().has<PasswordNeeded>());
  // d.txt's check value belongs to another password.
  auto mixed = fixture_set({L + "test_read_format_rar5_encrypted.rar"}).open("password");
  // One file whose check value does not fit is enough to reject the password for the whole set.
  EXPECT_TRUE(mixed->format->verify_password().error().has<WrongPassword>());
  // RAR 1.5-4.x: no check values; the decode tells.
  auto rar4 = fixture_set({L + "test_read_format_rar4_encrypted.rar"}).open("wrong");
  ASSERT_TRUE(rar4);
  EXPECT_EQ(rar4->format->password_check_kind(), archive::PasswordCheck::ProbeUnlimited);
  auto ex = *rar4->format->make_extractor(1);
  auto r = ex->extract(rar4->units[1], [](const archive::Entry&, archive::EntryReader& rd) -> Result<void> {
    std::array<std::byte, 64> b;
    // Reads until nothing is left: without check values, a wrong password can show only in what
    // the decoder makes of the data.
    while (CVX_TRY(rd.read(b)) > 0) {
    }
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<WrongPassword>());
  // So does the RAR 2.0 cipher's, over compressed data.
  auto rar20 = fixture_set({"rarfile/rar202-comment-psw.rar"}).open("wrong");
  ASSERT_TRUE(rar20);
  EXPECT_EQ(rar20->format->password_check_kind(), archive::PasswordCheck::ProbeUnlimited);
  auto wrong20 = test::decode_all(*rar20);
  ASSERT_FALSE(wrong20);
  EXPECT_TRUE(wrong20.error().has<WrongPassword>()) << wrong20.error().chain();
  // Encrypted RAR 3 headers prove the password while they are read.
  auto hdr = fixture_set({L + "test_read_format_rar_encryption_header.rar"}).open("wrong");
  // Here even the list of files is encrypted, so a wrong password already fails the opening and
  // there is no format object to ask.
  ASSERT_FALSE(hdr);
  EXPECT_TRUE(hdr.error().has<WrongPassword>());
  EXPECT_TRUE(fixture_set({L + "test_read_format_rar_encryption_header.rar"}).open().error().has<PasswordNeeded>());
  // RAR 5 encrypted headers are proven by their check value.
  EXPECT_TRUE(fixture_set({"rarfile/rar5-hpsw.rar"}).open("wrong").error().has<WrongPassword>());
  EXPECT_TRUE(fixture_set({"rarfile/rar5-hpsw.rar"}).open().error().has<PasswordNeeded>());
  // A solid RAR 1.5-4.x set proves its password by decoding.
  for (const char* password : {"password", "wrong"}) {
    auto solid = fixture_set({L + "test_read_format_rar4_solid_encrypted.rar"}).open(password);
    ASSERT_TRUE(solid);
    EXPECT_EQ(solid->format->password_check_kind(), archive::PasswordCheck::ProbeUnlimited);
    // check_password takes an Archive, so the units and the format are moved into one. `solid` is
    // no longer usable after that, which is why its check kind is read first.
    archive::Archive archive;
    archive.units = std::move(solid->units);
    archive.format = std::move(solid->format);
    auto checked = archive::verify::check_password(archive);
    // One expectation covers both rounds: the check has to pass for "password" and fail for
    // "wrong".
    EXPECT_EQ(checked.has_value(), std::string(password) == "password") << password;
  }
}

TEST(RarDecode, SolidOldSetsAreOneUnitDecodedInOnePass) {
  SKIP_WITHOUT_FIXTURES();
  auto r = fixture_set({"rarfile/rar3-solid.rar"}).open();
  ASSERT_TRUE(r);
  // The second file of a solid set needs the state that the first one left, so both files have to
  // be entries of a single unit and cannot be decoded apart.
  ASSERT_EQ(r->units.size(), 1u);
  EXPECT_EQ(r->units[0].entries.size(), 2u);
  // A present value is a reason not to extract this set in place.
  EXPECT_TRUE(r->format->in_place_refusal());
  // Read after opening the set, so that only what decode_all does is counted.
  uint64_t opens = driver_opens();
  auto d = test::decode_all(*r);
  ASSERT_TRUE(d) << d.error().chain();
  // One start for two files: the second goes on from where the first ended. Starting again for it
  // would mean decoding the first file twice.
  EXPECT_EQ(driver_opens(), opens + 1);
}

// A solid RAR 3 stream cut across volumes: the second file starts in the first volume and ends
// in the second, and decodes from the state the first file left.
TEST(RarDecode, SolidOldStreamsContinueAcrossVolumes) {
  SKIP_WITHOUT_FIXTURES();
  // This local hides the function volumes() for the rest of the test. It holds the contents of the
  // two volumes, not file names.
  auto volumes = test::solid_set_across_volumes();
  ASSERT_EQ(volumes.size(), 2u);
  auto r = MemorySet(volumes).open();
  ASSERT_TRUE(r) << r.error().chain();
  // The cut between the volumes must not split the unit, because the second file's data lies on
  // both sides of it.
  ASSERT_EQ(r->units.size(), 1u);
  auto d = test::decode_all(*r);
  ASSERT_TRUE(d) << d.error().chain();
  std::vector<Decoded> want = {{"stest1.txt", 2048, 0xc5b7e6a2}, {"stest2.txt", 2048, 0xc5b7e6a2}};
  EXPECT_EQ(*d, want);
}

TEST(RarDecode, DecoderFailuresStopTheUnitPromptly) {
  SKIP_WITHOUT_FIXTURES();
  // Its filter's parameters are out of bounds; it claims far more data than it holds.
  auto r = fixture_set({L + "test_read_format_rar_unbound_staticdata.rar"}).open();
  ASSERT_TRUE(r);
  auto d = test::decode_all(*r);
  ASSERT_FALSE(d);
  // Searched for inside the chain, because the decoder's own wording follows the colon and is not
  // fixed here.
  EXPECT_NE(d.error().chain().find("the data is damaged or fails its checksum (RAR decoder: "), std::string::npos)
      << d.error().chain();
  // rfind with position 0 can match only at the start, so this is a prefix test: the error has to
  // open with the entry being decoded.
  EXPECT_EQ(d.error().chain().rfind("decoding '", 0), 0u);
}

TEST(RarDecode, FixturesThatAreRefused) {
  SKIP_WITHOUT_FIXTURES();
  struct Case {
    std::string file;
    std::string ends_with;
    bool unsupported;
  } cases[] = {
      {"rarfile/rar5-evil-symlink-traversal.rar", "'up' is a link or a file reference. RAR archives with links are not supported yet", false},
      {L + "test_read_format_rar5_hardlink.rar", "'hardlink.txt' is a link or a file reference. RAR archives with links are not supported yet", false},
      {L + "test_read_format_rar_invalid1.rar", "a header's data runs past the end of the volume", false},
  };
  for (const Case& c : cases) {
    // None of the expected errors is about a password, so one is supplied to all of them; a
    // missing password then cannot be what stops the opening.
    auto r = fixture_set({c.file}).open("password");
    ASSERT_FALSE(r) << c.file;
    std::string chain = r.error().chain();
    // Only the end is compared, which leaves room for context in front of the message.
    EXPECT_TRUE(chain.ends_with(c.ends_with)) << chain;
    // Refusing links does not carry the Unsupported tag, although the text says that they are not
    // supported yet; a caller that looks for the tag will not find it.
    EXPECT_EQ(r.error().has<Unsupported>(), c.unsupported) << c.file;
  }
}

// Malformed inputs fail cleanly, at opening or while decoding.
TEST(RarDecode, MalformedInputsFailCleanly) {
  SKIP_WITHOUT_FIXTURES();
  for (const char* name :
       {"test_read_format_rar5_arm_filter_on_window_boundary.rar", "test_read_format_rar5_bad_tables.rar",
        "test_read_format_rar5_bad_window_sz_in_mltarc_file.rar", "test_read_format_rar5_block_size_is_too_small.rar",
        "test_read_format_rar5_bytes_remaining_underflow.rar", "test_read_format_rar5_data_ready_pointer_leak.rar",
        "test_read_format_rar5_decode_number_out_of_bounds_read.rar", "test_read_format_rar5_different_solid_window_size.rar",
        "test_read_format_rar5_different_window_size.rar", "test_read_format_rar5_different_winsize_on_merge.rar",
        "test_read_format_rar5_distance_overflow.rar", "test_read_format_rar5_invalid_dict_reference.rar",
        "test_read_format_rar5_leftshift1.rar", "test_read_format_rar5_leftshift2.rar", "test_read_format_rar5_loop_bug.rar",
        "test_read_format_rar5_readtables_overflow.rar", "test_read_format_rar5_truncated_huff.rar",
        "test_read_format_rar5_window_buf_and_size_desync.rar", "test_read_format_rar_endarc_huge.rar",
        "test_read_format_rar_invalid1.rar", "test_read_format_rar_newsub_huge.rar",
        "test_read_format_rar_overflow.rar", "test_read_format_rar_ppmd_use_after_free.rar",
        "test_read_format_rar_ppmd_use_after_free2.rar", "test_read_format_rar_seek_data_cursor0.rar",
        "test_read_format_rar_symlink_huge.rar", "test_read_format_rar_unbound_staticdata.rar",
        "test_read_format_rar5_unpacked_size_exceeds_declared.rar", "test_read_format_rar5_dirdata.rar"}) {
    auto r = fixture_set({L + name}).open();
    // The archive may be turned down at either stage. A failed opening only has to explain itself
    // with some text; one that opens must then fail to decode, so decoding such a file without an
    // error is what breaks this test.
    if (!r) {
      EXPECT_FALSE(r.error().chain().empty()) << name;
      continue;
    }
    auto d = test::decode_all(*r);
    EXPECT_FALSE(d) << name;
  }
}

// A large file of the set, for the channel tests.
Result<archive::OpenedFormat> big_set() { return fixture_set(volumes(L + "test_read_format_rar5_multiarchive.part", 8, 2)).open(); }

TEST(RarDecode, HandlerThatFailsEarlyStopsTheDecoder) {
  SKIP_WITHOUT_FIXTURES();
  auto r = big_set();
  ASSERT_TRUE(r);
  auto ex = *r->format->make_extractor(1);
  // Lives outside the handler so that the test can see afterwards that data had arrived before the
  // failure.
  size_t seen = 0;
  auto res = ex->extract(r->units[1], [&](const archive::Entry&, archive::EntryReader& rd) -> Result<void> {
    std::array<std::byte, 100> b;
    // Takes at most 100 of the file's 365672 bytes and then fails, while the decoder still has
    // nearly everything to deliver. extract has to stop it and return instead of waiting for the
    // rest.
    seen = CVX_TRY(rd.read(b));
    return fail("the disk is full");
  });
  ASSERT_FALSE(res);
  // The handler's error comes back unchanged, without the "decoding '...'" prefix that errors of
  // the decoder get.
  EXPECT_EQ(res.error().chain(), "the disk is full");
  EXPECT_GT(seen, 0u);
  // The extractor starts afresh and decodes the same file completely.
  uint64_t total = 0;
  // The same extractor is used again, so anything the aborted run left behind would show up as an
  // error or as a wrong total.
  auto again = ex->extract(r->units[1], [&](const archive::Entry&, archive::EntryReader& rd) -> Result<void> {
    std::array<std::byte, 4096> b;
    while (size_t n = CVX_TRY(rd.read(b))) total += n;
    return {};
  });
  ASSERT_TRUE(again) << again.error().chain();
  // The size of the second file of this set in the fixture table above, so nothing was lost or
  // counted twice after the restart.
  EXPECT_EQ(total, 365672u);
}

TEST(RarDecode, HandlerThatReadsLittleIsDrainedAndChecked) {
  SKIP_WITHOUT_FIXTURES();
  // Reports success after a single read. The rest of the entry still has to be decoded, because
  // the checksum covers the whole file.
  auto read_100 = [](const archive::Entry&, archive::EntryReader& rd) -> Result<void> {
    std::array<std::byte, 100> b;
    CVX_TRY(rd.read(b));
    return {};
  };
  auto r = big_set();
  ASSERT_TRUE(r);
  auto ex = *r->format->make_extractor(1);
  // Succeeds although the handler left most of the file unread: the remainder is drained and its
  // checksum holds.
  EXPECT_TRUE(ex->extract(r->units[1], read_100));
  auto bad = MemorySet({test::damaged_sample()}).open();
  auto ex2 = *bad->format->make_extractor(1);
  // The handler itself returns success, so the error can come only from the check made on the
  // drained rest. If draining were left out, a damaged file would pass as good whenever a handler
  // stops early.
  auto res = ex2->extract(bad->units[0], read_100);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().chain().rfind("decoding 'multi_lzss_blocks_test.txt': the data is damaged or fails its checksum", 0), 0u)
      << res.error().chain();
}

TEST(RarDecode, UnitsReopenTheDecoderAndFoldersOpenNothing) {
  SKIP_WITHOUT_FIXTURES();
  auto r = fixture_set({L + "test_read_format_rar5_win32.rar"}).open();
  ASSERT_TRUE(r);
  auto ex = *r->format->make_extractor(1);
  auto drain = [](const archive::Entry&, archive::EntryReader& rd) -> Result<void> {
    std::array<std::byte, 4096> b;
    while (CVX_TRY(rd.read(b)) > 0) {
    }
    return {};
  };
  // Opening the set and making the extractor come before this reading, so neither is part of the
  // differences below.
  uint64_t start = driver_opens();
  // Secures the premise of the next step: the first unit is a folder, which has no data to decode.
  ASSERT_EQ(r->units[0].entries[0].kind.tag, archive::EntryKind::Folder);
  ASSERT_TRUE(ex->extract(r->units[0], drain));
  EXPECT_EQ(driver_opens(), start);
  ASSERT_TRUE(ex->extract(r->units[3], drain));
  ASSERT_TRUE(ex->extract(r->units[2], drain));  // behind the decoder: reopened
  // Unit 3 costs one start and going back to unit 2 a second one. Taking units out of their order
  // in the archive is therefore allowed, but it is paid for with a new start.
  EXPECT_EQ(driver_opens(), start + 2);
  // One solid unit is decoded through one handle.
  auto solid = fixture_set({L + "test_read_format_rar5_solid.rar"}).open();
  // A fresh reading, since the units above have already moved the counter.
  start = driver_opens();
  ASSERT_TRUE(test::decode_all(*solid));
  EXPECT_EQ(driver_opens(), start + 1);
}

}  // namespace
}  // namespace corvexia::rar

namespace corvexia::rar {
namespace {

TEST(RarDecode, Blake2spMatchesTheRecordedHashes) {
  SKIP_WITHOUT_FIXTURES();
  for (const char* name : {"rarfile/rar5-blake.rar", "libarchive/rar/test_read_format_rar5_blake2.rar"}) {
    auto r = fixture_set({name}).open();
    ASSERT_TRUE(r) << name;
    // The recorded hashes are not part of the general format interface, so the test reaches for
    // the RAR type. The pointer is borrowed from `r` and valid only as long as `r` is.
    auto* fmt = dynamic_cast<RarFormat*>(r->format.get());
    auto ex = *r->format->make_extractor(1);
    for (const auto& u : r->units) {
      // u.index leads from the unit to its file record. The hash has to be present here, because
      // it is dereferenced further down.
      ASSERT_TRUE(fmt->files[u.index].first.blake2) << name;
      // A new hash for each unit, so that no bytes of the previous file are mixed in.
      crypt::Blake2sp h;
      ASSERT_TRUE(ex->extract(u, [&](const archive::Entry&, archive::EntryReader& rd) -> Result<void> {
        // 1000 is not a multiple of the 64-byte BLAKE2s block (15 blocks and 40 bytes), so update
        // also has to carry partial blocks from one call to the next.
        std::array<std::byte, 1000> b;
        while (size_t n = CVX_TRY(rd.read(b))) h.update(std::span(reinterpret_cast<const uint8_t*>(b.data()), n));
        return {};
      }));
      EXPECT_EQ(h.finish(), *fmt->files[u.index].first.blake2) << name;
    }
  }
  // In an encrypted archive the hashes are MAC'd and checked by the decoding thread.
  auto psw = fixture_set({"rarfile/rar5-psw-blake.rar"}).open("password");
  ASSERT_TRUE(psw);
  auto* fmt = dynamic_cast<RarFormat*>(psw->format.get());
  ASSERT_TRUE(fmt->files[0].first.blake2);
  ASSERT_TRUE(fmt->files[0].first.crypt_flags & 0x0002);
  // The untouched set decodes first, which shows that the failure below comes from the changed
  // hash alone.
  EXPECT_TRUE(test::decode_all(*psw));
  // One flipped bit in the record held in memory; the archive's data stays as it was. The change
  // takes effect because decoding compares against this same format object.
  fmt->files[0].first.blake2->at(0) ^= 1;
  auto bad = test::decode_all(*psw);
  ASSERT_FALSE(bad);
  // The text names both causes, because a keyed hash that does not match cannot tell damaged data
  // from a wrong key.
  EXPECT_EQ(bad.error().chain(),
            "decoding 'stest1.txt': the data is damaged or fails its checksum, or the password is incorrect");
}

}  // namespace
}  // namespace corvexia::rar

namespace corvexia::rar {
namespace {

TEST(RarDecode, SetsDecodeOnSeveralThreadsAtOnce) {
  SKIP_WITHOUT_FIXTURES();
  // The sets differ in format generation, solid state and filters, so different decoding paths run
  // at the same moment. State shared between decoders would let them disturb each other.
  std::vector<std::string> names = {"rarfile/rar5-psw.rar", "rarfile/rar3-subdirs.rar",
                                    "libarchive/rar/test_read_format_rar5_solid.rar",
                                    "libarchive/rar/test_read_format_rar_filter.rar"};
  // Each thread writes only its own element, so no lock is needed. The type is int because
  // std::vector<bool> packs its elements into shared words, where writes to neighbours would race.
  std::vector<int> ok(names.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < names.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs. The
    // vectors are captured by reference, which is valid because the threads are joined before they
    // go out of scope.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        // Every thread opens its own set in each round, so no opened format is shared. The
        // password is also given to sets that are decoded without one elsewhere in these tests.
        auto r = fixture_set({names[i]}).open("password");
        if (r && test::decode_all(*r)) ++ok[i];
      }
    });
  }
  // Joining comes before the counts are read; only then are the threads' writes complete and
  // visible here.
  for (auto& t : threads) t.join();
  // Each set has to succeed in all three rounds. A lower number at an index points to the set in
  // `names` that failed.
  EXPECT_EQ(ok, std::vector<int>(names.size(), 3));
}

}  // namespace
}  // namespace corvexia::rar

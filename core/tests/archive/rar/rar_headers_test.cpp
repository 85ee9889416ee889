/*
 * Builds small RAR 4 and RAR 5 volumes in memory, with chosen defects or features, and checks what
 * the header reader makes of them. error_of boils a read down to one string, "ok" or the text of
 * the error, which the table tests compare with the text they expect. Tests that look at parsed
 * fields, or carry state from one volume to the next, keep a RarHeaders of their own. The last
 * test skips the volumes and hands raw bytes to read_password_check.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "archive/rar/rar_test_util.h"
#include "support/rar_writer.h"

namespace corvexia::rar {
namespace {

using namespace corvexia::test;  // the writer
using test::text;
using test::read_headers;


// Starts from an empty RarHeaders on each call, so nothing learnt from one volume reaches the
// next. The index counts from zero, while error texts count from one. Giving present makes the
// volume look cut after that many bytes.
std::string error_of(const Bytes& b, std::optional<std::string> pw = {}, uint64_t index = 0,
                     std::optional<uint64_t> present = {}) {
  RarHeaders h;
  auto r = read_headers(b, h, pw, index, present);
  return r ? "ok" : r.error().chain();
}

// Offsets worked out by hand in the tests below rest on these names and lengths: the header of
// a.txt takes 32 + 5 bytes and its data 5. Changing either moves everything after it.
Rar4Volume two_files4() {
  Rar4Volume v;
  v.entries = {{.name = "a.txt", .data = text("hello")}, {.name = "b.txt", .data = text("world!")}};
  return v;
}

TEST(RarHeaders4, DefectsHaveTheirTexts) {
  Bytes good = write_rar4(two_files4());
  // The signature must sit at byte 0: the reader is expected to refuse a valid archive behind a
  // stub, not to search for it.
  Bytes stub = text("MZ stub");
  stub.insert(stub.end(), good.begin(), good.end());
  Rar4Volume no_end = two_files4();
  no_end.end = false;
  Rar4Volume second = two_files4();
  second.second_main = true;
  Rar4Volume no_main = two_files4();
  no_main.main = false;
  Rar4Volume tiny = two_files4();
  // A RAR 4 header opens with 7 bytes of checksum, type, flags and size, so a size of 6 could not
  // even cover those.
  tiny.entries[0].head_size_override = 6;
  Rar4Volume short_file = two_files4();
  // 31 passes the 7-byte minimum but is one short of the 32 fixed bytes of a file header, hence a
  // different error from size 6.
  short_file.entries[0].head_size_override = 31;
  Bytes bad_crc = good;
  bad_crc[7 + 13 + 30] ^= 1;  // inside the first file's name
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"good", good, "ok"},
      {"too short", Bytes(good.begin(), good.begin() + 6), "not a RAR volume (no signature at its start)"},
      {"stub before the signature", stub, "not a RAR volume (no signature at its start)"},
      {"no end header", write_rar4(no_end), "the volume has no end of archive header"},
      {"second main header", write_rar4(second), "the volume has a second main header"},
      {"end before main", write_rar4(no_main), "the volume has no main header"},
      {"size 6", write_rar4(tiny), "a header has an impossible size"},
      {"file header of 31 bytes", write_rar4(short_file), "a header is cut short"},
      {"bad checksum", bad_crc, "a header fails its checksum"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.what;
}

TEST(RarHeaders4, CutVolumesEndQuietlyBetweenHeadersOnly) {
  Rar4Volume v = two_files4();
  v.more_volumes = true;
  Bytes b = write_rar4(v);
  // Comes to 62, the exact border between the data of a.txt and the header of b.txt. A cut here
  // looks like a clean end.
  size_t first_end = 7 + 13 + 32 + 5 + 5;  // signature, main, header of a.txt, its data
  RarHeaders h;
  // Set beforehand so that the check below can tell a value left alone from one reset to false.
  h.more_volumes = true;
  ASSERT_TRUE(read_headers(b, h, {}, 0, first_end));
  EXPECT_EQ(h.headers.size(), 1u);
  EXPECT_TRUE(h.more_volumes);  // left as it was
  // Three bytes further, at 65, the header of b.txt has begun but is not complete, so the cut is
  // no longer quiet.
  EXPECT_EQ(error_of(b, {}, 0, first_end + 3), "a header runs past the end of the volume");
  // Data recorded past the volume's recorded size fails even when the volume is cut.
  MemorySource src(b);
  // The recorded size is 60 and the bytes present are 57, where the header of a.txt ends. Its data
  // would run from 57 to 62, past the recorded 60, and that is an error whatever the cut.
  RarVolume cut{&src, 0, first_end - 2, first_end - 3};
  RarHeaders h2;
  auto r = read_rar_volume_headers(cut, 0, {}, h2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "a header's data runs past the end of the volume");
}

TEST(RarHeaders4, FlagsGiveFolderLinkAndStored) {
  Rar4Volume v;
  // The folder is recognised by its flags alone; it has no data, so the next header follows
  // straight after its 35 bytes.
  v.entries = {{.name = "dir", .flags = 0x00E0},
               {.name = "lnk", .data = text("target"), .host = 3, .attributes = 0xA1FF},
               {.name = "packed", .data = text("x"), .method = 0x33}};
  RarHeaders h;
  ASSERT_TRUE(read_headers(write_rar4(v), h));
  ASSERT_EQ(h.headers.size(), 3u);
  EXPECT_TRUE(h.headers[0].folder);
  EXPECT_TRUE(h.headers[1].link);
  EXPECT_TRUE(h.headers[1].stored);
  EXPECT_FALSE(h.headers[2].stored);
  // lnk starts at 7 + 13 + 35 = 55, and its data at 55 + 35 = 90.
  EXPECT_EQ(h.headers[1].header_offset, 7u + 13 + 32 + 3);
  EXPECT_EQ(h.headers[1].data_offset, h.headers[1].header_offset + 32 + 3);
}

TEST(RarHeaders4, EncryptionAgreementAcrossVolumes) {
  // Shared by both reads on purpose: the second volume is judged against what the first one left
  // here.
  RarHeaders h;
  Rar4Volume plain = two_files4();
  plain.more_volumes = true;
  ASSERT_TRUE(read_headers(write_rar4(plain), h, "pw", 0));
  Rar4Volume enc = two_files4();
  enc.main_flags = 0x0080;
  // The password is supplied, so the refusal can come only from the disagreement between volumes.
  // Index 1 is reported as volume 2.
  auto r = read_headers(write_rar4(enc), h, "pw", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "volume 2 has encrypted file names, and the first volume does not");
}

Rar5Volume two_files5() {
  Rar5Volume v;
  v.entries = {{.name = "a.txt", .data = text("hello")}, {.name = "b.txt", .data = text("world!")}};
  return v;
}

TEST(RarHeaders5, DefectsHaveTheirTexts) {
  Bytes sig = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  // Four checksum bytes, then a size of 0. The size is refused before the checksum matters.
  Bytes zero_size = sig;
  zero_size.insert(zero_size.end(), {0, 0, 0, 0, 0x00, 0, 0, 0});
  // RAR 5 numbers hold seven bits a byte, and a set high bit means another byte follows. Here the
  // tenth byte, 0x81, still has it set, which goes beyond what 64 bits can need.
  Bytes oversized = sig;
  oversized.insert(oversized.end(), {0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0});
  Rar5Volume numbered = two_files5();
  numbered.archive_flags = 0x0003;
  // Stored numbers count from zero, so 2 is volume 3. Read at index 1, position 2, it must be
  // refused.
  numbered.volume_number = 2;
  Rar5Volume unnumbered = two_files5();
  // Marks a volume but records no number, so there is nothing to compare with the position and
  // index 1 is accepted.
  unnumbered.archive_flags = 0x0001;
  Rar5Volume enc_late = two_files5();
  enc_late.encryption_header_kdf = 15;
  enc_late.encryption_header_after_main = true;
  Rar5Volume enc = two_files5();
  enc.encryption_header_kdf = 15;
  // The count is a power of two: 24 means 2^24 rounds and is the highest accepted, 25 the first
  // refused. The pair pins the limit from both sides.
  Rar5Volume kdf25 = two_files5();
  kdf25.entries[0].crypt_kdf = 25;
  Rar5Volume kdf24 = two_files5();
  kdf24.entries[0].crypt_kdf = 24;
  Rar5Volume v1 = two_files5();
  v1.entries[0].crypt_kdf = 15;
  v1.entries[0].crypt_version = 1;
  Rar5Volume no_size = two_files5();
  no_size.entries[1].file_flags |= 0x0008;
  Rar5Volume no_end = two_files5();
  no_end.end = false;
  Bytes bad_crc = write_rar5(two_files5());
  bad_crc[8 + 4 + 4] ^= 1;
  const char* kUnsupported = "this RAR archive uses an encryption method this build of Corvexia cannot decode";
  struct Case {
    const char* what;
    Bytes bytes;
    uint64_t index;
    std::optional<std::string> password;
    std::string error;
  } cases[] = {
      {"good", write_rar5(two_files5()), 0, {}, "ok"},
      {"header size 0", zero_size, 0, {}, "a header has an impossible size"},
      {"ten-byte size with high bit", oversized, 0, {}, "a header holds an oversized number"},
      {"bad checksum", bad_crc, 0, {}, "a header fails its checksum"},
      {"volume number mismatch", write_rar5(numbered), 1, {}, "this is volume 3 of its set, found in position 2"},
      {"volume without number", write_rar5(unnumbered), 1, {}, "ok"},
      {"encryption header after main", write_rar5(enc_late), 0, "pw", "an archive encryption header is out of place"},
      {"encryption header without password", write_rar5(enc), 0, {}, "this archive is password protected"},
      {"KDF count 25", write_rar5(kdf25), 0, {}, kUnsupported},
      {"KDF count 24", write_rar5(kdf24), 0, {}, "ok"},
      {"crypt version 1", write_rar5(v1), 0, {}, kUnsupported},
      {"unknown size", write_rar5(no_size), 0, {}, "an entry has no recorded size"},
      {"no end header", write_rar5(no_end), 0, {}, "the volume has no end of archive header"},
  };
  // The cases with an encrypted entry need no password, because its header stays readable; an
  // archive encryption header hides the headers themselves.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes, c.password, c.index), c.error) << c.what;
  // error_of keeps just the text, so the volume is read again to check the error's type as well.
  RarHeaders h;
  auto r = read_headers(write_rar5(kdf25), h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<Unsupported>());
}

TEST(RarHeaders5, CompressionInformation) {
  Rar5Volume v = two_files5();
  v.entries[0].compression = 0x0040;           // solid, stored, version 0, dictionary 128 KiB
  v.entries[1].compression = 0x0002;           // version 2
  // Method 1 sits from bit 7 and the dictionary exponent 9 from bit 10: 128 KiB shifted left by 9
  // gives 64 MiB.
  v.entries.push_back({.name = "big", .data = text("z"), .compression = (1u << 7) | (9u << 10)});
  RarHeaders h;
  ASSERT_TRUE(read_headers(write_rar5(v), h));
  EXPECT_TRUE(h.headers[0].solid);
  EXPECT_TRUE(h.headers[0].stored);
  EXPECT_EQ(h.headers[0].dictionary_size, 0x20000u);
  // An unknown version does not fail the read. The entry is marked instead, and its dictionary
  // size stays 0.
  EXPECT_FALSE(h.headers[1].known_method);
  EXPECT_EQ(h.headers[1].dictionary_size, 0u);
  EXPECT_FALSE(h.headers[2].stored);
  EXPECT_EQ(h.headers[2].dictionary_size, uint64_t(0x20000) << 9);
}

TEST(RarHeaders5, QuickOpenCopiesMustMatch) {
  Rar5Volume v = two_files5();
  v.quick_open = true;
  Bytes good = write_rar5(v);
  EXPECT_EQ(error_of(good), "ok");
  v.quick_open_corrupt_byte = 10;
  Bytes bad = write_rar5(v);
  EXPECT_EQ(error_of(bad),
            "the quick open record of this RAR archive does not match the headers it copies, so UnRAR would read "
            "different files than Corvexia. The archive was not modified");
  // A volume that is cut short is not checked.
  RarHeaders h;
  MemorySource src(bad);
  // All the bytes are present, the corrupt one included, but the recorded size is 100 larger. That
  // alone makes the volume count as cut, and the mismatch goes unreported.
  RarVolume cut{&src, 0, bad.size() + 100, bad.size()};
  EXPECT_TRUE(read_rar_volume_headers(cut, 0, {}, h));
}

}  // namespace
}  // namespace corvexia::rar

namespace corvexia::rar {
namespace {

// The field is 12 bytes: 8 of check value, then the first 4 of their SHA-256. The result has two
// layers: an error means the header is malformed, while an empty optional means there is no usable
// check value.
TEST(RarHeaders5, CheckFieldIsKeptOnlyWhenItsChecksumHolds) {
  crypt::Salt16 salt{};
  Bytes field = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t digest[32];
  SHA256(field.data(), 8, digest);
  field.insert(field.end(), digest, digest + 4);
  auto good = read_password_check(field, 0, 0x0001, 15, salt);
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->check, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ((*good)->kdf_count, 15);
  // Changes the second digest byte. The read still succeeds but the value is dropped, so a damaged
  // check cannot condemn a correct password.
  field[9] ^= 1;
  auto bad = read_password_check(field, 0, 0x0001, 15, salt);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  // With the flag clear the bytes are ignored, although they are there.
  auto absent = read_password_check(field, 0, 0, 15, salt);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // One byte short of 12, which is an error rather than an absent value.
  auto cut = read_password_check(Bytes(field.begin(), field.begin() + 11), 0, 0x0001, 15, salt);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().chain(), "a header is cut short");
}

}  // namespace
}  // namespace corvexia::rar

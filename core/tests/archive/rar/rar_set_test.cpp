/*
 * Checks how the volumes of a RAR archive are put together into one set, and what comes out when
 * that set is opened and decoded. The tests write volumes in memory with write_rar4 or write_rar5
 * and hand them to MemorySet, which joins them into one byte string and names them set.part1.rar,
 * set.part2.rar and so on; those names turn up in the expected messages. Opening yields units and
 * a format object, and test::decode_all runs the units through an extractor to get path, size and
 * CRC-32 of each file. Refusals are compared as whole error chains, so a change of wording in the
 * library shows up here, and error types such as Damaged and Unsupported are checked apart from
 * the text.
 */
#include <gtest/gtest.h>

#include "archive/rar/rar_test_util.h"
#include "archive/rar/set_data.h"
#include "archive/verify.h"
#include "support/rar_writer.h"

namespace corvexia::rar {
namespace {

using namespace corvexia::test;  // the writer
using test::text;
using test::MemorySet;

uint32_t crc_of(const Bytes& b) { return util::crc32(std::as_bytes(std::span(b))); }

// Folds both outcomes into one string, "ok" or the error chain, so a table can hold either as its
// expected value. The parameter order differs from MemorySet::open, which takes the password first
// and the resumed flag second.
std::string open_error(const MemorySet& set, bool resumed = false, std::optional<std::string> pw = {}) {
  auto r = set.open(pw, resumed);
  return r ? "ok" : r.error().chain();
}

// Sets main flag 0x0001 even for the last volume or a set of one; callers that need other main
// flags overwrite them afterwards. more goes into more_volumes, and the cases expect an assembly
// that ends on a volume written with true to be refused unless it is resumed.
Rar4Volume vol4(std::vector<Rar4Entry> entries, bool more) {
  Rar4Volume v;
  v.entries = std::move(entries);
  v.main_flags = 0x0001;
  v.more_volumes = more;
  return v;
}

TEST(RarSet, VolumesMustFormOneCompleteSet) {
  Rar4Entry a{.name = "a", .data = text("aaaa")};
  Rar4Entry b{.name = "b", .data = text("bbbb")};
  // The split bits sit on the file header: 0x0002 on a piece that goes on in the next volume,
  // 0x0001 on one that continues from the volume before. A middle piece therefore has both,
  // 0x0003.
  Rar4Entry split_start{.name = "s", .data = text("s1"), .flags = 0x0002};
  Rar4Entry split_end{.name = "s", .data = text("s2"), .flags = 0x0001};
  Rar4Entry split_end_other{.name = "t", .data = text("s2"), .flags = 0x0001};
  Rar4Entry split_mid{.name = "s", .data = text("s2"), .flags = 0x0003};
  struct Case {
    const char* what;
    std::vector<Rar4Volume> volumes;
    // A resumed open accepts a set whose end is not there: the same two volumes that are refused
    // fresh, for announcing more or for stopping inside 's', give "ok" with this set.
    bool resumed;
    std::string error;
  } cases[] = {
      {"three volumes, the second the last",
       {vol4({a}, true), vol4({b}, false), vol4({a}, false)}, false,
       "set.part3.rar follows the last volume of the set, so it belongs to another one. Move it out of the folder and "
       "try again"},
      {"two of three", {vol4({a}, true), vol4({b}, true)}, false,
       "set.part2.rar is not the whole set: the last volume found says more follow. Put every volume in one folder"},
      {"two of three, resumed", {vol4({a}, true), vol4({b}, true)}, true, "ok"},
      {"continuation with another name", {vol4({split_start}, true), vol4({split_end_other}, false)}, false,
       "the volumes do not line up at 't'"},
      {"continuation after a file that ended",
       {vol4({a}, true), vol4({b}, true), vol4({split_end}, false)}, false,
       "volume 3 starts with the rest of 's', but the volume before it does not end with its start"},
      {"new file after a split start", {vol4({split_start}, true), vol4({b}, false)}, false,
       "the volumes do not line up before 'b'"},
      {"ends inside a file", {vol4({split_start}, true), vol4({split_mid}, true)}, false,
       "set.part2.rar is not the whole set: the last volume found says more follow. Put every volume in one folder"},
      {"last volume ends inside a file", {vol4({split_start}, true), vol4({split_mid}, false)}, false,
       "the last volume ends in the middle of a file; a volume is missing"},
      {"last volume ends inside a file, resumed", {vol4({split_start}, true), vol4({split_mid}, false)}, true, "ok"},
      {"whole split file", {vol4({split_start}, true), vol4({split_end}, false)}, false, "ok"},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> v;
    for (const auto& vol : c.volumes) v.push_back(write_rar4(vol));
    // The volumes are opened twice, here for the text and below for the error type, because
    // open_error keeps the chain and drops the error object.
    EXPECT_EQ(open_error(MemorySet(v), c.resumed), c.error) << c.what;
    // Volumes that do not form a set are refused as such, not as damage to the archive.
    auto r = MemorySet(v).open({}, c.resumed);
    if (!r) {
      EXPECT_FALSE(r.error().has<Damaged>()) << c.what;
    }
  }
}

// Chooses the scheme in encrypted_split_set: unpack version 29 for Aes, 20 for Rar20 and 15 for
// Rar15. Aes is the one that takes a salt; the headers of the other two get none.
enum class Cipher { Aes, Rar20, Rar15 };

// Data encrypted as the RAR 2.0 cipher encrypts a file's packed data: zero padded to whole blocks.
Bytes rar20_encrypt(const std::string& password, Bytes data) {
  // Rounds up to a multiple of 16, and resize fills the new bytes with zeros: 13 bytes become 16,
  // 100 become 112, while 16 stay 16 and empty data stays empty.
  data.resize((data.size() + 15) & ~size_t(15));
  // One cipher object has to run over the blocks from first to last, since the key stream depends
  // on what went before; a new object per block would produce data that does not decrypt as one
  // stream.
  crypt::Rar20Cipher cipher(password);
  for (size_t i = 0; i < data.size(); i += 16) cipher.encrypt_block(data.data() + i);
  return data;
}

// The RAR 1.5 cipher encrypts byte by byte, without padding.
Bytes rar15_encrypt(const std::string& password, Bytes data) {
  crypt::Rar15Cipher(password).crypt(data);
  return data;
}

// RAR 1.5-4.x encrypt a file's packed data once and cut the stream at the volume boundaries,
// so no piece is a whole number of blocks; with AES every piece's header carries the same salt.
std::vector<Bytes> encrypted_split_set(const Bytes& plain, std::optional<std::string> header_password,
                                       size_t last_piece_cut = 0, Cipher cipher = Cipher::Aes) {
  // The file data is encrypted with this password whatever header_password says. A caller that
  // asks for encrypted headers has to pass the same word, because a set is opened with a single
  // password.
  const std::string pw = "s3cret";
  const bool aes = cipher == Cipher::Aes;
  const uint8_t version = aes ? 29 : cipher == Cipher::Rar20 ? 20 : 15;
  const std::array<uint8_t, 8> salt = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::array<uint8_t, 8> other_salt = {9, 9, 9, 9, 9, 9, 9, 9};
  // The salt matters for AES alone. The two older ciphers ignore it and start afresh from the
  // password at each call, so each file gets a stream of its own.
  auto encrypt = [&](const Bytes& data, const std::array<uint8_t, 8>& s) {
    if (cipher == Cipher::Rar15) return rar15_encrypt(pw, data);
    return aes ? rar3_encrypt(pw, s, data) : rar20_encrypt(pw, data);
  };
  auto salt_of = [&](const std::array<uint8_t, 8>& s) { return aes ? std::optional(s) : std::nullopt; };
  Bytes packed = encrypt(plain, salt);
  // Bytes are taken off after encryption, so the ciphertext itself ends early. What remains must
  // reach past cut2, 77 bytes, or the range of the third piece would run backwards.
  packed.resize(packed.size() - last_piece_cut);
  // Neither cut is a multiple of 16: the first falls inside the block of bytes 32 to 47, the
  // second inside 64 to 79. With 112 packed bytes the pieces are 37, 40 and 35 long, so decrypting
  // them one by one would fail at both joins.
  size_t cut1 = 37, cut2 = 77;
  auto piece = [&](size_t from, size_t to, uint16_t split) {
    // Each piece repeats the CRC-32 and unpacked size of the whole plain file, not of its own
    // bytes. Flag 0x0004 marks the data as encrypted and is combined with the split bits: the
    // middle piece ends up with 0x0007.
    return Rar4Entry{.name = "exe\\test.exe", .data = Bytes(packed.begin() + long(from), packed.begin() + long(to)),
                     .flags = uint16_t(0x0004 | split), .unpack_version = version, .crc = crc_of(plain),
                     .unpacked = uint32_t(plain.size()), .salt = salt_of(salt)};
  };
  // A second file behind the last piece shows that decryption starts over at a file boundary.
  // Under AES it has a different salt, so carrying on with the first file's key would garble it.
  Bytes other = text("the next file");
  Rar4Entry next{.name = "exe\\readme.txt", .data = encrypt(other, other_salt), .flags = 0x0004,
                 .unpack_version = version, .crc = crc_of(other), .unpacked = uint32_t(other.size()),
                 .salt = salt_of(other_salt)};
  std::vector<Rar4Volume> vols = {vol4({piece(0, cut1, 0x0002)}, true), vol4({piece(cut1, cut2, 0x0003)}, true),
                                  vol4({piece(cut2, packed.size(), 0x0001), next}, false)};
  std::vector<Bytes> out;
  for (Rar4Volume& v : vols) {
    v.header_password = header_password;
    out.push_back(write_rar4(v));
  }
  return out;
}

TEST(RarSet, EncryptedFilesSpanningVolumesDecryptAsOneStream) {
  Bytes plain;
  // Since 7 is odd, the 100 values all differ modulo 256 (3, 10, 17 and so on), so a read that
  // lands at the wrong offset cannot match by chance.
  for (int i = 0; i < 100; ++i) plain.push_back(uint8_t(i * 7 + 3));
  struct Case {
    const char* what;
    bool headers;
    Cipher cipher;
  } cases[] = {{"AES", false, Cipher::Aes},
               {"AES, encrypted headers", true, Cipher::Aes},
               {"RAR 2.0", false, Cipher::Rar20},
               {"RAR 1.5", false, Cipher::Rar15}};
  for (const Case& c : cases) {
    auto opened = MemorySet(encrypted_split_set(plain, c.headers ? std::optional<std::string>("s3cret") : std::nullopt,
                                                0, c.cipher))
                      .open("s3cret");
    ASSERT_TRUE(opened) << c.what << ": " << opened.error().chain();
    auto decoded = test::decode_all(*opened);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().chain();
    // The sizes are those of the plain files, 100 and 13, although the block ciphers store 112 and
    // 16 bytes: the padding must not reach the reader. The backslash in the stored name has become
    // a path separator.
    std::vector<test::Decoded> want = {{"exe/test.exe", 100, crc_of(plain)},
                                       {"exe/readme.txt", 13, crc_of(text("the next file"))}};
    EXPECT_EQ(*decoded, want) << c.what;
    // Reads anywhere in a file, in any order, see the same bytes: with the old ciphers a read
    // behind the last one follows the key stream again from the file's start.
    auto& fmt = static_cast<const RarFormat&>(*opened->format);
    auto data = SetData::build(fmt, {0, 1});
    ASSERT_TRUE(data) << c.what;
    // The offsets jump back twice, from 40 to 3 and from 90 to 0. Each read is 9 bytes long, as
    // even at 90 there are 10 left. The one at 40 starts in the block that the first volume cut
    // divides and runs on into the next, and the one at 64 starts exactly on a block.
    for (uint64_t off : {40, 3, 90, 0, 64}) {
      Bytes got(plain.size() - off > 9 ? 9 : plain.size() - off);
      ASSERT_TRUE((*data)->read_data(0, off, got)) << c.what << " at " << off;
      EXPECT_EQ(got, Bytes(plain.begin() + long(off), plain.begin() + long(off + got.size()))) << c.what << " at " << off;
    }
  }
  // The stream cut short: its last block is incomplete, and the message shows the entry's path.
  for (Cipher cipher : {Cipher::Aes, Cipher::Rar20}) {
    // Four bytes off 112 leave 108, which is six blocks and 12 bytes. RAR 1.5 is not in the list
    // because its cipher works byte by byte and has no block to leave incomplete. Opening still
    // succeeds; the short stream is reported when the file is decoded.
    auto cut = MemorySet(encrypted_split_set(plain, std::nullopt, 4, cipher)).open("s3cret");
    ASSERT_TRUE(cut);
    auto r = test::decode_all(*cut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "decoding 'exe/test.exe': the encrypted data is not a whole number of blocks");
  }
}

TEST(RarSet, HeaderDefectsAreDamagedAndNameTheVolume) {
  Rar4Volume v = vol4({{.name = "a", .data = text("x")}}, false);
  // Leaves out the end of archive header. The entry keeps the writer's default unpack version
  // here; with version 20 the same omission is accepted, as the test of old volumes shows.
  v.end = false;
  auto r = MemorySet({write_rar4(v)}).open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<Damaged>());
  EXPECT_EQ(r.error().chain(), "reading set.part1.rar: the volume has no end of archive header");
  Rar5Volume u;
  // A key derivation setting of 30 counts as something the build cannot handle, not as a broken
  // archive, so Unsupported must be set and Damaged must not.
  u.entries = {{.name = "a", .data = text("x"), .crypt_kdf = 30}};
  auto r5 = MemorySet({write_rar5(u)}).open();
  ASSERT_FALSE(r5);
  EXPECT_TRUE(r5.error().has<Unsupported>());
  EXPECT_FALSE(r5.error().has<Damaged>());
}

// RAR 1.5-2.x volumes may end without an end of archive header. They open, but a cut between
// two headers would look the same, so the set is not extracted in place.
TEST(RarSet, OldVolumesWithoutAnEndHeaderAreNotExtractedInPlace) {
  // Takes the entries by value, so setting version 20 leaves the caller's copies alone. Without an
  // end header the main flags depend on more: 0x0001 if a volume follows, 0 if not, where vol4 by
  // itself would set 0x0001 in both cases.
  auto old_volume = [](std::vector<Rar4Entry> entries, bool end, bool more) {
    for (Rar4Entry& e : entries) e.unpack_version = 20;
    Rar4Volume v = vol4(std::move(entries), more);
    v.end = end;
    if (!end) v.main_flags = more ? 0x0001 : 0;
    return write_rar4(v);
  };
  Rar4Entry a{.name = "a", .data = text("aaaa")};
  Rar4Entry split_start{.name = "s", .data = text("s1"), .flags = 0x0002, .unpacked = 4};
  // The last piece carries the whole file's CRC-32.
  Rar4Entry split_end{.name = "s", .data = text("s2"), .flags = 0x0001, .crc = crc_of(text("s1s2")), .unpacked = 4};
  struct Case {
    const char* what;
    std::vector<Bytes> volumes;
    // Name of the volume that the refusal must blame, with the fixed rest of the sentence added at
    // the comparison; empty when extraction in place is allowed. In the two-volume cases it is the
    // one without the header, whichever position it has.
    std::optional<std::string> refusal;
  } cases[] = {
      {"with its end header", {old_volume({a}, true, false)}, std::nullopt},
      {"without", {old_volume({a}, false, false)}, "set.part1.rar"},
      {"second volume without", {old_volume({split_start}, true, true), old_volume({split_end}, false, false)},
       "set.part2.rar"},
      {"first volume without", {old_volume({split_start}, false, true), old_volume({split_end}, true, false)},
       "set.part1.rar"},
  };
  for (const Case& c : cases) {
    auto r = MemorySet(c.volumes).open();
    ASSERT_TRUE(r) << c.what << ": " << r.error().chain();
    // Decoding comes before the refusal is looked at: such a set has to stay fully readable, and
    // just the extraction in place is denied.
    auto decoded = test::decode_all(*r);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().chain();
    const std::optional<std::string> refusal = r->format->in_place_refusal();
    if (!c.refusal) {
      // Google Test evaluates the streamed part when the expectation fails, so the optional is
      // dereferenced only if it holds a value.
      EXPECT_FALSE(refusal) << c.what << ": " << *refusal;
      continue;
    }
    // Compares an optional with a string: an empty optional is unequal to any string, so an absent
    // refusal fails the test without being dereferenced.
    EXPECT_EQ(refusal, *c.refusal +
                           " has no end of archive header (RAR versions before 2.9 did not always write one), so it "
                           "cannot be told from a volume cut short. An incomplete archive would be deleted as if it "
                           "were whole, so it cannot be extracted in place")
        << c.what;
  }
}

// RAR 1.5-4.x sets carry no password check value, so a password is proven by decoding, in a
// solid set from its start: a plain first file must not let a wrong password through.
TEST(RarSet, SolidOldSetsProveTheirPasswordByDecodingTheirEncryptedFiles) {
  const std::array<uint8_t, 8> salt = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes secret = text("the encrypted file's contents");
  Rar4Entry plain{.name = "plain.txt", .data = text("not encrypted"), .flags = 0x0010};
  // 0x0014 joins 0x0010, the solid bit that the plain file also has, with 0x0004 for encryption.
  // The CRC-32 is that of the plain text, which is what exposes a wrong password after decoding.
  Rar4Entry encrypted{.name = "secret.txt", .data = rar3_encrypt("s3cret", salt, secret), .flags = 0x0014,
                      .crc = crc_of(secret), .unpacked = uint32_t(secret.size()), .salt = salt};
  const Bytes volume = write_rar4({.entries = {plain, encrypted}, .main_flags = 0x0008});
  struct Case {
    std::optional<std::string> password;
    std::string result;
  } cases[] = {{"s3cret", "ok"}, {"wrong", "incorrect password"}, {std::nullopt, "this archive is password protected"}};
  for (const Case& c : cases) {
    auto opened = MemorySet({volume}).open(c.password);
    // Opening succeeds for all three cases, even with a wrong password or none. The verdict comes
    // from check_password, which tells the two apart in its message.
    ASSERT_TRUE(opened) << opened.error().chain();
    // Has to be asked before the format is moved into the archive below, since opened no longer
    // owns it after that.
    EXPECT_EQ(opened->format->password_check_kind(), archive::PasswordCheck::ProbeUnlimited);
    archive::Archive archive;
    archive.units = std::move(opened->units);
    archive.format = std::move(opened->format);
    auto checked = archive::verify::check_password(archive);
    EXPECT_EQ(checked ? "ok" : checked.error().chain(), c.result) << c.password.value_or("no password");
  }
}

TEST(RarSet, StorageErrorsAreNotDamage) {
  // Stands in for storage that fails at each read, so the assembly meets EIO at its first attempt
  // to read a header.
  struct Failing final : ByteSource {
    Result<size_t> read_at(uint64_t, std::span<uint8_t>) override { return fail(Error::os(EIO)); }
  };
  MemorySet set({write_rar4(vol4({{.name = "a", .data = text("x")}}, false))});
  SourceFactory failing = []() -> Result<std::unique_ptr<ByteSource>> { return std::unique_ptr<ByteSource>(new Failing); };
  // Calls the assembly directly because MemorySet::open brings its own working factory. From the
  // set it takes just the part list and the total length; the bytes it holds are not what gets
  // read.
  auto r = assemble_rar_set(set.parts, set.bytes->size(), failing, false, {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().has<Damaged>());
  EXPECT_EQ(r.error().os_code(), EIO);
}

TEST(RarSet, EmptySet) {
  MemorySet set({write_rar4(vol4({}, false))});
  // The third argument replaces the length, so the assembly is told of 0 bytes although the part
  // list still gives the volume a size. Fresh, that is an error; resumed, it is a set with no
  // units.
  auto fresh = set.open({}, false, 0);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().chain(), "set.part1.rar is empty");
  auto resumed = set.open({}, true, 0);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->units.empty());
}

TEST(RarSet, RefusalsInRuleOrder) {
  // Rules rank above file order: in the first case 'old' comes first and has an unknown method,
  // yet the link 'ln' is reported. In the RAR 5 compression value, bits 10 to 14 double a base of
  // 128 KiB and bits 15 to 19 add 32nds. So 15 gives 4 GiB, and 16/32 of that adds 2, making 6.
  // That case also uses algorithm 1, but its size is reported first.
  struct Case {
    const char* what;
    Bytes volume;
    std::string error;
    bool unsupported;
  } cases[] = {
      {"link before an unknown method",
       write_rar5({.entries = {{.name = "old", .data = text("x"), .compression = 3},
                               {.name = "ln", .data = text("x"), .redirect = true}}}),
       "'ln' is a link or a file reference. RAR archives with links are not supported yet", false},
      {"unknown method", write_rar5({.entries = {{.name = "old", .data = text("x"), .compression = 3}}}),
       "'old' is compressed with a RAR version this build of Corvexia cannot decode", false},
      {"dictionary of 6 GB",
       write_rar5({.entries = {{.name = "d", .data = text("x"), .compression = 1 | (1u << 7) | (15u << 10) | (16u << 15)}}}),
       "'d' is compressed with a 6 GB dictionary, which needs that much memory to extract. Corvexia extracts RAR "
       "archives with dictionaries of up to 4 GB", false},
      {"RAR 7 algorithm", write_rar5({.entries = {{.name = "n", .data = text("x"), .compression = 1 | (1u << 7)}}}),
       "'n' is compressed with the RAR 7 algorithm, which this build of Corvexia cannot decode. Nothing was modified",
       true},
      {"RAR 1.4 compression",
       write_rar4({.entries = {{.name = "r1", .data = text("x"), .unpack_version = 14, .method = 0x33}}}),
       "'r1' is compressed with RAR 1.4 compression, which this build of Corvexia cannot decode. Nothing was "
       "modified", true},
      {"cipher older than RAR 1.5's",
       write_rar4({.entries = {{.name = "c", .data = text("x"), .flags = 0x0004, .unpack_version = 13}}}),
       "'c' is encrypted with a cipher older than RAR 1.5's, which this build of Corvexia cannot decode. Nothing "
       "was modified",
       true},
  };
  for (const Case& c : cases) {
    auto r = MemorySet({c.volume}).open();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().chain(), c.error) << c.what;
    // Checked in both directions: refusals for links, unknown methods and oversized dictionaries
    // must not carry Unsupported, the other three must.
    EXPECT_EQ(r.error().has<Unsupported>(), c.unsupported) << c.what;
  }
  // Exactly 4 GiB passes the general rule: with algorithm 0 the set opens, with the RAR 7
  // algorithm that is what it refuses.
  EXPECT_TRUE(MemorySet({write_rar5({.entries = {{.name = "d", .data = text("x"), .compression = (1u << 7) | (15u << 10)}}})})
                  .open());
  auto four = MemorySet({write_rar5({.entries = {{.name = "d", .data = text("x"),
                                                  .compression = 1 | (1u << 7) | (15u << 10)}}})}).open();
  ASSERT_FALSE(four);
  // Tells which rule refused: the one for dictionary size does not set Unsupported, as the 6 GB
  // case shows, so finding it here means that 4 GiB got past that rule.
  EXPECT_TRUE(four.error().has<Unsupported>());
}

TEST(RarSet, NamesBecomeEntryPaths) {
  auto r5 = MemorySet({write_rar5({.entries = {{.name = "a\\b.txt", .data = text("x")},
                                               {.name = "..\\x", .data = text("y")}}})}).open();
  ASSERT_TRUE(r5) << r5.error().chain();
  // In RAR 5 names a backslash is an ordinary character and is replaced by an underscore. That
  // turns "..\x" into the single name ".._x", which no longer climbs out of the folder.
  EXPECT_EQ(r5->units[0].entries[0].path.str(), "a_b.txt");
  EXPECT_EQ(r5->units[1].entries[0].path.str(), ".._x");
  auto r4 = MemorySet({write_rar4({.entries = {{.name = "a\\b.txt", .data = text("x")}}})}).open();
  ASSERT_TRUE(r4);
  // In the older format the backslash separates folders, so the path is compared by its
  // components. The same "..\x" then really leads upwards, and the whole set is refused below.
  EXPECT_EQ(r4->units[0].entries[0].path, archive::RelPath(std::vector<std::string>{"a", "b.txt"}));
  auto bad = MemorySet({write_rar4({.entries = {{.name = "..\\x", .data = text("x")}}})}).open();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "'..\\x' would be written outside the destination folder; extraction refused");
}

TEST(RarSet, UnitsOfSolidAndNonSolidSets) {
  std::vector<Rar5Entry> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({.name = "f" + std::to_string(i), .data = text("data")});
  auto plain = MemorySet({write_rar5({.entries = ten})}).open();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->units.size(), 10u);
  EXPECT_EQ(plain->format_name, "rar");
  EXPECT_FALSE(plain->format->in_place_refusal());
  auto solid = MemorySet({write_rar5({.entries = ten, .archive_flags = 0x0004})}).open();
  ASSERT_TRUE(solid);
  ASSERT_EQ(solid->units.size(), 1u);
  EXPECT_EQ(solid->units[0].entries.size(), 10u);
  // The one unit of the solid set has the same id as the unit of the first file in the non-solid
  // set, although it covers ten files instead of one.
  EXPECT_EQ(solid->units[0].id, plain->units[0].id);
  EXPECT_TRUE(solid->format->in_place_refusal());
}

TEST(RarSet, RawSpanOnlyForWholeStoredPlainFiles) {
  Rar4Entry split_start{.name = "s", .data = text("s1"), .flags = 0x0002};
  Rar4Entry split_end{.name = "s", .data = text("s2"), .flags = 0x0001};
  // Gives three units from four entries: 'one', then 's' joined from its two pieces, then
  // 'packed'. The indexes used below follow that order.
  auto set = MemorySet({write_rar4(vol4({{.name = "one", .data = text("stored!")}, split_start}, true)),
                        write_rar4(vol4({split_end, {.name = "packed", .data = text("x"), .method = 0x33}}, false))});
  auto r = set.open();
  ASSERT_TRUE(r);
  auto span = r->format->raw_span(r->units[0]);
  // Two layers are tested: the outer result for an error, the inner optional for a span. The files
  // that do not qualify below return an empty optional, not an error.
  ASSERT_TRUE(span && *span);
  EXPECT_EQ((*span)->length, 7u);
  Bytes stored = text("stored!");
  EXPECT_EQ((*span)->crc, util::crc32(std::as_bytes(std::span(stored))));
  EXPECT_FALSE(*r->format->raw_span(r->units[1]));  // split over two volumes
  EXPECT_FALSE(*r->format->raw_span(r->units[2]));  // compressed
}

TEST(RarSet, StoredSetsDecodeAcrossVolumes) {
  // A short file, and one of several of the decoding thread's blocks split inside one.
  Bytes large(3 * 131072 + 5);
  // Spreads the index so that the blocks are not copies of one another: bytes 131072 apart differ
  // by 16 modulo 256, for example 0, 16 and 32 at the start of the first three. A block delivered
  // twice or out of place would therefore change the CRC-32.
  for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t((i * 2654435761u) >> 13);
  for (const Bytes& whole : {text("one-two"), large}) {
    uint32_t crc = util::crc32(std::as_bytes(std::span(whole)));
    // The short file is cut into "one-" and "two". The large one is cut 999 bytes into its second
    // block, which must then be filled from both volumes.
    size_t cut = whole.size() < 100 ? 4 : 131072 + 999;
    Bytes head(whole.begin(), whole.begin() + long(cut)), tail(whole.begin() + long(cut), whole.end());
    auto size = uint32_t(whole.size());
    for (bool rar5 : {false, true}) {
      std::vector<Bytes> vols;
      if (rar5) {
        // The first piece goes without the CRC-32 of the whole file, by file_flags 0 here and by
        // crc 0 in the RAR 4 branch, so the value to check against has to come from the last
        // piece. Here header flag 0x0010 means continued in the next volume and 0x0008 continued
        // from the one before; volume numbers start at 0, so the second volume carries 1.
        vols.push_back(write_rar5({.entries = {{.name = "a", .data = text("first")},
                                               {.name = "s", .data = head, .header_flags = 0x0010, .file_flags = 0, .unpacked = size}},
                                   .archive_flags = 1, .more_volumes = true}));
        vols.push_back(write_rar5({.entries = {{.name = "s", .data = tail, .header_flags = 0x0008, .crc = crc, .unpacked = size}},
                                   .archive_flags = 3, .volume_number = 1}));
      } else {
        vols.push_back(write_rar4(vol4({{.name = "a", .data = text("first")},
                                        {.name = "s", .data = head, .flags = 0x0002, .crc = 0, .unpacked = size}}, true)));
        vols.push_back(write_rar4(vol4({{.name = "s", .data = tail, .flags = 0x0001, .crc = crc, .unpacked = size}}, false)));
      }
      auto r = MemorySet(vols).open();
      ASSERT_TRUE(r) << r.error().chain();
      auto decoded = test::decode_all(*r);
      ASSERT_TRUE(decoded) << rar5 << " " << decoded.error().chain();
      std::vector<test::Decoded> want = {{"a", 5, crc_of(text("first"))}, {"s", whole.size(), crc}};
      EXPECT_EQ(*decoded, want) << rar5 << " " << whole.size();
    }
  }
}

// The decoder checks no CRC of a stored file; the decoding thread does.
TEST(RarSet, StoredFilesAreCheckedAgainstTheirCrc) {
  for (bool rar5 : {false, true}) {
    Bytes b = rar5 ? write_rar5({.entries = {{.name = "a", .data = text("hello"), .crc = 1234}}})
                   : write_rar4({.entries = {{.name = "a", .data = text("hello"), .crc = 1234}}});
    auto r = MemorySet({b}).open();
    // A false CRC goes unnoticed while opening, which does not compare file contents with it; the
    // mismatch appears when the data has been read.
    ASSERT_TRUE(r);
    auto d = test::decode_all(*r);
    ASSERT_FALSE(d) << rar5;
    EXPECT_EQ(d.error().chain(), "decoding 'a': the data is damaged or fails its checksum");
  }
}

TEST(RarSet, EncryptedPiecesDecryptFromTheirOwnHeaders) {
  Bytes first = text("0123456789abcdef"), rest = text("tail");
  Bytes whole = first;
  whole.insert(whole.end(), rest.begin(), rest.end());
  // The two pieces have different IV bytes, 0x21 and 0x42, and each is encrypted on its own,
  // unlike the single stream of the older formats. The first is 16 bytes, one full AES block; the
  // second holds 4, and unpacked = 20 is the size of both together.
  Rar5Entry one{.name = "s", .data = first, .header_flags = 0x0010, .file_flags = 0,
                .crypt_kdf = 1, .password = "pw", .iv_byte = 0x21, .unpacked = 20};
  Rar5Entry two{.name = "s", .data = rest, .header_flags = 0x0008,
                .crypt_kdf = 1, .password = "pw", .iv_byte = 0x42, .crc = crc_of(whole), .unpacked = 20};
  MemorySet set({write_rar5({.entries = {one}, .archive_flags = 1, .more_volumes = true}),
                 write_rar5({.entries = {two}, .archive_flags = 3, .volume_number = 1})});
  auto r = set.open("pw");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->units[0].encrypted);
  // Nothing at opening proves the password here, so the expected kind is to probe by decoding.
  EXPECT_EQ(r->format->password_check_kind(), archive::PasswordCheck::ProbeUnlimited);
  auto d = test::decode_all(*r);
  ASSERT_TRUE(d) << d.error().chain();
  EXPECT_EQ(*d, (std::vector<test::Decoded>{{"s", 20, crc_of(whole)}}));
  // A wrong password also opens the set. The failure comes from the checksum after decoding, and
  // because that cannot tell damage from a bad password, the message names both.
  auto wrong = set.open("other");
  ASSERT_TRUE(wrong);
  auto bad = test::decode_all(*wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "decoding 's': the data is damaged or fails its checksum, or the password is incorrect");
}

}  // namespace
}  // namespace corvexia::rar

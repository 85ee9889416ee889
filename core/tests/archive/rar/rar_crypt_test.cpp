#include <gtest/gtest.h>

#include "archive/rar/crypt/crypt.h"
#include "support/rar_writer.h"

namespace corvexia::rar::crypt {
namespace {

TEST(RarPassword, NormalizationCutsAt127UnitsAndAtNul) {
  EXPECT_EQ(normalize_password(std::string(200, 'a')), std::string(127, 'a'));
  EXPECT_EQ(normalize_password(std::string("ab\0cd", 5)), "ab");
  // 126 ASCII units, then an emoji of two units: the cut at 127 leaves half of it.
  std::string p = std::string(126, 'x') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(normalize_password(p), std::string(126, 'x') + "\xEF\xBF\xBD");
  EXPECT_EQ(normalize_password(""), "");
}

TEST(RarPassword, TextFromWideReplacesUnpairedSurrogates) {
  std::u16string w = {u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0xDE00, 0, u'z'};
  EXPECT_EQ(text_from_wide(w, w.size()), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x98\x80");
  EXPECT_EQ(text_from_wide(w, 1), "a");
}

// The RAR 3 derivation with OpenSSL's standard SHA-1 (no write-back).
Rar3Key standard_rar3(std::u16string_view pw, const Salt8& salt) {
  test::Rar3TestKey k = test::rar3_test_key(pw, salt);
  return Rar3Key{k.key, k.iv};
}

TEST(RarKeys, Rar3MatchesStandardSha1UpTo28UnitsAndDiffersAfter) {
  Salt8 salt = {1, 2, 3, 4, 5, 6, 7, 8};
  std::u16string short_pw(28, u'p');
  Rar3Key a = derive_rar3_key(short_pw, salt), b = standard_rar3(short_pw, salt);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.iv, b.iv);
  std::u16string long_pw(40, u'p');
  EXPECT_NE(derive_rar3_key(long_pw, salt).key, standard_rar3(long_pw, salt).key);
  // An empty password derives from the salt alone, and still differs by salt.
  EXPECT_NE(derive_rar3_key(u"", salt).key, derive_rar3_key(u"", Salt8{}).key);
}

TEST(RarKeys, Rar5CacheDerivesOncePerSaltAndCount) {
  Rar5KeyCache cache;
  Salt16 salt{};
  salt[0] = 7;
  Key32 k1 = derive_rar5_key(cache, "pw", salt, 4);
  Key32 k2 = derive_rar5_key(cache, "pw", salt, 4);
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(cache.derivations, 1u);
  Key32 k3 = derive_rar5_key(cache, "pw", salt, 5);
  EXPECT_EQ(cache.derivations, 2u);
  EXPECT_NE(k1, k3);
}

TEST(RarKeys, Rar5CheckValueIsTheFoldedLaterIterations) {
  PasswordCheckData d;
  d.salt[3] = 9;
  d.kdf_count = 3;
  Key32 v = rar5_pbkdf2(normalize_password("secret"), d.salt, (1u << 3) + 32);
  for (int i = 0; i < 8; ++i) d.check[i] = v[i] ^ v[i + 8] ^ v[i + 16] ^ v[i + 24];
  EXPECT_TRUE(check_rar5_password("secret", d));
  EXPECT_FALSE(check_rar5_password("Secret", d));
}

TEST(RarKeys, AesCbcDecryptsChainedBlocks) {
  // Encrypt two blocks with OpenSSL's AES through our decryption's inverse: decrypting the
  // ciphertext of a known CBC vector (FIPS-197 key, NIST SP 800-38A F.2.1).
  Block16 key = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  Block16 iv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<uint8_t> c = {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46, 0xce, 0xe9, 0x8e, 0x9b, 0x12, 0xe9, 0x19, 0x7d,
                            0x50, 0x86, 0xcb, 0x9b, 0x50, 0x72, 0x19, 0xee, 0x95, 0xdb, 0x11, 0x3a, 0x91, 0x76, 0x78, 0xb2};
  decrypt_aes128_cbc(key, iv, c);
  std::vector<uint8_t> p = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a,
                            0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03, 0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51};
  EXPECT_EQ(c, p);
}

}  // namespace
}  // namespace corvexia::rar::crypt

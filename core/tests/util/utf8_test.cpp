/*
 * Checks the finding, decoding and replacing of UTF-8 sequences, with malformed input that is cut
 * short, overlong, a surrogate or out of range.
 */
#include <gtest/gtest.h>

#include "util/utf8.h"

namespace corvexia::util {
namespace {

TEST(Utf8Test, FirstMalformedSequence) {
  // bad is the offset of the malformed sequence's first byte, not of the byte that breaks it: for
  // "x\xED\xA0\x80" it is 1, although 0xED could begin a valid character.
  struct Case {
    std::string text;
    std::optional<size_t> bad;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},  // 2, 3 and 4 bytes
      {"\xF4\x8F\xBF\xBF", std::nullopt},                        // U+10FFFF
      {"ab\xC3", 2},                                            // cut short
      {"a\xC0\xAF", 1},                                         // overlong '/'
      {"\xE0\x80\xAF", 0},                                      // overlong in three bytes
      {"x\xED\xA0\x80", 1},                                     // a surrogate
      {"\xF4\x90\x80\x80", 0},                                  // beyond U+10FFFF
      {"ok\x80", 2},                                            // a lone continuation byte
      {"\xC3(", 0},                                             // continuation missing
      {"\xF8\x88\x80\x80\x80", 0},                              // five-byte form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(invalid_utf8_at(c.text), c.bad);
    EXPECT_EQ(valid_utf8(c.text), !c.bad.has_value());
  }
  char32_t cp = 0;
  // The return value counts the bytes of the sequence, here three for one code point.
  EXPECT_EQ(decode_utf8("\xE2\x82\xAC", 0, cp), 3u);
  EXPECT_EQ(cp, U'\u20AC');
}

TEST(Utf8Test, LossyTextReplacesEachBadByte) {
  EXPECT_EQ(replace_invalid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(replace_invalid_utf8("caf\xE9.txt"), "caf\xEF\xBF\xBD.txt");
  // The broken lead byte and the stray 0x80 get a U+FFFD each, and the parenthesis survives: a
  // lead byte does not swallow what follows.
  EXPECT_EQ(replace_invalid_utf8("\xC3(\x80"), "\xEF\xBF\xBD(\xEF\xBF\xBD");
  EXPECT_EQ(replace_invalid_utf8(""), "");
}

}  // namespace
}  // namespace corvexia::util

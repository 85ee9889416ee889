// UTF-8 decoding shared by everything that checks or walks names and texts: well-formed means
// shortest form, no surrogates, nothing beyond U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvexia::util {

// Decodes the well-formed character at s[pos] into cp and returns its length in bytes; 0 when
// the bytes there are not a well-formed character (cp is then unspecified).
size_t decode_utf8(std::string_view s, size_t pos, char32_t& cp);

// The byte index of the first sequence that is not well-formed UTF-8, or none.
std::optional<size_t> invalid_utf8_at(std::string_view s);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

inline bool valid_utf8(std::string_view s) { return !invalid_utf8_at(s); }

// The text with every byte that does not start a well-formed character replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

// A name recorded as bytes, as text, piece by piece between the separators (ASCII characters): a
// piece that is valid UTF-8 is kept as it is, any other is read as Latin-1 (ISO 8859-1, each byte
// the character of that number). Unlike replacing what is not UTF-8, this keeps names that differ
// in their bytes apart, and shows names written in a Latin-1 system as they were meant.
std::string name_bytes_as_text(std::string_view bytes, std::string_view separators);

}  // namespace corvexia::util

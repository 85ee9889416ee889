/*
 * Rests every pass over a text on one decoder: a nonzero result is the length to step over, and 0
 * marks a malformed place. The search for the first bad byte, the substitution of U+FFFD and the
 * reading of name pieces as UTF-8 or Latin-1 therefore share one idea of what well-formed means.
 */
#include "util/utf8.h"

namespace corvexia::util {

size_t decode_utf8(std::string_view s, size_t pos, char32_t& cp) {
  // Callers keep pos below s.size(), since this byte is read before any length check.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::optional<size_t> invalid_utf8_at(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    char32_t cp;
    const size_t len = decode_utf8(s, pos, cp);
    if (len == 0) return pos;
    pos += len;
  }
  return std::nullopt;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Steps one byte, not the length the lead byte promised, so a good character behind a cut
      // one survives: E2 82 41 gives two U+FFFD, then 'A'.
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

std::string name_bytes_as_text(std::string_view bytes, std::string_view separators) {
  std::string out;
  out.reserve(bytes.size());
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find_first_of(separators, start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view piece = bytes.substr(start, end - start);
    if (valid_utf8(piece)) {
      out += piece;
    } else {
      for (char c : piece) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
          out += c;
        } else {
          // Latin-1 E9 becomes C3 A9: E9 >> 6 is 3, and E9 & 3F is 29.
          out += static_cast<char>(0xC0 | (b >> 6));
          out += static_cast<char>(0x80 | (b & 0x3F));
        }
      }
    }
    if (end < bytes.size()) out += bytes[end];
    start = end + 1;
  }
  return out;
}

}  // namespace corvexia::util

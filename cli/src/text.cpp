#include "text.h"

#include <cstdint>

namespace corvexia::cli {
namespace {

// Decodes one well-formed UTF-8 character at `pos`; returns its length, 0 when malformed.
size_t decode(std::string_view s, size_t pos, char32_t& cp) {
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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Leading side: walk forward character by character.
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    size_t len = decode(text, start, cp);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  // Trailing side: find the start of the last character by skipping continuation bytes.
  size_t end = text.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t cp;
    size_t len = decode(text, begin, cp);
    if (len != end - begin || !is_white_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

bool valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp;
    size_t len = decode(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

size_t display_width(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<std::string> wrap_words(std::string_view text, size_t width, size_t indent, size_t first_used) {
  std::vector<std::string> lines;
  std::string line;
  size_t used = first_used;
  size_t pos = 0;
  bool line_has_word = false;
  while (pos < text.size()) {
    size_t space = text.find(' ', pos);
    std::string_view word = text.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    pos = space == std::string_view::npos ? text.size() : space + 1;
    if (word.empty()) continue;
    const size_t w = display_width(word);
    if (line_has_word && used + 1 + w > width) {
      lines.push_back(line);
      line = std::string(indent, ' ');
      used = indent;
      line_has_word = false;
    }
    if (line_has_word) {
      line += ' ';
      ++used;
    }
    line += word;
    used += w;
    line_has_word = true;
  }
  lines.push_back(line);
  return lines;
}

}  // namespace corvexia::cli

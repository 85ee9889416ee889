/*
 * Trims and wraps UTF-8 text by looking at its leading and continuation bytes, with no conversion
 * to wide characters. Trimming returns a view into the caller's bytes, so these must outlive the
 * result, while wrapping measures words in code points and builds new strings.
 */
#include "text.h"

#include <cstdint>

namespace corvexia::cli {
namespace {

using util::is_white_space;

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Leading side: walk forward character by character.
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    size_t len = util::decode_utf8(text, start, cp);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  // Trailing side: find the start of the last character by skipping continuation bytes.
  size_t end = text.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t cp;
    size_t len = util::decode_utf8(text, begin, cp);
    // The decoded character must cover the whole stretch: for 'a' followed by a stray 0x80 its
    // length is 1, not 2, so the stray byte stays.
    if (len != end - begin || !is_white_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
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
    // With width 10, "aaaa bbbb cc" breaks before "cc": 4 + 1 + 4 = 9 fits, 9 + 1 + 2 = 12 does
    // not. A word wider than the line is never split.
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
  // Pushed even when empty, so the result has at least one line.
  lines.push_back(line);
  return lines;
}

}  // namespace corvexia::cli

/*
 * Compares path texts by case and Unicode form, and splits relative paths into components. The
 * text functions convert UTF-8 to ICU strings, transform them and convert back, while the splitter
 * works on bytes and returns views into its input.
 */
#include "util/paths.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace corvexia::util {

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString nfd(const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFDInstance(status);
  // If the normalizer is unavailable or fails, the text is used as it is.
  if (U_FAILURE(status) || norm == nullptr) return s;
  icu::UnicodeString out = norm->normalize(s, status);
  return U_FAILURE(status) ? s : out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  // The root locale keeps the result independent of the user's language; Turkish rules would map
  // "I" to a dotless letter.
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string decomposed(std::string_view text) { return to_utf8(nfd(from_utf8(text))); }

bool paths_equal_ignoring_case(const fs::path& a, const fs::path& b) {
  return lower_case(a.native()) == lower_case(b.native());
}

std::optional<std::vector<std::string_view>> plain_relative_components(std::string_view text,
                                                                      bool backslash_separates) {
  auto is_separator = [backslash_separates](char c) { return c == '/' || (backslash_separates && c == '\\'); };
  if (!text.empty() && is_separator(text.front())) return std::nullopt;
  // Refuses a drive prefix, so neither "C:/x" nor "C:x" counts as relative.
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    return std::nullopt;
  }
  std::vector<std::string_view> out;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // Doubled and trailing separators add nothing: "a//b/./c/" gives a, b, c.
    if (piece.empty()) continue;
    if (piece == "..") return std::nullopt;
    if (piece == ".") {
      // "./a" is refused, while a later "." is dropped.
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    out.push_back(piece);
  }
  return out;
}

std::string case_key(std::string_view text) {
  icu::UnicodeString s = nfd(from_utf8(text));
  // Upper case first merges letters that lower case alone keeps apart: "ß" becomes "SS" and then
  // "ss".
  s.toUpper(icu::Locale::getRoot());
  s.toLower(icu::Locale::getRoot());
  // Decomposes again, since case mapping can leave text that is not in decomposed form.
  return to_utf8(nfd(s));
}

}  // namespace corvexia::util

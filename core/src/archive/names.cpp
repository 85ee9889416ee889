/*
 * Decides whether one path component can be created under Windows or POSIX rules, and returns a
 * fixed reason when it cannot. The Windows check decodes the name once into code points and runs
 * its tests in order, so the first rule broken supplies the reason. The reasons are views of
 * static constants, so a caller may keep them.
 */
#include "archive/names.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace corvexia::archive::names {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character starting at text[i] and advances i; malformed sequences give the
// replacement character and consume one byte.
char32_t next_char(std::string_view text, size_t& i) {
  char32_t cp;
  const size_t len = util::decode_utf8(text, i, cp);
  if (len == 0) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

using util::is_white_space;

// Only a is folded to upper case, so b must already be upper-case ASCII, as the entries of
// kReservedNames are.
bool equals_ignoring_ascii_case(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char32_t c = a[i];
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c != static_cast<char32_t>(b[i])) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

constexpr std::string_view kReserved = "it is a reserved device name on Windows";
constexpr std::string_view kTrailing = "Windows removes a trailing dot or space from names";
constexpr std::string_view kCharacter = "it contains a character that Windows does not allow in names";
constexpr std::string_view kTooLong = "the name is longer than Windows allows";
constexpr std::string_view kPosixCharacter = "it contains a character that this system does not allow in names";

}  // namespace

std::optional<std::string_view> windows_name_problem(std::string_view name) {
  std::u32string chars;
  chars.reserve(name.size());
  for (size_t i = 0; i < name.size();) chars.push_back(next_char(name, i));

  // 1. Reserved device names: the stem before the first dot, trailing white space removed.
  std::u32string_view stem(chars);
  // Cutting at the first dot and then trimming turns "nul .tar.gz" into the stem "nul", which
  // matches NUL. "CONSOLE" passes, because the lengths must agree.
  if (size_t dot = stem.find(U'.'); dot != std::u32string_view::npos) stem = stem.substr(0, dot);
  while (!stem.empty() && is_white_space(stem.back())) stem.remove_suffix(1);
  for (std::string_view reserved : kReservedNames) {
    if (equals_ignoring_ascii_case(stem, reserved)) return kReserved;
  }

  // 2. A trailing dot or space.
  if (!chars.empty() && (chars.back() == U' ' || chars.back() == U'.')) return kTrailing;

  // 3. Forbidden characters.
  for (char32_t c : chars) {
    if (c < 0x20 || c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
        c == U'|') {
      return kCharacter;
    }
  }

  // 4. Length in UTF-16 units.
  size_t units = 0;
  // A code point above U+FFFF takes a surrogate pair, so 121 such characters count as 242 units
  // and exceed the limit of 241.
  for (char32_t c : chars) units += c > 0xFFFF ? 2 : 1;
  if (units > kMaxNameLength) return kTooLong;
  return std::nullopt;
}

std::optional<std::string_view> posix_name_problem(std::string_view name) {
  // The bytes are searched without decoding, so invalid UTF-8 is no problem under these rules.
  if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) {
    return kPosixCharacter;
  }
  return std::nullopt;
}

std::optional<std::string_view> name_problem_for(std::string_view name, bool windows_rules) {
  return windows_rules ? windows_name_problem(name) : posix_name_problem(name);
}

std::optional<std::string_view> name_problem(std::string_view name) {
#ifdef _WIN32
  return name_problem_for(name, true);
#else
  return name_problem_for(name, false);
#endif
}

}  // namespace corvexia::archive::names

/*
 * Parses a size typed by the user into bytes. parse_size splits the trimmed text into a leading
 * number and a unit, looks the unit up in kUnits and multiplies. "1.5 gb" gives 1.5 and "GB", so
 * 1500000000.
 */
#include "size.h"

#include <charconv>
#include <cmath>
#include <fmt/core.h>

#include "text.h"

namespace corvexia::cli {
namespace {

struct Unit {
  std::string_view text;
  double factor;
};
// The factors are powers of 1000, and the empty entry makes a bare number count as bytes.
constexpr Unit kUnits[] = {
    {"", 1.0},       {"B", 1.0},       {"K", 1e3},   {"KB", 1e3},   {"M", 1e6},
    {"MB", 1e6},     {"G", 1e9},       {"GB", 1e9},  {"T", 1e12},   {"TB", 1e12},
};

std::string not_a_size(std::string_view trimmed) {
  return fmt::format("'{}' is not a valid size, such as 500MB or 2GB", trimmed);
}

}  // namespace

std::expected<uint64_t, std::string> parse_size(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);

  size_t end = 0;
  size_t digits = 0, points = 0;
  while (end < trimmed.size() && ((trimmed[end] >= '0' && trimmed[end] <= '9') || trimmed[end] == '.')) {
    (trimmed[end] == '.' ? points : digits)++;
    ++end;
  }
  // A sign stops the scan before any digit, so "-5" is refused here.
  if (digits == 0 || points > 1) return std::unexpected(not_a_size(trimmed));
  // from_chars wants a digit after the point ("5." is a number here).
  std::string number(trimmed.substr(0, end));
  if (number.back() == '.') number.push_back('0');
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != number.data() + number.size()) {
    if (ec != std::errc::result_out_of_range) return std::unexpected(not_a_size(trimmed));
    value = HUGE_VAL;
  }

  // Whatever follows the number must be a unit as a whole: "1e3" leaves "E3", which is unknown.
  std::string unit(trim_white_space(trimmed.substr(end)));
  for (char& c : unit)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const Unit* found = nullptr;
  for (const Unit& u : kUnits)
    if (u.text == unit) found = &u;
  if (found == nullptr) return std::unexpected(fmt::format("unknown unit in '{}'. Use B, KB, MB, GB or TB", trimmed));

  const double bytes = value * found->factor;
  // Converting a double of 2^64 or more to uint64_t is undefined, so "20000000TB" (2e19) gives the
  // maximum instead. Below that, fractions of a byte are dropped.
  if (!(bytes < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

}  // namespace corvexia::cli

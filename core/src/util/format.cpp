/*
 * Divides a byte count by 1000 until it drops below 1000 or reaches TB, so 1500000 becomes 1500.0
 * and then 1.5 MB.
 */
#include "util/format.h"

#include <array>

#include <fmt/core.h>

namespace corvexia::util {

std::string format_size(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // Larger counts stay in TB.
  while (x >= 1000.0 && unit + 1 < kUnits.size()) {
    x /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", x, kUnits[unit]);
}

}  // namespace corvexia::util

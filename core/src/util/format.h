// Texts shared by both programs.
#pragma once

#include <cstdint>
#include <string>

namespace corvexia::util {

// A byte count as decimal units: "{} B" below 1000, else one decimal with KB, MB, GB or TB.
std::string format_size(uint64_t bytes);

}  // namespace corvexia::util

// Sizes typed on the command line ("2GB", "1.5 gb", "500M"): decimal units, powers of 1000.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvexia::cli {

// The byte count of a size text, or the message that says why it is not one. Pure.
// Fractions are truncated toward zero; values of 2^64 bytes or more saturate.
std::expected<uint64_t, std::string> parse_size(std::string_view text);

}  // namespace corvexia::cli

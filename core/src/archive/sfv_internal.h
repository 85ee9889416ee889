// Pieces of the SFV check that tests reach directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvexia::archive::sfv::detail {

// A list file larger than this is refused instead of read.
inline constexpr uint64_t kMaxListSize = 16 * 1024 * 1024;

// The paths where a list for this first volume may lie, in the order they are tried.
std::vector<std::filesystem::path> candidate_lists(const std::filesystem::path& first_volume);

// Whether a name written in a list belongs to the set whose first volume is named `first`
// (numbered pieces, part-style and old-style RAR volumes); ASCII case is ignored.
bool belongs_to_set(std::string_view first, std::string_view name);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvexia::archive::sfv::detail

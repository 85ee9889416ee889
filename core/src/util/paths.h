// Paths as text: plain relative components, and comparing names without regard to case.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvexia::util {

namespace fs = std::filesystem;

// Equal after the full Unicode lower-case mapping (invalid UTF-8 becomes U+FFFD).
bool paths_equal_ignoring_case(const fs::path& a, const fs::path& b);
// The components of a plain relative path, or none when the text is not one. Both '/' and '\'
// separate components (only '/' when `backslash_separates` is false); refused: a leading
// separator, a drive prefix ("C:"), a ".." component and a "." as the first component. Empty
// pieces and a "." further on add no component, so the empty path gives no components.
std::optional<std::vector<std::string_view>> plain_relative_components(std::string_view text,
                                                                      bool backslash_separates = true);
// Full Unicode lower case of a text read as UTF-8 (invalid sequences become U+FFFD).
std::string lower_case(std::string_view text);
// Canonical decomposition (NFD) of a text read as UTF-8.
std::string decomposed(std::string_view text);
// Names that differ only in case have equal keys: NFD, full upper case, full lower case, NFD.
std::string case_key(std::string_view text);

}  // namespace corvexia::util

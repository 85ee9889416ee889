// Path questions shared by the engine and the session: the nearest existing folder, volumes,
// and comparing names without regard to case.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvexia::util {

namespace fs = std::filesystem;

// The nearest existing path on path (made absolute first); "." when none exists.
fs::path existing_ancestor(const fs::path& path);
// A text identifying the volume that holds path (links resolved), or none.
std::optional<std::string> volume_key(const fs::path& path);
// Whether both paths (or their nearest existing ancestors) lie on the same known volume.
bool same_volume(const fs::path& a, const fs::path& b);
// Equal after the full Unicode lower-case mapping (invalid UTF-8 becomes U+FFFD).
bool paths_equal_ignoring_case(const fs::path& a, const fs::path& b);
// Names that differ only in case have equal keys: NFD, full upper case, full lower case, NFD.
std::string case_key(std::string_view text);

}  // namespace corvexia::util

// Checking the volumes of an opened set against an SFV list (names with their CRC-32) lying
// beside the first volume. Every failure is a refusal made before anything is modified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/storage.h"
#include "util/error.h"

namespace corvexia::archive::sfv {

namespace fs = std::filesystem;

// Answers true when the check is to stop (a front end's pause request).
using CancelCheck = std::function<bool()>;

// One line of a list: the last path component of the name written in it, and its CRC-32.
struct SfvEntry {
  std::string name;
  uint32_t crc = 0;
  bool operator==(const SfvEntry&) const = default;
};

// The entries of a list in the order of its lines; lines that are not "name checksum" are
// skipped (comments start with ';').
std::vector<SfvEntry> parse_sfv(std::string_view text);

// Finds the list beside part 0 and checks every part against it, adding each chunk read to the
// storage's read counters. Answers the list's path, or none when no list names a part or when
// the set was checked already. A successful check marks the storage as checked.
Result<std::optional<fs::path>> verify_sfv(storage::Storage& storage, const CancelCheck& cancel);

}  // namespace corvexia::archive::sfv

// Helpers shared by the fuzz targets: the input as an archive file, draining an opened archive's
// units with a bound on the bytes decoded, and the checks every reader's output must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/storage.h"

namespace corvexia::fuzz {

namespace fs = std::filesystem;

// Stops the fuzzer with a message when a property of the output does not hold.
[[noreturn]] inline void violated(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %.*s: %.*s\n", int(what.size()), what.data(), int(detail.size()),
               detail.data());
  std::abort();
}

// A folder of this process's own for the input files; removed at exit.
const fs::path& scratch();

// Writes the input into the scratch folder under name and opens it read-only.
Result<storage::StoragePtr> storage_of(std::span<const uint8_t> data, const std::string& name);

// Every component of an entry path is a plain name: what safe_relative_path promises. A
// backslash is an ordinary character of tar names.
void check_entry_path(const archive::RelPath& path, bool backslash_is_a_character = false);

// The decoded bytes one input may produce before draining stops (a bomb is not a finding).
inline constexpr uint64_t kDecodeBudget = uint64_t(64) << 20;

// Extracts every unit, reading every entry's data to its end (within kDecodeBudget). When a unit
// extracts without error, each of its entries was handed over once, in order, with exactly its
// declared size.
void drain(const archive::OpenedFormat& opened);

// Opens the input as an archive named name, checks its entries, drains it and runs the layout
// checks.
void open_and_drain(std::span<const uint8_t> data, const std::string& name);

}  // namespace corvexia::fuzz

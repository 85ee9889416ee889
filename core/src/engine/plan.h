// Checks of an archive's entry list before a new extraction touches anything: names that clash
// with the engine's work files, paths used both as a file and as a folder, hard links to
// something that is not a file of the archive; then the record of names that differ only in case.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "archive/archive.h"
#include "util/error.h"

namespace corvexia::engine::plan {

namespace fs = std::filesystem;

// Opens the archive (archive::open_archive) and runs check_entries on it.
Result<archive::ArchivePtr> open_and_check_entries(const fs::path& first_volume, bool writable,
                                                   std::optional<std::string> password,
                                                   std::shared_ptr<archive::ReadProgress> progress);
// The entry checks in order; on success the archive's case record is rebuilt.
Result<void> check_entries(archive::Archive& archive);
// The first entry with a path component equal to ".corvexia-replaced", ignoring ASCII case.
const archive::Entry* find_replaced_name_entry(std::span<const archive::Unit> units);

}  // namespace corvexia::engine::plan

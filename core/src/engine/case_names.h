// Entry names that differ only in case: the archive's record of them, and whether an output
// folder keeps such names apart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "util/error.h"

namespace corvexia::engine::case_names {

namespace fs = std::filesystem;

// Builds the record from the paths of the entries that are not folders and the folders that the
// entries imply or name (those that cannot share a name with another may be left out);
// recorded_folders stays empty and beyond_ascii false.
archive::CaseRecord build_case_record(const std::vector<const archive::RelPath*>& entries,
                                      const std::vector<const archive::RelPath*>& folders);
// Records the pair under the folder where the two paths part, unless that folder has one.
void record_case_pair(archive::CaseRecord& record, const archive::RelPath& a,
                      const archive::RelPath& b);
// Refuses when folders is not empty and the folders do not keep names apart that differ only in
// case (beyond ASCII too when beyond_ascii is set).
Result<void> check_output_keeps_case(const fs::path& output,
                                     const std::vector<archive::RelPath>& folders,
                                     bool beyond_ascii);
// Whether the file system at folder (or its nearest existing ancestor) keeps two names apart
// that differ only in case: a probe file is created, the other spelling looked up, and the
// probe deleted. Any failure counts as not keeping them apart.
bool folder_keeps_case(const fs::path& folder, bool beyond_ascii);

}  // namespace corvexia::engine::case_names

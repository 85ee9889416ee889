// What an interrupted run of an extraction left at the destinations of the entries still to
// extract: its own complete files and work files, which are removed before the run goes on, and
// files that are someone else's, which are never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "archive/archive.h"
#include "util/error.h"

namespace corvexia::engine {

namespace fs = std::filesystem;

// Refuses a link on the way to any entry below the output folder.
Result<void> check_links_in_paths(const archive::Archive& archive, const fs::path& output);

struct ExtractedFile {
  fs::path path;      // a destination, or its work name (engine::work_path)
  uint64_t size = 0;  // its size raised to a multiple of 4096
  bool operator==(const ExtractedFile&) const = default;
};

// Files at the destinations of the entries still to extract (and their work files) that an
// interrupted run of this extraction left: changed after the journal's last write and, once
// complete, with the entry's size and time. Empty when the destinations cannot hold this
// extraction's own files yet. The file being continued at the resume point is not listed.
// Everything is examined beneath the output folder without following links.
std::vector<ExtractedFile> list_extracted_files(const archive::Archive& archive, const fs::path& output);
// The other files found there (the user's, or another program's), as the entries' paths in
// archive order; they are never removed as leftovers. Anything under an entry's work name that
// this extraction did not write is refused: the engine would have to write over it.
Result<std::vector<archive::RelPath>> find_foreign_files(const archive::Archive& archive, const fs::path& output);
// The bytes of the continued file's work file beyond the part the resume point keeps.
uint64_t measure_partial_file(const archive::Archive& archive, const fs::path& output);
// Removes the listed leftovers, refusing when any of them is spelled differently on disk than
// in the archive (then it was not written by this extraction) or lies behind a link. Every
// removal is made beneath the output folder without following a link.
Result<void> remove_stale_parts(const archive::Archive& archive, const fs::path& output);
}  // namespace corvexia::engine

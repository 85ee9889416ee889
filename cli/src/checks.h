// The checks the command line runs before an archive is modified, and their console texts: the
// disk-space plan, the in-place hazard, existing files, verification of every entry and the SFV
// check of split volumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "archive/archive.h"
#include "archive/storage.h"
#include "journal/journal.h"
#include "engine/space_plan.h"
#include "util/error.h"

namespace corvexia::cli {

namespace fs = std::filesystem;

// "1 entry" / "{} entries".
std::string entries_text(uint64_t n);
// "1 existing file" / "{} existing files".
std::string existing_files_text(uint64_t n);
// The refusal for existing files at the destination, naming the first one and the count.
Error existing_files_error(const fs::path& destination, const archive::RelPath& first, uint64_t count);
// The refusal of a continued extraction for files it did not write at destinations still to
// extract, naming the first one and the count.
Error foreign_files_error(const fs::path& destination, const archive::RelPath& first, uint64_t count);
// The note on standard output that existing files will be kept or replaced (nothing when quiet).
void print_existing_note(uint64_t count, bool skip_existing);

// Entries in all units of the archive.
uint64_t entry_count(const archive::Archive& archive);

// Refuses, unless the archive is kept, a format that cannot be extracted in place or a part of
// the archive whose file has another hard link.
Result<void> check_in_place_hazard(const archive::Archive& archive, bool keep);

// Decodes every entry behind a "Verifying" bar; a failure carries the context "the archive is
// damaged; no files were extracted", unless it is a feature this build does not read.
Result<void> verify_first(const archive::Archive& archive);
// The exit code of a failed verification: 1 for a feature this build does not read (the archive
// may be intact), 4 for anything else.
uint8_t verification_code(const Error& error);

// Checks the volumes against an SFV list beside them behind the "Reading" bar; Ctrl+C cancels.
// None when no list belongs to the volumes, else the list's path.
Result<std::optional<fs::path>> check_sfv(storage::Storage& storage);

// What the plan's heading names.
struct PlanHeading {
  std::string display_name;
  uint64_t archive_length = 0;
  std::string format_name;
  uint64_t uncompressed = 0;  // the journal's total when resuming, else the bytes still to write
  uint64_t entries = 0;
  // When resuming: the bytes still to write and the journal's total.
  std::optional<std::pair<uint64_t, uint64_t>> resuming;
};

// The plan's lines, styled for standard output; when quiet only the shortfall lines.
std::string space_plan_text(const PlanHeading& heading, const engine::SpacePlan& plan, bool quiet);
// Computes the disk-space plan for extracting the archive to destination (resuming when a
// journal is given) and prints it; returns whether it fits. A plan that cannot be computed is
// returned as the error before anything is printed.
Result<bool> print_space_plan(archive::Archive& archive, const fs::path& destination,
                              const journal::Journal* resuming, uint64_t reserve, bool keep);

}  // namespace corvexia::cli

// Existing files that an extraction replaces: the plan shown before it starts, moving them
// aside into .corvexia-replaced, settling them when every entry is extracted, and putting them
// back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "journal/journal.h"
#include "platform/tree.h"
#include "util/error.h"

namespace corvexia::engine::replace {

namespace fs = std::filesystem;

inline constexpr std::string_view kReplacedName = ".corvexia-replaced";

// Paths of the entries whose destination exists as a file or a link, in archive order.
using ReplacePlan = std::vector<archive::RelPath>;

fs::path replaced_folder(const fs::path& output);
// Entries (not folders) whose destination exists as a file or a link, the file a resume point
// continues left out; empty when the output folder cannot be read.
std::vector<archive::RelPath> existing_files(const archive::Archive& archive, const fs::path& output);
// The plan, or a refusal that ends with "Nothing was modified".
Result<ReplacePlan> plan_replacement(const archive::Archive& archive, const fs::path& output);
// Moves every existing destination into the replaced folder, then records `moved` in the journal
// and marks the archive's destinations as this extraction's own.
Result<void> move_aside(archive::Archive& archive, journal::Journal& journal,
                        const journal::StatePaths& paths, const platform::Tree& output);
// Creates the recorded links and settles the replaced files (keep, both, replace).
Result<void> finish_replaced(journal::Journal& journal, const journal::StatePaths& paths,
                             const fs::path& output);
// Puts the replaced files back where nothing is in their way; the count of those that stayed.
// With `overwrite`, a file or link at the path (one this extraction wrote) is replaced too;
// a folder in the way, or a link on the path, always keeps the replaced file where it is.
Result<uint64_t> put_back_replaced(journal::Journal& journal, const journal::StatePaths& paths,
                                   bool overwrite = false);
// Every item below folder that is not a folder, relative to base (both relative to the tree).
Result<std::vector<archive::RelPath>> list_files_under(const platform::Tree& tree,
                                                       const archive::RelPath& base,
                                                       const archive::RelPath& folder);
Result<void> remove_replaced_folder(const platform::Tree& output);
Error error_links_left(const Error& error);
// The first free "<stem> (N)<.ext>" name beside rel, N from 2.
Result<fs::path> numbered_name(const platform::Tree& tree, const fs::path& rel);

}  // namespace corvexia::engine::replace

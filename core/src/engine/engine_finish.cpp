// Finishing an extraction from its journal alone, when no archive is open.
#include <cerrno>

#include "engine/engine.h"
#include "session/folders.h"
#include "engine/replace.h"

namespace corvexia::engine {

namespace {

// Deletes a recorded part only when it is still a regular file of at most its recorded length:
// anything else at that path is not the archive's part.
Result<void> delete_recorded_part(const storage::PartRecord& part) {
  auto info = platform::stat_path(part.path, false);
  if (!info) {
    if (info.error().os_code() == ENOENT) return {};
    return fail(std::move(info).error().context(fmt::format("deleting {}", part.path.string())));
  }
  if (info->type != platform::FileType::Regular || info->size > part.size) {
    return failf("{} is not the archive part that was extracted, so it was not deleted",
                 part.path.string());
  }
  auto removed = platform::remove_file(part.path);
  if (!removed && removed.error().os_code() != ENOENT) {
    return fail(std::move(removed).error().context(fmt::format("deleting {}", part.path.string())));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> finish_extraction(journal::Journal& journal,
                                                   const journal::StatePaths& paths) {
  const fs::path output = journal.output;
  CVX_TRY(replace::finish_replaced(journal, paths, output));
  auto warning = CVX_TRY(folders::apply_folder_metadata(journal, paths.folders, output));
  std::vector<std::string> warnings;
  if (warning) warnings.push_back(std::move(*warning));
  if (journal.done && !journal.keep) {
    for (const auto& part : journal.parts) CVX_TRY(delete_recorded_part(part));
  }
  CVX_TRY(journal::delete_state_files(paths));
  return warnings;
}

}  // namespace corvexia::engine

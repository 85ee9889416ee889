// Finishing an extraction from its journal alone, when no archive is open.
#include <cerrno>

#include "engine/engine.h"
#include "journal/folders.h"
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

Error error_unfinished_archive_missing(const fs::path& first_part) {
  return Error::fmt(
      "{} was moved or deleted before its extraction was complete, and the entries not yet extracted are only in "
      "that file. Put it back where it was, then run the command again. Nothing was modified",
      first_part.string());
}

Result<std::vector<std::string>> finish_extraction(journal::Journal& journal,
                                                   const journal::StatePaths& paths) {
  // Finishing deletes the state files, and with them the saved tail that a cut archive needs.
  if (!journal.done) {
    const fs::path first = journal.parts.empty() ? paths.archive : journal.parts.front().path;
    if (!platform::exists(first)) return fail(error_unfinished_archive_missing(first));
    return failf("the extraction from {} is not complete, so it cannot be finished. Nothing was modified",
                 first.string());
  }
  const fs::path output = journal.output;
  CVX_TRY(engine::replace::finish_replaced(journal, paths, output));
  auto warning = CVX_TRY(journal::folders::apply_folder_metadata(journal, paths.folders, output));
  std::vector<std::string> warnings;
  if (warning) warnings.push_back(std::move(*warning));
  if (journal.done && !journal.keep) {
    for (const auto& part : journal.parts) CVX_TRY(delete_recorded_part(part));
  }
  CVX_TRY(journal::delete_state_files(paths));
  return warnings;
}

}  // namespace corvexia::engine

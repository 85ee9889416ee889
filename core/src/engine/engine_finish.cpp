// Finishing an extraction from its journal alone, when no archive is open.
#include <cerrno>

#include "engine/engine.h"
#include "journal/folders.h"
#include "engine/replace.h"

namespace corvexia::engine {

namespace {

// Deletes a recorded part only on evidence that it is the file this extraction emptied: a regular
// file no longer than recorded that has not changed since the journal was last written (the
// journal is written again once the archive is cut). A file put at that path since, whatever its
// size, has a later change time. Anything else there stays, and the answer says why.
Result<std::optional<std::string>> delete_recorded_part(const storage::PartRecord& part,
                                                        std::optional<int64_t> journal_written) {
  auto info = platform::stat_path(part.path, false);
  if (!info) {
    if (info.error().os_code() == ENOENT) return std::nullopt;
    return fail(std::move(info).error().context(fmt::format("deleting {}", part.path.string())));
  }
  const std::string left = fmt::format(
      "{} changed after this extraction emptied it, so it may be another file and was left as it is. The finished "
      "extraction's state was removed",
      part.path.string());
  if (info->type != platform::FileType::Regular || info->size > part.size || !journal_written ||
      info->ctime_ns > *journal_written) {
    return left;
  }
  auto removed = platform::remove_file_same(part.path, platform::id_of(*info));
  if (!removed && removed.error().os_code() == ESTALE) return left;
  if (!removed && removed.error().os_code() != ENOENT) {
    return fail(std::move(removed).error().context(fmt::format("deleting {}", part.path.string())));
  }
  return std::nullopt;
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
  // Before finishing writes the journal again itself.
  const std::optional<int64_t> written = journal::journal_written_at(paths);
  CVX_TRY(engine::replace::finish_replaced(journal, paths, output));
  auto warning = CVX_TRY(journal::folders::apply_folder_metadata(journal, paths.folders, output));
  std::vector<std::string> warnings;
  if (warning) warnings.push_back(std::move(*warning));
  if (journal.done && !journal.keep) {
    for (const auto& part : journal.parts) {
      if (auto kept = CVX_TRY(delete_recorded_part(part, written))) warnings.push_back(std::move(*kept));
    }
  }
  for (std::string& left : CVX_TRY(journal::delete_state_files(paths))) warnings.push_back(std::move(left));
  return warnings;
}

}  // namespace corvexia::engine

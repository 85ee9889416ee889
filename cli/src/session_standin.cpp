/*
 * Finds the files that belong to an archive and opens it as a new session. resolve_archive works
 * out the absolute path of the first volume and the state paths beside it, and open_session takes
 * both. Sessions made here are always of the New kind.
 */
#include "session_standin.h"

#include <fmt/core.h>

#include "platform/platform.h"

namespace corvexia::session {
namespace {

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  // Appends to the file name and keeps its extension: "/data/a.zip" becomes
  // "/data/a.zip.corvexia".
  out += suffix;
  return out;
}

}  // namespace

Result<ResolvedArchive> resolve_archive(const fs::path& argument) {
  if (argument.empty())
    return fail(Error::msg("cannot make an empty path absolute").context(fmt::format("resolving {}", argument.string())));
  fs::path absolute = platform::absolute_path(storage::first_volume_path(argument));
  journal::StatePaths state{absolute, with_suffix(absolute, ".corvexia"), with_suffix(absolute, ".corvexia-tail"),
                            with_suffix(absolute, ".corvexia-folders")};
  return ResolvedArchive{std::move(absolute), std::move(state)};
}

Result<Session> open_session(const fs::path& archive_path, const journal::StatePaths& state,
                             std::optional<fs::path> output, bool extracting,
                             std::optional<std::string> password,
                             std::shared_ptr<archive::ReadProgress> progress) {
  // Checked before the archive is opened, so one with extraction progress is refused untouched.
  if (platform::exists(state.journal)) return fail("archives with a journal cannot be opened by this build yet");
  archive::ArchivePtr archive =
      CVX_TRY(archive::open_archive(archive_path, extracting, std::move(password), std::move(progress)));
  // Without an output folder, the archive's name minus its last extension is used beside it:
  // "/data/a.tar.gz" gives "/data/a.tar".
  fs::path folder = output ? platform::absolute_path(*output) : archive_path.parent_path() / (archive_path.stem().string());
  return Session{Session::New{std::move(archive), std::move(folder)}};
}

std::string describe_archive(const archive::Archive& archive) {
  const std::string name = storage::first_part_path(*archive.storage).filename().string();
  const size_t parts = archive.storage->parts().size();
  // The first part is already named, so three parts read "(+2 more parts)".
  if (parts > 1) return fmt::format("{} (+{} more parts)", name, parts - 1);
  return name;
}

}  // namespace corvexia::session

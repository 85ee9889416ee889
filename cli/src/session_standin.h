// Stand-in for the session module while it is built elsewhere: the same names and shapes as
// session.h, but opening only archives without a journal (an archive with a journal is refused).
// Removed, and its includes pointed at "session.h", once that module is in the tree.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "archive/archive.h"
#include "archive/storage.h"
#include "journal.h"
#include "util/error.h"

namespace corvexia::session {

namespace fs = std::filesystem;

struct ResolvedArchive {
  fs::path archive;
  journal::StatePaths state;
};

struct Session {
  struct New {
    archive::ArchivePtr archive;
    fs::path output;
  };
  struct Resume {
    archive::ArchivePtr archive;
    journal::Journal journal;
  };
  struct Finish {
    journal::Journal journal;
    storage::StoragePtr held;
  };
  std::variant<New, Resume, Finish> value;
};

Result<ResolvedArchive> resolve_archive(const fs::path& argument);

Result<Session> open_session(const fs::path& archive_path, const journal::StatePaths& state,
                             std::optional<fs::path> output, bool extracting,
                             std::optional<std::string> password,
                             std::shared_ptr<archive::ReadProgress> progress);

std::string describe_archive(const archive::Archive& archive);

}  // namespace corvexia::session

// Opening a session with its password proved, asking again after every password failure for
// as long as the asker answers; and the checks a front end makes of a new extraction's
// destination and of an archive that is to be extracted in place.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archive/archive.h"
#include "archive/storage.h"
#include "session/session.h"
#include "util/error.h"

namespace corvexia::session {

namespace fs = std::filesystem;

// Asked after a password failure, with `incorrect` set once a given password has proved wrong;
// none gives up (the password failure is then returned).
using AskPassword = std::function<std::optional<std::string>(bool incorrect)>;
// Called before an encrypted archive's password is proved by decoding, with whether a password
// is given.
using BeforeProof = std::function<void(const archive::Archive&, bool has_password)>;

struct OpenedSession {
  Session session;
  std::optional<std::string> password;  // the password that opened it
};

// Opens the session (Session::Finish needs no proof) and proves the password of an archive with
// encrypted units. A password failure (PasswordNeeded, WrongPassword) asks; any other failure is
// returned at once. The read counters are set back to 0 when it ends.
Result<OpenedSession> open_with_password(const ResolvedArchive& resolved, const std::optional<fs::path>& output,
                                         bool extracting, std::optional<std::string> password,
                                         const std::shared_ptr<archive::ReadProgress>& progress,
                                         const AskPassword& ask, const BeforeProof& before_proof = {});

// Whether every entry's path begins with the same first component ('/' and '\' both separate,
// compared byte for byte); false for an archive without entries.
bool has_single_top_folder(const archive::Archive& archive);

// The folder made absolute once the archive's entries pass every destination check there
// (path lengths, links on the way, conflicts, names that differ only in case).
Result<fs::path> check_destination(const archive::Archive& archive, const fs::path& folder);

// The refusal to keep an archive that an in-place extraction has begun.
Error error_cannot_keep();
// When a journal exists (its metadata can be read) and its extraction removes the archive,
// the refusal to keep the archive; else nothing.
Result<void> refuse_keep_over_journal(const ResolvedArchive& resolved);

// Why extracting the archive in place would harm it: the format's refusal, or a part whose file
// has another hard link; none when nothing stands in the way.
std::optional<std::string> describe_in_place_hazard(const archive::Archive& archive);

}  // namespace corvexia::session

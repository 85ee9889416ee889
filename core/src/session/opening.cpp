/*
 * Opens a session with its password proved and runs the checks that decide whether an archive may
 * be extracted to a folder, kept, or extracted in place. open_with_password drives a loop: attempt
 * opens the session through open_session and proves the password on the archive the session holds,
 * and a password failure goes to the asker for the next round. The other functions stand apart
 * from that loop and inspect the archive, its journal and the file system.
 * describe_in_place_hazard also serves start_extraction in session.cpp.
 */
#include "opening.h"

#include <cerrno>

#include <fmt/core.h>

#include "engine/engine.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "archive/verify.h"
#include "engine/leftovers.h"

namespace corvexia::session {
namespace {

// One encrypted unit is enough, so an archive that mixes plain and encrypted units still has its
// password proved.
bool is_encrypted(const archive::Archive& archive) {
  for (const archive::Unit& unit : archive.units)
    if (unit.encrypted) return true;
  return false;
}

// The archive of a session that will read entries; none when only finishing remains.
const archive::Archive* session_archive(const Session& s) {
  // The result points into the session and is valid only while the session holds its archive. A
  // Finish session gives null, which makes attempt skip the proof.
  if (const auto* n = std::get_if<Session::New>(&s.value)) return n->archive.get();
  if (const auto* r = std::get_if<Session::Resume>(&s.value)) return r->archive.get();
  return nullptr;
}

// One attempt: the session, with the password proved where the archive needs one.
Result<Session> attempt(const ResolvedArchive& resolved, const std::optional<fs::path>& output, bool extracting,
                        const std::optional<std::string>& password,
                        const std::shared_ptr<archive::ReadProgress>& progress, const BeforeProof& before_proof) {
  Session s = CVX_TRY(open_session(resolved.archive, resolved.state, output, extracting, password, progress));
  const archive::Archive* archive = session_archive(s);
  if (archive == nullptr || !is_encrypted(*archive)) return s;
  if (before_proof) before_proof(*archive, password.has_value());
  // A failure here drops the session just opened, so the next attempt starts again from
  // open_session.
  CVX_TRY(archive::verify::check_password(*archive));
  return s;
}

// Leading separators are skipped first, so "/docs/a.txt" gives "docs" and a path of separators
// alone gives an empty view. The result points into the caller's string.
std::string_view first_component(std::string_view path) {
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  return path.substr(0, path.find_first_of("/\\"));
}

}  // namespace

Result<OpenedSession> open_with_password(const ResolvedArchive& resolved, const std::optional<fs::path>& output,
                                         bool extracting, std::optional<std::string> password,
                                         const std::shared_ptr<archive::ReadProgress>& progress,
                                         const AskPassword& ask, const BeforeProof& before_proof) {
  // Stays set once a password has proved wrong, even if a later round fails with PasswordNeeded.
  bool incorrect = false;
  auto finish = [&progress] {
    if (progress) {
      progress->read.store(0);
      progress->total.store(0);
    }
  };
  for (;;) {
    auto opened = attempt(resolved, output, extracting, password, progress, before_proof);
    if (opened) {
      finish();
      // For an archive without encrypted units this is the password the caller gave, returned
      // unproved.
      return OpenedSession{std::move(*opened), std::move(password)};
    }
    Error error = std::move(opened).error();
    if (error.has<WrongPassword>()) {
      incorrect = true;
    } else if (!error.has<PasswordNeeded>()) {
      finish();
      return fail(std::move(error));
    }
    // A missing asker counts as giving up. An empty string is still an answer and is tried as a
    // password.
    std::optional<std::string> answer = ask ? ask(incorrect) : std::nullopt;
    if (!answer) {
      finish();
      return fail(std::move(error));
    }
    password = std::move(answer);
  }
}

bool has_single_top_folder(const archive::Archive& archive) {
  std::optional<std::string> reference;
  for (const archive::Unit& unit : archive.units) {
    for (const archive::Entry& entry : unit.entries) {
      // Held in a named string because first is a view into it; the reference is a copy because
      // path ends with each round.
      const std::string path = entry.path.str();
      const std::string_view first = first_component(path);
      if (first.empty()) continue;
      if (!reference) {
        reference = std::string(first);
      } else if (*reference != first) {
        return false;
      }
    }
  }
  return reference.has_value();
}

// The same four checks in the same order as new_session makes them, so a front end meets the same
// first refusal.
Result<fs::path> check_destination(const archive::Archive& archive, const fs::path& folder) {
  if (folder.empty()) return fail("cannot make an empty path absolute");
  const fs::path absolute = platform::absolute_path(folder);
  CVX_TRY(check_path_lengths(archive, absolute));
  CVX_TRY(engine::check_links_in_paths(archive, absolute));
  CVX_TRY(check_destinations(archive, absolute));
  CVX_TRY(engine::check_case_collisions(archive, absolute));
  return absolute;
}

Error error_cannot_keep() {
  return Error::msg(
      "this archive is partially extracted in place, so part of it is already removed and it cannot be kept. Resume "
      "without --keep-archive, or run restore first");
}

Result<void> refuse_keep_over_journal(const ResolvedArchive& resolved) {
  if (!platform::stat_path(resolved.state.journal, false)) return {};
  // A journal that cannot be read is returned as a failure, not taken as absent.
  journal::ReadJournal read = CVX_TRY(journal::read_journal(resolved.state));
  if (!read.journal.keep) return fail(error_cannot_keep());
  return {};
}

// The first hazard found is the one reported. A null format or storage skips its own checks.
std::optional<std::string> describe_in_place_hazard(const archive::Archive& archive) {
  if (archive.format != nullptr) {
    if (std::optional<std::string> refusal = archive.format->in_place_refusal()) return refusal;
  }
  if (archive.storage != nullptr) {
    const fs::path first = storage::first_part_path(*archive.storage);
    if (const auto gap = storage::piece_after_gap(first, archive.storage->parts().size())) {
      return fmt::format(
          "{} is missing, although {} is there, so the pieces found may not hold the whole archive and it cannot be "
          "extracted in place",
          gap->first.string(), gap->second.string());
    }
    if (const auto& refusal = archive.storage->write_refusal()) {
      return fmt::format("{} cannot be written ({}), so it cannot be extracted in place", first.string(),
                         refusal->chain());
    }
    // A set opened only for reading (to list or check it) never met the refusal: ask the system.
    if (!archive.storage->writable()) {
      for (const storage::Part& part : archive.storage->parts()) {
        // A part that no longer exists is passed over here; other error codes become the reason
        // shown.
        const int code = platform::write_access_error(part.path);
        if (code != 0 && code != ENOENT) {
          return fmt::format("{} cannot be written ({}), so it cannot be extracted in place", part.path.string(),
                             Error::os(code).chain());
        }
      }
    }
    // Removing the archive needs write access to its folder, not just to the part files.
    if (!platform::may_write_in(first.parent_path())) {
      return fmt::format("{} cannot be changed, so the archive could not be removed from it and it cannot be "
                         "extracted in place",
                         first.parent_path().string());
    }
    if (auto linked = storage::find_linked_part(archive.storage->parts()))
      return fmt::format("{} has another hard link, which extracting in place would empty as well", linked->string());
  }
  return std::nullopt;
}

}  // namespace corvexia::session

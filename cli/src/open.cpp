#include "open.h"

#include <unistd.h>

#include <limits>
#include <memory>
#include <unordered_set>

#include <fmt/core.h>

#include "console.h"
#include "platform/platform.h"
#include "progress.h"
#include "terminal.h"
#include "util/format.h"
#include "archive/verify.h"

namespace corvexia::cli {
namespace {

struct PathHash {
  size_t operator()(const fs::path& p) const { return fs::hash_value(p); }
};

constexpr int kMaxAttempts = 4;
constexpr uint64_t kProbeNoticeThreshold = 67108864;  // 64 MiB

bool is_encrypted(const archive::Archive& archive) {
  for (const archive::Unit& unit : archive.units)
    if (unit.encrypted) return true;
  return false;
}

// The archive of a session that will read entries; none when only finishing remains.
const archive::Archive* session_archive(const session::Session& s) {
  if (const auto* n = std::get_if<session::Session::New>(&s.value)) return n->archive.get();
  if (const auto* r = std::get_if<session::Session::Resume>(&s.value)) return r->archive.get();
  return nullptr;
}

// One attempt: the session, with the password proved where the archive needs one.
Result<session::Session> attempt(const session::ResolvedArchive& resolved, const std::optional<fs::path>& output,
                                 bool extracting, const std::optional<std::string>& password,
                                 const std::shared_ptr<archive::ReadProgress>& progress) {
  session::Session s =
      CVX_TRY(session::open_session(resolved.archive, resolved.state, output, extracting, password, progress));
  const archive::Archive* archive = session_archive(s);
  if (archive == nullptr || !is_encrypted(*archive)) return s;
  if (password && !QUIET) {
    if (auto notice = probe_notice(*archive)) err_line(*notice);
  }
  CVX_TRY(verify::check_password(*archive));
  return s;
}

}  // namespace

bool metadata_readable(const fs::path& path) { return platform::stat_path(path, false).has_value(); }

Result<std::vector<fs::path>> resolve_archives(const std::vector<fs::path>& arguments) {
  std::vector<fs::path> out;
  std::unordered_set<fs::path, PathHash> seen;
  for (const fs::path& argument : arguments) {
    session::ResolvedArchive resolved = CVX_TRY(session::resolve_archive(argument));
    if (seen.insert(resolved.archive).second) out.push_back(argument);
  }
  return out;
}

std::optional<std::string> probe_notice(const archive::Archive& archive) {
  if (archive.format == nullptr || archive.format->password_check_kind() != archive::PasswordCheck::ProbeUnlimited)
    return std::nullopt;
  auto probe = verify::pick_probe_unit(archive.units);
  if (!probe || probe->first->entries.empty()) return std::nullopt;
  uint64_t total = 0;
  for (const archive::Entry& e : probe->first->entries)
    total = e.size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + e.size;
  if (total < kProbeNoticeThreshold) return std::nullopt;
  return fmt::format(
      "Checking the password by decoding '{}' ({}). This archive has no password check value, so this may take a "
      "while.",
      probe->first->entries.front().path.str(), util::format_size(total));
}

Result<OpenedSession> open_with_password(const fs::path& argument, const std::optional<fs::path>& output,
                                         bool extracting, std::optional<std::string> password) {
  session::ResolvedArchive resolved = CVX_TRY(session::resolve_archive(argument));
  auto progress = std::make_shared<archive::ReadProgress>();
  ReadingBar bar = start_reading_bar(progress);
  bool incorrect = false;
  for (int attempts = 0;;) {
    auto opened = attempt(resolved, output, extracting, password, progress);
    if (opened) {
      stop_reading_bar(bar);
      return OpenedSession{std::move(*opened), std::move(resolved.state)};
    }
    Error error = std::move(opened).error();
    if (error.has<WrongPassword>()) {
      incorrect = true;
    } else if (!error.has<PasswordNeeded>()) {
      stop_reading_bar(bar);
      return fail(std::move(error));
    }
    stop_reading_bar(bar);
    if (incorrect) err_line(styled(stderr, Style::Error, "Incorrect password."));
    if (++attempts >= kMaxAttempts) return fail(std::move(error));
    if (::isatty(STDIN_FILENO) != 1) return fail(std::move(error));
    auto answer = read_hidden_line("Password: ");
    if (!answer) return fail(std::move(error));
    password = std::move(*answer);
  }
}

}  // namespace corvexia::cli

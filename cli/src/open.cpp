/*
 * Turns archive arguments into opened sessions and handles what the user sees meanwhile.
 * open_with_password resolves the argument, starts the reading bar, and gives the session code two
 * callbacks, one that asks for a password and one that announces a slow check. The bar and the
 * prompt share the terminal, so the bar must be stopped before anything is asked.
 */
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
#include "session/opening.h"

namespace corvexia::cli {
namespace {

struct PathHash {
  size_t operator()(const fs::path& p) const { return fs::hash_value(p); }
};

constexpr int kMaxAttempts = 4;
constexpr uint64_t kProbeNoticeThreshold = 67108864;  // 64 MiB

}  // namespace

bool metadata_readable(const fs::path& path) { return platform::stat_path(path, false).has_value(); }

Result<std::vector<fs::path>> resolve_archives(const std::vector<fs::path>& arguments) {
  std::vector<fs::path> out;
  std::unordered_set<fs::path, PathHash> seen;
  for (const fs::path& argument : arguments) {
    session::ResolvedArchive resolved = CVX_TRY(session::resolve_archive(argument));
    // The resolved path is only the key for spotting duplicates; the argument goes into the result
    // as typed. Two volumes that resolve to the same first part leave just the earlier argument.
    if (seen.insert(resolved.archive).second) out.push_back(argument);
  }
  return out;
}

std::optional<std::string> probe_notice(const archive::Archive& archive) {
  if (archive.format == nullptr || archive.format->password_check_kind() != archive::PasswordCheck::ProbeUnlimited)
    return std::nullopt;
  auto probe = archive::verify::pick_probe_unit(archive.units);
  if (!probe || probe->first->entries.empty()) return std::nullopt;
  uint64_t total = 0;
  // The sum stops at the largest uint64_t instead of wrapping, so huge declared sizes can't slip
  // below the threshold.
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
  int attempts = 0;
  const session::AskPassword ask = [&](bool incorrect) -> std::optional<std::string> {
    // A redraw would overwrite the prompt, so the bar ends here and is not started again for later
    // attempts.
    stop_reading_bar(bar);
    if (incorrect) err_line(styled(stderr, Style::Error, "Incorrect password."));
    // Counts calls, not answers: the first three may prompt and the fourth gives up. A wrong
    // password from the caller plus three wrong answers makes four.
    if (++attempts >= kMaxAttempts) return std::nullopt;
    if (::isatty(STDIN_FILENO) != 1) return std::nullopt;
    auto answer = read_hidden_line("Password: ");
    if (!answer) return std::nullopt;
    return std::move(*answer);
  };
  const session::BeforeProof notice = [](const archive::Archive& archive, bool has_password) {
    if (!has_password || QUIET) return;
    if (auto text = probe_notice(archive)) err_line(*text);
  };
  auto opened = session::open_with_password(resolved, output, extracting, std::move(password), progress, ask, notice);
  // Needed even if the callback never ran, since destroying a joinable thread ends the process.
  stop_reading_bar(bar);
  if (!opened) return fail(std::move(opened).error());
  return OpenedSession{std::move(opened->session), std::move(resolved.state)};
}

}  // namespace corvexia::cli

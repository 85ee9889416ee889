#include "extract.h"

#include <fmt/core.h>

#include "console.h"
#include "ctrl_c.h"
#include "open.h"

namespace corvexia::cli {
namespace {

// The archive's state in the stop summary.
std::string stop_state(size_t index, size_t stopped, const Stopped& stop) {
  if (index < stopped) return "extracted";
  if (index > stopped) return "not started";
  std::string state = stop.status == code(ExitStatus::Paused) ? "paused" : "not extracted";
  if (stop.progress_saved) state += ", progress saved";
  return state;
}

// Whether the archive now has a journal; a failed resolution counts as none.
bool has_progress(const fs::path& argument) {
  auto resolved = session::resolve_archive(argument);
  return resolved && metadata_readable(resolved->state.journal);
}

}  // namespace

Result<ExtractOutcome> extract_one(const fs::path&, std::optional<fs::path>, std::optional<std::string>,
                                   const ExtractRequest&) {
  return fail("not implemented yet");
}

Result<uint8_t> run_extract(const Extract& e) {
  const std::vector<fs::path> archives = CVX_TRY(resolve_archives(e.target.archives));
  const size_t n = archives.size();
  if (n >= 2) {
    for (const fs::path& archive : archives) {
      session::ResolvedArchive resolved = CVX_TRY(session::resolve_archive(archive));
      if (!metadata_readable(resolved.archive) && !metadata_readable(resolved.state.journal))
        return failf("{} does not exist. No archive was extracted", resolved.archive.string());
    }
  }
  CVX_TRY(install_ctrl_c_handler());

  const ExtractRequest request{e.space.keep_free, e.keep.keep_archive, e.existing.replace, e.existing.skip_existing,
                               e.verify_first,    e.yes,               n >= 2};
  size_t k = 0;
  Stopped stop;
  bool stopped = false;
  for (; k < n; ++k) {
    if (n >= 2 && !QUIET) {
      if (k > 0) out_line("");
      out_line(fmt::format("{} {}", styled(stdout, Style::Heading, fmt::format("Archive {} of {}:", k + 1, n)),
                           archives[k].string()));
    }
    auto outcome = extract_one(archives[k], e.target.output, e.target.secret.password, request);
    if (!outcome) {
      stop = Stopped{has_progress(archives[k]), report_error(outcome.error())};
      stopped = true;
      break;
    }
    if (auto* s = std::get_if<Stopped>(&*outcome)) {
      stop = *s;
      stopped = true;
      break;
    }
  }
  if (!stopped) {
    if (n >= 2 && !QUIET) {
      out_line("");
      out_line(styled(stdout, Style::Success, fmt::format("All {} archives extracted.", n)));
    }
    return code(ExitStatus::Success);
  }
  if (n >= 2) {
    out_line("");
    out_line(styled(stdout, Style::Error, fmt::format("Stopped at archive {} of {}.", k + 1, n)));
    for (size_t i = 0; i < n; ++i)
      out_line(fmt::format("  {}  {}", archives[i].string(),
                           styled(stdout, Style::Note, "(" + stop_state(i, k, stop) + ")")));
    out_line(
        "To continue, run extract again with the archives that are not extracted. An archive with saved progress "
        "resumes where it stopped.");
  }
  return stop.status;
}

}  // namespace corvexia::cli

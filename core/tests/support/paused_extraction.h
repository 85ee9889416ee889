// A real in-place extraction (session opening, state files, engine) stopped by its pause flag
// once a number of entry bytes were written, so that later steps find a partly extracted archive.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/engine.h"
#include "session/session.h"

namespace corvexia::testing {

namespace fs = std::filesystem;

struct PauseOptions {
  // The pause flag is set once this many batches were committed (the archive was cut as often)
  // or this many entry bytes were written, whichever comes first; 0 commits pauses at the start.
  uint64_t after_commits = 1;
  uint64_t after_bytes = UINT64_MAX;
  bool keep = false;
  std::optional<std::string> password = std::nullopt;
  uint64_t batch_units = 2;  // small batches, so that a pause stops after the first ones
  std::optional<session::ReplacePolicy> existing = std::nullopt;  // what happens to files already in the output
};

// Starts the extraction of archive into output and runs it until the pause; an error when the
// run did not pause.
inline Result<void> run_until_paused(const fs::path& archive, const fs::path& output, const PauseOptions& options) {
  const session::ResolvedArchive resolved = CVX_TRY(session::resolve_archive(archive));
  session::Session opened = CVX_TRY(session::open_session(resolved.archive, resolved.state, output, true,
                                                          options.password, nullptr));
  auto* fresh = std::get_if<session::Session::New>(&opened.value);
  if (!fresh) return fail("the archive is already partly extracted");
  engine::RunParams p;
  p.journal = CVX_TRY(session::start_extraction(*fresh->archive, resolved.state, fresh->output, options.keep,
                                                options.existing));
  p.archive = std::move(fresh->archive);
  p.paths = resolved.state;
  auto pause = std::make_shared<engine::PauseFlag>(options.after_commits == 0);
  auto written = std::make_shared<std::atomic<uint64_t>>(0);
  auto commits = std::make_shared<uint64_t>(0);
  p.pause = pause.get();
  p.tuning.batch_budget = 64 * 1024;
  p.tuning.batch_units = options.batch_units;
  // The state after exactly that many commits: no batch is extracted while one is settled.
  p.tuning.overlap_batches = false;
  const uint64_t limit = options.after_bytes;
  p.on_written = [=](uint64_t n) {
    if ((*written += n) >= limit) *pause = true;
  };
  p.on_archive_size = [=, wanted = options.after_commits](uint64_t) {
    if (++*commits >= wanted) *pause = true;
  };
  engine::RunOutcome outcome = engine::run_extraction(std::move(p));
  if (auto* failed = std::get_if<engine::Failed>(&outcome)) return fail(failed->error);
  if (!std::holds_alternative<engine::Paused>(outcome)) return fail("the extraction finished without pausing");
  return {};
}

}  // namespace corvexia::testing

/*
 * Runs the extract command over its archives in order and stops at the first one that does not
 * complete. run_extract() hands each archive to extract_one(), which opens a session and goes to
 * finish_only(), resume() or start_new(); the last two end in run(), which drives the engine. A
 * failed Result still has to be printed by run_extract(), whereas a Stopped outcome has already
 * been explained or is left to the summary. PROGRESS_SAVED has to follow the journal of the
 * current archive, because the Ctrl+C thread picks its closing line from it.
 */
#include "extract.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

#include <fmt/core.h>

#include "checks.h"
#include "console.h"
#include "ctrl_c.h"
#include "engine/engine.h"
#include "util/format.h"
#include "journal/journal.h"
#include "open.h"
#include "progress.h"
#include "engine/replace.h"
#include "session/session.h"
#include "engine/space_plan.h"
#include "session/opening.h"
#include "text.h"
#include "util/format.h"
#include "engine/leftovers.h"

namespace corvexia::cli {
namespace {

using session::Session;

constexpr std::string_view kKeptLine = "This extraction was started with --keep-archive; the archive is kept.";

// The archive's state in the stop summary.
std::string stop_state(size_t index, size_t stopped, const Stopped& stop) {
  // With three archives and a stop at index 1, the states read "extracted", then for example
  // "paused, progress saved", then "not started".
  if (index < stopped) return "extracted";
  if (index > stopped) return "not started";
  std::string state = stop.status == code(ExitStatus::Paused) ? "paused" : "not extracted";
  if (stop.progress_saved) state += ", progress saved";
  return state;
}

// Whether the archive now has a journal; a failed resolution counts as none.
bool has_progress(const fs::path& argument) {
  auto resolved = session::resolve_archive(argument);
  return resolved && journal::journal_exists(resolved->state);
}

// For a journal with only the closing steps left, so no engine run and no progress bar. Warnings
// are printed even when quiet.
Result<ExtractOutcome> finish_only(journal::Journal& journal, const journal::StatePaths& state) {
  const std::vector<std::string> warnings = CVX_TRY(engine::finish_extraction(journal, state));
  for (const std::string& warning : warnings) err_line("warning: " + warning);
  if (journal.keep && !QUIET) out_line(kKeptLine);
  if (!QUIET)
    out_line(fmt::format("{} Files are in {}.", styled(stdout, Style::Success, "Extraction complete."),
                         journal.output.string()));
  return ExtractOutcome{Completed{}};
}

// Takes over the archive and the journal, which both move into the engine's parameters.
ExtractOutcome run(archive::ArchivePtr archive, journal::Journal journal, const journal::StatePaths& state,
                   const ExtractRequest& request) {
  ProgressBar bar = new_progress_bar(journal.total_size, "Extracting");
  const uint64_t remaining = engine::remaining_bytes(*archive).first;
  // Starts the bar at what earlier runs wrote: a total of 100 with 30 remaining starts at 70. The
  // comparison guards the unsigned subtraction, so a remainder above the total starts at 0 instead
  // of wrapping round.
  bar.set_position(journal.total_size > remaining ? journal.total_size - remaining : 0);
  if (!journal.keep) bar.set_message("archive: " + util::format_size(journal.committed_len));
  // These values are read now because the archive and the journal are moved away below and the
  // closing message still needs them.
  const uint64_t entries = entry_count(*archive);
  const bool keep = journal.keep;
  const fs::path output = journal.output;

  engine::RunParams params;
  params.archive = std::move(archive);
  params.journal = std::move(journal);
  params.paths = state;
  // The engine gets the address of the global flag, so a signal that arrives during the run
  // reaches it directly.
  params.pause = &PAUSE_REQUESTED;
  params.on_written = [bar](uint64_t n) mutable { bar.inc(n); };
  params.on_archive_size = [bar](uint64_t length) mutable { bar.set_message("archive: " + util::format_size(length)); };
  params.reserve = request.keep_free;
  engine::RunOutcome outcome = engine::run_extraction(std::move(params));
  // Cleared before any of the messages below are printed.
  bar.finish_and_clear();

  if (auto* finished = std::get_if<engine::Finished>(&outcome)) {
    for (const std::string& warning : finished->warnings) err_line("warning: " + warning);
    if (!QUIET)
      out_line(fmt::format("{} {} in {}. {}", styled(stdout, Style::Success, "Extraction complete:"),
                           entries_text(entries), output.string(),
                           keep ? "The archive was kept." : "The archive was removed."));
    return Completed{};
  }
  if (const auto* paused = std::get_if<engine::Paused>(&outcome)) {
    // With several archives the hint is left to the summary in run_extract().
    if (!request.several && !QUIET) {
      out_line("Extraction paused. Run the same command to resume.");
      if (paused->again > 0)
        out_line(fmt::format("The last {} extracted had no resume point yet and will be extracted again.",
                             util::format_size(paused->again)));
    }
    return Stopped{true, code(ExitStatus::Paused)};
  }
  // Neither finished nor paused leaves only a failure; std::get would throw for anything else.
  const auto& failed = std::get<engine::Failed>(outcome);
  const uint8_t status = is_password_error(failed.error) ? code(ExitStatus::Password) : code(ExitStatus::Failure);
  print_error_line(failed.error);
  if (failed.undone) {
    // Nothing is left to resume, so a second Ctrl+C from here on must not claim saved progress.
    PROGRESS_SAVED.store(false);
    if (!request.several) err_line("Nothing was extracted, and the archive was not modified.");
    return Stopped{false, status};
  }
  if (failed.error.has<corvexia::Damaged>()) {
    // Running again would stop at the same damage: resuming is not offered.
    if (!request.several) err_line("The archive is damaged there, so running the same command again stops at the same place.");
    return Stopped{false, code(ExitStatus::Damaged)};
  }
  if (!request.several) err_line("Progress is saved. Run the same command to resume.");
  return Stopped{true, status};
}

Result<ExtractOutcome> resume(Session::Resume& s, const journal::StatePaths& state, const ExtractRequest& request) {
  // Whether the archive is kept was fixed when the extraction started. The flag cannot be added
  // later, but leaving it out later does not lose it, as the kept line below tells the user.
  if (request.keep_archive && !s.journal.keep) return fail(session::error_cannot_keep());
  // Files this extraction did not leave are only replaced or kept when that is requested.
  const std::vector<archive::RelPath> foreign = CVX_TRY(engine::find_foreign_files(*s.archive, s.journal.output));
  // This refusal and the space check come before the first step that removes or replaces files.
  if (!foreign.empty() && !request.replace && !request.skip_existing)
    return fail(foreign_files_error(s.journal.output, foreign.front(), foreign.size()));
  if (s.journal.keep && !request.keep_archive && !QUIET) out_line(kKeptLine);
  // A false result means too little space. The journal exists already, so the outcome counts as
  // saved progress.
  if (!CVX_TRY(print_space_plan(*s.archive, s.journal.output, &s.journal, request.keep_free, s.journal.keep)))
    return ExtractOutcome{Stopped{true, code(ExitStatus::InsufficientSpace)}};
  CVX_TRY(engine::remove_stale_parts(*s.archive, s.journal.output));
  if (!foreign.empty()) {
    print_existing_note(foreign.size(), request.skip_existing);
    CVX_TRY(session::replace_foreign_files(*s.archive, s.journal, state, foreign, request.skip_existing));
  }
  return run(std::move(s.archive), std::move(s.journal), state, request);
}

Result<ExtractOutcome> start_new(Session::New& s, const journal::StatePaths& state, const ExtractRequest& request) {
  archive::Archive& archive = *s.archive;
  CVX_TRY(check_in_place_hazard(archive, request.keep_archive));
  // Lists the existing files that the extraction would meet. An empty plan needs neither --replace
  // nor --skip-existing.
  const engine::replace::ReplacePlan plan = CVX_TRY(engine::replace::plan_replacement(archive, s.output));
  if (!plan.empty() && !request.replace && !request.skip_existing)
    return fail(existing_files_error(s.output, plan.front(), plan.size()));
  // The null journal marks a fresh start: no earlier progress is counted, and stopping here leaves
  // none.
  if (!CVX_TRY(print_space_plan(archive, s.output, nullptr, request.keep_free, request.keep_archive)))
    return ExtractOutcome{Stopped{false, code(ExitStatus::InsufficientSpace)}};
  if (!plan.empty()) print_existing_note(plan.size(), request.skip_existing);
  if (request.verify_first) {
    if (auto verified = verify_first(archive); !verified) {
      print_error_line(verified.error());
      return ExtractOutcome{Stopped{false, verification_code(verified.error())}};
    }
  }
  // There are three results: an error, success without a checksum file, and success with the path
  // of the file that was checked.
  auto sfv = check_sfv(*archive.storage);
  if (!sfv) {
    print_error_line(sfv.error());
    // A check that fails after a pause was requested counts as paused (130) and not as damage (4).
    return ExtractOutcome{Stopped{false, pause_requested() ? code(ExitStatus::Paused) : code(ExitStatus::Damaged)}};
  }
  if (*sfv && !QUIET)
    out_line(fmt::format("{} volumes verified against {}.", styled(stdout, Style::Success, "Checksums match:"),
                         (*sfv)->filename().string()));
  // Asked after all the checks, so the user confirms only an extraction that can start. A kept
  // archive needs no question.
  if (!request.yes && !request.keep_archive) CVX_TRY(confirm_extraction(session::describe_archive(archive), s.output));

  // No policy means no file was in the way or allowed to be. Skipping passes the plan along as the
  // files to leave, replacing passes an empty policy, and skipping wins if both are set.
  std::optional<session::ReplacePolicy> policy;
  if (request.skip_existing)
    policy = session::ReplacePolicy{plan, {}};
  else if (request.replace)
    policy = session::ReplacePolicy{};
  journal::Journal journal =
      CVX_TRY(session::start_extraction(archive, state, s.output, request.keep_archive, policy));
  // Set only after start_extraction() has succeeded; before that the closing line of a second
  // Ctrl+C has to say that the archive was not modified.
  PROGRESS_SAVED.store(true);
  return run(std::move(s.archive), std::move(journal), state, request);
}

}  // namespace

Result<void> confirm_extraction(const std::string& display_name, const fs::path& destination) {
  // Without a terminal there is nobody to ask, so this fails instead of reading an answer from a
  // pipe.
  if (::isatty(STDIN_FILENO) != 1)
    return fail("Corvexia removes the archive during extraction; pass --yes to confirm, or --keep-archive to keep it");
  out(fmt::format("\nExtract to {} and remove {} during extraction? [y/N] ", destination.string(),
                  styled(stdout, Style::Heading, display_name)));
  if (std::fflush(stdout) != 0) return fail(Error::last_os().context("writing to standard output"));
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (std::cin.bad()) return fail(Error::last_os().context("reading standard input"));
    line.clear();  // end of input: an empty answer
  }
  if (!valid_utf8(line)) return fail("the answer is not valid UTF-8");
  const std::string_view answer = trim_white_space(line);
  // Only these three spellings agree. "YES", "Yes" and an empty line all cancel.
  if (answer == "y" || answer == "Y" || answer == "yes") return {};
  return fail("extraction cancelled. The archive was not modified");
}

Result<ExtractOutcome> extract_one(const fs::path& argument, std::optional<fs::path> output,
                                   std::optional<std::string> password, const ExtractRequest& request) {
  // Refused before the session is opened.
  if (request.keep_archive) {
    session::ResolvedArchive resolved = CVX_TRY(session::resolve_archive(argument));
    CVX_TRY(session::refuse_keep_over_journal(resolved));
  }
  // Clears what the previous archive of the same command left behind, before opening can take time
  // or fail.
  PROGRESS_SAVED.store(false);
  OpenedSession opened = CVX_TRY(open_with_password(argument, std::move(output), true, std::move(password)));
  // A journal already holds the progress of a run that is finished or resumed.
  if (!std::holds_alternative<Session::New>(opened.session.value)) PROGRESS_SAVED.store(true);
  if (auto* finish = std::get_if<Session::Finish>(&opened.session.value))
    return finish_only(finish->journal, opened.state);
  if (auto* resumed = std::get_if<Session::Resume>(&opened.session.value))
    return resume(*resumed, opened.state, request);
  // The two other kinds were handled above, so only a new extraction is left.
  return start_new(std::get<Session::New>(opened.session.value), opened.state, request);
}

Result<uint8_t> run_extract(const Extract& e) {
  const std::vector<fs::path> archives = CVX_TRY(resolve_archives(e.target.archives));
  const size_t n = archives.size();
  // With several archives, all are looked up before the first is touched, so a mistyped name does
  // not surface halfway through. A readable journal is enough, since the archive itself may
  // already be gone when only the closing steps remain.
  if (n >= 2) {
    for (const fs::path& archive : archives) {
      session::ResolvedArchive resolved = CVX_TRY(session::resolve_archive(archive));
      if (!metadata_readable(resolved.archive) && !metadata_readable(resolved.state.journal))
        return failf("{} does not exist. No archive was extracted", resolved.archive.string());
    }
  }
  // Installed before the first extraction, so that threads started later inherit the blocked
  // signals.
  CVX_TRY(install_ctrl_c_handler());

  // The last field tells the steps below that a summary follows, which silences their own hints on
  // resuming.
  const ExtractRequest request{e.space.keep_free, e.keep.keep_archive, e.existing.replace, e.existing.skip_existing,
                               e.verify_first,    e.yes,               n >= 2};
  // Declared outside the loop because the summary needs the index of the archive that stopped.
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
      // An error says nothing about saved progress, so the journal is looked up again. Braces
      // evaluate from left to right: the lookup happens before the error is printed.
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
  // Printed even when quiet. A stop at k = 1 of three archives reads "Stopped at archive 2 of 3."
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

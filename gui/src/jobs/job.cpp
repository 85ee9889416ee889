/*
 * Runs one extract, test or restore job and reports it to the UI thread as a stream of events.
 * run_job builds a JobRun, which picks the run_kind overload for the job, and each overload ends
 * through post or failed with a final event. An extraction resolves the archive, opens or reuses a
 * session, then finishes, resumes or starts according to the kind of session; resumed and new runs
 * meet in run_engine. Running byte counts go into the shared JobControl, which also carries the
 * pause request back to the job.
 */
#include "jobs/job.h"

#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "journal/journal.h"
#include "jobs/progress.h"
#include "engine/replace.h"
#include "restore/restore.h"
#include "session/opening.h"
#include "archive/sfv.h"
#include "archive/verify.h"
#include "platform/platform.h"
#include "engine/leftovers.h"

namespace corvexia::gui {
namespace {

using session::Session;

// Marks a step that writes, for as long as it lives.
class WritingStep {
 public:
  explicit WritingStep(JobControl& control) : control_(control) { control_.writing.store(true); }
  // Clearing the flag in the destructor covers early returns and exceptions too; a flag left set
  // would keep a closing window waiting for a step that is over.
  ~WritingStep() { control_.writing.store(false); }
  WritingStep(const WritingStep&) = delete;
  WritingStep& operator=(const WritingStep&) = delete;

 private:
  JobControl& control_;
};

uint64_t entry_count(const archive::Archive& archive) {
  uint64_t n = 0;
  for (const archive::Unit& unit : archive.units) n += unit.entries.size();
  return n;
}

std::optional<std::string> joined_warnings(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return std::nullopt;
  std::string text;
  for (const std::string& w : warnings) {
    if (!text.empty()) text += '\n';
    text += w;
  }
  return text;
}

// A failed verification under `context`: the context, then the listed problems. The count that
// heads the list ("1 damaged:") is left out when every problem is listed, where it would only say
// "damaged" again; with more problems than are listed it stays as how many there are.
Error verification_failure(Error error, std::string_view context) {
  const std::string text = error.chain();
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  constexpr std::string_view kHeader = " damaged:";
  // Text that does not start with a number and this header is kept whole and only gains the
  // context. The limit of 18 digits keeps std::stoull in range, since a uint64_t holds any
  // 18-digit number.
  if (digits == 0 || digits > 18 || text.compare(digits, kHeader.size(), kHeader) != 0)
    return std::move(error).context(std::string(context));
  const uint64_t count = std::stoull(text.substr(0, digits));
  std::string lead(context);
  if (count > archive::verify::kListedFailures)
    lead += fmt::format(" ({} problems, the first {} listed)", count, archive::verify::kListedFailures);
  // Under the context "the archive is damaged", "2 damaged: a, b" becomes "the archive is damaged:
  // a, b" when 2 is within kListedFailures. The error is built anew from text, so it goes through
  // damaged(): failed() looks for Damaged.
  return damaged(Error::msg(lead + ":" + text.substr(digits + kHeader.size())));
}

// One run of one job: the road from the first event to the final one.
class JobRun {
 public:
  JobRun(const Job& job, const JobControlPtr& control, const PostEvent& post, const AskPassword& ask_password,
         const AskReplace& ask_replace)
      : job_(job), control_(*control), control_ptr_(control), post_(post), ask_password_(ask_password),
        ask_replace_(ask_replace) {}

  void run() {
    try {
      std::visit([this](const auto& j) { run_kind(j); }, job_);
    } catch (const std::exception& e) {
      failed(Error::msg(e.what()));
    } catch (...) {
      failed(Error::msg("the job failed unexpectedly"));
    }
  }

 private:
  void post(JobEvent event) {
    if (final_posted_) return;
    // The event has to be examined before the next line moves it away. Once a final event is
    // recorded, later ones are dropped, so an exception after the end cannot produce a second
    // ending.
    final_posted_ = is_final(event);
    post_(std::move(event));
  }

  // F: every failure of every kind of job.
  void failed(const Error& error) {
    bool saved = false;
    std::string message;
    if (std::holds_alternative<ExtractJob>(job_)) {
      // Resolved again from the job, because a failure can come before run_kind has resolved
      // anything. The other kinds of job leave saved false.
      auto resolved = session::resolve_archive(job_archive(job_));
      // Damage found during the run stops a resume at the same place.
      saved = resolved && journal::journal_exists(resolved->state) && !error.has<Damaged>();
    }
    const bool password = error.has<PasswordNeeded>() || error.has<WrongPassword>();
    if (password && std::holds_alternative<TestJob>(job_))
      message = "Test cancelled. The archive was not modified.";
    else if (password && std::holds_alternative<ExtractJob>(job_))
      message = "Extraction cancelled. The archive was not modified.";
    else
      message = progress::trim_end_owned(error.chain());
    const bool retryable = !error.has<corvexia::Damaged>() && !error.has<Unsupported>();
    post(event::Failed{std::move(message), saved, retryable});
  }

  Result<session::OpenedSession> open(const session::ResolvedArchive& resolved, const std::optional<fs::path>& output,
                                       bool extracting, const std::optional<std::string>& password) {
    auto opened = session::open_with_password(resolved, output, extracting, password, control_.reading,
                                              [this](bool incorrect) { return ask_password_(incorrect); });
    // Reported only when the password that worked is not the one the job came with.
    if (opened && opened->password && opened->password != password)
      post(event::PasswordAccepted{*opened->password});
    return opened;
  }

  // The SFV check; true when the job goes on. A pause during it ends the job paused.
  bool check_sfv(storage::Storage& storage) {
    auto checked = archive::sfv::verify_sfv(storage, [this] { return control_.pause.load(); });
    if (checked) return true;
    // An interrupted check also comes back as an error, so the pause flag is what separates a
    // pause from a failed check.
    if (control_.pause.load())
      post(event::Paused{});
    else
      failed(checked.error());
    return false;
  }

  Result<void> verify_all_entries(const archive::Archive& archive) {
    // Both counters are set before the event goes out, so that the Verifying phase does not begin
    // with figures from an earlier step.
    control_.done.store(0);
    control_.total.store(engine::remaining_bytes(archive).first);
    post(event::Verifying{});
    const archive::verify::ProgressCallback count = [this](uint64_t n) { control_.done.fetch_add(n); };
    return archive::verify::verify_entries(archive, count);
  }

  void run_kind(const RestoreJob& job) {
    post(event::Checking{});
    // Not a step that must finish: a restore cut off is undone by the next opening of the archive.
    auto restored = restore::restore_archive(job.archive, std::nullopt);
    if (!restored) return failed(restored.error());
    // The first two outcomes both give a Restored event and differ in its last field, discarded.
    // The third is reported like a completed extraction.
    if (const auto* r = std::get_if<restore::Restored>(&*restored))
      post(event::Restored{r->output, r->entries, r->replaced_left, false});
    else if (const auto* d = std::get_if<restore::Discarded>(&*restored))
      post(event::Restored{d->output, d->entries, d->replaced_left, true});
    else if (const auto* f = std::get_if<restore::Finished>(&*restored))
      post(event::Extracted{f->output, joined_warnings(f->warnings), f->kept});
  }

  void run_kind(const TestJob& job) {
    post(event::Checking{});
    auto resolved = resolve_present_archive(job.archive);
    if (!resolved) return failed(resolved.error());
    auto opened = open(*resolved, std::nullopt, false, job.password);
    if (!opened) return failed(opened.error());
    // A test needs a new session. The other kinds belong to an extraction already under way, so
    // they are refused instead of being verified in part.
    auto* fresh = std::get_if<Session::New>(&opened->session.value);
    if (fresh == nullptr) return failed(Error::msg(std::string(kCannotTestPartial)));
    const archive::Archive& archive = *fresh->archive;
    if (!check_sfv(*archive.storage)) return;
    if (auto verified = verify_all_entries(archive); !verified)
      return failed(verification_failure(std::move(verified).error(), "the archive is damaged"));
    post(event::Tested{entry_count(archive)});
  }

  // For a new extraction, everything that can refuse, ask a question or find too little space
  // comes before start_extraction. Keep that order: a cancelled question or a failed check must
  // end the job before replaced files are set aside.
  void run_kind(const ExtractJob& job) {
    post(event::Checking{});
    auto resolved = resolve_present_archive(job.archive);
    if (!resolved) return failed(resolved.error());
    if (job.keep_archive) {
      if (auto refused = session::refuse_keep_over_journal(*resolved); !refused) return failed(refused.error());
    }
    const std::optional<fs::path> asked_output = job.extract_here ? std::nullopt : job.destination;
    Result<std::optional<Session>> reused = reuse_opened(job, *resolved, asked_output);
    if (!reused) return failed(reused.error());
    // Opening may undo an interrupted restore, which the next opening redoes when it is cut off;
    // it may also wait on the password question. Neither keeps a close waiting.
    Result<session::OpenedSession> opened = [&]() -> Result<session::OpenedSession> {
      if (*reused) return session::OpenedSession{std::move(**reused), job.password};
      return open(*resolved, asked_output, true, job.password);
    }();
    if (!opened) return failed(opened.error());
    const journal::StatePaths& state = resolved->state;

    if (auto* finish = std::get_if<Session::Finish>(&opened->session.value)) {
      WritingStep writing(control_);
      auto warnings = engine::finish_extraction(finish->journal, state);
      if (!warnings) return failed(warnings.error());
      return post(event::Extracted{finish->journal.output, joined_warnings(*warnings), finish->journal.keep});
    }
    if (auto* resumed = std::get_if<Session::Resume>(&opened->session.value)) {
      // The journal decides whether the archive is kept. The opposite mismatch is allowed: a run
      // begun with keep goes on keeping it, whatever the job says, because the plan and the engine
      // use journal.keep.
      if (job.keep_archive && !resumed->journal.keep) return failed(session::error_cannot_keep());
      auto plan = engine::plan_space(*resumed->archive, resumed->journal.output, true, job.keep_free,
                                     resumed->journal.keep);
      if (!plan) return failed(plan.error());
      if (!plan->fits) return post(event::InsufficientSpace{*plan});
      post(event::SpacePlan{*plan});
      // Only removes leftover work files: safe to cut off at any point.
      if (auto removed = engine::remove_stale_parts(*resumed->archive, resumed->journal.output); !removed)
        return failed(removed.error());
      return run_engine(std::move(resumed->archive), std::move(resumed->journal), state, job);
    }
    auto& fresh = std::get<Session::New>(opened->session.value);
    archive::Archive& archive = *fresh.archive;
    fs::path output = fresh.output;
    // Avoids a needless folder level. If the session chose /data/photos and the archive holds a
    // single top folder, the output becomes /data, and that folder lands directly in it. The new
    // place must pass check_destination first.
    if (job.extract_here && output.has_parent_path() && session::has_single_top_folder(archive)) {
      auto checked = session::check_destination(archive, output.parent_path());
      if (!checked) return failed(checked.error());
      output = std::move(*checked);
    }
    if (!job.keep_archive) {
      if (auto hazard = session::describe_in_place_hazard(archive)) {
        return failed(Error::fmt(
            "{}. Turn off \"Remove the archive during extraction\" to extract it and keep the archive", *hazard));
      }
    }
    auto existing = engine::replace::plan_replacement(archive, output);
    if (!existing) return failed(existing.error());
    std::optional<ReplaceDecisions> decisions;
    // Without existing files nobody is asked and decisions stays none.
    if (!existing->empty()) {
      decisions = ask_replace_(*existing, output, !job.keep_archive);
      if (!decisions) return failed(Error::msg(std::string(kReplaceCancelled)));
    }
    auto plan = engine::plan_space(archive, output, false, job.keep_free, job.keep_archive);
    if (!plan) return failed(plan.error());
    if (!plan->fits) return post(event::InsufficientSpace{*plan});
    post(event::SpacePlan{*plan});
    if (!check_sfv(*archive.storage)) return;
    if (job.verify_first) {
      if (auto verified = verify_all_entries(archive); !verified)
        return failed(verification_failure(std::move(verified).error(), "the archive is damaged; no files were extracted"));
      // verify_entries is given only a progress callback, so a pause asked for while it runs takes
      // effect here.
      if (control_.pause.load()) return post(event::Paused{});
    }
    // The lambda limits the writing flag to start_extraction. Held any longer, it would cover the
    // whole engine run, and a closing window would wait for all of it.
    Result<journal::Journal> started = [&] {
      WritingStep writing(control_);
      return session::start_extraction(archive, state, output, job.keep_archive, decisions);
    }();
    if (!started) return failed(started.error());
    // The reference `archive` points into fresh.archive, so it must not be used after this move.
    run_engine(std::move(fresh.archive), std::move(*started), state, job);
  }

  // The session of the archive the window opened, taken from its slot (waiting for a plan worker
  // that reads it): none when there is none or it cannot be reused, and the window's copy is let
  // go before the archive is opened again.
  Result<std::optional<Session>> reuse_opened(const ExtractJob& job, const session::ResolvedArchive& resolved,
                                              const std::optional<fs::path>& output) {
    if (job.opened == nullptr) return std::optional<Session>();
    archive::ArchivePtr archive;
    std::optional<session::PartsSnapshot> parts;
    {
      // The archive, its snapshot and the poisoned mark are read under one lock, so they belong
      // together. A poisoned archive is dropped, and the job then opens the files afresh.
      std::lock_guard lock(job.opened->lock);
      archive = std::move(job.opened->archive);
      parts = std::move(job.opened->parts);
      if (job.opened->poisoned) archive.reset();
    }
    if (archive == nullptr || !parts) return std::optional<Session>();
    archive->storage->set_progress(control_.reading);
    return session::reuse_for_extraction(std::move(archive), *parts, resolved.archive, resolved.state, output);
  }

  // R: the engine run of a new or resumed extraction.
  void run_engine(archive::ArchivePtr archive, journal::Journal journal, const journal::StatePaths& state,
                  const ExtractJob& job) {
    const uint64_t remaining = engine::remaining_bytes(*archive).first;
    control_.total.store(journal.total_size);
    // A resumed run starts where the last one stopped: with a total_size of 1000 and 400 bytes
    // remaining, done starts at 600. The comparison keeps the unsigned subtraction from wrapping.
    control_.done.store(journal.total_size > remaining ? journal.total_size - remaining : 0);
    if (!journal.keep) control_.archive_length.store(journal.committed_len);
    // Copied now because the journal is moved into params below, while the final event still needs
    // both values.
    const fs::path output = journal.output;
    const bool keep = journal.keep;
    post(event::Extracting{output, keep});

    engine::RunParams params;
    params.archive = std::move(archive);
    params.journal = std::move(journal);
    params.paths = state;
    params.pause = &control_.pause;
    // The callbacks hold their own shared pointer, so the counters live as long as the callbacks
    // do. Relaxed order is enough for figures that are only displayed.
    params.on_written = [control = control_ptr_](uint64_t n) { control->done.fetch_add(n, std::memory_order_relaxed); };
    params.on_archive_size = [control = control_ptr_](uint64_t length) {
      control->archive_length.store(length, std::memory_order_relaxed);
    };
    params.reserve = job.keep_free;
    engine::RunOutcome outcome = engine::run_extraction(std::move(params));
    if (auto* finished = std::get_if<engine::Finished>(&outcome)) {
      control_.archive_length.store(0);
      return post(event::Extracted{output, joined_warnings(finished->warnings), keep});
    }
    if (std::holds_alternative<engine::Paused>(outcome)) return post(event::Paused{});
    failed(std::get<engine::Failed>(outcome).error);
  }

  // References to the arguments of run_job, valid because the JobRun is a temporary that ends
  // inside that call.
  const Job& job_;
  JobControl& control_;
  const JobControlPtr& control_ptr_;
  const PostEvent& post_;
  const AskPassword& ask_password_;
  const AskReplace& ask_replace_;
  bool final_posted_ = false;
};

}  // namespace

const fs::path& job_archive(const Job& job) {
  // The explicit return type matters: with a deduced one the lambda would return a copy, and the
  // function a reference to a dead temporary.
  return std::visit([](const auto& j) -> const fs::path& { return j.archive; }, job);
}

Result<session::ResolvedArchive> resolve_present_archive(const fs::path& archive) {
  session::ResolvedArchive resolved = CVX_TRY(session::resolve_archive(archive));
  // If both the first volume and the journal are absent, the error reported is the one for the
  // archive, not the one for the journal.
  if (auto first = platform::stat_path(resolved.archive, true); !first) {
    if (!platform::stat_path(resolved.state.journal, true))
      return fail(std::move(first).error().context(fmt::format("resolving {}", archive.string())));
  }
  return resolved;
}

bool is_final(const JobEvent& event) {
  // A new event type that ends a job has to be added here, as JobRun::post would otherwise let
  // more events follow it.
  return std::holds_alternative<event::InsufficientSpace>(event) || std::holds_alternative<event::Paused>(event) ||
         std::holds_alternative<event::Extracted>(event) || std::holds_alternative<event::Tested>(event) ||
         std::holds_alternative<event::Restored>(event) || std::holds_alternative<event::Failed>(event);
}

// Meant for the time between jobs: a running job would lose its counts and a pause already asked
// for. The writing flag is left to WritingStep.
void JobControl::reset() {
  done.store(0);
  total.store(0);
  archive_length.store(0);
  pause.store(false);
  reading->read.store(0);
  reading->total.store(0);
}

void run_job(const Job& job, const JobControlPtr& control, const PostEvent& post_event,
             const AskPassword& ask_password, const AskReplace& ask_replace) {
  // std::exchange empties the member, so the callback runs for this job and not again at the next
  // start. The local copy dies with the if statement, which releases what it captured before the
  // job begins.
  if (std::function<void()> before = std::exchange(control->before_open, {})) before();
  JobRun(job, control, post_event, ask_password, ask_replace).run();
}

}  // namespace corvexia::gui

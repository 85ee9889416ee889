/*
 * Implements the check, list and test subcommands, which inspect archives and report on them. Each
 * hands walk a function for a single archive; that function opens it, branches on whether its
 * session is new, resumable or only left to finish, and returns an exit code. A problem with one
 * archive is reported on the spot and becomes its code, so the walk goes on, while a failure to
 * resolve the arguments ends the run before any archive is opened. QUIET drops the headings, notes
 * and summaries written here, but not the listing itself.
 */
#include "listing.h"

#include <functional>
#include <variant>

#include <fmt/core.h>

#include "checks.h"
#include "console.h"
#include "open.h"
#include "platform/platform.h"
#include "engine/replace.h"
#include "engine/space_plan.h"
#include "session/opening.h"
#include "util/format.h"

namespace corvexia::cli {
namespace {

using session::Session;

// The walk every inspection subcommand shares: the archives resolved, a separation before each
// but the first (with the archive path as heading when `headings`), each archive's own code, and
// the first non-zero code at the end.
Result<uint8_t> walk(const std::vector<fs::path>& arguments, bool headings,
                     const std::function<uint8_t(const fs::path&)>& one, size_t* count = nullptr) {
  // Resolving comes first and as a whole, so an error here returns before `one` has run. `count`
  // receives the number of resolved archives, which need not equal the number of arguments.
  const std::vector<fs::path> archives = CVX_TRY(resolve_archives(arguments));
  if (count != nullptr) *count = archives.size();
  uint8_t status = 0;
  for (size_t k = 0; k < archives.size(); ++k) {
    if (archives.size() >= 2 && !QUIET) {
      if (k > 0) out_line("");
      if (headings) out_line(styled(stdout, Style::Heading, archives[k].string()));
    }
    const uint8_t code = one(archives[k]);
    // Later codes don't replace an earlier failure: archives returning 0, 4 and 3 give 4.
    if (status == 0) status = code;
  }
  return status;
}

// The note on files already at the destinations; a replacement plan that fails says nothing.
void existing_files_note(const archive::Archive& archive, const fs::path& output, bool replace) {
  // The plan is made only to count the files and is not carried out. The note has no effect on the
  // exit code.
  auto plan = engine::replace::plan_replacement(archive, output);
  if (!plan || plan->empty() || QUIET) return;
  const uint64_t n = plan->size();
  const std::string note =
      replace ? fmt::format("note: {} will be replaced", existing_files_text(n))
              : fmt::format("note: {} in the destination; extract with --replace to replace existing files",
                            n == 1 ? std::string("1 file already exists") : fmt::format("{} files already exist", n));
  out_line("  " + styled(stdout, Style::Note, note));
}

uint8_t plan_code(bool fits) { return fits ? code(ExitStatus::Success) : code(ExitStatus::InsufficientSpace); }

// What check says when only the finishing step of an extraction is left.
uint8_t finish_only_note() {
  if (!QUIET) out_line("All entries are already extracted. Run extract to complete the cleanup.");
  return code(ExitStatus::Success);
}

// list and test have nothing left to show or verify then: a failure, so that a script does not
// take the archive for listed or verified.
uint8_t finish_only_refusal() {
  return report_error(Error::msg("all entries are already extracted. Run extract to complete the cleanup"));
}

// For a new extraction the refusals come before the space plan, so no plan is printed for an
// archive that could not be extracted anyway. Not fitting is a result with its own code, separate
// from an error while making the plan.
uint8_t check_one(const Check& c, const fs::path& path) {
  auto opened = open_with_password(path, c.target.output, false, c.target.secret.password);
  if (!opened) return report_error(opened.error());
  Session& s = opened->session;
  if (auto* n = std::get_if<Session::New>(&s.value)) {
    if (auto hazard = check_in_place_hazard(*n->archive, c.keep.keep_archive); !hazard)
      return report_error(hazard.error());
    // The session of an inspection lets every name through; an extraction would refuse these.
    if (auto lengths = session::check_path_lengths(*n->archive, n->output); !lengths)
      return report_error(lengths.error());
    auto fits = print_space_plan(*n->archive, n->output, nullptr, c.space.keep_free, c.keep.keep_archive);
    if (!fits) return report_error(fits.error());
    existing_files_note(*n->archive, n->output, c.existing.replace);
    return plan_code(*fits);
  }
  if (auto* r = std::get_if<Session::Resume>(&s.value)) {
    // Keeping the archive can't be requested halfway through an extraction that removes it. The
    // reverse is accepted: a journal that keeps the archive goes on doing so without the option.
    if (c.keep.keep_archive && !r->journal.keep) return report_error(session::error_cannot_keep());
    // The output folder and the keep mode come from the journal rather than the command line, so
    // the plan describes the extraction that would be resumed.
    auto fits = print_space_plan(*r->archive, r->journal.output, &r->journal, c.space.keep_free, r->journal.keep);
    if (!fits) return report_error(fits.error());
    return plan_code(*fits);
  }
  return finish_only_note();
}

// The pointer is borrowed from the session and is valid only while that session lives. It is null
// when only the finishing step is left.
const archive::Archive* listed_archive(const Session& s) {
  if (auto* n = std::get_if<Session::New>(&s.value)) return n->archive.get();
  if (auto* r = std::get_if<Session::Resume>(&s.value)) return r->archive.get();
  return nullptr;
}

uint8_t list_one(const List& l, const fs::path& path) {
  auto opened = open_with_password(path, std::nullopt, false, l.secret.password);
  if (!opened) return report_error(opened.error());
  const archive::Archive* archive = listed_archive(opened->session);
  if (archive == nullptr) return finish_only_refusal();
  // Printed even with QUIET, as the listing is the result that was asked for; only the summary
  // below is dropped.
  out(listing_text(*archive));
  if (QUIET) return code(ExitStatus::Success);
  const bool partial = std::holds_alternative<Session::Resume>(opened->session.value);
  out_line(styled(stdout, Style::Note, partial ? partial_summary(*archive) : listing_summary(*archive)));
  return code(ExitStatus::Success);
}

// Tests only an archive on which no extraction has started. The volume checksums are compared
// first, then the entries are verified, and the first failure ends the test of this archive.
uint8_t test_one(const Test& t, const fs::path& path) {
  auto opened = open_with_password(path, std::nullopt, false, t.secret.password);
  if (!opened) return report_error(opened.error());
  // Checked before the test for a new session, which would otherwise give this state the message
  // for a partial extraction.
  if (std::holds_alternative<Session::Finish>(opened->session.value)) return finish_only_refusal();
  auto* n = std::get_if<Session::New>(&opened->session.value);
  if (n == nullptr) {
    return report_error(Error::msg(
        "this archive is partially extracted and cannot be tested. Run extract to resume it, or restore to undo it"));
  }
  const archive::Archive& archive = *n->archive;
  // An error here gives the damaged code whatever its cause. A result without a path prints
  // nothing and the test continues with the entries.
  auto sfv = check_sfv(*archive.storage);
  if (!sfv) {
    print_error_line(sfv.error());
    return code(ExitStatus::Damaged);
  }
  if (*sfv && !QUIET) {
    out_line(fmt::format("{} volumes verified against {}.", styled(stdout, Style::Success, "Checksums match:"),
                         (*sfv)->filename().string()));
  }
  if (auto verified = verify_first(archive); !verified) {
    print_error_line(verified.error());
    // Unlike the checksum failure above, the code depends on the error that verification returned.
    return verification_code(verified.error());
  }
  if (!QUIET)
    out_line(fmt::format("{} {} verified.", styled(stdout, Style::Success, "Test passed:"),
                         entries_text(entry_count(archive))));
  return code(ExitStatus::Success);
}

}  // namespace

// Units are walked from last to first, but the entries inside each stay in order: units holding
// (a, b) and (c) are listed as c, a, b.
std::string listing_text(const archive::Archive& archive) {
  const auto note = [](std::string_view text) { return styled(stdout, Style::Note, text); };
  // Sizes are right-aligned in 10 columns followed by two spaces. Rows for folders and links
  // format an empty string to the same width, so the names stay aligned.
  std::string text = styled(stdout, Style::Heading, fmt::format("{:>10}  Name", "Size")) + "\n";
  for (auto unit = archive.units.rbegin(); unit != archive.units.rend(); ++unit) {
    for (const archive::Entry& e : unit->entries) {
      const std::string path = e.path.str();
      switch (e.kind.tag) {
        case archive::EntryKind::File:
          text += fmt::format("{:>10}  {}\n", util::format_size(e.size), path);
          break;
        case archive::EntryKind::Folder:
          text += fmt::format("{:>10}  {}/\n", "", path);
          break;
        case archive::EntryKind::Symlink:
          text += fmt::format("{:>10}  {} {}\n", "", path, note("(symlink)"));
          break;
        case archive::EntryKind::HardLink:
          text += fmt::format("{:>10}  {} {}\n", "", path, note(fmt::format("(link to {})", e.kind.target.str())));
          break;
      }
    }
  }
  return text;
}

// The last size is the joined length of all parts, so a split archive shows its total. Without
// storage it is shown as zero.
std::string listing_summary(const archive::Archive& archive) {
  return fmt::format("{}, {} uncompressed, {} {} archive", entries_text(entry_count(archive)),
                     util::format_size(engine::remaining_bytes(archive).first),
                     util::format_size(archive.storage ? archive.storage->joined_length() : 0), archive.format_name);
}

std::string partial_summary(const archive::Archive& archive) {
  // The parts as they are on disk now: cut short, emptied or deleted by the extraction so far.
  uint64_t now = 0;
  if (archive.storage) {
    for (const storage::Part& part : archive.storage->parts()) {
      // A part that can no longer be read from the file system, such as one already deleted, adds
      // nothing: parts of 100 and 40 bytes beside a deleted one give 140.
      if (auto info = platform::stat_path(part.path, false)) now += info->size;
    }
  }
  return fmt::format(
      "{}, {} uncompressed, remain of a partly extracted {} archive (now {}). Run extract to resume it, or restore "
      "to undo it.",
      entries_text(entry_count(archive)), util::format_size(engine::remaining_bytes(archive).first),
      archive.format_name, util::format_size(now));
}

Result<uint8_t> run_check(const Check& c) {
  size_t n = 0;
  // The count is needed for the closing note, which appears for two or more archives whatever
  // their codes. If resolving fails, the function returns here without it.
  const uint8_t status = CVX_TRY(walk(c.target.archives, false, [&](const fs::path& p) { return check_one(c, p); }, &n));
  if (n >= 2 && !QUIET) {
    out_line("");
    out_line(styled(stdout, Style::Note,
                    "Each archive is checked against the space available now. Extracting one changes the space "
                    "available for the next; extract checks each one again just before it starts."));
  }
  return status;
}

// No closing line is needed, since each listing ends with its own summary.
Result<uint8_t> run_list(const List& l) {
  return walk(l.archives, true, [&](const fs::path& p) { return list_one(l, p); });
}

Result<uint8_t> run_test(const Test& t) {
  size_t n = 0;
  const uint8_t status = CVX_TRY(walk(t.archives, true, [&](const fs::path& p) { return test_one(t, p); }, &n));
  // A zero status proves that every archive passed, because walk keeps the first non-zero code. A
  // single archive already has its own line and gets no total.
  if (n >= 2 && status == 0 && !QUIET)
    out_line(styled(stdout, Style::Success, fmt::format("All {} archives passed.", n)));
  return status;
}

}  // namespace corvexia::cli

/*
 * Turns the state of an archive, its disk-space plan and the outcome of verification into console
 * text, refusals and exit codes. Refusals are returned as errors for the caller to report, while
 * notes and the plan are printed here; QUIET drops the note and cuts the plan down to its
 * shortfall lines. print_space_plan gathers the figures and space_plan_text only formats them. The
 * two checks that read the archive's data, verify_first and check_sfv, take their bar down before
 * they return, whether they succeeded or not.
 */
#include "checks.h"

#include <limits>
#include <memory>

#include <fmt/core.h>

#include "console.h"
#include "ctrl_c.h"
#include "progress.h"
#include "session/session.h"
#include "archive/sfv.h"
#include "session/opening.h"
#include "util/format.h"
#include "archive/verify.h"

namespace corvexia::cli {
namespace {

// Compares against the room left instead of adding first, because an unsigned sum would wrap. With
// a at 5 below the maximum and b = 10, 10 > 5 holds and the maximum is returned; a wrapped sum
// would be 4 and make a huge requirement look as if it fits.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string size(uint64_t bytes) { return util::format_size(bytes); }

}  // namespace

std::string entries_text(uint64_t n) { return n == 1 ? "1 entry" : fmt::format("{} entries", n); }

std::string existing_files_text(uint64_t n) {
  return n == 1 ? "1 existing file" : fmt::format("{} existing files", n);
}

namespace {

// "{path} already exists", or "{path} and N other files already exist".
std::string already_exist_text(const fs::path& destination, const archive::RelPath& first, uint64_t count) {
  const std::string path = (destination / first.to_path()).string();
  // The count includes the file that is named, so 3 gives "and 2 other files" and 2 gives "and 1
  // other file". It must be at least 1, since count - 1 wraps on zero.
  return count == 1 ? fmt::format("{} already exists", path)
                    : fmt::format("{} and {} other {} already exist", path, count - 1, count - 1 == 1 ? "file" : "files");
}

}  // namespace

Error existing_files_error(const fs::path& destination, const archive::RelPath& first, uint64_t count) {
  return Error::fmt("{}. Use --replace to replace existing files, or choose another destination",
                    already_exist_text(destination, first, count));
}

Error foreign_files_error(const fs::path& destination, const archive::RelPath& first, uint64_t count) {
  return Error::fmt(
      "{0}, and this extraction did not write {1}. Move {1} away, or run the same command with --replace to replace "
      "{1} or with --skip-existing to keep {1}. Nothing was modified",
      already_exist_text(destination, first, count), count == 1 ? "it" : "them");
}

void print_existing_note(uint64_t count, bool skip_existing) {
  if (QUIET) return;
  const std::string note =
      skip_existing
          ? fmt::format("note: {} will be kept instead of the archive's copies", existing_files_text(count))
          : fmt::format("note: {} will be replaced, and deleted when the extraction completes",
                        existing_files_text(count));
  out_line("  " + styled(stdout, Style::Note, note));
}

uint64_t entry_count(const archive::Archive& archive) {
  uint64_t n = 0;
  for (const archive::Unit& unit : archive.units) n += unit.entries.size();
  return n;
}

Result<void> check_in_place_hazard(const archive::Archive& archive, bool keep) {
  const std::optional<std::string> text = session::describe_in_place_hazard(archive);
  // A hazard matters only when extraction would consume the archive, so keeping it lifts the
  // refusal.
  if (text && !keep) {
    return failf(
        "{}. Run the command again with --keep-archive to extract it and keep the archive, or extract it with "
        "another program",
        *text);
  }
  return {};
}

Result<void> verify_first(const archive::Archive& archive) {
  ProgressBar bar = new_progress_bar(engine::remaining_bytes(archive).first, "Verifying");
  const archive::verify::ProgressCallback advance = [bar](uint64_t n) mutable { bar.inc(n); };
  Result<void> verified = archive::verify::verify_entries(archive, advance);
  // The bar is cleared before the result is examined, so an error is not printed next to a
  // half-filled bar.
  bar.finish_and_clear();
  if (!verified) {
    Error error = std::move(verified).error();
    // The same function that chooses the exit code decides whether the damage wording is added, so
    // message and exit status cannot disagree.
    if (verification_code(error) != code(ExitStatus::Damaged)) return fail(std::move(error));
    return fail(std::move(error).context("the archive is damaged; no files were extracted"));
  }
  return {};
}

uint8_t verification_code(const Error& error) {
  // An error marked both unsupported and damaged counts as damaged, and so does one with neither
  // mark.
  if (error.has<Unsupported>() && !error.has<corvexia::Damaged>()) return code(ExitStatus::Failure);
  return code(ExitStatus::Damaged);
}

Result<std::optional<fs::path>> check_sfv(storage::Storage& storage) {
  std::shared_ptr<archive::ReadProgress> progress = storage.progress();
  // Counters already attached to the storage are reused, so other holders of them keep seeing its
  // reads; new ones are attached only when there are none.
  if (!progress) {
    progress = std::make_shared<archive::ReadProgress>();
    storage.set_progress(progress);
  }
  // Earlier reads through the same storage may have left values here, so both counters go back to
  // zero before the bar starts showing them.
  progress->read.store(0);
  progress->total.store(0);
  ReadingBar bar = start_reading_bar(progress);
  auto result = archive::sfv::verify_sfv(storage, [] { return pause_requested(); });
  stop_reading_bar(bar);
  return result;
}

std::string space_plan_text(const PlanHeading& h, const engine::SpacePlan& p, bool quiet) {
  std::string text;
  const auto line = [&text](std::string_view l) {
    text += l;
    text += '\n';
  };
  const auto dim = [](std::string_view text) { return styled(stdout, Style::Note, text); };
  const auto bold = [](std::string_view text) { return styled(stdout, Style::Heading, text); };
  if (!quiet) {
    line(fmt::format("{}  {} {}, {} uncompressed in {}", bold(h.display_name), size(h.archive_length),
                         h.format_name, size(h.uncompressed), entries_text(h.entries)));
    if (h.resuming)
      line(fmt::format("  resuming: {} of {} remaining", size(h.resuming->first), size(h.resuming->second)));
    line(fmt::format("  available                    {}", size(p.available)));
    // Built ahead of the branches because both print it, in the second one after the figure for a
    // standard extraction, so the two can be compared.
    const std::string required = fmt::format("  required                     {} {}", bold(size(p.required)),
                                             dim(fmt::format("(+{} reserved)", size(p.reserved))));
    if (p.keep_archive) {
      line(required);
      line("  " + dim("note: the archive is kept, so space is required for all extracted files"));
    } else {
      line(fmt::format("  standard extraction needs    {}", size(p.need_if_kept)));
      line(required);
      // This note and the next are independent, so a plan can print both.
      if (!p.same_volume)
        line("  " + dim("note: the destination is on another drive, so removing the archive does not free "
                            "space there"));
      if (p.no_release_inside)
        line("  " + dim("note: this drive cannot release space inside a file, so the compressed archive "
                            "remains whole until extraction completes and room is required for the archive and "
                            "every extracted file"));
    }
  }
  if (p.fits) {
    // A quiet plan that fits has no lines at all, so the returned text is empty.
    if (quiet) return text;
    line(fmt::format("  available after              {}", size(p.available_after)));
    // Keeping the archive is suggested only if the reserve would still be left over. With 1 GB
    // reserved and 10 GB needed when kept, 12 GB available brings the note and 10.5 GB does not.
    if (!p.keep_archive && p.new_extraction && p.available >= saturating_add(p.reserved, p.need_if_kept))
      line("  " + dim("note: there is also enough space to keep the archive (--keep-archive)"));
    return text;
  }
  // The required figure excludes the reserve, so it is added here. Required 8 GB, reserved 1 GB
  // and available 6 GB report 3 GB more; the comparison in the message keeps the unsigned
  // subtraction from wrapping.
  const uint64_t needed = saturating_add(p.required, p.reserved);
  line(fmt::format("{} {} more is required. Free up space or lower --keep-free.",
                       styled(stdout, Style::Error, "Insufficient disk space:"),
                       size(needed > p.available ? needed - p.available : 0)));
  // The alternative is offered only when removing the archive would really fit, reserve included,
  // and not for a resumed extraction.
  if (p.keep_archive && p.new_extraction && p.available >= saturating_add(p.reserved, p.need_if_removed))
    line(fmt::format("Without --keep-archive, the archive is removed during extraction and only {} is required.",
                         size(p.need_if_removed)));
  if (p.solid_block_too_large)
    line(dim("Most of the required space is one solid block, which can only be released after it is fully "
                 "extracted. Archives created with smaller solid blocks require much less space."));
  return text;
}

Result<bool> print_space_plan(archive::Archive& archive, const fs::path& destination,
                              const journal::Journal* resuming, uint64_t reserve, bool keep) {
  const engine::SpacePlan plan =
      CVX_TRY(engine::plan_space(archive, destination, resuming != nullptr, reserve, keep));
  const uint64_t remaining = engine::remaining_bytes(archive).first;
  // The fields are filled by position, in the order PlanHeading declares them. Several neighbours
  // are plain integers or strings, so a reordered field could still compile and print under the
  // wrong label.
  PlanHeading heading{session::describe_archive(archive),
                      archive.storage ? archive.storage->joined_length() : 0,
                      archive.format_name,
                      resuming ? resuming->total_size : remaining,
                      entry_count(archive),
                      std::nullopt};
  // For a journal total of 10 GB with 4 GB left, the heading shows 10 GB uncompressed and this
  // pair adds "4 of 10 remaining".
  if (resuming) heading.resuming = std::make_pair(remaining, resuming->total_size);
  out(space_plan_text(heading, plan, QUIET));
  // A plan that does not fit is not an error here: its text has been printed, and the caller must
  // act on the false value.
  return plan.fits;
}

}  // namespace corvexia::cli

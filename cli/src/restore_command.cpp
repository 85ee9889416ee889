/*
 * Runs the restore and reports its outcome in sentences. run_restore does the work first and then
 * prints what restore_lines builds. Building is kept apart from printing, so the same lines can be
 * had without styles. Both kinds of outcome end with the same closing lines, for which each branch
 * fills in the output folder and the count of replaced files.
 */
#include "restore_command.h"

#include <fmt/core.h>

#include "console.h"
#include "engine/replace.h"
#include "util/utf8.h"

namespace corvexia::cli {
namespace {

// The last component of a path, with bytes that are not well-formed UTF-8 replaced by U+FFFD.
std::string file_name(const fs::path& path) { return util::replace_invalid_utf8(path.filename().string()); }

std::string heading(bool styles, std::string_view text) {
  return styles ? styled(stdout, Style::Success, text) : std::string(text);
}

}  // namespace

std::vector<std::string> restore_lines(const restore::RestoreOutcome& outcome, bool styles) {
  std::vector<std::string> lines;
  fs::path output;
  uint64_t left = 0;
  if (const auto* d = std::get_if<restore::Discarded>(&outcome)) {
    lines.push_back(fmt::format("{} {} was kept and was not modified.", heading(styles, "Extraction progress discarded."),
                                file_name(d->first_part)));
    output = d->output;
    left = d->replaced_left;
  } else {
    // An outcome that is not Discarded must be Restored; std::get throws for anything else.
    const auto& r = std::get<restore::Restored>(outcome);
    const std::string count = r.entries == 1 ? "1 entry" : fmt::format("{} entries", r.entries);
    lines.push_back(fmt::format("{} {} is a standard {} archive again and contains the {} not yet extracted.",
                                heading(styles, "Archive restored."), file_name(r.archive), r.format, count));
    output = r.output;
    left = r.replaced_left;
  }
  lines.push_back(fmt::format("Extracted files remain in {}.", output.string()));
  // Verb and noun have to agree with the count in both halves of the sentence: 1 gives "1 replaced
  // file remains" and "the file extracted at its path is", 2 gives "2 replaced files remain" and
  // "the files extracted at their paths are". Zero adds no line.
  if (left > 0) {
    lines.push_back(fmt::format("{} in {}, since {} no longer in the archive.",
                                left == 1 ? "1 replaced file remains" : fmt::format("{} replaced files remain", left),
                                engine::replace::replaced_folder(output).string(),
                                left == 1 ? "the file extracted at its path is" : "the files extracted at their paths are"));
  }
  return lines;
}

Result<uint8_t> run_restore(const Restore& command) {
  const restore::RestoreOutcome outcome = CVX_TRY(restore::restore_archive(command.archive, command.output));
  // Quiet mode drops only the report; the restore has already been done.
  if (!QUIET) {
    for (const std::string& line : restore_lines(outcome, true)) out_line(line);
  }
  return code(ExitStatus::Success);
}

}  // namespace corvexia::cli

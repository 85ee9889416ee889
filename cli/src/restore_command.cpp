#include "restore_command.h"

#include <fmt/core.h>

#include "console.h"
#include "replace.h"

namespace corvexia::cli {
namespace {

// The last component of a path, with bytes that are not well-formed UTF-8 replaced by U+FFFD.
std::string file_name(const fs::path& path) {
  const std::string raw = path.filename().string();
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not characters.
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
      static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kLeast[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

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
    const auto& r = std::get<restore::Restored>(outcome);
    const std::string count = r.entries == 1 ? "1 entry" : fmt::format("{} entries", r.entries);
    lines.push_back(fmt::format("{} {} is a standard {} archive again and contains the {} not yet extracted.",
                                heading(styles, "Archive restored."), file_name(r.archive), r.format, count));
    output = r.output;
    left = r.replaced_left;
  }
  lines.push_back(fmt::format("Extracted files remain in {}.", output.string()));
  if (left > 0) {
    lines.push_back(fmt::format("{} in {}, since {} no longer in the archive.",
                                left == 1 ? "1 replaced file remains" : fmt::format("{} replaced files remain", left),
                                replace::replaced_folder(output).string(),
                                left == 1 ? "the file extracted at its path is" : "the files extracted at their paths are"));
  }
  return lines;
}

Result<uint8_t> run_restore(const Restore& command) {
  const restore::RestoreOutcome outcome = CVX_TRY(restore::restore_archive(command.archive, command.output));
  if (!QUIET) {
    for (const std::string& line : restore_lines(outcome, true)) out_line(line);
  }
  return code(ExitStatus::Success);
}

}  // namespace corvexia::cli

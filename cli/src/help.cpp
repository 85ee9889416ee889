/*
 * Builds help screens, usage lines and usage errors as strings; nothing here prints. render_help
 * collects subcommands, positionals and options into rows, measures one left column over all of
 * them, and then lays out each section in two columns or, for the long form, as a heading line
 * with indented paragraphs below. The examples, notes and exit statuses live in tables that
 * after_long_help_text joins into one text, while render_help obtains its closing text through the
 * definition. Widths are measured in display columns, and wrapping relies on wrap_words.
 */
#include "help.h"

#include <algorithm>
#include <fmt/color.h>
#include <fmt/core.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "console.h"
#include "text.h"

namespace corvexia::cli {
namespace {

// Wraps every line of a text that is longer than `width`, keeping its leading indentation for the
// lines it continues on.
std::string wrap_text(std::string_view text, size_t width) {
  std::string out;
  size_t pos = 0;
  // The `<=` lets the empty rest after a final line break go through once more, so "a\n" comes
  // back as "a\n" and an empty text as an empty string.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (display_width(line) <= width) {
      out += line;
    } else {
      // The first line's indentation is written here, and the later lines are joined with bare
      // line breaks, so their indentation has to come from wrap_words through its last argument.
      const size_t indent = line.find_first_not_of(' ');
      auto lines = wrap_words(line.substr(indent), width, indent, indent);
      out += std::string(indent, ' ');
      for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// The left column of an argument: "-o, --output <DIR>", "    --keep-archive", "<ARCHIVE>...".
std::string argument_spec(const Definition& def, const CLI::Option* opt) {
  // Positionals are handled first because the code below builds the text from short and long names
  // only.
  if (opt->get_positional()) return display_positional(opt);
  if (def.is_help(opt)) return "-h, --help";
  std::string spec;
  const auto& shorts = opt->get_snames();
  const auto& longs = opt->get_lnames();
  // The four spaces are as wide as "-o, ", so long names line up whether or not an option has a
  // short one. The comma is left out when the short name stands alone.
  spec = shorts.empty() ? "    " : "-" + shorts.front() + (longs.empty() ? "" : ", ");
  if (!longs.empty()) spec += "--" + longs.front();
  if (def.info(opt).takes_value) spec += " <" + opt->get_option_text() + ">";
  return spec;
}

// Returns the description and fills `extras` with the bracketed notes. For the help option
// `extras` is left untouched, and the text points to the other form only when the command has a
// long description, since otherwise both forms would say the same about it.
std::string argument_help(const Definition& def, const CLI::App* cmd, const CLI::Option* opt, bool long_form,
                          std::vector<std::string>& extras) {
  if (def.is_help(opt)) {
    if (def.long_about(cmd).empty()) return "Print help";
    return long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  }
  extras = argument_notes(def, opt);
  return opt->get_description();
}

// One line of a section before layout. `left` carries no indentation, as the renderers add the two
// leading spaces, and `extras` are joined with single spaces after or below the help.
struct Row {
  std::string left;
  std::string help;
  std::vector<std::string> extras;
};

// Two-column layout. `column` is where the help text starts and must be at least the width of each
// left part plus its two leading spaces, because the padding is an unsigned subtraction.
void render_rows_short(std::string& out, const std::vector<Row>& rows, size_t column, size_t width) {
  for (const Row& row : rows) {
    std::string text = row.help;
    for (const std::string& extra : row.extras) text += (text.empty() ? "" : " ") + extra;
    std::string line = "  " + row.left;
    // A row without any text ends right after its left part, so it gets no trailing spaces.
    if (text.empty()) {
      out += line + "\n";
      continue;
    }
    // With a widest left part of 20, `column` is 24: that row is 22 wide with its indentation and
    // gets 2 spaces, while a left part of 10 gets 12.
    line += std::string(column - display_width(line), ' ');
    auto lines = wrap_words(text, width, column, column);
    out += line;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    out += "\n";
  }
}

// Long layout: the left part on its own line, the help below it, then the notes as a separate
// paragraph. Blank lines go between rows but not after the last, because the next section brings
// its own.
void render_rows_long(std::string& out, const std::vector<Row>& rows, size_t width) {
  constexpr size_t kIndent = 10;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    out += "  " + row.left + "\n";
    auto paragraph = [&](const std::string& text) {
      auto lines = wrap_words(text, width, kIndent, kIndent);
      out += std::string(kIndent, ' ');
      for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
      out += "\n";
    };
    if (!row.help.empty()) paragraph(row.help);
    if (!row.extras.empty()) {
      // The blank line separates help from notes, so it is needed only when both exist.
      if (!row.help.empty()) out += "\n";
      std::string joined;
      for (const std::string& extra : row.extras) joined += (joined.empty() ? "" : " ") + extra;
      paragraph(joined);
    }
    if (r + 1 < rows.size()) out += "\n";
  }
}

}  // namespace

// The order is fixed as default, variable, possible values, and each note appears only when it has
// something to show, so an argument with none of them yields an empty list.
std::vector<std::string> argument_notes(const Definition& def, const CLI::Option* opt) {
  std::vector<std::string> notes;
  if (!opt->get_default_str().empty()) notes.push_back(fmt::format("[default: {}]", opt->get_default_str()));
  // The variable is named, its value never shown.
  if (!opt->get_envname().empty()) notes.push_back(fmt::format("[env: {}]", opt->get_envname()));
  const auto& values = def.info(opt).possible_values;
  if (!values.empty()) notes.push_back(fmt::format("[possible values: {}]", fmt::join(values, ", ")));
  return notes;
}

// The dots mark a positional that accepts more than one value.
std::string display_positional(const CLI::Option* opt) {
  std::string s = "<" + opt->get_option_text() + ">";
  if (opt->get_items_expected_max() > 1) s += "...";
  return s;
}

// Built on the first call and then shared by reference. The order here is the order on screen.
const std::vector<Example>& examples() {
  static const std::vector<Example> list = {
      {"corvexia check game.zip", "Show the space plan without modifying anything"},
      {"corvexia extract game.zip", "Extract to ./game, removing game.zip during extraction"},
      {"corvexia extract game.zip --keep-archive", "Extract to ./game and keep game.zip unchanged"},
      {"corvexia check game.zip --keep-archive", "Show whether a standard extraction fits"},
      {"corvexia x game.7z.001 -o ~/Games", "Extract a split archive from any of its parts"},
      {"corvexia extract patch.zip -o Game --replace", "Extract over an existing folder, replacing its files"},
      {"corvexia extract a.zip b.7z c.tar.gz", "Extract several archives, one after another"},
      {"corvexia extract big.zip --verify-first --keep-free 10GB", ""},
      {"corvexia test game.7z", "Verify every entry without writing files"},
      {"corvexia restore game.zip", "Restore a partially extracted archive"},
  };
  return list;
}

// Each element is one paragraph without line breaks of its own, so wrapping is left to the caller.
// Adjacent literals merge into one string: the comma after a literal is what ends a note.
const std::vector<std::string>& usage_notes() {
  static const std::vector<std::string> notes = {
      "To resume an interrupted extraction, run the same command again. Progress is stored in files next to the "
      "archive (<archive>.corvexia, <archive>.corvexia-tail and, for an archive with folder entries, "
      "<archive>.corvexia-folders, and for an archive with links, <archive>.corvexia-links); do not delete them "
      "while an extraction is incomplete. To stop permanently instead, run restore: the entries not yet extracted "
      "become a standard archive again. An extraction with --keep-archive resumes the same way and keeps the "
      "archive when resumed.",
      "Several archives are processed one after another. extract checks the space for each one just before it "
      "starts and stops at the first one that does not complete, then lists what was extracted and what was not. "
      "check, test and list process every archive.",
  };
  return notes;
}

// The codes are written as plain numbers, not taken from ExitStatus, so a change to either has to
// be repeated in the other.
const std::vector<ExitStatusLine>& exit_status_lines() {
  static const std::vector<ExitStatusLine> lines = {
      {0, "success"},
      {1, "failure (progress, if any, is saved)"},
      {2, "invalid command line"},
      {3, "insufficient disk space; the archive was not modified"},
      {4, "the archive is damaged; no files were removed"},
      {5, "the archive is password protected and no correct password was provided"},
      {130, "paused with Ctrl+C; run the same command to resume"},
  };
  return lines;
}

// A const at namespace scope would be local to this file; the extern declaration in the header is
// what makes these two usable elsewhere.
const char* const kSeveralArchivesStatus =
    "With several archives, the status is that of the first archive that did not succeed.";
const char* const kEncryptedNote =
    "Encrypted archives (ZIP with ZipCrypto or AES, 7z with AES): Corvexia prompts for the password, or reads "
    "--password or the CORVEXIA_PASSWORD environment variable. The password is verified on one file before the "
    "archive is modified. It is never stored, so resuming an interrupted extraction prompts again.";

// The text ends without a line break, because render_help adds one after wrapping it.
std::string after_long_help_text() {
  std::string text = "Examples:\n";
  for (const Example& ex : examples()) {
    if (ex.description.empty()) {
      text += "  " + ex.command + "\n";
    } else if (ex.command.size() > 36) {
      // The description column starts at 39, two spaces plus the 37 of the padded form below. A
      // command of 36 characters, such as the one with three archives, still fits with one space
      // to spare; a longer one puts its description on the next line at the same column.
      text += "  " + ex.command + "\n" + std::string(39, ' ') + ex.description + "\n";
    } else {
      text += fmt::format("  {:<37}{}\n", ex.command, ex.description);
    }
  }
  for (const std::string& note : usage_notes()) text += "\n" + note + "\n";
  text += "\nExit status:\n";
  for (const ExitStatusLine& line : exit_status_lines()) text += fmt::format("  {:<5}{}\n", line.code, line.meaning);
  text += std::string(kSeveralArchivesStatus) + "\n\n" + kEncryptedNote;
  return text;
}

// Zero means no terminal and is tested first, since the minimum would otherwise give a width of 0.
size_t help_width(size_t terminal_width) { return terminal_width == 0 ? 100 : std::min<size_t>(terminal_width, 100); }

// Gives a single name, the long one if there is one, unlike argument_spec, which shows both. An
// option that is neither positional nor long must have a short name, which front() relies on.
std::string display_argument(const Definition& def, const CLI::Option* opt) {
  if (opt->get_positional()) return display_positional(opt);
  const auto& longs = opt->get_lnames();
  std::string name = longs.empty() ? "-" + opt->get_snames().front() : "--" + longs.front();
  if (def.info(opt).takes_value) name += " <" + opt->get_option_text() + ">";
  return name;
}

// The top level and the help command have fixed forms. For other commands options are summed up as
// [OPTIONS], and only positionals are spelled out, in definition order.
std::string usage_line(const Definition& def, const CLI::App* cmd) {
  if (cmd == &def.app()) return def.bin_name() + " [OPTIONS] <COMMAND>";
  if (def.is_help_command(cmd)) return def.command_path(cmd) + " [COMMAND]...";
  std::string usage = def.command_path(cmd) + " [OPTIONS]";
  for (const CLI::Option* opt : def.arguments(cmd))
    if (opt->get_positional()) usage += " " + display_positional(opt);
  return usage;
}

std::string render_help(const Definition& def, const CLI::App* cmd, bool long_form, size_t width) {
  std::string out;
  std::string about = long_form ? def.long_about(cmd) : std::string();
  // Covers both the short form and a command that has no long description.
  if (about.empty()) about = cmd->get_description();
  out += wrap_text(about, width) + "\n\n";
  out += "Usage: " + usage_line(def, cmd) + "\n";

  std::vector<Row> commands, positionals, options;
  for (const CLI::App* sub : def.subcommands(cmd)) {
    std::vector<std::string> extras;
    if (!sub->get_aliases().empty()) extras.push_back(fmt::format("[aliases: {}]", fmt::join(sub->get_aliases(), ", ")));
    commands.push_back(Row{sub->get_name(), sub->get_description(), extras});
  }
  // The help command's only argument is described by hand, so its page has no options section.
  if (def.is_help_command(cmd)) {
    positionals.push_back(Row{"[COMMAND]...", "Print help for the subcommand(s)", {}});
  } else {
    for (const CLI::Option* opt : def.arguments(cmd)) {
      Row row;
      row.left = argument_spec(def, opt);
      // The call fills row.extras as a side effect, so the row must already exist when it is made.
      row.help = argument_help(def, cmd, opt, long_form, row.extras);
      (opt->get_positional() ? positionals : options).push_back(std::move(row));
    }
  }

  size_t column = 0;
  // One column for all three groups keeps the sections aligned with each other. Long-form rows
  // count too, although they don't use it, so a wide option can also push the command descriptions
  // to the right.
  for (const auto* rows : {&commands, &positionals, &options})
    for (const Row& row : *rows) column = std::max(column, display_width(row.left));
  column += 4;  // two spaces before, two after

  // An empty group leaves out its title as well. The blank line comes before the title, which
  // separates it from the usage line or the previous section.
  auto section = [&](const char* title, const std::vector<Row>& rows, bool long_rows) {
    if (rows.empty()) return;
    out += "\n" + std::string(title) + ":\n";
    if (long_rows)
      render_rows_long(out, rows, width);
    else
      render_rows_short(out, rows, column, width);
  };
  // Commands stay in two columns even in the long form; only arguments and options are spread out.
  section("Commands", commands, false);
  section("Arguments", positionals, long_form);
  section("Options", options, long_form);
  if (long_form && cmd == &def.app()) out += "\n" + wrap_text(def.after_long_help(), width) + "\n";
  return out;
}

// Only the label is coloured, and the caller decides whether it is, since the text may go
// somewhere other than a terminal. The usage line is that of `cmd`, so an error inside a
// subcommand shows that subcommand's usage.
std::string render_usage_error(const Definition& def, const CLI::App* cmd, std::string_view message, bool styled) {
  const std::string label = styled ? fmt::format(text_style(Style::Error), "error:") : std::string("error:");
  return fmt::format("{} {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", label, message,
                     usage_line(def, cmd));
}

}  // namespace corvexia::cli

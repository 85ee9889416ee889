/*
 * Builds the whole manual page as one roff string from the command definition. man_page appends
 * the sections in their printed order and asks the helpers for fragments: argument_item and
 * synopsis describe options, paragraphs lays out long text, and roff escapes it. Help text must
 * pass through roff exactly once, so a fragment that already holds font codes or macros must not
 * be escaped again. The functions share no state, and writing the page out is left to the caller.
 */
#include "manpage.h"

#include <fmt/core.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "help.h"

namespace corvexia::cli {
namespace {

// Text for roff: backslashes and hyphens escaped, a line never starting with a control character.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // roff reads a line that begins with a dot or an apostrophe as a request and would drop it
    // from the page. The zero-width \& in front keeps it as text: ".5" becomes "\&.5".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    switch (c) {
      case '\\': out += "\\e"; break;
      // An unescaped hyphen may be typeset as a typographic one, which can't be pasted into a
      // shell, so "--help" becomes "\-\-help".
      case '-': out += "\\-"; break;
      default: out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// The font codes go on after the escaping, because roff would turn their backslashes into visible
// ones.
std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

// Paragraphs separated by empty lines become .PP paragraphs.
std::string paragraphs(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool first = true;
  // The <= lets an empty text through once, which yields a single empty line. The loop normally
  // ends at the break, when no further empty line is found.
  while (pos <= text.size()) {
    size_t end = text.find("\n\n", pos);
    std::string_view para = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!first) out += ".PP\n";
    first = false;
    // Lines inside one paragraph stay separate lines.
    size_t lp = 0;
    bool several = para.find('\n') != std::string_view::npos;
    // roff joins and refills the lines of a paragraph unless filling is off. "a\nb" therefore goes
    // between .nf and .fi, while a one-line paragraph is left to wrap.
    if (several) out += ".nf\n";
    while (lp <= para.size()) {
      size_t nl = para.find('\n', lp);
      out += roff(para.substr(lp, nl == std::string_view::npos ? std::string_view::npos : nl - lp)) + "\n";
      if (nl == std::string_view::npos) break;
      lp = nl + 1;
    }
    if (several) out += ".fi\n";
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return out;
}

std::string positional_form(const CLI::Option* opt) {
  return "<" + italic(opt->get_option_text()) + ">" + (opt->get_items_expected_max() > 1 ? "..." : "");
}

// "-o, --output <DIR>" in bold and italics, the names joined by `separator`.
std::string option_form(const Definition& def, const CLI::Option* opt, std::string_view separator) {
  if (def.is_help(opt)) return bold("-h") + std::string(separator) + bold("--help");
  std::vector<std::string> names;
  for (const auto& s : opt->get_snames()) names.push_back(bold("-" + s));
  for (const auto& l : opt->get_lnames()) names.push_back(bold("--" + l));
  std::string form;
  // The separator goes before each name but the first: "|" gives "-o|--output" in a synopsis, ", "
  // gives "-o, --output" in the option list.
  for (size_t i = 0; i < names.size(); ++i) form += (i ? std::string(separator) : "") + names[i];
  if (def.info(opt).takes_value) form += " <" + italic(opt->get_option_text()) + ">";
  return form;
}

std::string argument_item(const Definition& def, const CLI::Option* opt) {
  const std::string head = opt->get_positional() ? positional_form(opt) : option_form(def, opt, ", ");
  std::string help = def.is_help(opt) ? std::string("Print help") : opt->get_description();
  for (const std::string& note : argument_notes(def, opt)) help += (help.empty() ? "" : " ") + note;
  // .TP takes the next line as the tag and indents what follows, so the head has to stay on one
  // line.
  std::string out = ".TP\n" + head + "\n";
  if (!help.empty()) out += roff(help) + "\n";
  return out;
}

std::string synopsis(const Definition& def, const CLI::App* cmd) {
  std::string out = bold(def.command_path(cmd));
  // Two passes over the same arguments put the options before the positionals, whatever order the
  // definition returns them in.
  for (const CLI::Option* opt : def.arguments(cmd)) {
    if (!opt->get_positional()) out += " [" + option_form(def, opt, "|") + "]";
  }
  for (const CLI::Option* opt : def.arguments(cmd))
    if (opt->get_positional()) out += " " + positional_form(opt);
  if (!def.subcommands(cmd).empty()) out += " <" + italic("subcommands") + ">";
  return out + "\n";
}

}  // namespace

std::string man_page(const Definition& def) {
  const CLI::App* app = &def.app();
  const std::string name(kProgramName);
  std::string out;
  // Defines the string Aq as a straight apostrophe: groff, known by its nonzero .g register, gets
  // \(aq, and other formatters get the plain character.
  out += ".ie \\n(.g .ds Aq \\(aq\n.el .ds Aq '\n";
  out += fmt::format(".TH {} 1 \"\" \"{} {}\" \"User Commands\"\n", name, name, kVersion);
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(app->get_description()) + "\n";
  out += ".SH SYNOPSIS\n" + synopsis(def, app);
  out += ".SH DESCRIPTION\n" + paragraphs(def.long_about(app));
  out += ".SH OPTIONS\n";
  for (const CLI::Option* opt : def.arguments(app)) out += argument_item(def, opt);

  out += ".SH SUBCOMMANDS\n";
  for (const CLI::App* sub : def.subcommands(app)) {
    std::string title = def.command_path(sub);
    if (!sub->get_aliases().empty()) title += fmt::format(" (alias: {})", fmt::join(sub->get_aliases(), ", "));
    out += ".SS \"" + roff(title) + "\"\n";
    out += synopsis(def, sub);
    out += ".PP\n";
    const std::string about = def.long_about(sub);
    out += paragraphs(about.empty() ? sub->get_description() : about);
    // The help command keeps its heading, synopsis and text but gets no argument items.
    if (def.is_help_command(sub)) continue;
    for (const CLI::Option* opt : def.arguments(sub)) out += argument_item(def, opt);
  }

  out += ".SH EXAMPLES\n";
  for (const Example& ex : examples()) {
    out += ".TP\n" + bold(ex.command) + "\n";
    if (!ex.description.empty()) out += roff(ex.description) + "\n";
  }
  out += ".SH NOTES\n";
  for (size_t i = 0; i < usage_notes().size(); ++i) out += (i ? ".PP\n" : "") + roff(usage_notes()[i]) + "\n";
  out += ".PP\n" + roff(kEncryptedNote) + "\n";
  out += ".SH \"EXIT STATUS\"\n";
  for (const ExitStatusLine& line : exit_status_lines()) out += fmt::format(".TP\n{}\n{}\n", line.code, roff(line.meaning));
  out += ".PP\n" + roff(kSeveralArchivesStatus) + "\n";
  out += fmt::format(".SH VERSION\nv{}\n", kVersion);
  return out;
}

}  // namespace corvexia::cli

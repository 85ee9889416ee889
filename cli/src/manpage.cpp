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
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    switch (c) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      default: out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

// Paragraphs separated by empty lines become .PP paragraphs.
std::string paragraphs(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    size_t end = text.find("\n\n", pos);
    std::string_view para = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!first) out += ".PP\n";
    first = false;
    // Lines inside one paragraph stay separate lines.
    size_t lp = 0;
    bool several = para.find('\n') != std::string_view::npos;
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

std::string argument_item(const Definition& def, const CLI::App* cmd, const CLI::Option* opt) {
  std::string head;
  if (opt->get_positional()) {
    head = "<" + italic(opt->get_option_text()) + ">" + (opt->get_items_expected_max() > 1 ? "..." : "");
  } else if (def.is_help(opt)) {
    head = bold("-h") + ", " + bold("--help");
  } else {
    std::vector<std::string> names;
    for (const auto& s : opt->get_snames()) names.push_back(bold("-" + s));
    for (const auto& l : opt->get_lnames()) names.push_back(bold("--" + l));
    for (size_t i = 0; i < names.size(); ++i) head += (i ? ", " : "") + names[i];
    if (def.info(opt).takes_value) head += " <" + italic(opt->get_option_text()) + ">";
  }
  std::string help = def.is_help(opt) ? std::string("Print help") : opt->get_description();
  if (!opt->get_default_str().empty()) help += " [default: " + opt->get_default_str() + "]";
  if (!opt->get_envname().empty()) help += " [env: " + opt->get_envname() + "]";
  const auto& values = def.info(opt).possible_values;
  if (!values.empty()) help += fmt::format(" [possible values: {}]", fmt::join(values, ", "));
  std::string out = ".TP\n" + head + "\n";
  if (!help.empty()) out += roff(help) + "\n";
  return out;
}

std::string synopsis(const Definition& def, const CLI::App* cmd) {
  std::string out = bold(def.command_path(cmd));
  for (const CLI::Option* opt : def.arguments(cmd)) {
    if (opt->get_positional()) continue;
    std::string item;
    if (def.is_help(opt)) {
      item = bold("-h") + "|" + bold("--help");
    } else {
      std::vector<std::string> names;
      for (const auto& s : opt->get_snames()) names.push_back(bold("-" + s));
      for (const auto& l : opt->get_lnames()) names.push_back(bold("--" + l));
      for (size_t i = 0; i < names.size(); ++i) item += (i ? "|" : "") + names[i];
      if (def.info(opt).takes_value) item += " <" + italic(opt->get_option_text()) + ">";
    }
    out += " [" + item + "]";
  }
  for (const CLI::Option* opt : def.arguments(cmd))
    if (opt->get_positional())
      out += " <" + italic(opt->get_option_text()) + ">" + (opt->get_items_expected_max() > 1 ? "..." : "");
  if (!def.subcommands(cmd).empty()) out += " <" + italic("subcommands") + ">";
  return out + "\n";
}

}  // namespace

std::string man_page(const Definition& def) {
  const CLI::App* app = &def.app();
  const std::string name(kProgramName);
  std::string out;
  out += ".ie \\n(.g .ds Aq \\(aq\n.el .ds Aq '\n";
  out += fmt::format(".TH {} 1 \"\" \"{} {}\" \"User Commands\"\n", name, name, kVersion);
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(app->get_description()) + "\n";
  out += ".SH SYNOPSIS\n" + synopsis(def, app);
  out += ".SH DESCRIPTION\n" + paragraphs(def.long_about(app));
  out += ".SH OPTIONS\n";
  for (const CLI::Option* opt : def.arguments(app)) out += argument_item(def, app, opt);

  out += ".SH SUBCOMMANDS\n";
  for (const CLI::App* sub : def.subcommands(app)) {
    std::string title = def.command_path(sub);
    if (!sub->get_aliases().empty()) title += fmt::format(" (alias: {})", fmt::join(sub->get_aliases(), ", "));
    out += ".SS \"" + roff(title) + "\"\n";
    out += synopsis(def, sub);
    out += ".PP\n";
    const std::string about = def.long_about(sub);
    out += paragraphs(about.empty() ? sub->get_description() : about);
    if (def.is_help_command(sub)) continue;
    for (const CLI::Option* opt : def.arguments(sub)) out += argument_item(def, sub, opt);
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

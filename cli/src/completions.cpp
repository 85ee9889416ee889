/*
 * Turns the command definition into a completion script for one of five shells. model() first
 * copies the tree of commands and options into plain Cmd and Arg values, then one generator per
 * shell walks that copy and appends script text to strings, so the order of the definition is the
 * order of the output. The bash and zsh scripts find a command by its id, whose parts are joined
 * with "__". The elvish and PowerShell scripts rebuild a key joined with ";" from the words typed
 * so far. Text from the definition is quoted or escaped by a helper for the target shell at the
 * places where that shell needs it.
 */
#include "completions.h"

#include <fmt/core.h>

#include "text.h"

namespace corvexia::cli {
namespace {

// The definition seen from a shell: every command with its names, options and value kinds.
struct Arg {
  std::vector<std::string> shorts;  // without "-"
  std::vector<std::string> longs;   // without "--"
  // Holds long forms with their dashes, ready to print. Only the zsh generator reads it, for the
  // exclusion list of an option.
  std::vector<std::string> excludes;  // other forms that cannot be combined with this one
  bool takes_value = false;
  bool positional = false;
  // More than one value may be given. Only zsh makes use of it, by writing a "*:" spec instead of
  // a ":" one.
  bool many = false;
  std::string id;
  std::string value_name;
  ValueHint hint = ValueHint::None;
  // For a positional, a non-empty list takes precedence over the hint in bash, zsh and fish.
  std::vector<std::string> values;
  std::string help;
};

// One node of the command tree. It owns its children by value, so the generators need neither the
// definition nor the parser once model() has returned.
struct Cmd {
  std::string name;
  std::vector<std::string> aliases;
  std::string about;
  // Joined from the parents' names, so commands with the same name under different parents stay
  // apart in the flat case tables of bash.
  std::string id;  // "cx", "cx__extract", "cx__help__extract"
  std::vector<Arg> args;
  std::vector<Cmd> subs;
};

// Gives the forms as typed, short ones first: shorts {"o"} and longs {"output"} become "-o",
// "--output". An Arg without names gives an empty list.
std::vector<std::string> forms(const Arg& a) {
  std::vector<std::string> out;
  for (const auto& s : a.shorts) out.push_back("-" + s);
  for (const auto& l : a.longs) out.push_back("--" + l);
  return out;
}

// A command's name followed by its aliases.
std::vector<std::string> names_of(const Cmd& cmd) {
  std::vector<std::string> names = {cmd.name};
  names.insert(names.end(), cmd.aliases.begin(), cmd.aliases.end());
  return names;
}

// Builds the node for one command and recurses into its subcommands. The name and id come from the
// caller because the root takes the program name of the script, which need not be the name the
// parser holds.
Cmd model(const Definition& def, const CLI::App* app, const std::string& name, const std::string& id) {
  Cmd cmd;
  cmd.name = name;
  cmd.id = id;
  cmd.about = app->get_description();
  cmd.aliases = app->get_aliases();
  if (def.is_help_command(app)) {
    // `help` completes the names of the other commands.
    for (const CLI::App* sub : def.subcommands(&def.app()))
      if (!def.is_help_command(sub)) {
        // These children carry just a name, an id and a description. Without options of their own
        // they complete nothing further, and leaving out the help command itself keeps `help help`
        // from being offered.
        Cmd child;
        child.name = sub->get_name();
        child.id = id + "__" + sub->get_name();
        child.about = sub->get_description();
        cmd.subs.push_back(std::move(child));
      }
    // Returns before the options are read, so the help command has subcommands but no options in
    // the scripts.
    return cmd;
  }
  for (const CLI::Option* opt : def.arguments(app)) {
    Arg a;
    a.id = def.info(opt).id;
    a.hint = def.info(opt).hint;
    a.values = def.info(opt).possible_values;
    a.positional = opt->get_positional();
    a.many = opt->get_items_expected_max() > 1;
    a.value_name = opt->get_option_text();
    a.help = opt->get_description();
    // The help option gets its names and text set here instead of from the parser, and takes_value
    // keeps its default of false.
    if (def.is_help(opt)) {
      a.shorts = {"h"};
      a.longs = {"help"};
      a.help = "Print help";
    } else {
      a.shorts = opt->get_snames();
      a.longs = opt->get_lnames();
      a.takes_value = def.info(opt).takes_value;
    }
    for (const CLI::Option* other : opt->get_excludes())
      for (const auto& l : other->get_lnames()) a.excludes.push_back("--" + l);
    cmd.args.push_back(std::move(a));
  }
  // The id grows by one part per level: "cx" gives "cx__extract" for its subcommand extract.
  for (const CLI::App* sub : def.subcommands(app)) cmd.subs.push_back(model(def, sub, sub->get_name(), id + "__" + sub->get_name()));
  return cmd;
}

// Makes a name usable inside a shell function name: "my-tool" becomes "my_tool". The cast to
// unsigned char is required because std::isalnum is undefined for negative char values.
std::string identifier(std::string_view name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// The separator is written only once there is some output, so {"a", "b"} with "|" gives "a|b" and
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(sep)) + item;
  return out;
}

// Text inside single quotes for sh-like shells: ' becomes '\''.
std::string sh_single(std::string_view text) {
  // The first quote ends the string, \' adds a literal quote and the last one opens the string
  // again.
  std::string out;
  for (char c : text) out += (c == '\'' ? std::string("'\\''") : std::string(1, c));
  return out;
}

// ---------------------------------------------------------------- bash

void bash_walk(const Cmd& cmd, std::string& transitions, std::string& bodies) {
  // Each name of a subcommand gets one arm that moves the script from the parent to the child. For
  // extract under cx the arm is "cx,extract)" and sets cmd to "cx__extract"; an alias leads to the
  // same id, so one body serves all names.
  for (const Cmd& sub : cmd.subs) {
    for (const auto& n : names_of(sub)) transitions += fmt::format("            {},{})\n                cmd=\"{}\"\n                ;;\n", cmd.id, n, sub.id);
  }
  // Positionals are left out here, since this list is offered only for a word that starts with
  // "-".
  std::vector<std::string> opts;
  for (const Arg& a : cmd.args)
    if (!a.positional)
      for (const auto& f : forms(a)) opts.push_back(f);
  std::vector<std::string> words;
  for (const Cmd& sub : cmd.subs)
    for (const auto& n : names_of(sub)) words.push_back(n);
  std::string body = fmt::format("        {})\n            opts=\"{}\"\n", cmd.id, join(opts, " "));
  // This text is appended as it is, so its braces are single. In the generated arm the test for a
  // leading "-" comes before the look at the previous word, so such a word is completed as an
  // option even right after an option that takes a value.
  body +=
      "            if [[ ${cur} == -* ]]; then\n"
      "                COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
      "                return 0\n"
      "            fi\n"
      "            case \"${prev}\" in\n";
  for (const Arg& a : cmd.args) {
    if (!a.takes_value) continue;
    // All forms share one pattern, such as "-o|--output)", so the value is completed the same way
    // after either.
    body += fmt::format("                {})\n", join(forms(a), "|"));
    // The last branch leaves COMPREPLY empty. The script registers with bashdefault and default,
    // so bash then falls back to its own completions.
    if (a.hint == ValueHint::DirPath)
      body += "                    COMPREPLY=( $(compgen -d -- \"${cur}\") )\n";
    else if (a.hint == ValueHint::AnyPath)
      body += "                    COMPREPLY=( $(compgen -f -- \"${cur}\") )\n";
    else
      body += "                    COMPREPLY=()\n";
    body += "                    return 0\n                    ;;\n";
  }
  body += "            esac\n";
  // One action serves every non-option word of the command. A later positional with values or a
  // path hint replaces the action of an earlier one, and subcommand names, if there are any,
  // replace both.
  std::string positional_action = "COMPREPLY=()";
  for (const Arg& a : cmd.args) {
    if (!a.positional) continue;
    if (!a.values.empty())
      positional_action = fmt::format("COMPREPLY=( $(compgen -W \"{}\" -- \"${{cur}}\") )", join(a.values, " "));
    else if (a.hint == ValueHint::AnyPath)
      positional_action = "COMPREPLY=( $(compgen -f -- \"${cur}\") )";
  }
  // fmt::format needs the doubled braces here to print ${cur}; the plain strings above have single
  // ones.
  if (!words.empty()) positional_action = fmt::format("COMPREPLY=( $(compgen -W \"{}\" -- \"${{cur}}\") )", join(words, " "));
  body += "            " + positional_action + "\n            return 0\n            ;;\n";
  // The parent's body goes in before those of its children. All levels end up side by side in one
  // case statement, which works because ids differ between levels.
  bodies += body;
  for (const Cmd& sub : cmd.subs) bash_walk(sub, transitions, bodies);
}

std::string bash_script(const Cmd& root) {
  // The generated function first runs the transitions over the words between the program and the
  // cursor, then picks one body. For `cx extract --re` with the cursor on word 2 the slice holds
  // just "extract", which turns "cx" into "cx__extract", and that body completes "--re". A word
  // without a transition leaves cmd as it is.
  std::string transitions, bodies;
  bash_walk(root, transitions, bodies);
  const std::string fn = "_" + identifier(root.name);
  // Literal braces are doubled for fmt::format, while braces inside the transitions and bodies
  // arguments are copied untouched. The version test is there because `nosort` exists only from
  // bash 4.4 on.
  return fmt::format(
      "{fn}() {{\n"
      "    local i cur prev opts cmd\n"
      "    COMPREPLY=()\n"
      "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    prev=\"\"\n"
      "    if [[ ${{COMP_CWORD}} -gt 0 ]]; then\n"
      "        prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
      "    fi\n"
      "    cmd=\"{root}\"\n"
      "    for i in \"${{COMP_WORDS[@]:1:COMP_CWORD-1}}\"; do\n"
      "        case \"${{cmd}},${{i}}\" in\n"
      "{transitions}"
      "            *)\n"
      "                ;;\n"
      "        esac\n"
      "    done\n"
      "    case \"${{cmd}}\" in\n"
      "{bodies}"
      "    esac\n"
      "}}\n"
      "\n"
      "if [[ \"${{BASH_VERSINFO[0]}}\" -eq 4 && \"${{BASH_VERSINFO[1]}}\" -ge 4 || \"${{BASH_VERSINFO[0]}}\" -gt 4 ]]; then\n"
      "    complete -F {fn} -o nosort -o bashdefault -o default {name}\n"
      "else\n"
      "    complete -F {fn} -o bashdefault -o default {name}\n"
      "fi\n",
      fmt::arg("fn", fn), fmt::arg("root", root.id), fmt::arg("transitions", transitions),
      fmt::arg("bodies", bodies), fmt::arg("name", root.name));
}

// ---------------------------------------------------------------- zsh

// Text for an _arguments description inside single quotes.
std::string zsh_help(std::string_view text) {
  // Brackets delimit the description and colons separate the fields of a spec, so both get a
  // backslash; a single quote has to leave and reopen the shell string. "Set [a:b]" becomes "Set
  // \[a\:b\]".
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "'\\''"; break;
      case '[': out += "\\["; break;
      case ']': out += "\\]"; break;
      case ':': out += "\\:"; break;
      case '$': out += "\\$"; break;
      case '`': out += "\\`"; break;
      default: out += c;
    }
  }
  return out;
}

std::string zsh_action(const Arg& a) {
  // Known values come first whatever the hint says. The parentheses make _arguments offer the
  // words as a fixed list, such as "(bash zsh fish)".
  if (!a.values.empty()) return "(" + join(a.values, " ") + ")";
  switch (a.hint) {
    case ValueHint::DirPath: return "_files -/";
    case ValueHint::AnyPath: return "_files";
    default: return "_default";
  }
}

std::string zsh_arguments(const Cmd& cmd, const std::string& indent) {
  std::string specs;
  for (const Arg& a : cmd.args) {
    if (a.positional) continue;
    std::vector<std::string> group = forms(a);
    // The option's own forms are in the exclusion list too, so after `-o` neither `-o` nor
    // `--output` is offered again.
    group.insert(group.end(), a.excludes.begin(), a.excludes.end());
    const std::string excl = "(" + join(group, " ") + ")";
    // Writes one spec per form, for example '(-o --output)-o+[Target]:DIR:_files -/'. The "+" lets
    // the value follow in the same word or the next; the "=" of a long form accepts `--output=x`
    // as well as a separate word.
    for (const auto& f : forms(a)) {
      std::string spec = "'" + excl + f;
      if (a.takes_value) spec += (f.starts_with("--") ? "=" : "+");
      spec += "[" + zsh_help(a.help) + "]";
      if (a.takes_value) spec += ":" + zsh_help(a.value_name) + ":" + zsh_action(a);
      // Each spec ends in a backslash that continues the line, so the caller has to append
      // something after the last one.
      specs += indent + spec + "' \\\n";
    }
  }
  // The order of these specs matters: _arguments gives the first ":" spec to the first positional
  // word, the second to the next, and "*:" to all that remain.
  for (const Arg& a : cmd.args) {
    if (!a.positional) continue;
    // The message shown is the id, followed by the help when there is some: "archive -- File to
    // extract".
    const std::string message = zsh_help(a.id + (a.help.empty() ? "" : " -- " + a.help));
    specs += indent + "'" + (a.many ? "*:" : ":") + message + ":" + zsh_action(a) + "' \\\n";
  }
  return specs;
}

void zsh_commands_functions(const Cmd& cmd, std::string& out) {
  // A command without subcommands gets no function. zsh_command_body refers to the function under
  // the same condition, so the two checks must stay in step.
  if (cmd.subs.empty()) return;
  // The guard in front keeps a function of this name that the user's shell already has.
  out += fmt::format("(( $+functions[_{0}_commands] )) ||\n_{0}_commands() {{\n    local commands; commands=(\n", cmd.id);
  // Names are escaped as well, because _describe splits each entry at the first unescaped colon.
  // An alias gets its own entry with the same description.
  for (const Cmd& sub : cmd.subs)
    for (const auto& n : names_of(sub)) out += fmt::format("        '{}:{}'\n", zsh_help(n), zsh_help(sub.about));
  out += fmt::format("    )\n    _describe -t commands '{} commands' commands \"$@\"\n}}\n\n", sh_single(cmd.id));
  for (const Cmd& sub : cmd.subs) zsh_commands_functions(sub, out);
}

// Writes the _arguments call for one command and, if it has subcommands, a case block that holds
// the bodies of the children, nested to the full depth of the tree.
std::string zsh_command_body(const Cmd& cmd, const std::string& indent) {
  std::string out = indent + "_arguments \"${_arguments_options[@]}\" \\\n";
  out += zsh_arguments(cmd, indent + "    ");
  if (!cmd.subs.empty()) {
    // The first spec completes the subcommand name through its _commands function. The second
    // hands all later words to the state named after the id, which the case below picks up.
    out += indent + "    \":: :_" + cmd.id + "_commands\" \\\n";
    out += indent + "    \"*::: :->" + cmd.id + "\" \\\n";
  }
  // Closes the chain of continued lines. ret starts at 1 and becomes 0 as soon as one _arguments
  // call succeeds.
  out += indent + "    && ret=0\n";
  if (!cmd.subs.empty()) {
    out += indent + "case $state in\n";
    out += indent + "    (" + cmd.id + ")\n";
    // The "*:::" spec has cut words down to what follows the subcommand. Putting the name back
    // makes it the command word for the nested _arguments call, and CURRENT moves by one to match:
    // for `cx extract a`, (a) with CURRENT 1 becomes (extract a) with CURRENT 2.
    out += indent + "        words=($line[1] \"${words[@]}\")\n";
    out += indent + "        (( CURRENT += 1 ))\n";
    out += indent + "        curcontext=\"${curcontext%:*:*}:" + cmd.id + "-command-$line[1]:\"\n";
    out += indent + "        case $line[1] in\n";
    for (const Cmd& sub : cmd.subs) {
      out += indent + "            (" + join(names_of(sub), "|") + ")\n";
      out += zsh_command_body(sub, indent + "                ");
      out += indent + "                ;;\n";
    }
    out += indent + "        esac\n";
    out += indent + "        ;;\n";
    out += indent + "esac\n";
  }
  return out;
}

std::string zsh_script(const Cmd& root) {
  // The "#compdef" tag has to be the first line, since compinit looks for it there.
  std::string out = fmt::format("#compdef {}\n\nautoload -U is-at-least\n\n", root.name);
  out += fmt::format("_{}() {{\n", root.id);
  // curcontext is made local because -C lets _arguments change it for the "->" states.
  out +=
      "    typeset -A opt_args\n"
      "    typeset -a _arguments_options\n"
      "    local ret=1\n"
      "\n"
      "    if is-at-least 5.2; then\n"
      "        _arguments_options=(-s -S -C)\n"
      "    else\n"
      "        _arguments_options=(-s -C)\n"
      "    fi\n"
      "\n"
      "    local context curcontext=\"$curcontext\" state line\n";
  out += zsh_command_body(root, "    ");
  out += "    return ret\n}\n\n";
  zsh_commands_functions(root, out);
  // Covers both ways of loading. When zsh autoloads the file as the completion function, the
  // function is called at once; when the file is sourced, it is only registered.
  out += fmt::format(
      "if [ \"$funcstack[1]\" = \"_{0}\" ]; then\n"
      "    _{0} \"$@\"\n"
      "else\n"
      "    compdef _{0} {1}\n"
      "fi\n",
      root.id, root.name);
  return out;
}

// ---------------------------------------------------------------- fish

std::string fish_quote(std::string_view text) {
  // Inside single quotes fish treats just the backslash and the quote as special, so only they are
  // escaped: it's becomes 'it\'s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Writes the lines for one command, each guarded by the condition. It offers the names of the
// subcommands but does not descend into them; fish_script calls it for those.
void fish_walk(const Cmd& cmd, const std::string& condition, const std::string& name, std::string& out) {
  for (const Arg& a : cmd.args) {
    std::string line = fmt::format("complete -c {} -n {}", name, fish_quote(condition));
    // A positional gets a line only when it has values or an AnyPath hint. Here -f turns file
    // names off and -F forces them on.
    if (a.positional) {
      if (!a.values.empty())
        line += " -f -a " + fish_quote(join(a.values, " "));
      else if (a.hint == ValueHint::AnyPath)
        line += " -F";
      else
        continue;
      if (!a.help.empty()) line += " -d " + fish_quote(a.help);
      out += line + "\n";
      continue;
    }
    for (const auto& s : a.shorts) line += " -s " + s;
    for (const auto& l : a.longs) line += " -l " + l;
    line += " -d " + fish_quote(a.help);
    // The -r marks a required value. Without a path hint, -f keeps fish from offering file names
    // for it.
    if (a.takes_value) {
      line += " -r";
      if (a.hint == ValueHint::DirPath)
        line += " -f -a '(__fish_complete_directories)'";
      else if (a.hint == ValueHint::AnyPath)
        line += " -F";
      else
        line += " -f";
    }
    out += line + "\n";
  }
  for (const Cmd& sub : cmd.subs)
    for (const auto& n : names_of(sub))
      out += fmt::format("complete -c {} -n {} -f -a {} -d {}\n", name, fish_quote(condition), fish_quote(n),
                         fish_quote(sub.about));
}

std::string fish_script(const Cmd& root) {
  std::string out;
  // The root's lines apply while no subcommand has been typed.
  fish_walk(root, "__fish_use_subcommand", root.name, out);
  // The condition lists every name of the subcommand, so an alias brings up the same options. The
  // program name stays that of the root, because -c selects the command being completed.
  for (const Cmd& sub : root.subs) fish_walk(sub, "__fish_seen_subcommand_from " + join(names_of(sub), " "), root.name, out);
  return out;
}

// ---------------------------------------------------------------- elvish

std::string elvish_quote(std::string_view text) {
  // Elvish writes a quote inside a single-quoted string by doubling it.
  std::string out = "'";
  for (char c : text) out += (c == '\'' ? std::string("''") : std::string(1, c));
  return out + "'";
}

void elvish_walk(const Cmd& cmd, const std::string& key, std::string& out) {
  // Opens one map entry whose value is a function that prints the candidates for this key.
  out += fmt::format("        &{}= {{\n", elvish_quote(key));
  for (const Arg& a : cmd.args) {
    if (a.positional) continue;
    for (const auto& f : forms(a)) out += fmt::format("            cand {} {}\n", f, elvish_quote(a.help));
  }
  for (const Cmd& sub : cmd.subs)
    for (const auto& n : names_of(sub)) out += fmt::format("            cand {} {}\n", elvish_quote(n), elvish_quote(sub.about));
  for (const Arg& a : cmd.args)
    if (a.positional)
      for (const auto& v : a.values) out += fmt::format("            cand {} {}\n", elvish_quote(v), elvish_quote(v));
  out += "        }\n";
  // Every alias gets a full entry of its own, children included, since the script builds the key
  // from the word as typed. A command with one alias is therefore written twice.
  for (const Cmd& sub : cmd.subs)
    for (const auto& n : names_of(sub)) elvish_walk(sub, key + ";" + n, out);
}

std::string elvish_script(const Cmd& root) {
  std::string table;
  elvish_walk(root, root.name, table);
  // The generated loop skips the program and the word being completed, and extends the key only if
  // the longer key exists. For `cx extract --replace` followed by a new word it goes from "cx" to
  // "cx;extract" and ignores the option. Descriptions line up by padding to 16 columns:
  // "--replace" is 9 wide and gets 7 spaces plus the fixed one.
  return fmt::format(
      "use builtin;\n"
      "use str;\n"
      "\n"
      "set edit:completion:arg-completer[{name}] = {{|@words|\n"
      "    fn spaces {{|n|\n"
      "        if (> $n 0) {{ builtin:repeat $n ' ' | str:join '' }}\n"
      "    }}\n"
      "    fn cand {{|text desc|\n"
      "        edit:complex-candidate $text &display=$text' '(spaces (- 16 (wcswidth $text)))$desc\n"
      "    }}\n"
      "    var completions = [\n"
      "{table}"
      "    ]\n"
      "    var command = {quoted}\n"
      "    for word $words[1..-1] {{\n"
      "        if (has-key $completions $command';'$word) {{\n"
      "            set command = $command';'$word\n"
      "        }}\n"
      "    }}\n"
      "    if (has-key $completions $command) {{\n"
      "        $completions[$command]\n"
      "    }}\n"
      "}}\n",
      fmt::arg("name", root.name), fmt::arg("table", table), fmt::arg("quoted", elvish_quote(root.name)));
}

// ---------------------------------------------------------------- PowerShell

std::string ps_quote(std::string_view text) {
  // PowerShell also doubles a quote inside a single-quoted string.
  std::string out = "'";
  for (char c : text) out += (c == '\'' ? std::string("''") : std::string(1, c));
  return out + "'";
}

void ps_walk(const Cmd& cmd, const std::string& key, std::string& out) {
  out += fmt::format("        {} {{\n", ps_quote(key));
  for (const Arg& a : cmd.args) {
    if (a.positional) {
      for (const auto& v : a.values)
        out += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {0})\n",
                           ps_quote(v));
      continue;
    }
    // The inserted text has the dashes but the list text does not. The script sorts by the list
    // text, so short and long options are ordered by name and not by their dashes.
    for (const auto& s : a.shorts)
      out += fmt::format("            [CompletionResult]::new({}, {}, [CompletionResultType]::ParameterName, {})\n",
                         ps_quote("-" + s), ps_quote(s), ps_quote(a.help));
    for (const auto& l : a.longs)
      out += fmt::format("            [CompletionResult]::new({}, {}, [CompletionResultType]::ParameterName, {})\n",
                         ps_quote("--" + l), ps_quote(l), ps_quote(a.help));
  }
  for (const Cmd& sub : cmd.subs) {
    for (const auto& n : names_of(sub))
      out += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {1})\n",
                         ps_quote(n), ps_quote(sub.about));
  }
  // The break ends the PowerShell switch, which would otherwise go on to test the remaining keys.
  out += "            break\n        }\n";
  // As in elvish, each alias needs its own key, because the key is made from the typed words.
  for (const Cmd& sub : cmd.subs)
    for (const auto& n : names_of(sub)) ps_walk(sub, key + ";" + n, out);
}

std::string powershell_script(const Cmd& root) {
  std::string table;
  ps_walk(root, root.name, table);
  // The generated loop collects bare words until it meets an option, another kind of element or
  // the word being completed. `cx extract --re` thus gives "cx;extract", and the entries of that
  // key are then filtered by the prefix "--re".
  return fmt::format(
      "using namespace System.Management.Automation\n"
      "using namespace System.Management.Automation.Language\n"
      "\n"
      "Register-ArgumentCompleter -Native -CommandName {quoted} -ScriptBlock {{\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      "\n"
      "    $commandElements = $commandAst.CommandElements\n"
      "    $command = @(\n"
      "        {quoted}\n"
      "        for ($i = 1; $i -lt $commandElements.Count; $i++) {{\n"
      "            $element = $commandElements[$i]\n"
      "            if ($element -isnot [StringConstantExpressionAst] -or\n"
      "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n"
      "                $element.Value.StartsWith('-') -or\n"
      "                $element.Value -eq $wordToComplete) {{\n"
      "                break\n"
      "            }}\n"
      "            $element.Value\n"
      "        }}) -join ';'\n"
      "\n"
      "    $completions = @(switch ($command) {{\n"
      "{table}"
      "    }})\n"
      "\n"
      "    $completions.Where{{ $_.CompletionText -like \"$wordToComplete*\" }} |\n"
      "        Sort-Object -Property ListItemText\n"
      "}}\n",
      fmt::arg("quoted", ps_quote(root.name)), fmt::arg("table", table));
}

}  // namespace

std::string completion_program_name(std::string_view program_path) {
  // stem() drops the directory and the last extension, so "/usr/bin/cx" and "cx.exe" both count as
  // "cx".
  const std::string stem = fs::path(program_path).stem().string();
  return stem == "cx" ? "cx" : std::string(kProgramName);
}

std::string completion_script(const Definition& def, CompletionShell shell, std::string_view name) {
  const std::string program(name);
  // The root keeps the program name unchanged for registering with the shell, while its id is made
  // fit for function names: "my-tool" is registered as such but has the id "my_tool".
  const Cmd root = model(def, &def.app(), program, identifier(program));
  switch (shell) {
    case CompletionShell::Bash: return bash_script(root);
    case CompletionShell::Zsh: return zsh_script(root);
    case CompletionShell::Fish: return fish_script(root);
    case CompletionShell::Elvish: return elvish_script(root);
    case CompletionShell::Powershell: return powershell_script(root);
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that checks enum switches can report a newly added shell.
  return {};
}

}  // namespace corvexia::cli

/*
 * Turns the process arguments into a filled command record, or into the text and exit code of a
 * help, version or usage outcome. build_command creates a CLI11 tree plus side tables keyed by
 * pointers into that tree, and parse_args builds a new one per call and runs the parser on it.
 * After a successful parse, fill looks each argument up by its id and copies the results into the
 * record, so the ids given to Builder and those asked of Filler have to match. When CLI11 throws,
 * usage_message works out the wording from the state the parser left behind. The help subcommand
 * is answered inside parse_args, before fill is reached.
 */
#include "command.h"

#include <algorithm>
#include <fmt/core.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "help.h"
#include "size.h"
#include "text.h"

namespace corvexia::cli {
namespace {

constexpr const char* kHelpShort = "Print help";
constexpr const char* kVersionHelp = "Print version";
// The order here is the order shown in the "possible values" message. The map in fill needs an
// entry for each of these names, or a shell accepted by the parser would be refused there.
const std::vector<std::string> kShells = {"bash", "elvish", "fish", "powershell", "zsh"};

// A usage error whose text is already final (thrown from value checks inside the parser).
class UsageFailure : public CLI::ParseError {
 public:
  // Derives from CLI::ParseError so that it passes out of the parser into the same handler as
  // CLI11's own errors, where usage_message returns its text unchanged.
  explicit UsageFailure(std::string msg) : CLI::ParseError("UsageFailure", std::move(msg), 2) {}
};

// Adds the pieces of the definition to one command; keeps the side tables in step.
class Builder {
 public:
  // Keeps a reference to the table, so the Definition that owns it must outlive the Builder.
  explicit Builder(std::map<const CLI::Option*, ArgInfo>& info) : info_(info) {}

  // A flag carries no value: disable_flag_override makes a form such as `--yes=no` an error, and
  // the Throw policy makes a repeated flag an error instead of a count. usage_message words both
  // cases.
  CLI::Option* flag(CLI::App* cmd, const std::string& names, std::string id, const std::string& help,
                    const std::string& group) {
    CLI::Option* opt = cmd->add_flag(names, help)->group(group)->disable_flag_override();
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // Definition::find sees an option only through this entry. An option added without one cannot
    // be looked up by id.
    info_[opt] = ArgInfo{std::move(id), ValueHint::None, {}};
    return opt;
  }
  CLI::Option* option(CLI::App* cmd, const std::string& names, std::string id, const std::string& value_name,
                      ValueHint hint, const std::string& help, const std::string& group) {
    CLI::Option* opt = cmd->add_option(names, help)->option_text(value_name)->group(group)->expected(1);
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // The final true sets takes_value, by which usage_message tells an option lacking its value
    // from a flag that was given one.
    info_[opt] = ArgInfo{std::move(id), hint, {}, true};
    return opt;
  }
  // The id doubles as the CLI11 name, and a name without dashes is what makes CLI11 treat the
  // argument as positional. takes_value stays false, because usage_message recognises positionals
  // through get_positional.
  CLI::Option* positional(CLI::App* cmd, std::string id, const std::string& value_name, bool many, ValueHint hint,
                          const std::string& help, const std::string& group) {
    CLI::Option* opt = cmd->add_option(id, help)->option_text(value_name)->group(group)->required();
    // With `many`, at least one value is needed and the upper limit is CLI11's own maximum.
    // Otherwise exactly one value is accepted.
    if (many)
      opt->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
    else
      opt->expected(1);
    info_[opt] = ArgInfo{std::move(id), hint, {}};
    return opt;
  }
  // The version text is fixed here, and parse_args prints it from the CallForVersion exception.
  // The flag is added to the top level and again to each command made by add_sub.
  void version(CLI::App* cmd) {
    CLI::Option* opt = cmd->set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion), kVersionHelp);
    info_[opt] = ArgInfo{"version", ValueHint::None, {}};
  }

 private:
  std::map<const CLI::Option*, ArgInfo>& info_;
};

// The records' pieces of the definition, each declared as an argument group of its own name.
void secret_add_arguments(Builder& b, CLI::App* cmd) {
  // The variable is consulted by CLI11 when the option is not on the command line, and its content
  // is stored as an ordinary result, so Filler::secret reads both sources the same way.
  b.option(cmd, "-p,--password", "password", "PASSWORD", ValueHint::Text,
           "Password for an encrypted archive. If omitted, Corvexia prompts for it with hidden input, which is "
           "preferred: this value is visible to other programs",
           "Secret")
      ->envname(std::string(kPasswordVariable))
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // The message names the option but leaves the value out, so the password is not
            // echoed. It is thrown because a returned string would be wrapped in CLI11's own
            // wording and end in the generic message of usage_message.
            if (!valid_utf8(value)) throw UsageFailure("invalid UTF-8 was detected in the value of '--password <PASSWORD>'");
            return {};
          },
          ""));
}

// Shared by extract and check. Filler::target reads the ids declared here, so a renamed id has to
// change in both places.
void target_add_arguments(Builder& b, CLI::App* cmd) {
  b.positional(cmd, "archives", "ARCHIVE", true, ValueHint::AnyPath,
               "The archive, or any part of a split archive. Several can be given", "Target");
  // The default is described only in the help text. When the option is absent no result exists,
  // and Target::output stays empty.
  b.option(cmd, "-o,--output", "output", "DIR", ValueHint::DirPath,
           "Destination folder [default: a folder named after the archive, next to it]. With several archives, each "
           "one is extracted into this folder",
           "Target");
  secret_add_arguments(b, cmd);
}

void keep_add_arguments(Builder& b, CLI::App* cmd) {
  b.flag(cmd, "--keep-archive", "keep_archive",
         "Keep the archive: extract without removing anything, like a standard extraction. Free space is required "
         "for all extracted files",
         "Keep");
}

void replace_add_arguments(Builder& b, CLI::App* cmd) {
  CLI::Option* replace = b.flag(cmd, "--replace", "replace",
                                "Replace files that already exist in the destination folder. They are moved into a "
                                ".corvexia-replaced folder there and deleted when the extraction completes",
                                "Replace");
  CLI::Option* skip = b.flag(cmd, "--skip-existing", "skip_existing",
                             "Keep files that already exist in the destination folder. The archive's copies of them "
                             "are extracted and then discarded, so when the archive is removed, they are not kept "
                             "anywhere",
                             "Replace");
  // CLI11 records the exclusion on both options, so either order on the command line is refused
  // and the Replace record cannot end up with both flags set. usage_message also relies on the
  // link being present on both sides.
  replace->excludes(skip);
}

// The value parser of --keep-free: valid UTF-8, then the size parser; its message becomes the
// parser's invalid-value error.
std::string size_value_parser(std::string& value) {
  // This test comes first because the next message prints the value, which must be valid text by
  // then.
  if (!valid_utf8(value)) throw UsageFailure("invalid UTF-8 was detected in the value of '--keep-free <SIZE>'");
  auto bytes = parse_size(value);
  if (!bytes) throw UsageFailure(fmt::format("invalid value '{}' for '--keep-free <SIZE>': {}", value, bytes.error()));
  // An empty string tells CLI11 the value is accepted. The parsed number is not kept, so
  // Filler::space parses the text again.
  return {};
}

void space_add_arguments(Builder& b, CLI::App* cmd) {
  // default_str supplies the text for display and adds no result. Filler::space therefore has its
  // own "2GB" for an omitted option, and the two must be changed together.
  b.option(cmd, "--keep-free", "keep_free", "SIZE", ValueHint::Text,
           "Disk space reserved during extraction, so the disk never fills completely", "Space")
      ->default_str("2GB")
      ->check(CLI::Validator(size_value_parser, ""));
}

}  // namespace

std::string Definition::long_about(const CLI::App* cmd) const {
  auto it = long_about_.find(cmd);
  return it == long_about_.end() ? std::string() : it->second;
}

// An option without an entry, such as the `command` positional of help, gets one shared empty
// record: empty id, no hint, takes_value false. Being static, it can be returned by reference
// without adding anything to the table.
const ArgInfo& Definition::info(const CLI::Option* opt) const {
  static const ArgInfo none;
  auto it = info_.find(opt);
  return it == info_.end() ? none : it->second;
}

// Looks only at the options declared on `cmd` itself, not at those of its parents, so the global
// `quiet` is found through the top-level command. The first match wins, which matters for "help",
// an id shared by -h and --help.
CLI::Option* Definition::find(const CLI::App* cmd, std::string_view id) const {
  for (const CLI::Option* opt : cmd->get_options())
    if (info(opt).id == id) return const_cast<CLI::Option*>(opt);
  return nullptr;
}

std::vector<const CLI::App*> Definition::subcommands(const CLI::App* cmd) const {
  std::vector<const CLI::App*> subs;
  // The overload with a filter lists the defined subcommands, while the one without arguments
  // returns only those chosen during a parse. CLI11 also stores option groups as subcommands with
  // an empty name, and these are left out.
  for (const CLI::App* sub : const_cast<CLI::App*>(cmd)->get_subcommands([](CLI::App*) { return true; }))
    if (!sub->get_name().empty()) subs.push_back(sub);
  return subs;
}

bool Definition::is_help(const CLI::Option* opt) const {
  return opt != nullptr && (info(opt).id == "help");
}
bool Definition::is_version(const CLI::Option* opt) const { return opt != nullptr && info(opt).id == "version"; }

// Help and version exist before a command's other options, so they are taken out of the loop and
// put back at the end. For check the result is archives, output, password, keep_archive, replace,
// skip_existing, keep_free, quiet, help, version.
std::vector<const CLI::Option*> Definition::arguments(const CLI::App* cmd) const {
  std::vector<const CLI::Option*> positionals, options;
  const CLI::Option* help = nullptr;
  const CLI::Option* version = nullptr;
  for (const CLI::Option* opt : cmd->get_options()) {
    if (opt == cmd->get_help_ptr()) {
      help = opt;
    } else if (opt == cmd->get_help_all_ptr()) {
      continue;  // shown together with -h
    } else if (is_version(opt)) {
      version = opt;
    } else if (opt->get_positional()) {
      positionals.push_back(opt);
    } else {
      options.push_back(opt);
    }
  }
  std::vector<const CLI::Option*> all = positionals;
  all.insert(all.end(), options.begin(), options.end());
  // quiet_ belongs to the top-level command, whose own loop has already collected it, so adding it
  // there would list it twice. The help subcommand is left out because its fallthrough is off and
  // it does not accept the flag.
  if (cmd != app_.get() && cmd != help_cmd_) all.push_back(quiet_);
  if (help) all.push_back(help);
  if (version) all.push_back(version);
  return all;
}

// Recurses through the parents until it reaches the top level, where the name the program was
// started by is used in place of the CLI11 name. Started as `cvx`, the extract command gives "cvx
// extract".
std::string Definition::command_path(const CLI::App* cmd) const {
  if (cmd == app_.get() || cmd == nullptr) return bin_name_;
  return command_path(cmd->get_parent()) + " " + cmd->get_name();
}

// The side tables are keyed by the addresses of CLI11 objects, so they are valid only together
// with the tree built in the same call. Pointers from one Definition find nothing in another.
std::unique_ptr<Definition> build_command(std::string bin_name) {
  auto def = std::make_unique<Definition>();
  def->bin_name_ = std::move(bin_name);
  def->app_ = std::make_unique<CLI::App>("Extract large archives in place, removing the archive progressively.",
                                         std::string(kProgramName));
  CLI::App* app = def->app_.get();
  Builder b(def->info_);

  def->long_about_[app] =
      "Extract large archives in place, removing the archive progressively.\n"
      "\n"
      "Corvexia extracts an archive from its end and truncates each completed part from the archive file, so the "
      "released space is reused for the next files. Free space is required for the extracted files only, not for "
      "the files and the archive. The space plan is checked before the archive is modified, and an interrupted "
      "extraction resumes where it stopped when the same command is run again.\n"
      "\n"
      "With --keep-archive, Corvexia extracts like any other tool and leaves the archive unchanged; free space is "
      "then required for all extracted files.\n"
      "\n"
      "Supported: ZIP (including ZIP64 and self-extracting .exe), 7z, uncompressed tar, gzip-compressed tar "
      "(.tar.gz, .tgz), xz-compressed tar (.tar.xz, .txz), split archives (.001, .002, ...) of any of those, and "
      "RAR, single files and volume sets (.part1.rar, .part2.rar, ... or .rar, .r00, ...). A solid RAR archive is "
      "extracted only with --keep-archive.";
  def->after_long_help_ = after_long_help_text();

  // -h (short help) and --help (long help) are inherited by every subcommand added below.
  app->set_help_flag("-h", kHelpShort);
  app->set_help_all_flag("--help", kHelpShort);
  // Exactly one subcommand is needed. Its absence raises the RequiredError that usage_message
  // answers with the list of subcommands.
  app->require_subcommand(1, 1);
  // Lets an option the subcommand does not know, such as -q in `corvexia extract a.zip -q`, be
  // matched by the top level. Subcommands copy this setting when they are created, so it has to
  // precede the add_sub calls.
  app->fallthrough();
  b.version(app);
  // CLI11 creates the help options itself, so their entries are written by hand. Both carry the id
  // "help", which makes is_help true for either.
  def->info_[app->get_help_ptr()] = ArgInfo{"help", ValueHint::None, {}};
  def->info_[app->get_help_all_ptr()] = ArgInfo{"help", ValueHint::None, {}};
  def->quiet_ = b.flag(app, "-q,--quiet", "quiet", "Print only errors and prompts", "Cli");

  // The help flags a subcommand inherits are separate option objects with their own addresses, so
  // each needs its own entries in the side table. A null alias means the command has only its full
  // name.
  auto add_sub = [&](const char* name, const char* alias, const char* about) {
    CLI::App* sub = app->add_subcommand(name, about);
    if (alias != nullptr) sub->alias(alias);
    b.version(sub);
    def->info_[sub->get_help_ptr()] = ArgInfo{"help", ValueHint::None, {}};
    def->info_[sub->get_help_all_ptr()] = ArgInfo{"help", ValueHint::None, {}};
    return sub;
  };

  CLI::App* extract = add_sub("extract", "x", "Extract an archive, removing it progressively");
  def->long_about_[extract] =
      "Extract an archive, removing it progressively.\n"
      "\n"
      "Prints the space plan and asks for confirmation before starting. After an interruption by Ctrl+C, a crash or "
      "a full disk, run the same command to resume.\n"
      "\n"
      "With --keep-archive the archive is not modified and no confirmation is needed; free space is required for all "
      "extracted files.\n"
      "\n"
      "Files already in the destination folder are never overwritten unless --replace is given. Then they are moved "
      "into a .corvexia-replaced folder there before anything is extracted, and deleted when the extraction "
      "completes. restore moves them back, except where a file extracted in place, and no longer in the archive, "
      "took their path. A folder is never replaced.\n"
      "\n"
      "Several archives are extracted one after another. The space for each one is checked just before it starts, "
      "and the first one that does not complete stops the run.";
  // The order of these calls is the order in which arguments() returns the options.
  target_add_arguments(b, extract);
  keep_add_arguments(b, extract);
  replace_add_arguments(b, extract);
  b.flag(extract, "--verify-first", "verify_first", "Verify every entry before modifying the archive", "Extract");
  space_add_arguments(b, extract);
  b.flag(extract, "-y,--yes", "yes",
         "Skip the confirmation prompt (required outside a terminal, unless --keep-archive is given)", "Extract");

  CLI::App* check = add_sub("check", "c", "Show the space plan for an archive without modifying it");
  target_add_arguments(b, check);
  keep_add_arguments(b, check);
  replace_add_arguments(b, check);
  space_add_arguments(b, check);

  CLI::App* list = add_sub("list", "l", "List the entries of an archive");
  // Declared directly because target_add_arguments would also add --output. The id "archives" is
  // the same, so Filler::take_archives works for this command too.
  b.positional(list, "archives", "ARCHIVE", true, ValueHint::AnyPath,
               "The archive, or any part of a split archive. Several can be given", "List");
  secret_add_arguments(b, list);

  CLI::App* test = add_sub("test", "t", "Verify every entry of an archive without writing files");
  b.positional(test, "archives", "ARCHIVE", true, ValueHint::AnyPath,
               "The archive, or any part of a split archive. Several can be given", "Test");
  secret_add_arguments(b, test);

  CLI::App* restore = add_sub("restore", nullptr, "Restore a partially extracted archive to a standard archive");
  def->long_about_[restore] =
      "Restore a partially extracted archive to a standard archive.\n"
      "\n"
      "An interrupted extraction leaves the archive containing only the entries not yet extracted, with its index "
      "saved alongside, so only Corvexia can open it. restore appends a new index for those entries, so 7-Zip, "
      "WinRAR, unzip and tar can open it again. No data is moved; only the space for the new index is required. "
      "Files already extracted remain in the destination folder. If restore is interrupted, run it again, or run "
      "extract to resume the extraction instead.\n"
      "\n"
      "An extraction started with --keep-archive never modified the archive, so restore only discards its progress. "
      "When every entry is already extracted there is nothing to restore, and restore completes the extraction "
      "instead.";
  b.positional(restore, "archive", "ARCHIVE", false, ValueHint::AnyPath,
               "The partially extracted archive, or any part of a split archive", "Restore");
  b.option(restore, "-o,--output", "output", "DIR", ValueHint::DirPath,
           "The destination folder the extraction was started with, if it was not the default one", "Restore");

  CLI::App* completions = add_sub("completions", nullptr, "Print a shell completion script");
  def->long_about_[completions] =
      "Print a shell completion script.\n"
      "\n"
      "bash:        corvexia completions bash > ~/.local/share/bash-completion/completions/corvexia\n"
      "zsh:         corvexia completions zsh > \"${fpath[1]}/_corvexia\"\n"
      "fish:        corvexia completions fish > ~/.config/fish/completions/corvexia.fish\n"
      "PowerShell:  corvexia completions powershell >> $PROFILE";
  CLI::Option* shell = b.positional(completions, "shell", "SHELL", false, ValueHint::None, "", "Completions");
  // Has to follow the call to positional, which writes the whole record and would overwrite the
  // list.
  def->info_[shell].possible_values = kShells;
  shell->check(CLI::Validator(
      [](std::string& value) -> std::string {
        // The comparison is exact and case-sensitive, so `Bash` is refused with the list of names.
        // A value that is not valid UTF-8 is replaced by a placeholder to keep the message
        // printable.
        if (std::find(kShells.begin(), kShells.end(), value) == kShells.end())
          throw UsageFailure(fmt::format("invalid value '{}' for '<SHELL>'\n  [possible values: {}]",
                                         valid_utf8(value) ? value : std::string("(not UTF-8)"),
                                         fmt::join(kShells, ", ")));
        return {};
      },
      ""));

  CLI::App* man = add_sub("man", nullptr, "Print the man page (roff)");
  def->long_about_[man] =
      "Print the man page in roff format.\n"
      "\n"
      "corvexia man > ~/.local/share/man/man1/corvexia.1";

  // The parser's own help subcommand: the names of the command whose help to show.
  CLI::App* help = app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // Removes the two help flags inherited from the top level and stops unknown options from passing
  // upwards, which leaves the positional below as the only argument.
  help->set_help_flag();
  help->set_help_all_flag();
  help->fallthrough(false);
  // Not required, so a bare `corvexia help` parses with no results and parse_args then shows the
  // top-level help.
  help->add_option("command", "Print help for the subcommand(s)")
      ->option_text("COMMAND")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->allow_extra_args();
  def->help_cmd_ = help;
  return def;
}

std::string program_file_name(std::string_view program_path) {
  std::string name = fs::path(program_path).filename().string();
  // The file name is empty for an empty path or one that ends in a separator, and the fixed
  // program name is used then.
  return name.empty() ? std::string(kProgramName) : name;
}

namespace {

// A fill-step failure: the message, rendered like a usage error of the command concerned.
struct FillError {
  // Points into the Definition that was parsed. parse_args has to match it by name when it renders
  // against a newly built one.
  const CLI::App* cmd;
  std::string message;
};

// Reads the parser's results by id. A lookup that fails is recorded in `error` and yields a
// default value, so fill can build a whole record and test for failure once at the end.
class Filler {
 public:
  explicit Filler(const Definition& def) : def_(def) {}

  std::optional<FillError> error;

  bool flag(const CLI::App* cmd, std::string_view id) {
    const CLI::Option* opt = def_.find(cmd, id);
    // An id that the command does not declare is an error, whereas a declared flag that was not
    // given is simply false.
    if (opt == nullptr) return missing(cmd, id), false;
    return opt->count() > 0;
  }
  // Returns nothing both for an id the command does not declare and for an option without a value,
  // and records no error in either case. required_value is the variant that does.
  std::optional<std::string> value(const CLI::App* cmd, std::string_view id) {
    const CLI::Option* opt = def_.find(cmd, id);
    if (opt == nullptr || opt->results().empty()) return std::nullopt;
    return opt->results().back();
  }
  std::string required_value(const CLI::App* cmd, std::string_view id) {
    auto v = value(cmd, id);
    if (!v) return missing(cmd, id), std::string();
    return *v;
  }
  // Yields an empty list, without an error, if the id is not declared. That at least one archive
  // is present comes from the positional being required in the parser.
  std::vector<fs::path> take_archives(const CLI::App* cmd) {
    std::vector<fs::path> out;
    if (const CLI::Option* opt = def_.find(cmd, "archives"))
      for (const std::string& v : opt->results()) out.emplace_back(v);
    return out;
  }
  Secret secret(const CLI::App* cmd) { return Secret{value(cmd, "password")}; }
  Target target(const CLI::App* cmd) {
    Target t;
    t.archives = take_archives(cmd);
    if (auto o = value(cmd, "output")) t.output = fs::path(*o);
    t.secret = secret(cmd);
    return t;
  }
  Replace replace(const CLI::App* cmd) { return Replace{flag(cmd, "replace"), flag(cmd, "skip_existing")}; }
  Space space(const CLI::App* cmd) {
    if (def_.find(cmd, "keep_free") == nullptr) return missing(cmd, "keep_free"), Space{};
    auto text = value(cmd, "keep_free");
    // An omitted option has no result, so the default is parsed from this literal.
    auto bytes = parse_size(text ? *text : std::string("2GB"));
    if (!bytes) return missing(cmd, "keep_free"), Space{};
    return Space{*bytes};
  }

 private:
  void missing(const CLI::App* cmd, std::string_view id) {
    // Only the first failure is kept, so later lookups cannot replace it.
    if (!error) error = FillError{cmd, fmt::format("the following required argument was not provided: {}", id)};
  }
  const Definition& def_;
};

// Expects a definition whose parse has succeeded. The record owns copies of the values, so it does
// not depend on the definition afterwards.
std::variant<Cli, FillError> fill(const Definition& def) {
  const CLI::App* app = &def.app();
  Filler f(def);
  Cli cli;
  cli.quiet = f.flag(app, "quiet");
  auto chosen = def.app().get_subcommands();
  if (chosen.empty()) return FillError{app, "a subcommand is required but one was not provided"};
  const CLI::App* cmd = chosen.front();
  // This is the defined name even if an alias was typed: `corvexia x a.zip` arrives here as
  // "extract".
  const std::string& name = cmd->get_name();
  if (name == "extract") {
    Extract e;
    e.target = f.target(cmd);
    e.keep = Keep{f.flag(cmd, "keep_archive")};
    e.existing = f.replace(cmd);
    e.verify_first = f.flag(cmd, "verify_first");
    e.space = f.space(cmd);
    e.yes = f.flag(cmd, "yes");
    cli.command = std::move(e);
  } else if (name == "check") {
    Check c;
    c.target = f.target(cmd);
    c.keep = Keep{f.flag(cmd, "keep_archive")};
    c.existing = f.replace(cmd);
    c.space = f.space(cmd);
    cli.command = std::move(c);
  } else if (name == "list") {
    cli.command = List{f.take_archives(cmd), f.secret(cmd)};
  } else if (name == "test") {
    cli.command = Test{f.take_archives(cmd), f.secret(cmd)};
  } else if (name == "restore") {
    Restore r;
    r.archive = f.required_value(cmd, "archive");
    if (auto o = f.value(cmd, "output")) r.output = fs::path(*o);
    cli.command = std::move(r);
  } else if (name == "completions") {
    const std::string shell = f.required_value(cmd, "shell");
    static const std::map<std::string, CompletionShell> shells = {{"bash", CompletionShell::Bash},
                                                                  {"elvish", CompletionShell::Elvish},
                                                                  {"fish", CompletionShell::Fish},
                                                                  {"powershell", CompletionShell::Powershell},
                                                                  {"zsh", CompletionShell::Zsh}};
    auto it = shells.find(shell);
    // If the lookup of the value itself failed, `error` is already set and the check at the end
    // reports it, so this return covers only a name that is not in the map.
    if (it == shells.end() && !f.error) return FillError{cmd, "the following required argument was not provided: shell"};
    if (it != shells.end()) cli.command = Completions{it->second};
  } else if (name == "man") {
    cli.command = Man{};
  } else {
    // A subcommand added to build_command needs a branch above, or it ends here after parsing
    // correctly. help does not come this far, because parse_args answers it first.
    return FillError{app, fmt::format("the subcommand '{}' wasn't recognized", name)};
  }
  // Tested once after all lookups, so a record that contains default values in place of failed
  // ones is not returned.
  if (f.error) return *f.error;
  return cli;
}

// The deepest command chosen so far.
const CLI::App* chosen_command(const Definition& def) {
  const CLI::App* cmd = &def.app();
  while (!cmd->get_subcommands().empty()) cmd = cmd->get_subcommands().front();
  return cmd;
}

// The option of `cmd` (or of a command above it) that CLI11 names in its message.
const CLI::Option* named_option(const CLI::App* cmd, const std::string& message) {
  // Takes the text before the first colon or space, so a message starting "--output: " gives
  // "--output". The name may also appear without dashes, hence the three spellings tried below:
  // "yes" is found as "--yes". The walk up the parents finds options such as --quiet that belong
  // to the top level.
  const std::string name = message.substr(0, message.find_first_of(": "));
  for (const CLI::App* c = cmd; c != nullptr; c = c->get_parent())
    for (const std::string& candidate : {name, "--" + name, "-" + name})
      if (const CLI::Option* opt = c->get_option_no_throw(candidate)) return opt;
  return nullptr;
}

// Turns a CLI11 parse error into the message shown to the user. Only argument names and
// values the user typed for non-secret arguments appear in it.
std::string usage_message(const Definition& def, const CLI::App* cmd, const CLI::ParseError& e) {
  if (dynamic_cast<const UsageFailure*>(&e)) return e.what();

  // Arguments nobody took: the first one is named.
  std::vector<std::string> left;
  // Examined before the type of the exception, because a mistyped subcommand may surface as a
  // missing one. For `corvexia exract a.zip` the leftover "exract" is named, which tells the user
  // more. The search starts at the chosen command and stops at the first level that has leftovers.
  for (const CLI::App* c = cmd; c != nullptr && left.empty(); c = c->get_parent()) left = c->remaining(false);
  if (!left.empty()) {
    if (cmd == &def.app() && !left.front().starts_with("-"))
      return fmt::format("unrecognized subcommand '{}'", left.front());
    // With `--passwrd=abc` only '--passwrd' is printed, so a password given to a misspelled option
    // does not appear in the message.
    std::string arg = left.front();
    // An unknown long option with a joined value shows its name only.
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) arg = arg.substr(0, arg.find('='));
    return fmt::format("unexpected argument '{}' found", arg);
  }

  // parse_order gives the options in the order typed, and each side of the conflict lists the
  // other. For `--skip-existing --replace` the first option with a counterpart in use is
  // --skip-existing, so it is named first.
  if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
    // Both sides of the conflict were given; the one given first is named first.
    for (const CLI::App* c = cmd; c != nullptr; c = c->get_parent())
      for (const CLI::Option* opt : c->parse_order())
        for (const CLI::Option* other : opt->get_excludes())
          if (other->count() > 0)
            return fmt::format("the argument '{}' cannot be used with '{}'", display_argument(def, opt),
                               display_argument(def, other));
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    // No option of the top level is marked required, so this error can only mean that the
    // subcommand is absent.
    if (cmd == &def.app()) {
      std::vector<std::string> names;
      for (const CLI::App* sub : def.subcommands(cmd)) {
        names.push_back(sub->get_name());
        for (const std::string& alias : sub->get_aliases()) names.push_back(alias);
      }
      // With the current tree the list reads: extract, x, check, c, list, l, test, t, restore,
      // completions, man, help.
      return fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", def.bin_name(),
                         fmt::join(names, ", "));
    }
    std::vector<std::string> missing;
    // Collects all required arguments without a value, in the order of arguments(), instead of
    // only the one CLI11 names.
    for (const CLI::Option* opt : def.arguments(cmd))
      if (opt->get_required() && opt->count() == 0) missing.push_back("  " + display_argument(def, opt));
    return fmt::format("the following required arguments were not provided:\n{}", fmt::join(missing, "\n"));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) || dynamic_cast<const CLI::ConversionError*>(&e)) {
    if (const CLI::Option* opt = named_option(cmd, e.what())) {
      // The count separates the cases. `-o a -o b` leaves two results and is reported as repeated;
      // `-o` with nothing after it leaves none and lacks its value; `--yes=no` is rejected before
      // a result is stored, so a flag with a count of zero was given a value.
      const bool flag = !opt->get_positional() && !def.info(opt).takes_value;
      if (opt->count() > 1 || (flag && opt->count() > 0))
        return fmt::format("the argument '{}' cannot be used multiple times", display_argument(def, opt));
      if (flag)
        return fmt::format("unexpected value for '{}' found; no more were expected", display_argument(def, opt));
      return fmt::format("a value is required for '{}' but none was supplied", display_argument(def, opt));
    }
  }
  return fmt::format("invalid command line: {}", e.what());
}

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& args, bool styled_errors, size_t terminal_width) {
  const std::string bin = program_file_name(args.empty() ? std::string_view(kProgramName) : std::string_view(args[0]));
  auto def = build_command(bin);
  ParseOutcome outcome;
  const size_t width = help_width(terminal_width);

  // Nothing at all: the short help instead of an error.
  if (args.size() <= 1) {
    outcome.err = render_help(*def, &def->app(), false, width);
    outcome.exit_code = 2;
    return outcome;
  }

  // CLI11 expects the arguments last to first and without the program path. In the reversed range
  // the path is the final element, so `- 1` drops it: {corvexia, extract, a.zip} becomes {a.zip,
  // extract}.
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);
  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must stand before the general one. They leave exit_code at 0.
  try {
    def->app().parse(rest);
  } catch (const CLI::CallForVersion& v) {
    outcome.out = std::string(v.what()) + "\n";
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    outcome.out = render_help(*def, chosen_command(*def), true, width);
    return outcome;
  } catch (const CLI::CallForHelp&) {
    outcome.out = render_help(*def, chosen_command(*def), false, width);
    return outcome;
  } catch (const CLI::ParseError& e) {
    const CLI::App* cmd = chosen_command(*def);
    outcome.err = render_usage_error(*def, cmd, usage_message(*def, cmd, e), styled_errors);
    outcome.exit_code = 2;
    return outcome;
  }

  // The help subcommand: help of the named command path, or of the top level.
  auto chosen = def->app().get_subcommands();
  // Handled before fill, which has no branch for this command.
  if (!chosen.empty() && def->is_help_command(chosen.front())) {
    const CLI::App* cmd = &def->app();
    // Each name is looked up among the subcommands of the one before it, and check_name accepts
    // aliases, so `help x` shows the help of extract. `help extract foo` fails at "foo" because
    // extract has no subcommands. With no names, `cmd` stays at the top level.
    for (const std::string& name : chosen.front()->get_option("command")->results()) {
      const CLI::App* next = nullptr;
      for (const CLI::App* sub : def->subcommands(cmd))
        if (sub->check_name(name)) next = sub;
      if (next == nullptr) {
        outcome.err = render_usage_error(*def, chosen.front(), fmt::format("unrecognized subcommand '{}'", name),
                                         styled_errors);
        outcome.exit_code = 2;
        return outcome;
      }
      cmd = next;
    }
    outcome.out = render_help(*def, cmd, true, width);
    return outcome;
  }

  auto filled = fill(*def);
  if (auto* failure = std::get_if<FillError>(&filled)) {
    // Rendered against a freshly built definition, so that it carries the usage line.
    auto fresh = build_command(bin);
    const CLI::App* cmd = &fresh->app();
    // The failing command belongs to the old tree, so its counterpart in the new one is found by
    // name. A failure at the top level keeps the new top-level command.
    if (failure->cmd != &def->app())
      for (const CLI::App* sub : fresh->subcommands(cmd))
        if (sub->get_name() == failure->cmd->get_name()) cmd = sub;
    outcome.err = render_usage_error(*fresh, cmd, failure->message, styled_errors);
    outcome.exit_code = 2;
    return outcome;
  }
  outcome.cli = std::move(std::get<Cli>(filled));
  return outcome;
}

}  // namespace corvexia::cli

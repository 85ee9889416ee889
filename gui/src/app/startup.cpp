/*
 * Turns the command line into one launch mode and runs it, and writes the manual page from the
 * same option definitions, so that the two cannot list different options. The words go through
 * `parse_args` and `launch_mode` to `gui_main`, which handles the shell options without a window
 * system and otherwise starts it, prepares the languages and runs either the task window or the
 * main window. The folder question is a shared function that can be replaced, which has to happen
 * before a task asks it. Failures travel back as results and become an exit status in `gui_main`.
 */
#include "app/startup.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <fmt/core.h>

#include "desktop/backend.h"
#include "windows/main/main_window.h"
#include "platform/platform.h"
#include "jobs/runner.h"
#include "windows/task/task_window.h"
#include "windows/settings.h"
#include "jobs/threads.h"
#include "text/ui_text.h"
#include "windows/ui_values.h"
#include "windows/folder_chooser.h"

namespace corvexia::gui::startup {
namespace {

constexpr int kUsageError = 2;

// The option values as the parser fills them.
struct Values {
  // The parser's options are bound to these fields by reference, so the object must stay in place
  // until parsing is over.
  std::string archive;
  std::vector<std::string> extract_here, extract_to, extract_files, test;
  bool keep_archive = false, register_shell = false, unregister_shell = false;
};

// At least one value is required and there is no practical upper limit. `into` is bound by
// reference and must outlive the parse.
CLI::Option* list_option(CLI::App& app, const std::string& name, std::vector<std::string>& into,
                         const std::string& help) {
  // Every following word up to the next option is a value; repeated options append.
  return app.add_option(name, into, help)
      ->option_text("<ARCHIVE>...")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->allow_extra_args()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* flag(CLI::App& app, const std::string& name, bool& into, const std::string& help) {
  // A flag given twice is a usage error instead of being quietly accepted.
  return app.add_flag(name, into, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A list option's values end at the next option. The parser takes a list option's first value
// whatever it looks like, so a word that starts with a dash right after one (or nothing after
// one) leaves that list without a value: refused as the parser refuses an empty list.
void refuse_empty_lists(const std::vector<std::string>& words, const std::vector<CLI::Option*>& lists) {
  // For `--test --keep-archive` the first word names a list and the next starts with a dash, so it
  // is refused. A word like `--test=a.zip` does not match a name and needs no check, as it brings
  // its own value.
  for (size_t i = 0; i < words.size(); ++i) {
    const auto named = [&](const CLI::Option* o) { return o->check_name(words[i]); };
    if (!std::any_of(lists.begin(), lists.end(), named)) continue;
    // A single `-` is only one character long, so it counts as a value and not as an option.
    const bool empty = i + 1 == words.size() || (words[i + 1].size() > 1 && words[i + 1][0] == '-');
    if (empty) throw CLI::ArgumentMismatch::AtLeast(words[i], 1, 0);
  }
}

// Keeps "not given" apart from a list of paths, which is what `launch_mode` tests to find the
// chosen task.
std::optional<std::vector<fs::path>> paths_of(const CLI::Option* option, const std::vector<std::string>& values) {
  if (option->count() == 0) return std::nullopt;
  return std::vector<fs::path>(values.begin(), values.end());
}

// Used by both `parse_args` and `man_page`, so a new option reaches the parser and the manual
// together.
void define_args(CLI::App& app, Values& v, std::vector<CLI::Option*>& what, std::vector<CLI::Option*>& extracting) {
  app.description("Extract large archives in place, removing the archive progressively.");
  app.set_version_flag("--version", std::string(kVersion));
  CLI::Option* archive =
      app.add_option("archive", v.archive, "The archive to open, or any part of a split archive")->type_name("ARCHIVE");
  CLI::Option* here = list_option(app, "--extract-here", v.extract_here, "Extract into the folder each archive is in");
  CLI::Option* to = list_option(app, "--extract-to", v.extract_to, "Extract into a new folder named after each archive");
  CLI::Option* files =
      list_option(app, "--extract-files", v.extract_files, "Ask for a folder, then extract every archive into it");
  CLI::Option* test =
      list_option(app, "--test", v.test, "Check every file for damage, without writing anything");
  flag(app, "--keep-archive", v.keep_archive, "With an extract option: keep the archive, removing nothing");
  CLI::Option* reg = flag(app, "--register-shell", v.register_shell,
                          "Add Corvexia to the file manager's right-click menu, then exit");
  CLI::Option* unreg = flag(app, "--unregister-shell", v.unregister_shell,
                            "Remove Corvexia from the file manager's right-click menu, then exit");
  // The order is fixed: `parse_args` reads index 0 as the archive and 1 to 4 as the lists. Insert
  // a new option at the end, or change those indices too.
  what = {archive, here, to, files, test, reg, unreg};
  // The options that `--keep-archive` may accompany; `parse_args` checks this after parsing.
  extracting = {here, to, files};
  // At most one member of `what` (which holds every member of `extracting`).
  for (size_t i = 0; i < what.size(); ++i)
    for (size_t j = i + 1; j < what.size(); ++j) what[i]->excludes(what[j]);
}

// Text for roff: backslashes and hyphens escaped, a line never starting with a control character.
std::string roff(std::string_view text) {
  std::string out;
  // The text is taken to begin a line. For example, `.a-b` becomes `\&.a\-b`.
  bool line_start = true;
  for (const char c : text) {
    // `\&` prints nothing, but it keeps the dot or quote from being the first character, where
    // roff would read the line as a request.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    // Looks at the original character, so the first character after each line break is guarded as
    // well.
    line_start = c == '\n';
  }
  return out;
}
// The text is escaped before the font codes are added, as otherwise their own backslashes would be
// escaped too. Both helpers return to roman at the end, so they cannot be nested.
std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

}  // namespace

// Nothing is parsed here: the parser is built only so that its options can be read back.
std::string man_page() {
  CLI::App app("", "corvexia-gui");
  Values v;
  std::vector<CLI::Option*> what, extracting;
  define_args(app, v, what, extracting);
  std::string out = fmt::format(".TH CORVEXIA\\-GUI 1 \"\" \"corvexia\\-gui {}\" \"User Commands\"\n", kVersion);
  out += ".SH NAME\n" + roff("corvexia-gui - " + app.get_description()) + "\n";
  out += ".SH SYNOPSIS\n";
  // Roff requests such as `.br` count only at the start of a line, hence the line break before
  // each one.
  out += bold("corvexia-gui") + " [" + italic("ARCHIVE") + "]\n.br\n";
  out += bold("corvexia-gui") + " [" + bold("--keep-archive") + "] " + bold("--extract-here") + " | " +
         bold("--extract-to") + " | " + bold("--extract-files") + " " + italic("ARCHIVE") + "...\n.br\n";
  out += bold("corvexia-gui") + " " + bold("--test") + " " + italic("ARCHIVE") + "...\n.br\n";
  out += bold("corvexia-gui") + " " + bold("--register-shell") + " | " + bold("--unregister-shell") + "\n";
  out += ".SH DESCRIPTION\n";
  out += roff(
      "The graphical program of Corvexia. Without a task option it opens the main window, where an archive "
      "is opened (from the command line, the Open command or a drop onto the window), its entries are listed "
      "and it is extracted, tested or restored. With a task option it shows only a progress window, which "
      "runs the task for each archive given, one after another; the file manager's context-menu entries start "
      "these tasks.") + "\n.PP\n";
  out += roff(
      "An extraction removes the archive progressively, unless the archive is kept, so that it needs little "
      "more free space than the extracted files. It can be paused and resumed later, also from the command-line "
      "program, and a partly extracted archive can be restored.") + "\n";
  out += ".SH OPTIONS\n";
  // The list also holds the help and version options, so they are documented without an entry of
  // their own here.
  for (const CLI::Option* option : app.get_options()) {
    std::string head;
    if (option->get_positional()) {
      head = italic(option->get_option_text());
    } else {
      // Short names come first, then long ones, joined by commas, as in `-h, --help`.
      for (const std::string& name : option->get_snames()) head += (head.empty() ? "" : ", ") + bold("-" + name);
      for (const std::string& name : option->get_lnames()) head += (head.empty() ? "" : ", ") + bold("--" + name);
      // A value is named only after an option that takes one, so plain flags show just their
      // names.
      if (option->get_items_expected_max() > 0 && !option->get_option_text().empty())
        head += " " + italic(option->get_option_text());
    }
    std::string help = option->get_description();
    if (help.empty()) help = option->get_lnames() == std::vector<std::string>{"version"} ? "Print the version" : "";
    // `.TP` takes the next line as the tag and what follows as its indented text, so `head` must
    // stay on one line.
    out += ".TP\n" + head + "\n" + roff(help) + "\n";
  }
  out += ".SH FILES\n";
  out += ".TP\n" + italic("$XDG_CONFIG_HOME/corvexia/settings.json") + "\n" +
         roff("The main window's options (default ~/.config/corvexia/settings.json).") + "\n";
  out += ".TP\n" + italic("$XDG_DATA_HOME/applications/org.corvexia.Corvexia-actions.desktop") + "\n" +
         roff("The context-menu desktop entry that --register-shell writes (default under ~/.local/share).") + "\n";
  out += ".TP\n" + italic("$XDG_DATA_HOME/kio/servicemenus/org.corvexia.Corvexia.desktop") + "\n" +
         roff("The KDE service menu that --register-shell writes.") + "\n";
  // These three values describe what `parse_args` and `gui_main` return, and must be changed along
  // with them.
  out += ".SH \"EXIT STATUS\"\n";
  out += ".TP\n0\n" + roff("Success, also after a cancelled folder question, --help and --version.") + "\n";
  out += ".TP\n1\n" + roff("An error after the command line was accepted.") + "\n";
  out += ".TP\n2\n" + roff("A usage error of the command line.") + "\n";
  out += ".SH \"SEE ALSO\"\n" + bold("corvexia") + "(1)\n";
  return out;
}

// Returns either the arguments, or no arguments and the exit status to end with. In the second
// case the message has already been written to `out` or `err`.
ParsedArgs parse_args(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  CLI::App app("", "corvexia-gui");
  Values v;
  std::vector<CLI::Option*> what, extracting;
  define_args(app, v, what, extracting);
  try {
    // Has to come before parsing, because the parser would take the dashed word as a value and the
    // mistake could no longer be seen.
    refuse_empty_lists(words, {what[1], what[2], what[3], what[4]});
    // This overload of `parse` takes its words from the back of the vector, so `--test a.zip` must
    // be passed as `a.zip`, `--test`.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    app.parse(reversed);
    const bool extract_option =
        std::any_of(extracting.begin(), extracting.end(), [](const CLI::Option* o) { return o->count() > 0; });
    // Thrown inside the `try` block, so it is reported like the parser's own errors. It also
    // refuses `--keep-archive` together with `--test` or with nothing else.
    if (v.keep_archive && !extract_option)
      throw CLI::RequiresError("--keep-archive", "--extract-here, --extract-to or --extract-files");
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive here as exceptions too, with code 0. Every other code of
    // the parser is turned into 2, which keeps 1 free for errors after parsing.
    const int code = app.exit(e, out, err);
    return ParsedArgs{std::nullopt, code == 0 ? 0 : kUsageError};
  }
  Args args;
  // The count tells an archive that was not given from the empty default string.
  if (what[0]->count() > 0) args.archive = fs::path(v.archive);
  args.extract_here = paths_of(what[1], v.extract_here);
  args.extract_to = paths_of(what[2], v.extract_to);
  args.extract_files = paths_of(what[3], v.extract_files);
  args.test = paths_of(what[4], v.test);
  args.keep_archive = v.keep_archive;
  args.register_shell = v.register_shell;
  args.unregister_shell = v.unregister_shell;
  return ParsedArgs{std::move(args), 0};
}

// The order of the tests matters little, as `parse_args` lets at most one of these options
// through. With none of them the result is `Open`, whose archive may be absent.
LaunchMode launch_mode(Args args) {
  if (args.register_shell) return RegisterShell{};
  if (args.unregister_shell) return UnregisterShell{};
  // `args` is this function's own copy, so the list can be moved out of it.
  if (args.extract_here) return Task{std::move(*args.extract_here), TaskKind::ExtractHere, args.keep_archive, {}};
  if (args.extract_to) return Task{std::move(*args.extract_to), TaskKind::ExtractTo, args.keep_archive, {}};
  if (args.extract_files) return Task{std::move(*args.extract_files), TaskKind::ExtractFiles, args.keep_archive, {}};
  if (args.test) return Task{std::move(*args.test), TaskKind::Test, args.keep_archive, {}};
  return Open{std::move(args.archive)};
}

namespace {
// The static is created at the first call and returned by reference, which lets
// `set_folder_question` replace it. There is no lock around the replacement.
FolderQuestion& folder_question() {
  static FolderQuestion question = [](const std::string& title, const fs::path& start) -> std::optional<fs::path> {
    const std::optional<QString> chosen =
        ask_folder(QString::fromStdString(title), QString::fromStdString(start.string()));
    // No answer and an empty answer are both treated as a cancelled question.
    if (!chosen || chosen->isEmpty()) return std::nullopt;
    return fs::path(chosen->toStdString());
  };
  return question;
}
}  // namespace

// Applies to every later question, so it must be called before `run_task_window` asks.
void set_folder_question(FolderQuestion question) { folder_question() = std::move(question); }

fs::path folder_question_start(const std::vector<fs::path>& archives) {
  // An empty path means that there is no folder to suggest. Only the first archive decides where
  // the question starts.
  if (archives.empty() || archives.front().empty()) return {};
  // A bare name such as `a.zip` has no parent folder until it is made absolute; in /home/ana it
  // then gives /home/ana.
  const fs::path absolute = platform::absolute_path(archives.front());
  // The parent of a root folder is the root itself, so this case is told apart by comparing the
  // two.
  if (!absolute.has_parent_path() || absolute.parent_path() == absolute) return {};
  return absolute.parent_path();
}

Result<void> run_task_window(Task task) {
  // The folder is asked for before the window is built, and the task then goes on as `ExtractInto`
  // with that folder for every archive.
  if (task.kind == TaskKind::ExtractFiles) {
    auto folder = folder_question()(std::string(pick(texts::Text::select_destination_folder)),
                                    folder_question_start(task.archives));
    // A cancelled question is a success and not an error, so the program ends with status 0 and
    // shows no window.
    if (!folder) return {};
    task.kind = TaskKind::ExtractInto;
    task.folder = std::move(*folder);
  }
  // Without a settings path the default settings are used.
  const std::optional<fs::path> path = settings::settings_path();
  const settings::Settings loaded = path ? settings::load_settings(*path) : settings::Settings{};
  auto built = CVX_TRY(task_window::build(std::move(task), loaded));
  // Attached before `run`, whose result becomes that of this function.
  backend::watch_rendering(built.window->window(), std::move(built.start));
  return built.window->run();
}

Result<void> run_main_window(std::optional<fs::path> archive, const DropHooksPtr& hooks) {
  const std::optional<fs::path> path = settings::settings_path();
  const settings::Settings loaded = path ? settings::load_settings(*path) : settings::Settings{};
  // Unlike the task window, the main window gets the settings path as well as the loaded values.
  auto built = CVX_TRY(main_window::build(std::move(archive), hooks, loaded, path));
  backend::watch_rendering(built.window->window(), {});
  return built.window->run();
}

int gui_main(int argc, char** argv) {
  // Skips the program name. With `argc` 0 there is none to skip, and starting at `argv + 1` would
  // put the start behind the end.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedArgs parsed = parse_args(words, std::cout, std::cerr);
  // Covers help and version with status 0 and usage errors with 2.
  if (!parsed.args) return parsed.exit_code;
  LaunchMode mode = launch_mode(std::move(*parsed.args));

  // Prints the failure and returns 1, so that a caller can report and leave in one statement.
  const auto report = [](std::string_view failure) {
    std::fputs(fmt::format("corvexia-gui: {}\n", failure).c_str(), stderr);
    return 1;
  };
  // Both shell options are finished before the window system is started, so they do not depend on
  // it.
  if (std::holds_alternative<RegisterShell>(mode)) {
    auto lines = runner::register_shell();
    if (!lines) return report(lines.error().chain());
    for (const std::string& line : *lines) std::fputs((line + "\n").c_str(), stdout);
    return 0;
  }
  if (std::holds_alternative<UnregisterShell>(mode)) {
    auto lines = runner::unregister_shell();
    if (!lines) return report(lines.error().chain());
    for (const std::string& line : *lines) std::fputs((line + "\n").c_str(), stdout);
    std::fputs("Context menu entries removed.\n", stdout);
    return 0;
  }
  // Qt sees the program name only, never the user's words.
  auto hooks = std::make_shared<DropHooks>();
  // `words` is moved from here and must not be read afterwards. `app` stays in scope until the
  // end, so it outlives the windows made below.
  auto app = backend::start_window_system(argc > 0 ? argv[0] : "corvexia-gui", std::move(words), hooks);
  // These four steps come before any window or folder question is made.
  start_posting();
  register_languages();
  install_qt_translations();
  init_ui();
  // The shell modes have returned above, so `mode` holds either a `Task` or an `Open`, and
  // `std::get` cannot throw here.
  Result<void> ran = [&]() -> Result<void> {
    if (auto* task = std::get_if<Task>(&mode)) return run_task_window(std::move(*task));
    return run_main_window(std::get<Open>(mode).archive, hooks);
  }();
  // An error from either window ends as one line on standard error and status 1.
  const int code = ran ? 0 : report(ran.error().chain());
  // Called while `app` and `hooks` still exist, since locals are destroyed only after the return
  // value is computed.
  return leave_ui_thread(code);
}

}  // namespace corvexia::gui::startup

#include <csignal>
#include <string>
#include <vector>

#include "command.h"
#include "console.h"
#include "run.h"
#include "terminal.h"

using namespace corvexia::cli;

int main(int argc, char** argv) {
  // A closed pipe makes writes fail instead of ending the process; the writers ignore it.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome parsed = parse_args(args, styles_enabled(stderr), terminal_width());
  if (!parsed.cli) {
    out(parsed.out);
    err(parsed.err);
    return parsed.exit_code;
  }
  QUIET = parsed.cli->quiet;
  auto result = run(*parsed.cli, args.empty() ? std::string_view() : std::string_view(args[0]));
  if (!result) return report_error(result.error());
  return *result;
}

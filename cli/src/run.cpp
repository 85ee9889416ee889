/*
 * Hands the parsed command to the function that carries it out. The command is a variant, and
 * std::visit picks the Visitor overload for the type it holds. Completions and the manual page are
 * produced here from a freshly built definition and written to standard output.
 */
#include "run.h"

#include "completions.h"
#include "console.h"
#include "extract.h"
#include "listing.h"
#include "manpage.h"
#include "restore_command.h"

namespace corvexia::cli {
namespace {

Result<uint8_t> run_completions(const Completions& c, std::string_view program_path) {
  auto def = build_command();
  // The script is made for the name the program was started under, so the program path has to be
  // handed down this far.
  if (!write_document(stdout, completion_script(*def, c.shell, completion_program_name(program_path))))
    return fail("failed to write completion file");
  return code(ExitStatus::Success);
}

Result<uint8_t> run_man() {
  auto def = build_command();
  CVX_TRY_CTX(write_document(stdout, man_page(*def)), "writing the manual page");
  return code(ExitStatus::Success);
}

}  // namespace

Result<uint8_t> run(const Cli& cli, std::string_view program_path) {
  // Each alternative needs an overload, or std::visit doesn't compile.
  struct Visitor {
    std::string_view program_path;
    Result<uint8_t> operator()(const Extract& e) const { return run_extract(e); }
    Result<uint8_t> operator()(const Check& c) const { return run_check(c); }
    Result<uint8_t> operator()(const List& l) const { return run_list(l); }
    Result<uint8_t> operator()(const Test& t) const { return run_test(t); }
    Result<uint8_t> operator()(const Restore& r) const { return run_restore(r); }
    Result<uint8_t> operator()(const Completions& c) const { return run_completions(c, program_path); }
    Result<uint8_t> operator()(const Man&) const { return run_man(); }
  };
  return std::visit(Visitor{program_path}, cli.command);
}

}  // namespace corvexia::cli

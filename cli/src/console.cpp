/*
 * Writes styled text to a stream, with two policies for failed writes, and turns errors into exit
 * codes. styled() asks styles_enabled() on each call, so standard output and standard error are
 * judged separately when just one of them is redirected. The line helpers go through write_to(),
 * which drops failures, while write_document() reports them.
 */
#include "console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace corvexia::cli {

bool styles_enabled(std::FILE* stream) {
  if (::isatty(::fileno(stream)) != 1) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM still allows styles on a terminal.
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

fmt::text_style text_style(Style style) {
  switch (style) {
    case Style::Error:
      return fmt::emphasis::bold | fmt::fg(fmt::terminal_color::red);
    case Style::Success:
      return fmt::emphasis::bold | fmt::fg(fmt::terminal_color::green);
    case Style::Heading:
      return fmt::emphasis::bold;
    case Style::Note:
      return fmt::emphasis::faint;
  }
  return {};
}

std::string styled(std::FILE* stream, Style style, std::string_view text) {
  if (!styles_enabled(stream)) return std::string(text);
  return fmt::format(text_style(style), "{}", text);
}

void write_to(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  // Short writes (EPIPE once SIGPIPE is ignored) are dropped on purpose.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
  // The error flag of a stream is sticky; clearing it keeps one lost write from showing up in
  // later checks.
  std::clearerr(stream);
}

Result<void> write_document(std::FILE* stream, std::string_view text) {
  // Reset so that a value left by an earlier call is not taken for the cause of this failure.
  errno = 0;
  // The flush belongs to the test, since buffered text may fail only when it is really written.
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
  // Saved before another call can change errno.
  const int error = errno;
  std::clearerr(stream);
  if (written || error == EPIPE) return {};
  return fail(Error::os(error));
}

void print_error_line(const Error& error) { err_line(styled(stderr, Style::Error, "error:") + " " + error.chain()); }

uint8_t report_error(const Error& error) {
  print_error_line(error);
  // Checked before damage, so an error that carries both marks ends with code 5.
  if (error.has<PasswordNeeded>() || error.has<WrongPassword>()) {
    // A wrong password was given already; the hint is for a password that is missing.
    if (::isatty(STDIN_FILENO) != 1 && !error.has<WrongPassword>())
      err_line("Pass --password or set CORVEXIA_PASSWORD when not running in a terminal.");
    return code(ExitStatus::Password);
  }
  if (error.has<corvexia::Damaged>()) return code(ExitStatus::Damaged);
  return code(ExitStatus::Failure);
}

bool is_password_error(const Error& error) { return error.has<WrongPassword>(); }

}  // namespace corvexia::cli

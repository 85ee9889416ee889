#include "terminal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace corvexia::cli {
namespace {

// Settings to put back, published for signal handlers and the Ctrl+C thread.
std::atomic<int> g_tty_fd{-1};
termios g_saved_settings{};
std::atomic<bool> g_settings_saved{false};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_and_reraise(int sig) {
  restore_terminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Hidden input with its settings put back on every way out of the scope.
class HiddenInput {
 public:
  explicit HiddenInput(int fd) : fd_(fd) {}
  bool hide() {
    termios settings;
    if (::tcgetattr(fd_, &settings) != 0) return false;
    g_saved_settings = settings;
    g_tty_fd.store(fd_);
    g_settings_saved.store(true);
    // A signal that ends the process while input is hidden puts the settings back first. While the
    // Ctrl+C thread owns these signals they are blocked here and these handlers never run.
    struct sigaction action{};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &action, &old_[i]);
    handlers_ = true;
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    settings.c_lflag |= ECHONL;
    return ::tcsetattr(fd_, TCSAFLUSH, &settings) == 0;
  }
  ~HiddenInput() {
    restore_terminal();
    if (handlers_)
      for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
  }

 private:
  int fd_;
  bool handlers_ = false;
  struct sigaction old_[std::size(kEndingSignals)]{};
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

size_t terminal_width(int fd) {
  winsize ws{};
  if (::isatty(fd) != 1 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

size_t terminal_width() {
  if (size_t w = terminal_width(STDOUT_FILENO)) return w;
  return terminal_width(STDERR_FILENO);
}

void restore_terminal() {
  if (g_settings_saved.exchange(false)) ::tcsetattr(g_tty_fd.load(), TCSAFLUSH, &g_saved_settings);
}

Result<std::string> read_hidden_line(std::string_view prompt) {
  Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) return fail(Error::last_os().context("opening the terminal"));
  std::string answer;
  {
    HiddenInput hidden(tty.get());
    if (!hidden.hide()) return fail(Error::last_os().context("hiding the terminal input"));
    for (size_t done = 0; done < prompt.size();) {
      ssize_t n = ::write(tty.get(), prompt.data() + done, prompt.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(Error::last_os().context("writing to the terminal"));
      done += static_cast<size_t>(n);
    }
    // A line longer than any password is cut; the rest of it is still read and dropped.
    constexpr size_t kMaxLine = 64 * 1024;
    for (;;) {
      char c;
      ssize_t n = ::read(tty.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::last_os().context("reading from the terminal"));
      if (n == 0 || c == '\n') break;
      if (answer.size() < kMaxLine) answer.push_back(c);
    }
  }
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

}  // namespace corvexia::cli

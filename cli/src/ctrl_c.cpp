/*
 * Handles the stop signals in an ordinary thread instead of a signal handler, so it may build
 * strings and take its time. It shares two atomics with the extraction: it sets PAUSE_REQUESTED
 * and reads PROGRESS_SAVED.
 */
#include "ctrl_c.h"

#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "terminal.h"

namespace corvexia::cli {

bool pause_requested() { return PAUSE_REQUESTED.load(); }

void ctrl_c_thread(sigset_t signals) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&signals, &sig) != 0) continue;
    // exchange() returns the old value: false for the first signal, true for the next.
    if (PAUSE_REQUESTED.exchange(true)) {
      // _exit() runs no destructors or exit handlers, so the terminal has to be restored by hand
      // first.
      restore_terminal();
      // The run ends mid-step; the line says what the user has in hand. A failed write is dropped.
      const std::string closing =
          std::string("\n") + (PROGRESS_SAVED.load() ? kStoppedSaved : kStoppedUnstarted) + "\n";
      (void)!::write(STDERR_FILENO, closing.data(), closing.size());
      ::_exit(130);
    }
    const std::string notice = std::string("\n") + kPauseNotice + "\n";
    // Printed even when quiet; a failed write is dropped.
    (void)!::write(STDERR_FILENO, notice.data(), notice.size());
  }
}

Result<void> install_ctrl_c_handler() {
  static std::once_flag once;
  // Static, so later calls report the same failure again.
  static int error = 0;
  std::call_once(once, [] {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Must come before the thread starts, which inherits this mask; sigwait() needs the signals
    // blocked.
    error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (error != 0) return;
    try {
      std::thread thread(ctrl_c_thread, signals);
      ::pthread_setname_np(thread.native_handle(), "ctrl-c");
      thread.detach();
    } catch (const std::system_error& e) {
      // Without the thread nobody would take the signals, so they are unblocked again.
      error = e.code().value();
      ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
  });
  if (error != 0) return fail(Error::os(error).context("installing Ctrl+C handler"));
  return {};
}

}  // namespace corvexia::cli

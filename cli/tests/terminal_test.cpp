// Progress bars, the Ctrl+C thread, the hidden prompt and the error line, each run in a child of
// this test on a pseudo-terminal (or with its streams redirected).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "console.h"
#include "ctrl_c.h"
#include "process.h"
#include "progress.h"
#include "terminal.h"

namespace corvexia::cli {
namespace {

using testing::PtyChild;

// Draws a byte bar for a moment, then prints whether it was hidden.
int draw_a_bar(bool quiet) {
  // This runs in the child, so the flag set here does not reach the parent or later tests.
  QUIET = quiet;
  ProgressBar bar = new_progress_bar(4000000, "Extracting");
  bar.set_position(1000000);
  bar.set_message("archive: 3.1 MB");
  // The position is now 1000000 + 1000000 = 2000000, half of the total, which is what the drawing
  // test looks for.
  bar.inc(1000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the steady tick redraw
  const bool hidden = bar.hidden();
  bar.finish_and_clear();
  std::fprintf(stdout, "hidden=%d\n", hidden ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

TEST(ProgressBars, DrawOnATerminal) {
  PtyChild child([] { return draw_a_bar(false); }, {{"TERM", "xterm"}});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 0);
  const std::string& out = child.output();
  // The bar is 32 cells wide: half gives 16 filled cells, then the arrow, then 15 blanks. Speed
  // and remaining time depend on the clock, so the match stops before them.
  EXPECT_NE(out.find("\rExtracting [================>               ] 2.0 MB/4.0 MB  "), std::string::npos) << out;
  EXPECT_NE(out.find("  archive: 3.1 MB\x1b[K"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\x1b[Khidden=0"), std::string::npos) << out;  // cleared before the next line
}

TEST(ProgressBars, HiddenWhenDumbQuietOrRedirected) {
  PtyChild dumb([] { return draw_a_bar(false); }, {{"TERM", "dumb"}});
  EXPECT_EQ(dumb.wait(), 0);
  // Comparing the whole output proves that no drawing bytes were sent. The terminal turns each
  // newline into \r\n.
  EXPECT_EQ(dumb.output(), "hidden=1\r\n");

  PtyChild quiet([] { return draw_a_bar(true); }, {{"TERM", "xterm"}});
  EXPECT_EQ(quiet.wait(), 0);
  EXPECT_EQ(quiet.output(), "hidden=1\r\n");

  PtyChild redirected(
      [] {
        // Only standard error leaves the terminal while standard output stays on it, so the bar's
        // visibility must depend on standard error.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        return draw_a_bar(false);
      },
      {{"TERM", "xterm"}});
  EXPECT_EQ(redirected.wait(), 0);
  EXPECT_EQ(redirected.output(), "hidden=1\r\n");
}

TEST(ProgressBars, LineLayout) {
  EXPECT_EQ(render_bar_line(BarTemplate::Reading, "Reading", 0, 2048, 1.0, ""),
            "Reading [>                               ] 0 B/2.0 KB  0%");
  // A position past the total is held at the total: 4096 of 2048 shows 2.0 KB, 100% and a full bar
  // without an arrow.
  EXPECT_EQ(render_bar_line(BarTemplate::Reading, "Reading", 4096, 2048, 1.0, ""),
            "Reading [================================] 2.0 KB/2.0 KB  100%");
  // Sizes in the units of the space plan (format_size), never in KiB or MiB.
  EXPECT_EQ(render_bar_line(BarTemplate::Bytes, "Verifying", 3000000, 4000000, 3.0, ""),
            "Verifying [========================>       ] 3.0 MB/4.0 MB  1.0 MB/s  eta 1s");
  // 3 << 20 is 3145728 bytes, shown as 3.1 MB. Over 3 seconds that is 1048576 bytes per second,
  // and the 1048576 bytes left take 1 second. Three quarters of 32 cells gives 24 filled ones.
  EXPECT_EQ(render_bar_line(BarTemplate::Bytes, "Extracting", 3 << 20, 4 << 20, 3.0, "archive: 1.0 MB"),
            "Extracting [========================>       ] 3.1 MB/4.2 MB  1.0 MB/s  eta 1s  archive: 1.0 MB");
  // Only the largest unit is kept: 125 seconds are 2 minutes, and the other 5 seconds are dropped.
  EXPECT_EQ(human_duration(125), "2m");
}

// The "Reading" bar appears once reading takes long and work remains; the child waits for the
// parent's go before it stops the bar.
TEST(ReadingBar, ShownForSlowReads) {
  PtyChild child(
      [] {
        QUIET = false;
        auto progress = std::make_shared<ReadProgress>();
        // 250000 of 1000000 is 25%, which fills 8 of the 32 cells. The count never moves, so the
        // read looks slow and unfinished.
        progress->total = 1000000;
        progress->read = 250000;
        ReadingBar bar = start_reading_bar(progress);
        char go;
        (void)!::read(STDIN_FILENO, &go, 1);
        stop_reading_bar(bar);
        stop_reading_bar(bar);  // twice is harmless
        std::printf("stopped\n");
        return 0;
      },
      {{"TERM", "xterm"}});
  // Waiting for the drawn bar, rather than for a fixed time, keeps the test independent of the
  // delay before it appears.
  ASSERT_TRUE(child.read_until("Reading [========>                       ] 250.0 KB/1.0 MB  25%"))
      << child.output();
  // The terminal hands input over by whole lines, so a newline is needed to wake the child's read.
  child.write("\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_NE(child.output().find("\r\x1b[K"), std::string::npos);
  EXPECT_NE(child.output().find("stopped"), std::string::npos);
}

TEST(ReadingBar, NotShownForQuickReadsOrWhenQuiet) {
  for (bool quiet : {false, true}) {
    PtyChild child(
        [quiet] {
          QUIET = quiet;
          auto progress = std::make_shared<ReadProgress>();
          progress->total = 100;
          ReadingBar bar = start_reading_bar(progress);
          // This is read before the stop, while the thread object still tells whether a thread was
          // started.
          const bool started = bar.thread.joinable();
          stop_reading_bar(bar);
          std::printf("thread=%d\n", started ? 1 : 0);
          return 0;
        },
        {{"TERM", "xterm"}});
    EXPECT_EQ(child.wait(), 0);
    // A quick read does start the thread, but the bar is stopped before anything is drawn. In
    // quiet mode no thread is started at all. The exact match rules out stray drawing bytes in
    // both cases.
    EXPECT_EQ(child.output(), quiet ? "thread=0\r\n" : "thread=1\r\n");
  }
}

// The settings belong to the terminal and not to a descriptor, so the parent sees here what the
// child changed.
bool echo_on(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  return (t.c_lflag & ECHO) != 0;
}

// Opens the child's side of the pseudo-terminal, to read its settings after the child ended.
int open_slave(const PtyChild& child) { return ::open(::ptsname(child.master()), O_RDWR | O_NOCTTY); }

TEST(HiddenPrompt, ReadsWithoutEcho) {
  PtyChild child([] {
    auto answer = read_hidden_line("Password: ");
    std::printf("answer=[%s]\n", answer ? answer->c_str() : "error");
    return 0;
  });
  ASSERT_TRUE(child.read_until("Password: "));
  // This descriptor stays open past the end of the child, so the restored settings can still be
  // read afterwards.
  const int slave = open_slave(child);
  // Checking as soon as the prompt is visible requires that echo is switched off before the prompt
  // is printed.
  EXPECT_FALSE(echo_on(slave));
  child.write("s3cret\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(echo_on(slave));
  ::close(slave);
  const std::string& out = child.output();
  EXPECT_NE(out.find("answer=[s3cret]"), std::string::npos) << out;
  // "answer=[" has 8 characters, so the first place the typed text occurs must be inside the
  // answer. An echo would put it earlier.
  EXPECT_EQ(out.find("s3cret"), out.find("answer=[s3cret]") + 8) << "typed text was echoed: " << out;
}

TEST(HiddenPrompt, SettingsComeBackWhenASignalEndsTheProcess) {
  PtyChild child([] {
    (void)read_hidden_line("Password: ");
    return 0;
  });
  ASSERT_TRUE(child.read_until("Password: "));
  const int slave = open_slave(child);
  EXPECT_FALSE(echo_on(slave));
  child.write("\x03");  // Ctrl+C: SIGINT to the foreground process group
  int sig = 0;
  // The process must still die from the signal after putting the settings back, not exit normally.
  // In that case wait gives -1 and stores the signal.
  EXPECT_EQ(child.wait(&sig), -1);
  EXPECT_EQ(sig, SIGINT);
  EXPECT_TRUE(echo_on(slave));
  ::close(slave);
}

// First Ctrl+C: the pause flag and the notice (also when quiet); second: exit 130 with the
// terminal settings put back, while a prompt is hiding the input.
TEST(CtrlC, FirstPausesSecondEndsWith130) {
  PtyChild child([] {
    QUIET = true;
    // The code 3 differs from the expected 130, so a failed installation can be told apart.
    if (!install_ctrl_c_handler()) return 3;
    auto first = read_hidden_line("Password: ");
    std::printf("paused=%d answer=[%s]\n", pause_requested() ? 1 : 0, first ? first->c_str() : "error");
    std::fflush(stdout);
    (void)read_hidden_line("Again: ");
    return 0;
  });
  ASSERT_TRUE(child.read_until("Password: "));
  const int slave = open_slave(child);
  child.write("\x03");
  ASSERT_TRUE(child.read_until(std::string("\r\n") + kPauseNotice + "\r\n")) << child.output();
  // The first press must not abort the prompt: the line typed after the notice is still returned
  // as the answer.
  child.write("pw\n");
  ASSERT_TRUE(child.read_until("paused=1 answer=[pw]")) << child.output();
  ASSERT_TRUE(child.read_until("Again: "));
  EXPECT_FALSE(echo_on(slave));
  child.write("\x03");
  int sig = 0;
  // 130 is 128 + 2, the usual code for SIGINT. With the handler installed this is a normal exit,
  // unlike the signal death in the test without it.
  EXPECT_EQ(child.wait(&sig), 130) << "signal " << sig;
  EXPECT_TRUE(echo_on(slave));
  ::close(slave);
}

TEST(CtrlC, TerminationSignalsCountAsPresses) {
  PtyChild child([] {
    if (!install_ctrl_c_handler()) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    // A handled signal makes pause return, so the loop keeps the child alive until the second
    // signal ends it.
    for (;;) ::pause();
  });
  ASSERT_TRUE(child.read_until("ready"));
  // The child leads the terminal's foreground process group.
  ::kill(::tcgetpgrp(child.master()), SIGTERM);
  // The notice is awaited before the next signal, so the two arrive as separate presses. They are
  // of different kinds, which shows that one count serves both.
  ASSERT_TRUE(child.read_until(kPauseNotice)) << child.output();
  ::kill(::tcgetpgrp(child.master()), SIGHUP);
  EXPECT_EQ(child.wait(), 130);
}

// report_error in a child whose standard input is a terminal or not.
struct Reported {
  int code;
  std::string err;
};

// Runs report_error in a forked child and returns its exit code with the text it wrote. The
// terminal case returns everything seen on the terminal, the other case just what went to standard
// error.
Reported report_in_child(const Error& error, bool stdin_terminal) {
  if (stdin_terminal) {
    PtyChild child([&] { return report_error(error); });
    const int code = child.wait();
    return {code, child.output()};
  }
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return {-1, ""};
  // Output still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(err_pipe[1], 2);
    ::_exit(report_error(error));
  }
  ::close(err_pipe[1]);
  std::string out, err;
  // drain reads two streams, but only standard error matters here. A pipe whose write end is
  // closed reports its end at once and serves as the empty first stream.
  int dummy[2];
  (void)!::pipe(dummy);
  ::close(dummy[1]);
  // The pipe is read before the wait, since a child blocked on a full pipe would never exit.
  testing::drain(dummy[0], err_pipe[0], out, err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {testing::exit_code_of(status), err};
}

// Password errors end with 5, damaged data with 4 and other failures with 1. The hint appears only
// when a password is needed and standard input is not a terminal.
TEST(ReportError, CodesAndHint) {
  const std::string hint = "Pass --password or set CORVEXIA_PASSWORD when not running in a terminal.\n";
  // Context is put in front of the message with a colon, and the kind of error stays recognisable
  // beneath it, so the code is still 5.
  const Error wrong = Error::make<WrongPassword>().context("proving the password");
  // A wrong password was passed already: no hint to pass one.
  Reported piped = report_in_child(wrong, false);
  EXPECT_EQ(piped.code, 5);
  EXPECT_EQ(piped.err, "error: proving the password: incorrect password\n");

  Reported needed = report_in_child(Error::make<PasswordNeeded>(), false);
  EXPECT_EQ(needed.code, 5);
  EXPECT_EQ(needed.err, "error: this archive is password protected\n" + hint);

  Reported on_tty = report_in_child(wrong, true);
  EXPECT_EQ(on_tty.code, 5);
  EXPECT_EQ(on_tty.err.find("Pass --password"), std::string::npos) << on_tty.err;

  // The damage mark adds no text of its own and survives the added context, so it changes only the
  // exit code.
  Reported damaged_in_context = report_in_child(damaged(Error::msg("bad CRC")).context("reading 'a.txt'"), false);
  EXPECT_EQ(damaged_in_context.code, 4);
  EXPECT_EQ(damaged_in_context.err, "error: reading 'a.txt': bad CRC\n");

  Reported plain = report_in_child(Error::os(ENOENT).context("opening a.zip"), false);
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err, "error: opening a.zip: No such file or directory\n");
}

// The check looks through added context. A password that is merely needed does not count, although
// report_error ends with 5 for both kinds.
TEST(ReportError, OnlyWrongPasswordIsAPasswordError) {
  EXPECT_TRUE(is_password_error(Error::make<WrongPassword>().context("extracting 'a'")));
  EXPECT_FALSE(is_password_error(Error::make<PasswordNeeded>().context("extracting 'a'")));
  EXPECT_FALSE(is_password_error(Error::msg("disk full")));
}

}  // namespace
}  // namespace corvexia::cli

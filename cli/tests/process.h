// Running the built program, or a piece of this test process, with pipes or on a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvexia::cli::testing {

struct Finished {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

inline int exit_code_of(int status, int* signal_out = nullptr) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (signal_out != nullptr && WIFSIGNALED(status)) *signal_out = WTERMSIG(status);
  return -1;
}

// Sets or unsets (nullopt) environment variables in a child before exec.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline void apply_env(const EnvChanges& env) {
  for (const auto& [name, value] : env) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

inline void exec_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// Reads both pipes to their end without blocking on either.
inline void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      }
    }
  }
}

// Runs `program` with `args`, standard input from /dev/null, output through pipes.
inline Finished run(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    apply_env(env);
    exec_program(program, args);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Finished f;
  drain(out_pipe[0], err_pipe[0], f.out, f.err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  f.exit_code = exit_code_of(status, &f.signal);
  return f;
}

inline Finished run_corvexia(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return run(CORVEXIA_BIN, args, env);
}

// Starts `program` with standard input, output and error on /dev/null; the caller waits for it.
inline pid_t spawn_silent(const std::string& program, const std::vector<std::string>& args) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    exec_program(program, args);
  }
  return pid;
}

inline std::string sh_quote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command line.
inline Finished sh(const std::string& command) { return run("/bin/sh", {"-c", command}); }

inline bool have_tool(const std::string& name) { return sh("command -v " + name + " >/dev/null 2>&1").exit_code == 0; }

// A child on a new pseudo-terminal (its controlling terminal, standard input, output and error).
class PtyChild {
 public:
  // `body` runs in the child and its return value is the child's exit code.
  explicit PtyChild(const std::function<int()>& body, const EnvChanges& env = {}) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 200;
    std::fflush(nullptr);  // the child must not repeat what this process has buffered
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      apply_env(env);
      const int code = body();
      std::fflush(nullptr);
      ::_exit(code);
    }
  }
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }

  // Reads what the child wrote until `needle` appears or `seconds` pass.
  bool read_until(const std::string& needle, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (output_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!read_some(100)) {
        if (eof_) return output_.find(needle) != std::string::npos;
      }
    }
    return true;
  }
  // Reads until `needle` has appeared `count` times in all.
  bool read_until_count(const std::string& needle, size_t count, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t n = 0;
      for (size_t at = output_.find(needle); at != std::string::npos; at = output_.find(needle, at + needle.size())) ++n;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() > deadline || (!read_some(100) && eof_)) return false;
    }
  }
  void write(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

  // Waits for the child to end, collecting all its output; the exit code, or -1 after a signal.
  // Does not rely on end of file: the test may hold the terminal's other side open itself.
  int wait(int* signal_out = nullptr, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
      read_some(50);
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
    }
    reaped_ = true;
    while (read_some(50)) {
    }
    return exit_code_of(status, signal_out);
  }
  const std::string& output() const { return output_; }
  termios settings() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;  // EIO once the child side is closed
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool eof_ = false;
  std::string output_;
};

// Runs the program on a pseudo-terminal.
inline Finished run_on_pty(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  PtyChild child([&] {
    exec_program(CORVEXIA_BIN, args);
    return 127;
  }, env);
  Finished f;
  f.exit_code = child.wait(&f.signal);
  f.out = child.output();
  return f;
}

}  // namespace corvexia::cli::testing

// Runs a piece of a test in a child process as a user without privileges, for faults that
// permissions cause: the superuser's child becomes "nobody", anyone else's stays who it is (the
// permissions already bind it).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvexia::testing {

namespace fs = std::filesystem;

// Hands everything under `root` to the user, then runs body in a child as that user and gives
// back the text body returns ("" for success by convention). None when this cannot run here: no
// such user, or the user cannot reach root.
inline std::optional<std::string> run_unprivileged(const fs::path& root, const std::function<std::string()>& body) {
  const bool superuser = ::geteuid() == 0;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (superuser) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return std::nullopt;
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    std::error_code ec;
    if (::lchown(root.c_str(), uid, gid) != 0) return std::nullopt;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (::lchown(it->path().c_str(), uid, gid) != 0) return std::nullopt;
    }
    if (ec) return std::nullopt;
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (superuser && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    if (::access(root.c_str(), R_OK | W_OK | X_OK) != 0) ::_exit(3);
    const std::string text = body();
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3)) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the unprivileged child ended abnormally";
  return text;
}

}  // namespace corvexia::testing

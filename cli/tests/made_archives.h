// Archives made at test time with real tools from trees made here, and what the end-to-end tests
// of the built program check about them: the tree on disk, the archive's bytes, the journal.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.h"
#include "session/session.h"

namespace corvexia::cli::testing {

namespace fs = std::filesystem;

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The last line of `text`, without its line end.
inline std::string last_line(const std::string& text) {
  std::string_view t(text);
  if (t.ends_with('\n')) t.remove_suffix(1);
  const size_t at = t.rfind('\n');
  return std::string(at == std::string_view::npos ? t : t.substr(at + 1));
}

// Writes `size` bytes of random content.
inline void write_random(const fs::path& path, size_t size, std::mt19937_64& random) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A small tree: files with random content in nested folders, and an empty file (7 entries).
inline void make_tree(const fs::path& root) {
  fs::create_directories(root / "sub" / "deeper");
  std::mt19937_64 random(42);
  const std::pair<const char*, size_t> files[] = {
      {"a.bin", 300000}, {"b.bin", 70000}, {"sub/c.txt", 12}, {"sub/deeper/d.bin", 250000}, {"empty", 0}};
  for (const auto& [name, size] : files) write_random(root / name, size, random);
}

// A tree of `count` small files in 16 folders: enough entries for an in-place run to commit many
// batches, so that it can be interrupted between two of them.
inline void make_many_files(const fs::path& root, size_t count, size_t size) {
  std::mt19937_64 random(7);
  for (size_t i = 0; i < count; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i % 16));
    fs::create_directories(folder);
    write_random(folder / ("f" + std::to_string(i) + ".bin"), size + i % 97, random);
  }
}

// Whether two trees hold the same paths with the same file contents.
inline bool same_tree(const fs::path& a, const fs::path& b) {
  return run("/usr/bin/diff", {"-r", a.string(), b.string()}).exit_code == 0;
}

inline std::string sha256(const fs::path& file) { return run("/usr/bin/sha256sum", {file.string()}).out.substr(0, 64); }

// The archive formats that can be made here.
enum class Kind { Zip, Tar, TarGz, TarXz, SevenZip };

struct KindInfo {
  Kind kind;
  const char* name;    // for test names
  const char* suffix;  // of the archive's file name
};

inline constexpr KindInfo kKinds[] = {{Kind::Zip, "zip", ".zip"},
                                      {Kind::Tar, "tar", ".tar"},
                                      {Kind::TarGz, "tar_gz", ".tar.gz"},
                                      {Kind::TarXz, "tar_xz", ".tar.xz"},
                                      {Kind::SevenZip, "sevenz", ".7z"}};

// Names the parameter in test output.
inline void PrintTo(const KindInfo& k, std::ostream* os) { *os << k.name; }

inline const KindInfo& kind_info(Kind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

// Makes `archive` from the contents of `tree` (paths relative to it); `password` encrypts a 7z's
// data and names. 7z archives are made non-solid, one unit per file.
inline bool make_archive(Kind kind, const fs::path& tree, const fs::path& archive,
                         const std::string& password = {}) {
  const std::string cd = "cd " + sh_quote(tree.string()) + " && ";
  const std::string out = sh_quote(archive.string());
  std::string command;
  switch (kind) {
    case Kind::Zip: command = cd + "zip -qr " + out + " ."; break;
    case Kind::Tar: command = "tar cf " + out + " -C " + sh_quote(tree.string()) + " ."; break;
    case Kind::TarGz: command = "tar czf " + out + " -C " + sh_quote(tree.string()) + " ."; break;
    case Kind::TarXz:  // blocks of 64 KiB: a single-block stream cannot be given back as it is extracted
      command = "tar cf - -C " + sh_quote(tree.string()) + " . | xz --block-size=64KiB > " + out;
      break;
    case Kind::SevenZip:
      command = cd + "7zz a -bso0 -bsp0 -ms=off " + (password.empty() ? "" : "-mhe=on -p" + sh_quote(password) + " ") +
                out + " .";
      break;
  }
  return sh(command).exit_code == 0 && fs::exists(archive);
}

// Runs a Python 3 script (tarfile, zipfile) that writes an archive no tool here makes, with `args`
// after it; false when Python is missing or the script fails.
inline bool run_python(const fs::path& folder, const std::string& script, const std::vector<std::string>& args = {}) {
  const fs::path file = folder / "make_archive.py";
  std::ofstream(file) << script;
  std::string command = "python3 " + sh_quote(file.string());
  for (const std::string& arg : args) command += " " + sh_quote(arg);
  return sh(command).exit_code == 0;
}

inline fs::path default_output(const fs::path& archive) { return session::derive_output_folder(archive); }
inline fs::path journal_of(const fs::path& archive) { return archive.string() + ".corvexia"; }

// Whether this build has a reader for the archive's format.
inline bool reader_built(const fs::path& archive) {
  return run_corvexia({"list", archive.string()}).err.find("cannot be read by this build") == std::string::npos;
}

// The journal's text; none while there is no journal (it is replaced whole, by rename, so a read
// never sees half of one).
inline std::optional<std::string> journal_text(const fs::path& archive) {
  std::ifstream in(journal_of(archive));
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The `committed_len` in a journal's text.
inline std::optional<uint64_t> committed_len_in(const std::string& text) {
  const std::string key = "\"committed_len\":";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stoull(text.substr(at + key.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The journal's `committed_len`; none while there is no journal.
inline std::optional<uint64_t> committed_len(const fs::path& archive) {
  const std::optional<std::string> text = journal_text(archive);
  return text ? committed_len_in(*text) : std::nullopt;
}

// Polls the journal of a run in process `pid` until `ready` holds for its text. False when the
// process ended first or time ran out.
inline bool wait_for_journal_text(pid_t pid, const fs::path& archive,
                                  const std::function<bool(const std::string&)>& ready, int seconds = 120) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = journal_text(archive); text && ready(*text)) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return false;
}

// Polls the journal of a run in process `pid` until `ready` holds for its `committed_len`.
inline bool wait_for_journal(pid_t pid, const fs::path& archive, const std::function<bool(uint64_t)>& ready,
                             int seconds = 120) {
  return wait_for_journal_text(
      pid, archive,
      [&](const std::string& text) {
        const std::optional<uint64_t> len = committed_len_in(text);
        return len && ready(*len);
      },
      seconds);
}

// Waits until the run has given part of the archive back: `committed_len` below `original`.
inline bool wait_for_shrinking(pid_t pid, const fs::path& archive, uint64_t original) {
  return wait_for_journal(pid, archive, [original](uint64_t len) { return len < original; });
}

// The program on a new pseudo-terminal whose TERM is "dumb", so that no bar or style is drawn.
inline PtyChild on_terminal(const std::vector<std::string>& args, EnvChanges env = {}) {
  env.emplace("TERM", "dumb");
  return PtyChild(
      [args] {
        exec_program(CORVEXIA_BIN, args);
        return 127;
      },
      env);
}

}  // namespace corvexia::cli::testing

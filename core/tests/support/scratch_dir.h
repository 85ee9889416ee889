// A fresh folder for one test, removed with everything in it afterwards, and small file helpers.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvexia::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  // Created under base (the system's temporary folder when empty).
  explicit ScratchDir(const fs::path& base = {}) {
    static std::atomic<int> counter{0};
    fs::path root = base.empty() ? fs::temp_directory_path() : base;
    path_ = root / ("corvexia-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::vector<std::byte>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::byte> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) out[i] = static_cast<std::byte>(raw[i]);
  return out;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// n bytes whose value at offset i is (seed + i) mod 251, so misplaced bytes show.
inline std::vector<std::byte> pattern(size_t n, unsigned seed = 0) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((seed + i) % 251);
  return out;
}

}  // namespace corvexia::testing

#include <fcntl.h>

#include <utility>

namespace corvexia::testing {

// The ranges of a file that hold data (SEEK_DATA/SEEK_HOLE), in order.
inline std::vector<std::pair<uint64_t, uint64_t>> data_ranges(const fs::path& path) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  off_t size = ::lseek(fd, 0, SEEK_END);
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    out.emplace_back(static_cast<uint64_t>(data), static_cast<uint64_t>(hole));
    pos = hole;
  }
  ::close(fd);
  return out;
}

// Folders on the file systems the release tests run on: the system's temporary folder and,
// when present, the tmpfs at /dev/shm.
inline std::vector<fs::path> release_test_roots() {
  std::vector<fs::path> roots{fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) roots.emplace_back("/dev/shm");
  return roots;
}

}  // namespace corvexia::testing

// Helpers for the 7z tests: temporary folders, sample trees and 7zz runs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/sevenz/sevenz.h"
#include "support/scratch_dir.h"

namespace corvexia::sevenz::testing {

namespace fs = std::filesystem;

inline bool have_7zz() { return std::system("7zz i >/dev/null 2>&1") == 0; }

using TempDir = ::corvexia::testing::ScratchDir;

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), std::streamsize(data.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Text-like and random content, an empty file, an empty folder and nested folders.
inline void make_tree(const fs::path& root, size_t scale = 1) {
  std::mt19937 rng(42);
  std::string text;
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta\n"};
  for (size_t i = 0; i < 20000 * scale; ++i) text += words[rng() % 7];
  std::string random(70000 * scale, '\0');
  for (auto& c : random) c = char(rng());
  std::string code;  // bytes with many E8/E9 and branch-like patterns
  for (size_t i = 0; i < 30000 * scale; ++i) {
    const uint32_t r = rng();
    code += char(r % 5 == 0 ? 0xE8 : r % 7 == 0 ? 0x0F : r % 11 == 0 ? 0xEF : r % 13 == 0 ? 0x17 : char(r >> 8));
    code += char(r >> 16);
  }
  write_file(root / "docs/readme.txt", text);
  write_file(root / "docs/notes/more.txt", text.substr(0, text.size() / 3) + "tail");
  write_file(root / "bin/random.bin", random);
  write_file(root / "bin/code.exe", code);
  write_file(root / "empty.txt", "");
  write_file(root / "small.txt", "hello\n");
  fs::create_directories(root / "void/inner");
}

// Packs the folder `in` of dir (made by make_tree when missing) into dir/name with 7zz and
// the given options; true on success.
inline bool pack_7z(const fs::path& dir, const std::string& options, const std::string& name = "a.7z") {
  if (!fs::exists(dir / "in")) make_tree(dir / "in");
  return run("cd '" + (dir / "in").string() + "' && 7zz a -t7z " + options + " '" + (dir / name).string() +
             "' .") == 0;
}

// One `7zz l -slt` record.
struct Listed {
  std::string path;
  uint64_t size = 0;
  bool folder = false;
  std::string crc;  // upper-case hex, empty when none
  std::string modified;
  std::string attributes;
};

inline std::vector<Listed> list_7zz(const fs::path& archive, const std::string& extra = "") {
  // Times in UTC, as the model holds them.
  const std::string out = run_output("TZ=UTC 7zz l -slt " + extra + " '" + archive.string() + "' 2>/dev/null");
  std::vector<Listed> items;
  std::istringstream in(out);
  std::string line;
  bool body = false;
  Listed cur;
  bool have = false;
  while (std::getline(in, line)) {
    if (line == "----------") {
      body = true;
      continue;
    }
    if (!body) continue;
    auto eq = line.find(" = ");
    if (line.empty()) {
      if (have) items.push_back(cur);
      cur = {};
      have = false;
      continue;
    }
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "Path") {
      cur.path = value;
      have = true;
    } else if (key == "Size") {
      cur.size = value.empty() ? 0 : std::stoull(value);
    } else if (key == "Folder") {
      cur.folder = value == "+";
    } else if (key == "Attributes") {
      cur.folder = cur.folder || value.starts_with("D");
      cur.attributes = value;
    } else if (key == "Modified") {
      cur.modified = value;
    } else if (key == "CRC") {
      cur.crc = value;
    }
  }
  if (have) items.push_back(cur);
  return items;
}

// Reads archive bytes from a file, for tests that work below the storage layer.
inline ArchiveReadAt file_reader(const fs::path& p, std::shared_ptr<std::string> keep = nullptr) {
  auto data = keep ? keep : std::make_shared<std::string>(read_file(p));
  return [data](uint64_t offset, std::span<std::byte> buf) -> Result<size_t> {
    if (offset >= data->size()) return size_t(0);
    const size_t n = std::min<uint64_t>(buf.size(), data->size() - offset);
    std::memcpy(buf.data(), data->data() + offset, n);
    return n;
  };
}

}  // namespace corvexia::sevenz::testing

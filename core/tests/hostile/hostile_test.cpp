// Hostile archives are refused when opened, or open with only paths inside the output folder;
// opening changes nothing on disk and stays within bounded memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>

#include "archive/archive.h"
#include "support/hostile_archives.h"
#include "support/scratch_dir.h"

namespace corvexia::archive {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Every file below root with its bytes.
std::map<fs::path, std::vector<std::byte>> snapshot(const fs::path& root) {
  std::map<fs::path, std::vector<std::byte>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[fs::relative(e.path(), root)] = e.is_regular_file() ? testing::read_file(e.path()) : std::vector<std::byte>{};
  }
  return out;
}

void write_bytes(const fs::path& path, const test::Bytes& bytes) {
  const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
  testing::write_file(path, std::vector<std::byte>(p, p + bytes.size()));
}

// The process's peak resident size in bytes.
uint64_t peak_rss() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return uint64_t(u.ru_maxrss) * 1024;
}

// What safe_relative_path promises of every entry path. A backslash is an ordinary character of
// tar names, and separates the names of other formats.
std::string unsafe_component(const RelPath& path, bool backslash_is_a_character) {
  if (path.empty()) return "(empty path)";
  const std::string_view separators =
      backslash_is_a_character ? std::string_view("/\0", 2) : std::string_view("/\\\0", 3);
  for (std::string_view c : path.components) {
    if (c.empty() || c == "." || c == ".." || c.find_first_of(separators) != std::string_view::npos) {
      return std::string(c);
    }
  }
  const std::string_view first = path.components.front();
  if (first.size() >= 2 && first[1] == ':') return std::string(first);
  return {};
}

TEST(Hostile, EachArchiveIsRefusedOrOpensInsideTheOutputFolder) {
  ScratchDir dir;
  const uint64_t rss_before = peak_rss();
  for (const test::HostileArchive& h : test::hostile_archives()) {
    SCOPED_TRACE(h.name);
    fs::path folder = dir / h.name;
    fs::create_directories(folder);
    fs::path path = folder / h.file_name;
    write_bytes(path, h.bytes);
    auto before = snapshot(dir.path());
    auto opened = open_archive(path, true, std::nullopt, nullptr);
    if (opened) {
      const bool tar = (*opened)->format_name.starts_with("tar");
      uint64_t entries = 0;
      for (const Unit& u : (*opened)->units) {
        for (const Entry& e : u.entries) {
          ++entries;
          EXPECT_EQ(unsafe_component(e.path, tar), "") << e.path.str();
          if (e.kind.tag == EntryKind::HardLink) {
            EXPECT_EQ(unsafe_component(e.kind.target, tar), "") << e.kind.target.str();
          }
        }
      }
      EXPECT_LE(entries, h.bytes.size());
      opened->reset();
    } else {
      EXPECT_FALSE(opened.error().chain().empty());
    }
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  // Declared sizes and counts near 2^62 must not become allocations.
  EXPECT_LT(peak_rss() - rss_before, uint64_t(512) << 20);
}

// RAR 1.5-4.x names: a parent step or a drive is refused at opening; a root or a share is dropped.
TEST(Hostile, RarNamesLeavingTheFolderAreRefusedAtOpening) {
  ScratchDir dir;
  const std::map<std::string, bool> refused = {
      {"rar4-slip0", true},  {"rar4-slip1", true}, {"rar4-slip2", false}, {"rar4-slip3", true},
      {"rar4-slip4", true},  {"rar4-slip5", true}, {"rar4-slip6", true},  {"rar4-slip7", false}};
  size_t seen = 0;
  for (const test::HostileArchive& h : test::hostile_archives()) {
    auto it = refused.find(h.name);
    if (it == refused.end()) continue;
    ++seen;
    SCOPED_TRACE(h.name);
    fs::path path = dir / (h.name + ".rar");
    write_bytes(path, h.bytes);
    auto opened = open_archive(path, false, std::nullopt, nullptr);
    if (!it->second) {
      ASSERT_TRUE(opened) << opened.error().chain();
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().chain().find("would be written outside the destination folder; extraction refused"),
              std::string::npos)
        << opened.error().chain();
  }
  EXPECT_EQ(seen, refused.size());
}

}  // namespace
}  // namespace corvexia::archive

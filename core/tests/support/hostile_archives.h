// Hostile archives written byte by byte: names that leave the output folder, declared sizes and
// counts far beyond the file, deep nesting, control characters and invalid UTF-8. The tests open
// them; the fuzz seeds start from them too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvexia::test {

using Bytes = std::vector<uint8_t>;

struct HostileArchive {
  std::string name;       // what it tests, usable as a file name
  std::string file_name;  // the archive's file name (its format is detected from it)
  Bytes bytes;
};

// Small writers of single-volume archives with stored entries.
struct ZipMember {
  std::string name{};
  Bytes data{};
  uint32_t declared_size = 0xFFFFFFFF;  // the sizes written; 0xFFFFFFFF writes the data's size
  uint16_t count_override = 0;          // entries in the end record, when not 0
};
Bytes write_zip(const std::vector<ZipMember>& members, uint16_t count_override = 0);

struct TarMember {
  std::string name{};
  Bytes data{};
  char type = '0';
  std::string link{};
  bool base256_size = false;  // the size field in base-256, value declared_size
  uint64_t declared_size = 0;
  bool pax_path = false;      // the name in a pax header (for names over 100 bytes)
};
Bytes write_tar(const std::vector<TarMember>& members);

// Every case, for every format whose structure they reach.
std::vector<HostileArchive> hostile_archives();

}  // namespace corvexia::test

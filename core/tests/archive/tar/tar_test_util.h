// Helpers for the tar family's tests: a temporary folder, shell tools, opened storages and
// decoding every entry of an opened format.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/storage.h"
#include "util/crc32.h"

namespace corvexia::testing_tar {

namespace fs = std::filesystem;

// Owns one uniquely named folder under the system's temp directory for as long as the object
// lives; tests build their inputs in it and the destructor deletes the whole tree.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cvx-tar-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs a shell command in the folder; fails the test when it does not succeed.
inline void sh(const fs::path& dir, const std::string& command) {
  const std::string full = "cd '" + dir.string() + "' && " + command;
  // ASSERT_EQ returns from this helper only, so the calling test runs on after a failed command.
  ASSERT_EQ(std::system(full.c_str()), 0) << full;
}

inline std::vector<std::byte> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(chars.size());
  if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

inline std::string text_of(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline void write_bytes(const fs::path& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Bytes that compress a little: random words from a small vocabulary mixed with noise.
inline std::string mixed_content(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "archive ", "stream ", "block "};
  std::string out;
  out.reserve(size);
  // About one draw in four adds a noise byte, the others a word. The last word can overshoot by up
  // to 7 bytes, which the resize below trims. The same seed gives the same content.
  while (out.size() < size) {
    if (rng() % 4 == 0) {
      out += static_cast<char>(rng() & 0xFF);
    } else {
      out += words[rng() % 7];
    }
  }
  out.resize(size);
  return out;
}

// A failed opening is recorded without stopping the test, and the caller gets a null pointer.
inline storage::StoragePtr open_storage(const fs::path& path) {
  auto s = storage::open_volumes(path, false);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().chain());
  return s ? *s : nullptr;
}

struct Decoded {
  archive::Entry entry;
  std::string data;
};

// Decodes every unit's entries through a fresh extractor, in unit order.
inline Result<std::vector<Decoded>> decode_all(const archive::OpenedFormat& opened) {
  // An error here or in any unit ends the call, and the entries decoded so far are dropped.
  auto extractor = CVX_TRY(opened.format->make_extractor(1));
  std::vector<Decoded> out;
  for (const auto& unit : opened.units) {
    CVX_TRY(extractor->extract(unit, [&](const archive::Entry& e, archive::EntryReader& r) -> Result<void> {
      Decoded d{e, {}};
      std::vector<std::byte> buf(65536);
      for (;;) {
        size_t n = CVX_TRY(r.read(buf));
        // A read of zero bytes marks the end of this entry's data.
        if (n == 0) break;
        d.data.append(reinterpret_cast<const char*>(buf.data()), n);
      }
      out.push_back(std::move(d));
      return {};
    }));
  }
  return out;
}

// A gzip member with the given header flags and fields in front of `body` (the Deflate data and
// trailer of another member). flags: 2 header CRC, 4 extra, 8 name, 16 comment.
inline std::vector<std::byte> craft_gzip(std::span<const std::byte> body, uint8_t flags, const std::string& extra,
                                         const std::string& name, const std::string& comment, bool good_hcrc = true) {
  // The fixed ten bytes: magic, method 8 (Deflate), flags, four zero bytes of time, no extra
  // flags, and system 3 (Unix). The optional fields must follow in the order below.
  std::vector<std::byte> h = {std::byte{0x1F}, std::byte{0x8B}, std::byte{8}, std::byte{flags}, std::byte{0},
                              std::byte{0},    std::byte{0},    std::byte{0}, std::byte{0},     std::byte{3}};
  auto add = [&](const std::string& s) {
    for (char ch : s) h.push_back(static_cast<std::byte>(ch));
  };
  if (flags & 4) {
    // The length is two bytes, low byte first: 300 is written as 2C 01.
    h.push_back(std::byte(extra.size() & 0xFF));
    h.push_back(std::byte(extra.size() >> 8));
    add(extra);
  }
  if (flags & 8) {
    add(name);
    h.push_back(std::byte{0});
  }
  if (flags & 16) {
    add(comment);
    h.push_back(std::byte{0});
  }
  if (flags & 2) {
    // The header CRC is the low 16 bits of the CRC-32 over everything before it, so this field has
    // to come last.
    uint32_t crc = util::crc32(h) & 0xFFFF;
    if (!good_hcrc) crc ^= 1;
    h.push_back(std::byte(crc & 0xFF));
    h.push_back(std::byte(crc >> 8));
  }
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

// One 512-byte header with a valid checksum. size_field is written as is into the size field.
inline std::vector<std::byte> header(const std::string& name, char type, const std::string& size_field,
                              const std::string& link = "") {
  std::vector<char> h(512, 0);
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 124, size_field.data(), std::min<size_t>(size_field.size(), 12));
  std::memcpy(h.data() + 136, "14000000000", 11);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  // The literal is split because "\000" would be read as a single octal escape, losing the version
  // digits "00".
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum is defined with its own field counted as eight spaces, so they must be in place
  // before summing.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  // Writes six digits and a NUL, leaving the eighth byte a space. The largest possible sum, 512 *
  // 255, still fits in six octal digits.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  std::vector<std::byte> out(512);
  std::memcpy(out.data(), h.data(), 512);
  return out;
}

// Eleven zero-padded digits leave the size field's twelfth byte NUL: 512 becomes "00000001000".
inline std::string octal(uint64_t v) { return fmt::format("{:011o}", v); }

inline std::vector<std::byte> pax(const std::string& records, char type = 'x') {
  auto h = header("PaxHeaders/x", type, octal(records.size()));
  // Data is padded with zeros to whole 512-byte blocks, while the header keeps the true length: 30
  // bytes take one block, none take no block.
  std::vector<std::byte> data((records.size() + 511) / 512 * 512);
  std::memcpy(data.data(), records.data(), records.size());
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

inline std::string pax_record(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it grows until both sides agree. For path=ab the body is
  // 9 bytes; 10 fails because two digits make 11, and 11 fits, giving "11 path=ab".
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

inline void append(std::vector<std::byte>& to, const std::vector<std::byte>& more) { to.insert(to.end(), more.begin(), more.end()); }

inline std::string fixtures_dir() { return CORVEXIA_FIXTURES_DIR; }

}  // namespace corvexia::testing_tar

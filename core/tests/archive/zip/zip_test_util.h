// Helpers of the ZIP tests: a scratch folder, running the archive tools, opening a ZIP through
// the reader, decoding its units, and a small ZIP writer for crafted archives.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive/readers.h"
#include "archive/storage.h"
#include "support/scratch_dir.h"
#include "util/crc32.h"

namespace corvexia::zip::testing {

namespace fs = std::filesystem;

// A scratch folder that can also run the archive tools inside itself.
class Scratch : public corvexia::testing::ScratchDir {
 public:
  // Runs a shell command inside the folder; fails the test when it does not succeed.
  void run(const std::string& command) const {
    std::string full = "cd '" + path().string() + "' && (" + command + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
  }
  void write(const std::string& name, const std::string& bytes) const {
    fs::create_directories((path() / name).parent_path());
    corvexia::testing::write_file(path() / name, bytes);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

inline storage::StoragePtr open_files(const std::vector<fs::path>& files) {
  std::vector<storage::Part> parts;
  uint64_t start = 0;
  for (const auto& f : files) {
    uint64_t size = fs::file_size(f);
    parts.push_back({f, start, size});
    start += size;
  }
  auto s = storage::open_parts(std::move(parts), false);
  EXPECT_TRUE(s) << s.error().chain();
  return s ? *s : nullptr;
}

inline Result<archive::OpenedFormat> open_zip_files(const std::vector<fs::path>& files,
                                                    std::optional<std::string> password = std::nullopt,
                                                    std::shared_ptr<const storage::SavedTail> tail = nullptr) {
  auto storage = open_files(files);
  if (!storage) return fail("cannot open the files");
  return open_zip(storage, std::move(tail), password);
}

// The decoded bytes of a unit's one entry.
inline Result<std::string> decode_unit(const archive::ArchiveFormat& format, const archive::Unit& unit) {
  auto ex = CVX_TRY(format.make_extractor(1));
  std::string data;
  CVX_TRY(ex->extract(unit, [&](const archive::Entry&, archive::EntryReader& r) -> Result<void> {
    std::vector<std::byte> buf(7777);
    for (;;) {
      size_t n = CVX_TRY(r.read(buf));
      if (n == 0) return {};
      data.append(reinterpret_cast<const char*>(buf.data()), n);
    }
  }));
  return data;
}

// Path text → decoded content of every unit (folders map to "").
inline Result<std::map<std::string, std::string>> decode_all(const archive::OpenedFormat& opened) {
  std::map<std::string, std::string> out;
  for (const auto& u : opened.units) {
    out[u.entries.front().path.str()] = CVX_TRY(decode_unit(*opened.format, u));
  }
  return out;
}

// Reads a raw span from the file set and decodes it the way the engine would.
inline std::string decode_span(const std::vector<fs::path>& files, const archive::RawSpan& span) {
  std::string joined;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    joined.append(std::istreambuf_iterator<char>(in), {});
  }
  std::string raw = joined.substr(span.offset, span.length);
  if (span.method == archive::RawSpanMethod::Stored) return raw;
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

inline uint32_t crc_of(const std::string& s) {
  return util::crc32(std::as_bytes(std::span(s.data(), s.size())));
}

// A ZIP writer for crafted archives: stored entries, with every field that a test may want to
// bend.
struct CraftEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t made_by = 0x0314;  // Unix, version 2.0
  uint32_t external = 0100644u << 16;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  std::string central_extra;
  std::optional<uint32_t> crc;              // the data's CRC unless given
  std::optional<size_t> reuse_local_of;     // point at an earlier entry's local header
  std::optional<uint32_t> size_override;    // recorded sizes differ from the data
};

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

inline std::string extra_field(uint16_t id, const std::string& data) {
  std::string s;
  put16(s, id);
  put16(s, static_cast<uint32_t>(data.size()));
  return s + data;
}

inline std::string craft_zip(const std::vector<CraftEntry>& entries, const std::string& comment = {},
                             const std::string& prefix = {}) {
  std::string out = prefix;
  std::vector<uint32_t> offsets;
  for (const auto& e : entries) {
    uint32_t crc = e.crc.value_or(crc_of(e.data));
    uint32_t size = e.size_override.value_or(static_cast<uint32_t>(e.data.size()));
    if (e.reuse_local_of) {
      offsets.push_back(offsets[*e.reuse_local_of]);
      continue;
    }
    offsets.push_back(static_cast<uint32_t>(out.size() - prefix.size()));
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, e.dos_time);
    put16(out, e.dos_date);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;
  }
  uint32_t cd_offset = static_cast<uint32_t>(out.size() - prefix.size());
  std::string cd;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    uint32_t size = e.size_override.value_or(static_cast<uint32_t>(e.data.size()));
    put32(cd, 0x02014b50);
    put16(cd, e.made_by);
    put16(cd, 20);
    put16(cd, e.flags);
    put16(cd, e.method);
    put16(cd, e.dos_time);
    put16(cd, e.dos_date);
    put32(cd, e.crc.value_or(crc_of(e.data)));
    put32(cd, size);
    put32(cd, size);
    put16(cd, static_cast<uint32_t>(e.name.size()));
    put16(cd, static_cast<uint32_t>(e.central_extra.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, e.external);
    put32(cd, offsets[i]);
    cd += e.name;
    cd += e.central_extra;
  }
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, static_cast<uint32_t>(comment.size()));
  out += comment;
  return out;
}

}  // namespace corvexia::zip::testing

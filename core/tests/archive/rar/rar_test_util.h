// Helpers of the RAR tests: sets held in memory, fixture files, decoding a whole unit.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive/rar/rar_internal.h"
#include "support/rar_writer.h"
#include "util/crc32.h"

namespace corvexia::rar::test {

namespace fs = std::filesystem;

inline fs::path fixtures() { return fs::path(CORVEXIA_FIXTURES_DIR); }

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), {});
}

// A set of volumes held in memory, as the assembly sees it.
struct MemorySet {
  std::shared_ptr<Bytes> bytes = std::make_shared<Bytes>();
  std::vector<storage::Part> parts;

  explicit MemorySet(const std::vector<Bytes>& volumes) {
    size_t i = 0;
    for (const Bytes& v : volumes) {
      parts.push_back({fs::path("set.part" + std::to_string(++i) + ".rar"), bytes->size(), v.size()});
      bytes->insert(bytes->end(), v.begin(), v.end());
    }
  }
  SourceFactory factory() const {
    auto b = bytes;
    return [b]() -> Result<std::unique_ptr<ByteSource>> { return std::unique_ptr<ByteSource>(new MemorySource(*b)); };
  }
  Result<archive::OpenedFormat> open(std::optional<std::string> password = std::nullopt, bool resumed = false,
                                     std::optional<uint64_t> length = std::nullopt) const {
    return assemble_rar_set(parts, length.value_or(bytes->size()), factory(), resumed, password, nullptr);
  }
};

inline MemorySet fixture_set(const std::vector<std::string>& names) {
  std::vector<Bytes> v;
  for (const auto& n : names) v.push_back(read_file(fixtures() / n));
  return MemorySet(v);
}

// A compressed sample with one byte of its packed data changed, so that it fails its checksum.
inline Bytes damaged_sample() {
  Bytes b = read_file(fixtures() / "libarchive/rar/test_read_format_rar_multi_lzss_blocks.rar");
  b[b.size() / 2] ^= 0x55;
  return b;
}

// Reads one volume's headers from bytes.
inline Result<void> read_headers(const Bytes& bytes, RarHeaders& h, std::optional<std::string> password = {},
                                 uint64_t index = 0, std::optional<uint64_t> present = {}) {
  MemorySource src(bytes);
  RarVolume v{&src, 0, bytes.size(), present.value_or(bytes.size())};
  return read_rar_volume_headers(v, index, password, h);
}

// The solid RAR 3 sample cut across two volumes: its second file starts in the first volume and
// ends in the second. Empty without the fixtures.
inline std::vector<Bytes> solid_set_across_volumes() {
  const fs::path sample = fixtures() / "rarfile/rar3-solid.rar";
  if (!fs::exists(sample)) return {};
  Bytes archive = read_file(sample);
  RarHeaders h;
  if (!read_headers(archive, h) || h.headers.size() != 2) return {};
  std::vector<corvexia::test::Rar4Entry> entries;
  for (const RarFileHeader& f : h.headers) {
    corvexia::test::Rar4Entry e;
    e.name = f.name;
    e.data.assign(archive.begin() + long(f.data_offset), archive.begin() + long(f.data_offset + f.data_size));
    e.flags = f.solid ? 0x0010 : 0;
    e.unpack_version = f.unpack_version;
    e.method = f.raw[25];
    e.crc = f.crc32;
    e.unpacked = uint32_t(f.unpacked_size);
    entries.push_back(e);
  }
  corvexia::test::Rar4Entry head = entries[1], tail = entries[1];
  size_t cut = head.data.size() / 2;
  head.data.resize(cut);
  head.flags |= 0x0002;
  tail.data.erase(tail.data.begin(), tail.data.begin() + long(cut));
  tail.flags |= 0x0001;
  corvexia::test::Rar4Volume first{.entries = {entries[0], head}, .main_flags = 0x0009, .more_volumes = true};
  corvexia::test::Rar4Volume second{.entries = {tail}, .main_flags = 0x0009};
  return {corvexia::test::write_rar4(first), corvexia::test::write_rar4(second)};
}

struct Decoded {
  std::string path;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const Decoded&) const = default;
};

// Decodes every unit; the first error ends it.
inline Result<std::vector<Decoded>> decode_all(const archive::OpenedFormat& opened) {
  std::vector<Decoded> out;
  auto ex = CVX_TRY(opened.format->make_extractor(1));
  for (const auto& u : opened.units) {
    CVX_TRY(ex->extract(u, [&](const archive::Entry& e, archive::EntryReader& r) -> Result<void> {
      util::Crc32 c;
      uint64_t n = 0;
      std::vector<std::byte> buf(65536);
      while (true) {
        size_t k = CVX_TRY(r.read(buf));
        if (k == 0) break;
        n += k;
        c.update(std::span(buf.data(), k));
      }
      if (e.kind.tag != archive::EntryKind::Folder) out.push_back({e.path.str(), n, c.value()});
      return {};
    }));
  }
  return out;
}

}  // namespace corvexia::rar::test

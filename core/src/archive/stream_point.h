// A resume point inside a tar held in one gzip or xz stream, as the journal keeps it in its
// Resume record: the decoder's state at the point and where in the tar the point lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvexia::archive {

enum class StreamKind { Gzip, Xz };

// Where a point lies in the tar.
struct TarAt {
  enum Tag { Boundary, File, Skip, End };
  Tag tag = Boundary;
  // File: the entry being written.
  std::string path;  // relative path as the entry list shows it (components joined with '/')
  uint64_t size = 0;
  std::optional<uint32_t> mode;
  std::optional<int64_t> mtime;  // seconds since 1970, rounded down
  uint64_t data_start = 0;       // tar position of the file's first data byte
  // Skip: bytes still to pass over.
  uint64_t left = 0;

  static TarAt boundary() { return {}; }
  static TarAt end() {
    TarAt at;
    at.tag = End;
    return at;
  }
  static TarAt skip(uint64_t left) {
    TarAt at;
    at.tag = Skip;
    at.left = left;
    return at;
  }
  bool operator==(const TarAt&) const = default;
};

struct StreamPoint {
  StreamKind kind = StreamKind::Gzip;
  bool member_start = false;      // gzip: the point lies before a member's header
  uint32_t member_crc = 0;        // gzip: CRC-32 of the member's bytes before the point
  uint64_t member_len = 0;        // gzip: number of those bytes
  std::vector<std::byte> window;  // gzip: the member's last <= 32768 bytes before the point
  uint64_t block = 0;             // xz: index of the block where decoding restarts
  uint64_t tar_pos = 0;           // decompressed bytes before the point
  TarAt at;
  std::string tar_globals;        // pax global records in force at the point (record text)
  bool operator==(const StreamPoint&) const = default;
};

}  // namespace corvexia::archive

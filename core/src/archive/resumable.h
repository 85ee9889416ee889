// Deflate and gzip decoding that can stop between Deflate blocks and start again later from a
// saved point: a bit offset in the joined archive stream plus the last (up to 32 KiB) bytes of
// output before it. SpanReader reads one entry's stored or Deflate span; GzipReader reads a gzip
// stream of one or more members (the gzip framing is read here, the Deflate data by zlib).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "archive/archive.h"
#include "archive/storage.h"
#include "util/error.h"

namespace corvexia::resumable {

inline constexpr size_t kInputBufferSize = 1048576;
inline constexpr size_t kWindowSize = 32768;

// A resume point inside Deflate or gzip data.
struct DeflatePoint {
  uint64_t bit = 0;                 // bit offset in the joined archive stream
  std::vector<std::byte> window;    // last decompressed bytes before the point (<= 32768)
  bool member_start = false;        // the point lies before a gzip member's header
  uint32_t member_crc = 0;          // CRC-32 of the member's bytes before the point
  uint64_t member_len = 0;          // number of those bytes
  bool operator==(const DeflatePoint&) const = default;
};

// A raw Deflate decoder (zlib, window bits -15) with its input read from the archive.
class Inflater {
 public:
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts decoding at bit offset `bit`, reading nothing at or beyond `end`, with `window` as
  // the history that the data may refer back to.
  static Result<std::unique_ptr<Inflater>> start(storage::StorageReader reader, uint64_t bit,
                                                 uint64_t end, std::span<const std::byte> window);

  // Decodes into buf; 0 once the Deflate stream has ended. Returns at every block boundary
  // where output was produced.
  Result<size_t> read(std::span<std::byte> buf);

  // Archive offset of the decoder's input position.
  uint64_t input_offset() const { return base_ + consumed_; }
  int data_type() const { return data_type_; }
  bool ended() const { return ended_; }
  // A point may be taken: a block that is not the last one has just ended.
  bool at_block_boundary() const { return !ended_ && (data_type_ & 0xC0) == 0x80; }
  // The point's bit offset at a block boundary.
  uint64_t boundary_bit() const { return input_offset() * 8 - static_cast<uint64_t>(data_type_ & 0x3F); }
  // The decoder's last up to 32 KiB of output, oldest first.
  Result<std::vector<std::byte>> window() const;

  // After the Deflate end: hands back the whole bytes the decoder loaded beyond it.
  void give_back_after_end();
  // Reads exactly buf.size() raw bytes from the input (gzip header and trailer); false when the
  // data ends first.
  Result<bool> read_raw(std::span<std::byte> buf);
  // Whether no input is left at all (buffer empty and nothing more to read).
  bool input_exhausted() const;
  // Resets the decoder for a new gzip member.
  Result<void> reset();

 private:
  Inflater();
  Result<void> refill();

  struct State;
  std::unique_ptr<State> z_;
  std::optional<storage::StorageReader> reader_;
  std::vector<std::byte> buffer_;
  uint64_t next_read_ = 0;  // archive offset of the next byte to load
  uint64_t end_ = 0;
  uint64_t base_ = 0;
  uint64_t consumed_ = 0;
  int data_type_ = 0;
  bool ended_ = false;
};

// Reads the decoded bytes of one RawSpan, resumable at Deflate block boundaries (stored data: at
// any byte).
class SpanReader {
 public:
  Result<size_t> read(std::span<std::byte> buf);
  // The bit offset of a resume point at the current position, or none where no point can be
  // taken (inside a Deflate block).
  std::optional<uint64_t> point_bit() const;
  // Archive offset of the next stored byte, or of the Deflate decoder's input position.
  uint64_t position() const;

 private:
  friend Result<SpanReader> open_span(storage::StorageReader reader, const archive::RawSpan& span,
                                      uint64_t bit, std::span<const std::byte> window);
  SpanReader() = default;
  std::optional<storage::StorageReader> reader_;  // stored data
  uint64_t current_ = 0;
  uint64_t end_ = 0;
  std::unique_ptr<Inflater> inflater_;  // Deflate data
};

// To start at the span's beginning pass bit = offset * 8 and an empty window.
Result<SpanReader> open_span(storage::StorageReader reader, const archive::RawSpan& span,
                             uint64_t bit, std::span<const std::byte> window);

// Reads a gzip stream of one or more members, followed by nothing or by zero padding.
class GzipReader {
 public:
  // 0 means the stream is over.
  Result<size_t> read(std::span<std::byte> buf);

  bool ended() const { return ended_; }
  bool in_member() const { return in_member_; }
  // A point may be taken here (between members, or at a Deflate block boundary of a member).
  bool at_point() const;
  // The archive offset of the byte that holds the point's first bit, when at_point().
  std::optional<uint64_t> point_offset() const;

 private:
  friend Result<GzipReader> resume_gzip(storage::StorageReader reader, uint64_t end,
                                        const DeflatePoint& point);
  friend Result<std::optional<DeflatePoint>> take_point(const GzipReader& reader);
  GzipReader() = default;
  Result<bool> start_member();  // false: the stream has ended

  std::unique_ptr<Inflater> inflater_;
  uint32_t crc_ = 0;
  uint64_t len_ = 0;
  bool in_member_ = false;
  bool ended_ = false;
};

// To start at the stream's beginning pass a point with member_start set and bit = offset * 8.
Result<GzipReader> resume_gzip(storage::StorageReader reader, uint64_t end, const DeflatePoint& point);
// A point at the reader's current position, or none where no point can be taken.
Result<std::optional<DeflatePoint>> take_point(const GzipReader& reader);

}  // namespace corvexia::resumable

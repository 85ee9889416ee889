// The xz container, read from the file's end: stream footer, index, block positions, stream
// header and block headers, so that every block's position, sizes, filters and check are known
// before anything is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "archive/storage.h"
#include "archive/xz/xz_block.h"
#include "util/error.h"

namespace corvexia::xz {

struct XzStream {
  std::vector<XzBlock> blocks;
  uint64_t start = 0;        // offset of the stream header
  uint64_t index_start = 0;
  uint64_t end = 0;          // just past the stream footer
  uint64_t uncompressed_total = 0;
  XzCheck check;
};

// A byte cursor over a block header or the index.
struct Cursor {
  std::span<const std::byte> bytes;
  size_t pos = 0;
};

// One multibyte integer (7 bits per byte, at most nine bytes).
Result<uint64_t> read_multibyte(Cursor& cursor);
// The offset just past the last non-zero byte before end; the zero run must be a multiple of 4.
Result<uint64_t> skip_stream_padding(storage::StorageReader& reader, uint64_t end);
Result<std::vector<std::byte>> read_exact_at(storage::StorageReader& reader, uint64_t offset, size_t n);

// Every stream of the file, in file order, read without anything before `resume_offset` (the
// block where a resumed extraction restarts). Structure errors are plain messages (the index
// above 64 MiB is marked Unsupported).
Result<std::vector<XzStream>> read_streams(storage::StorageReader& reader, uint64_t length, uint64_t resume_offset);
// The support checks: one stream, check none, CRC-32 or CRC-64, known filters, dictionaries up
// to 1 GiB. Failures are marked Unsupported.
Result<void> check_support(const std::vector<XzStream>& streams);

}  // namespace corvexia::xz

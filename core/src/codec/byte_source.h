// The pull interface every decoder takes its input from.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "util/error.h"

namespace corvexia::codec {

// A stream of bytes pulled in pieces; a read of 0 means the stream has ended.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> read(std::span<std::byte> buf) = 0;
};
using ByteSourcePtr = std::unique_ptr<ByteSource>;

}  // namespace corvexia::codec

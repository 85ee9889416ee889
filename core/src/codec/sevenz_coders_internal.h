// Helpers shared by the 7z coders.
#pragma once

#include <cstring>
#include <vector>

#include "codec/sevenz_coders.h"

namespace corvexia::codec {

// Buffered reading from a coder's input.
class SzInput {
 public:
  explicit SzInput(ByteSourcePtr src, size_t capacity = 1 << 16)
      : src_(std::move(src)), buf_(capacity) {}

  // Makes bytes available when none are; false at the end of the input.
  Result<bool> fill() {
    if (pos_ < end_) return true;
    if (eof_) return false;
    pos_ = end_ = 0;
    end_ = CVX_TRY(src_->read(buf_));
    if (end_ == 0) eof_ = true;
    return end_ > 0;
  }
  const std::byte* data() const { return buf_.data() + pos_; }
  size_t size() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  bool at_end() const { return eof_ && pos_ == end_; }
  // One byte, or none at the end.
  Result<int> byte() {
    if (!CVX_TRY(fill())) return -1;
    return int(buf_[pos_++]);
  }

 private:
  ByteSourcePtr src_;
  std::vector<std::byte> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

Result<ByteSourcePtr> make_bcj2_decoder(std::vector<ByteSourcePtr> inputs, uint64_t out_size);
Result<ByteSourcePtr> make_ppmd7_decoder(std::span<const uint8_t> props, ByteSourcePtr input,
                                       uint64_t out_size);

inline Error sz_truncated() { return Error::msg("the compressed data ends early"); }

}  // namespace corvexia::codec

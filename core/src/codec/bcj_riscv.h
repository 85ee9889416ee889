// The RISC-V branch converter (BCJ filter) of the 7z and xz formats: the decoder turns the
// absolute addresses of JAL and AUIPC pairs that the encoder wrote back into relative ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvexia::codec {

// Converts buf in place as the bytes at stream position `pos` (the start offset plus the bytes
// already converted). Returns how many leading bytes are final; the rest (fewer than 8) need
// the bytes that follow them and must be given again at the front of the next call. At the end
// of the stream the unconverted rest is left as it is. encode selects the encoder's direction.
size_t riscv_convert(std::span<std::byte> buf, uint32_t pos, bool encode);

// Streaming decoder: converts buffers in place and keeps the position and the unfinished tail
// between calls.
class RiscvDecoder {
 public:
  explicit RiscvDecoder(uint32_t start_offset = 0) : pos_(start_offset) {}

  // Converts buf in place and returns how many leading bytes are final. The unfinished bytes
  // after them stay in buf and must be passed again at the front of the next call (or, at the
  // end of the stream, taken as they are).
  size_t convert(std::span<std::byte> buf);

  // Appends the converted bytes of in to out; up to 7 bytes stay inside as the tail.
  void update(std::span<const std::byte> in, std::vector<std::byte>& out);
  // Appends the tail, which needs no conversion at the end of the stream, and resets it.
  void finish(std::vector<std::byte>& out);

  // Stream position of the next unconverted byte.
  uint32_t position() const { return pos_; }

 private:
  uint32_t pos_;
  std::vector<std::byte> tail_;
};

}  // namespace corvexia::codec

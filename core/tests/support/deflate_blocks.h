// Raw Deflate data written block by block, with the block sizes a test chooses (zlib decides its
// own block boundaries and never writes a block of megabytes): stored blocks and fixed-Huffman
// blocks of literals and back-references. The decoded bytes are kept alongside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvexia::testing {

class DeflateBlocks {
 public:
  // A stored block of the given bytes (at most 65,535).
  void stored(const std::string& bytes, bool last = false);

  // A fixed-Huffman block: the literals, then `copies` back-references of length 258 at the
  // given distance (1 to 32,768, within what was decoded so far), repeated `rounds` times.
  struct Round {
    std::string literals;
    uint32_t copies = 0;
    uint32_t distance = 1;
  };
  void fixed(const std::vector<Round>& rounds, bool last = false);

  const std::vector<uint8_t>& compressed() const { return out_; }
  const std::string& decoded() const { return plain_; }

 private:
  void bits(uint32_t value, unsigned count);     // least significant bit first
  void code(uint32_t code, unsigned length);     // a Huffman code, most significant bit first
  void literal_or_length(uint32_t symbol);
  void align();

  std::vector<uint8_t> out_;
  uint32_t acc_ = 0;
  unsigned held_ = 0;
  std::string plain_;
};

// A ZIP holding the given entries; a Deflate entry's data is given compressed, with its decoded
// bytes for the CRC and size.
struct ZipFile {
  std::string name;
  std::string decoded;
  std::vector<uint8_t> deflated;  // empty: stored
};
std::vector<uint8_t> write_plain_zip(const std::vector<ZipFile>& files);

}  // namespace corvexia::testing

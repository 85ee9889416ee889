#include <gtest/gtest.h>

#include <cstring>

#include "archive/rar/unpack3.h"

namespace corvexia::rar {
namespace {

TEST(RarUnpack3, WindowIsBoundedByTheDataAndTheLongestDistance) {
  EXPECT_EQ(Rar3Unpacker::window_for(0), 1u << 20);
  EXPECT_EQ(Rar3Unpacker::window_for(3u << 20), 4u << 20);
  EXPECT_EQ(Rar3Unpacker::window_for(uint64_t(1) << 40), 4u << 20);
}

// MSB-first bits, as the format packs them.
class BitWriter {
 public:
  void put(uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) bits_.push_back((value >> i) & 1);
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i) {
      if (bits_[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// An LZ block header whose main code has four symbols of two bits: 'A' = 00, end of block = 01,
// filter = 10 and repeat-the-last-match = 11; the other tables are empty.
void write_tables(BitWriter& w) {
  w.put(0, 2);  // LZ, fresh tables
  // The code of the lengths: symbols 0, 2, 18 and 19 of two bits each (00, 01, 10, 11).
  for (unsigned s = 0; s < 20; ++s) w.put(s == 0 || s == 2 || s == 18 || s == 19 ? 2 : 0, 4);
  auto zeros = [&](unsigned n) {
    while (n > 0) {
      if (n >= 11) {
        unsigned k = std::min(n, 138u);
        w.put(0b11, 2);
        w.put(k - 11, 7);
        n -= k;
      } else if (n >= 3) {
        w.put(0b10, 2);
        w.put(n - 3, 3);
        n = 0;
      } else {
        w.put(0b00, 2);
        --n;
      }
    }
  };
  auto two = [&] { w.put(0b01, 2); };
  zeros(65);
  two();  // 'A'
  zeros(256 - 66);
  two();  // end of block
  two();  // filter
  two();  // repeat
  zeros(404 - 259);
}

struct Decoded {
  Result<void> result;
  std::vector<uint8_t> out;
};

Decoded unpack(const std::vector<uint8_t>& packed, uint64_t unpacked) {
  Rar3Unpacker u(Rar3Unpacker::window_for(unpacked));
  size_t at = 0;
  Decoded run;
  auto input = [&](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), packed.size() - at);
    std::memcpy(buf.data(), packed.data() + at, n);
    at += n;
    return n;
  };
  auto output = [&](std::span<const uint8_t> b) -> Result<void> {
    run.out.insert(run.out.end(), b.begin(), b.end());
    return {};
  };
  run.result = u.unpack_file(input, packed.size(), unpacked, false, output);
  return run;
}

TEST(RarUnpack3, LiteralsAndTheEndMarkDecodeExactly) {
  BitWriter w;
  write_tables(w);
  for (int i = 0; i < 3; ++i) w.put(0b00, 2);
  w.put(0b11, 2);     // no match yet: repeats nothing
  w.put(0b01, 2);     // end of block:
  w.put(0b00, 2);     // the file ends, the tables carry over
  Decoded r = unpack(w.bytes(), 3);
  ASSERT_TRUE(r.result) << r.result.error().chain();
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "AAA");
  // The same stream for a longer file ends early; cut inside its tables, it fails at once.
  EXPECT_FALSE(unpack(w.bytes(), 4).result);
  auto cut = w.bytes();
  cut.resize(10);
  Decoded c = unpack(cut, 3);
  ASSERT_FALSE(c.result);
  EXPECT_NE(c.result.error().chain().find("past the end of the compressed data"), std::string::npos) << c.result.error().chain();
}

// A filter whose program is none of the standard ones is refused as unsupported, before any of
// its block is handed on.
TEST(RarUnpack3, UnknownFilterProgramIsUnsupported) {
  BitWriter w;
  write_tables(w);
  w.put(0b00, 2);  // 'A'
  w.put(0b10, 2);  // a filter of eight code bytes:
  w.put(0x80 | 0x20 | 6, 8);
  w.put(1, 8);
  BitWriter code;
  code.put(0, 6);         // a new filter kind, the first
  code.put(0, 6);         // starting here
  code.put(4, 6);         // four bytes long
  code.put(5, 6);         // a program of five bytes, its first the XOR of the others
  for (uint8_t b : {uint8_t(1 ^ 2 ^ 3 ^ 4), uint8_t(1), uint8_t(2), uint8_t(3), uint8_t(4)}) code.put(b, 8);
  for (uint8_t b : code.bytes()) w.put(b, 8);
  for (int i = 0; i < 4; ++i) w.put(0b00, 2);
  w.put(0b01, 2);
  w.put(0b00, 2);
  Decoded r = unpack(w.bytes(), 5);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().has<Unsupported>());
  EXPECT_TRUE(r.result.error().chain().ends_with("Nothing was modified")) << r.result.error().chain();
}

}  // namespace
}  // namespace corvexia::rar

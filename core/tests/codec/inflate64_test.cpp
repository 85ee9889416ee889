// The Deflate64 decoder on hand-built streams that use what Deflate lacks: length code 285
// with 16 extra bits and the distance codes 30 and 31 that reach back up to 64 KiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "codec/zip_methods.h"

namespace corvexia::codec {
namespace {

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, size_t chunk = 1000) : bytes_(std::move(bytes)), chunk_(chunk) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    size_t n = std::min({buf.size(), bytes_.size() - pos_, chunk_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Writes bits least significant first, Huffman codes most significant first, as Deflate does.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) put((value >> i) & 1);
  }
  void align() {
    while (fill_ != 0) put(0);
  }
  void bytes(const std::string& s) {
    align();
    out_ += s;
  }
  // Fixed-code literal/length symbol.
  void symbol(int s) {
    if (s < 144) code(0x30 + s, 8);
    else if (s < 256) code(0x190 + s - 144, 9);
    else if (s < 280) code(s - 256, 7);
    else code(0xC0 + s - 280, 8);
  }
  std::string finish() {
    align();
    return out_;
  }

 private:
  void put(int bit) {
    cur_ |= bit << fill_;
    if (++fill_ == 8) {
      out_ += static_cast<char>(cur_);
      cur_ = 0;
      fill_ = 0;
    }
  }
  std::string out_;
  int cur_ = 0;
  int fill_ = 0;
};

Result<std::string> decode(std::string stream, size_t out_chunk = 4096) {
  MemorySource src(std::move(stream));
  auto d = inflate64_decoder(src);
  std::string out;
  std::vector<std::byte> buf(out_chunk);
  for (;;) {
    size_t n = CVX_TRY(d->read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

void copy_match(std::string& out, size_t length, size_t distance) {
  for (size_t i = 0; i < length; ++i) out += out[out.size() - distance];
}

TEST(Inflate64, LongLengthsAndFarDistances) {
  std::mt19937 rng(5);
  std::string history(70000, '\0');
  for (auto& c : history) c = static_cast<char>(rng());
  BitWriter w;
  w.bits(0, 1);  // stored block, not the last
  w.bits(0, 2);
  // Stored blocks hold at most 65535 bytes: two of them.
  for (auto [from, size] : {std::pair<size_t, size_t>{0, 60000}, {60000, 10000}}) {
    if (from != 0) {
      w.bits(0, 1);
      w.bits(0, 2);
    }
    w.align();
    w.bits(static_cast<uint32_t>(size), 16);
    w.bits(static_cast<uint32_t>(size ^ 0xFFFF), 16);
    w.bytes(history.substr(from, size));
  }
  std::string expected = history;
  w.bits(1, 1);  // fixed block, the last
  w.bits(1, 2);
  // Length 1000 (code 285, 16 extra bits 997) from distance 32869 (code 30, extra 100).
  w.symbol(285);
  w.bits(997, 16);
  w.code(30, 5);
  w.bits(100, 14);
  copy_match(expected, 1000, 32869);
  // Length 65538, the longest, from distance 65536 (code 31, extra 16383), the farthest.
  w.symbol(285);
  w.bits(65535, 16);
  w.code(31, 5);
  w.bits(16383, 14);
  copy_match(expected, 65538, 65536);
  // A literal and an overlapping match of length 3 (code 285, extra 0) at distance 1.
  w.symbol('Z');
  w.symbol(285);
  w.bits(0, 16);
  w.code(0, 5);
  expected += "ZZZZ";
  w.symbol(256);
  std::string stream = w.finish();
  for (size_t chunk : {size_t{1}, size_t{777}, size_t{1} << 20}) {
    auto out = decode(stream, chunk);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(*out, expected) << chunk;
  }
  // Cut short anywhere, the stream is an error, never a short success.
  for (size_t cut : {size_t{1}, size_t{5}, size_t{30000}, stream.size() - 1}) {
    auto out = decode(stream.substr(0, cut));
    ASSERT_FALSE(out) << cut;
    EXPECT_NE(out.error().text().find("invalid Deflate64 data"), std::string::npos);
  }
}

TEST(Inflate64, RefusesDistancesBeforeTheStart) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  w.symbol('a');
  w.symbol(257);  // length 3
  w.code(1, 5);   // distance 2, one byte more than was written
  w.symbol(256);
  auto out = decode(w.finish());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "invalid Deflate64 data: a distance before the start of the data");
}

TEST(Inflate64, RandomInputEndsInAnErrorOrData) {
  std::mt19937 rng(9);
  for (int round = 0; round < 300; ++round) {
    std::string junk(1 + rng() % 3000, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    auto out = decode(junk);
    if (out) {
      EXPECT_LE(out->size(), junk.size() * 65538);
    }
  }
}

}  // namespace
}  // namespace corvexia::codec

/*
 * Builds compressed input for tests by hand: a Deflate bit stream and a ZIP archive around such
 * data. Each block call appends to the same bit accumulator and output bytes, and adds the decoded
 * text that later back-references copy from. Blocks must therefore be written in stream order,
 * with the last one flagged so that its final partial byte is flushed. The archive writer takes
 * finished data and collects the central directory while it emits the entries.
 */
#include "support/deflate_blocks.h"

#include <array>
#include <cstdlib>
#include <span>

#include "util/crc32.h"

namespace corvexia::testing {

namespace {

constexpr std::array<uint32_t, 30> kDistanceBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                                    33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

void DeflateBlocks::bits(uint32_t value, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    acc_ |= ((value >> i) & 1u) << held_;
    if (++held_ == 8) {
      out_.push_back(static_cast<uint8_t>(acc_));
      acc_ = 0;
      held_ = 0;
    }
  }
}

// Deflate packs Huffman codes from their top bit, unlike its other fields, so each bit goes out
// separately.
void DeflateBlocks::code(uint32_t value, unsigned length) {
  for (unsigned i = length; i-- > 0;) bits((value >> i) & 1u, 1);
}

void DeflateBlocks::align() {
  if (held_ != 0) bits(0, 8 - held_);
}

// The fixed code table: 'A' (65) becomes 0x71 in 8 bits, 256 (end of block) seven zero bits, and
// 285 becomes 0xC5 in 8 bits.
void DeflateBlocks::literal_or_length(uint32_t s) {
  if (s < 144) code(0x30 + s, 8);
  else if (s < 256) code(0x190 + (s - 144), 9);
  else if (s < 280) code(s - 256, 7);
  else code(0xC0 + (s - 280), 8);
}

void DeflateBlocks::stored(const std::string& bytes, bool last) {
  if (bytes.size() > 65535) std::abort();
  bits(last ? 1 : 0, 1);
  bits(0, 2);
  // The length fields and data bypass the accumulator, so pending bits must be padded out to a
  // whole byte first.
  align();
  put16(out_, static_cast<uint32_t>(bytes.size()));
  put16(out_, static_cast<uint32_t>(bytes.size()) ^ 0xFFFF);
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  plain_ += bytes;
}

void DeflateBlocks::fixed(const std::vector<Round>& rounds, bool last) {
  bits(last ? 1 : 0, 1);
  bits(1, 2);
  for (const Round& round : rounds) {
    for (char c : round.literals) {
      literal_or_length(static_cast<uint8_t>(c));
      plain_ += c;
    }
    for (uint32_t k = 0; k < round.copies; ++k) {
      if (round.distance == 0 || round.distance > 32768 || round.distance > plain_.size()) std::abort();
      literal_or_length(285);  // length 258, no extra bits
      // Finds the largest base not above the distance; 300 gives code 16 (base 257), then 43 in 7
      // extra bits.
      size_t d = kDistanceBase.size() - 1;
      while (kDistanceBase[d] > round.distance) --d;
      code(static_cast<uint32_t>(d), 5);
      const unsigned extra = d < 4 ? 0 : static_cast<unsigned>(d / 2 - 1);
      bits(round.distance - kDistanceBase[d], extra);
      const size_t from = plain_.size() - round.distance;
      // Copying byte by byte lets the source overlap the output: distance 1 repeats the last byte
      // 258 times.
      for (size_t b = 0; b < 258; ++b) plain_ += plain_[from + b];
    }
  }
  literal_or_length(256);
  // Other blocks leave their partial byte held, since the next block header continues at the very
  // next bit.
  if (last) align();
}

std::vector<uint8_t> write_plain_zip(const std::vector<ZipFile>& files) {
  constexpr uint32_t kDate = ((2020 - 1980) << 9) | (6 << 5) | 15;
  std::vector<uint8_t> out;
  std::vector<uint8_t> central;
  for (const ZipFile& f : files) {
    const bool deflated = !f.deflated.empty();
    const uint32_t crc = util::crc32(std::as_bytes(std::span(f.decoded.data(), f.decoded.size())));
    const auto packed = static_cast<uint32_t>(deflated ? f.deflated.size() : f.decoded.size());
    const auto size = static_cast<uint32_t>(f.decoded.size());
    // Taken before the local header is written, because the central directory must point at that
    // header.
    const auto offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::vector<uint8_t>& s) {
      put16(s, 20);
      put16(s, 0);
      put16(s, deflated ? 8 : 0);
      put16(s, 0);
      put16(s, kDate);
      put32(s, crc);
      put32(s, packed);
      put32(s, size);
      put16(s, static_cast<uint32_t>(f.name.size()));
      put16(s, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out.insert(out.end(), f.name.begin(), f.name.end());
    if (deflated) out.insert(out.end(), f.deflated.begin(), f.deflated.end());
    else out.insert(out.end(), f.decoded.begin(), f.decoded.end());
    put32(central, 0x02014b50);
    put16(central, 0x0314);
    common(central);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The upper 16 bits hold the Unix mode, here a regular file with permissions 0644.
    put32(central, 0100644u << 16);
    put32(central, offset);
    central.insert(central.end(), f.name.begin(), f.name.end());
  }
  const auto cd_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(files.size()));
  put16(out, static_cast<uint32_t>(files.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace corvexia::testing

/*
 * Hashes a byte stream with eight interleaved BLAKE2s leaves and one root. Blake2sp deals the
 * input to the leaves in 64-byte stripes, and its finish feeds their digests to the root in leaf
 * order. Each Blake2s node buffers up to one block and counts its bytes in t_, which goes into
 * every compression. Finishing changes the state, so an object gives one digest and takes no data
 * after it.
 */
#include "archive/rar/crypt/blake2sp.h"

#include <cstring>

namespace corvexia::rar::crypt {

namespace {

constexpr uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                             0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline uint32_t ror(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

// The parameter block is XORed into the initial state, so nodes at different offsets or depths
// hash equal input differently. Bytes not set here, the key length among them, stay zero.
Blake2s::Blake2s(uint64_t node_offset, uint8_t node_depth, bool last_node) : last_node_(last_node) {
  uint8_t p[32] = {};
  p[0] = 32;  // digest length
  p[2] = 8;   // fanout
  p[3] = 2;   // depth
  for (int i = 0; i < 6; ++i) p[8 + i] = uint8_t(node_offset >> (8 * i));
  p[14] = node_depth;
  p[15] = 32;  // inner length
  for (int i = 0; i < 8; ++i) h_[i] = kIv[i] ^ le32(p + 4 * i);
}

void Blake2s::compress(const uint8_t* block, bool final) {
  uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = le32(block + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  // The byte counter enters before the rounds and must already include the block being compressed,
  // so callers advance t_ first.
  v[12] ^= uint32_t(t_);
  v[13] ^= uint32_t(t_ >> 32);
  if (final) {
    // The inverted words mark the node's last block, and also the last node of its level: leaf 7
    // and the root.
    v[14] = ~v[14];
    if (last_node_) v[15] = ~v[15];
  }
  auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = ror(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = ror(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = ror(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = ror(v[b] ^ v[c], 7);
  };
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::update(std::span<const uint8_t> data) {
  size_t i = 0;
  while (i < data.size()) {
    // The last block needs the final flag, so a block that is exactly full waits here for finish;
    // input of 64 bytes is compressed once, there.
    if (buflen_ == 64) {  // a full block is compressed only once more data follows
      t_ += 64;
      compress(buf_.data(), false);
      buflen_ = 0;
    }
    size_t n = std::min<size_t>(64 - buflen_, data.size() - i);
    std::memcpy(buf_.data() + buflen_, data.data() + i, n);
    buflen_ += n;
    i += n;
  }
}

std::array<uint8_t, 32> Blake2s::finish() {
  // Only the real bytes are counted, not the zero padding. Empty input still compresses one zero
  // block, with a count of 0.
  t_ += buflen_;
  std::memset(buf_.data() + buflen_, 0, 64 - buflen_);
  compress(buf_.data(), true);
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h_[i] >> (8 * j));
  }
  return out;
}

Blake2sp::Blake2sp()
    : leaves_{Blake2s(0, 0, false), Blake2s(1, 0, false), Blake2s(2, 0, false), Blake2s(3, 0, false),
              Blake2s(4, 0, false), Blake2s(5, 0, false), Blake2s(6, 0, false), Blake2s(7, 0, true)} {}

void Blake2sp::update(std::span<const uint8_t> data) {
  size_t i = 0;
  while (i < data.size()) {
    // The stripe position survives between calls, so input may be split anywhere: at position 130
    // the leaf is 2, and 62 bytes still fit its stripe.
    size_t leaf = (position_ / 64) % 8;
    size_t n = std::min<size_t>(64 - position_ % 64, data.size() - i);
    leaves_[leaf].update(data.subspan(i, n));
    position_ += n;
    i += n;
  }
}

std::array<uint8_t, 32> Blake2sp::finish() {
  Blake2s root(0, 1, true);
  for (auto& leaf : leaves_) root.update(leaf.finish());
  return root.finish();
}

}  // namespace corvexia::rar::crypt

// Deflate64 decoder: Deflate (RFC 1951) with a 64 KiB window, length code 285 meaning a base of
// 3 with 16 extra bits, and distance codes 30 and 31 (bases 32769 and 49153, 14 extra bits).
// No library decodes it, so it is ours: a table-driven Huffman decoder over a 128 KiB ring
// that holds the 64 KiB history plus decoded bytes not yet handed out.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codec/zip_methods.h"

namespace corvexia::codec {

namespace {

constexpr size_t kInputBuffer = 64 * 1024;
constexpr size_t kRingSize = 128 * 1024;
constexpr size_t kRingMask = kRingSize - 1;
constexpr size_t kHistory = 64 * 1024;
// Decoded bytes kept undelivered at most, so that they and the history fit in the ring.
constexpr size_t kPendingLimit = kRingSize - kHistory;
constexpr int kMaxBits = 15;
constexpr int kFastBits = 10;

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                                  15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<uint32_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

Error bad(const char* what) { return Error::fmt("invalid Deflate64 data: {}", what); }

// A canonical Huffman code: a fast table for codes of up to kFastBits bits, and the counts and
// sorted symbols for the longer ones.
struct Huffman {
  // Fast entry: symbol << 4 | length; 0 when the code is longer than kFastBits or unused.
  std::array<uint16_t, 1u << kFastBits> fast{};
  std::array<uint16_t, kMaxBits + 1> count{};
  std::vector<uint16_t> symbols;

  // Builds the code from the lengths; an over-subscribed set is invalid, an incomplete one
  // is allowed (an unused code is caught when it is met).
  bool build(std::span<const uint8_t> lengths) {
    count.fill(0);
    fast.fill(0);
    for (uint8_t l : lengths) count[l]++;
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
    }
    std::array<uint16_t, kMaxBits + 2> offs{};
    for (int len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + count[len];
    symbols.assign(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] != 0) symbols[offs[lengths[s]]++] = static_cast<uint16_t>(s);
    }
    // Fill the fast table: walk the canonical codes in order.
    uint32_t code = 0;
    size_t index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      for (int k = 0; k < count[len]; ++k, ++code, ++index) {
        if (len > kFastBits) continue;
        // Deflate sends codes most significant bit first; the bit buffer is least significant
        // bit first, so the table is indexed by the reversed code.
        uint32_t rev = 0;
        for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
        for (uint32_t fill = rev; fill < (1u << kFastBits); fill += 1u << len) {
          fast[fill] = static_cast<uint16_t>(symbols[index] << 4 | len);
        }
      }
      code <<= 1;
    }
    return true;
  }
};

class Inflate64 final : public StreamDecoder {
 public:
  explicit Inflate64(ByteSource& source) : source_(source), in_(kInputBuffer), ring_(kRingSize) {}

  Result<size_t> read(std::span<std::byte> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (pending_ == 0) {
        if (state_ == State::Ended) break;
        CVX_TRY(decode_some());
        if (pending_ == 0 && state_ == State::Ended) break;
        continue;
      }
      size_t start = (out_pos_ - pending_) & kRingMask;
      size_t n = std::min({pending_, buf.size() - done, kRingSize - start});
      std::memcpy(buf.data() + done, ring_.data() + start, n);
      done += n;
      pending_ -= n;
    }
    return done;
  }

 private:
  enum class State { Header, Stored, Huffman, Ended };

  // --- bits -------------------------------------------------------------------------------

  // Loads whole bytes into the bit buffer until it holds at least n bits or the input ends.
  Result<void> load(int n) {
    while (bit_count_ < n) {
      if (in_pos_ == in_len_) {
        if (input_ended_) return {};
        in_pos_ = 0;
        in_len_ = CVX_TRY(source_.read(in_));
        if (in_len_ == 0) {
          input_ended_ = true;
          return {};
        }
      }
      bits_ |= static_cast<uint64_t>(std::to_integer<uint8_t>(in_[in_pos_++])) << bit_count_;
      bit_count_ += 8;
    }
    return {};
  }

  Result<uint32_t> take(int n) {
    if (n == 0) return 0u;
    CVX_TRY(load(n));
    if (bit_count_ < n) return fail(bad("the data ends early"));
    auto v = static_cast<uint32_t>(bits_ & ((1ull << n) - 1));
    bits_ >>= n;
    bit_count_ -= n;
    return v;
  }

  Result<int> decode(const Huffman& h) {
    CVX_TRY(load(kMaxBits));
    uint16_t e = h.fast[bits_ & ((1u << kFastBits) - 1)];
    if (e != 0) {
      int len = e & 15;
      if (len > bit_count_) return fail(bad("the data ends early"));
      bits_ >>= len;
      bit_count_ -= len;
      return e >> 4;
    }
    // A code longer than the fast table: read it bit by bit.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      if (len > bit_count_) return fail(bad("the data ends early"));
      code |= static_cast<int>((bits_ >> (len - 1)) & 1);
      int count = h.count[len];
      if (code - count < first) {
        bits_ >>= len;
        bit_count_ -= len;
        return h.symbols[index + (code - first)];
      }
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return fail(bad("an unused Huffman code"));
  }

  // --- blocks ------------------------------------------------------------------------------

  Result<void> start_block() {
    if (last_block_) {
      state_ = State::Ended;
      return {};
    }
    last_block_ = CVX_TRY(take(1)) != 0;
    uint32_t type = CVX_TRY(take(2));
    switch (type) {
      case 0: {
        // Drop the bits up to the byte boundary, then LEN and its complement.
        int drop = bit_count_ % 8;
        bits_ >>= drop;
        bit_count_ -= drop;
        uint32_t len = CVX_TRY(take(16));
        uint32_t nlen = CVX_TRY(take(16));
        if ((len ^ 0xFFFF) != nlen) return fail(bad("a stored block's length check fails"));
        stored_left_ = len;
        state_ = State::Stored;
        return {};
      }
      case 1: {
        std::array<uint8_t, 288> lit{};
        std::fill(lit.begin(), lit.begin() + 144, 8);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        std::fill(lit.begin() + 280, lit.end(), 8);
        std::array<uint8_t, 32> dist{};
        dist.fill(5);
        lit_.build(lit);
        dist_.build(dist);
        state_ = State::Huffman;
        return {};
      }
      case 2: return read_dynamic_tables();
      default: return fail(bad("a block of the reserved type 3"));
    }
  }

  Result<void> read_dynamic_tables() {
    uint32_t hlit = CVX_TRY(take(5)) + 257;
    uint32_t hdist = CVX_TRY(take(5)) + 1;
    uint32_t hclen = CVX_TRY(take(4)) + 4;
    std::array<uint8_t, 19> cl{};
    for (uint32_t i = 0; i < hclen; ++i) cl[kCodeLengthOrder[i]] = static_cast<uint8_t>(CVX_TRY(take(3)));
    Huffman clh;
    if (!clh.build(cl)) return fail(bad("an over-subscribed code-length code"));
    std::array<uint8_t, 288 + 32> lengths{};
    uint32_t n = 0;
    while (n < hlit + hdist) {
      int sym = CVX_TRY(decode(clh));
      if (sym < 16) {
        lengths[n++] = static_cast<uint8_t>(sym);
        continue;
      }
      uint8_t value = 0;
      uint32_t repeat = 0;
      if (sym == 16) {
        if (n == 0) return fail(bad("a repeat with no length before it"));
        value = lengths[n - 1];
        repeat = 3 + CVX_TRY(take(2));
      } else if (sym == 17) {
        repeat = 3 + CVX_TRY(take(3));
      } else {
        repeat = 11 + CVX_TRY(take(7));
      }
      if (n + repeat > hlit + hdist) return fail(bad("code lengths run past their count"));
      std::fill_n(lengths.begin() + n, repeat, value);
      n += repeat;
    }
    if (lengths[256] == 0) return fail(bad("a block without an end-of-block code"));
    if (!lit_.build(std::span<const uint8_t>(lengths.data(), hlit)))
      return fail(bad("an over-subscribed literal/length code"));
    if (!dist_.build(std::span<const uint8_t>(lengths.data() + hlit, hdist)))
      return fail(bad("an over-subscribed distance code"));
    state_ = State::Huffman;
    return {};
  }

  void put(std::byte b) {
    ring_[out_pos_ & kRingMask] = b;
    ++out_pos_;
    ++pending_;
  }

  // Decodes until kPendingLimit bytes wait to be handed out or the stream ends.
  Result<void> decode_some() {
    while (pending_ < kPendingLimit) {
      if (match_left_ > 0) {
        size_t n = std::min<size_t>(match_left_, kPendingLimit - pending_);
        for (size_t i = 0; i < n; ++i) put(ring_[(out_pos_ - match_dist_) & kRingMask]);
        match_left_ -= n;
        continue;
      }
      switch (state_) {
        case State::Ended: return {};
        case State::Header: CVX_TRY(start_block()); break;
        case State::Stored: {
          if (stored_left_ == 0) {
            state_ = State::Header;
            break;
          }
          // Bytes still in the bit buffer come first, then straight from the input.
          if (bit_count_ >= 8) {
            put(std::byte(static_cast<uint8_t>(bits_ & 0xFF)));
            bits_ >>= 8;
            bit_count_ -= 8;
            --stored_left_;
            break;
          }
          if (in_pos_ == in_len_) {
            CVX_TRY(load(8));
            if (bit_count_ < 8) return fail(bad("the data ends early"));
            break;
          }
          size_t n = std::min({static_cast<size_t>(stored_left_), in_len_ - in_pos_,
                               kPendingLimit - pending_});
          for (size_t i = 0; i < n; ++i) put(in_[in_pos_ + i]);
          in_pos_ += n;
          stored_left_ -= static_cast<uint32_t>(n);
          break;
        }
        case State::Huffman: {
          int sym = CVX_TRY(decode(lit_));
          if (sym < 256) {
            put(std::byte(static_cast<uint8_t>(sym)));
          } else if (sym == 256) {
            state_ = State::Header;
          } else {
            int li = sym - 257;
            if (li >= 29) return fail(bad("an invalid length code"));
            uint32_t len = kLengthBase[li] + CVX_TRY(take(kLengthExtra[li]));
            int ds = CVX_TRY(decode(dist_));
            if (ds >= 32) return fail(bad("an invalid distance code"));
            uint32_t dist = kDistBase[ds] + CVX_TRY(take(kDistExtra[ds]));
            if (dist > out_pos_) return fail(bad("a distance before the start of the data"));
            match_left_ = len;
            match_dist_ = dist;
          }
          break;
        }
      }
    }
    return {};
  }

  ByteSource& source_;
  std::vector<std::byte> in_;
  size_t in_pos_ = 0;
  size_t in_len_ = 0;
  bool input_ended_ = false;
  uint64_t bits_ = 0;
  int bit_count_ = 0;

  std::vector<std::byte> ring_;
  uint64_t out_pos_ = 0;  // bytes decoded so far
  size_t pending_ = 0;    // decoded bytes not yet handed out

  State state_ = State::Header;
  bool last_block_ = false;
  uint32_t stored_left_ = 0;
  uint32_t match_left_ = 0;
  uint32_t match_dist_ = 0;
  Huffman lit_;
  Huffman dist_;
};

}  // namespace

DecoderPtr inflate64_decoder(ByteSource& source) { return std::make_unique<Inflate64>(source); }

}  // namespace corvexia::codec

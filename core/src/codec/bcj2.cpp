// BCJ2: the x86 branch converter with four inputs (main bytes, CALL targets, JUMP targets and
// the range-coded flags that say which E8/E9/Jcc opcodes were converted).
#include <algorithm>
#include <array>

#include "codec/sevenz_coders_internal.h"

namespace corvexia::codec {
namespace {

// Output alternates between runs copied from main_ and four-byte operands rebuilt from call_ or
// jump_, which wait in pending_ so a read can stop anywhere.
class Bcj2Decoder final : public ByteSource {
 public:
  Bcj2Decoder(std::vector<ByteSourcePtr> in, uint64_t out_size)
      : main_(std::move(in[0])), call_(std::move(in[1])), jump_(std::move(in[2])),
        rc_(std::move(in[3])), left_(out_size) {
    probs_.fill(kTotal >> 1);
  }

  Result<size_t> read(std::span<std::byte> buf) override {
    if (!started_) {
      // code_ keeps 32 bits, so the first of these five bytes is shifted out again.
      for (int i = 0; i < 5; ++i) code_ = code_ << 8 | CVX_TRY(rc_byte());
      started_ = true;
    }
    size_t n = 0;
    while (n < buf.size()) {
      if (pending_len_ > 0) {
        buf[n++] = std::byte(pending_[4 - pending_len_]);
        --pending_len_;
        continue;
      }
      if (left_ == 0) break;
      if (!CVX_TRY(main_.fill())) return n > 0 ? Result<size_t>(n) : fail(sz_truncated());
      // Copy plain bytes up to the next opcode that may have been converted.
      const auto* src = reinterpret_cast<const uint8_t*>(main_.data());
      const size_t avail = size_t(std::min<uint64_t>({uint64_t(main_.size()), uint64_t(buf.size() - n), left_}));
      size_t k = 0;
      bool jump = false;
      while (k < avail) {
        const uint8_t b = src[k];
        buf[n + k] = std::byte(b);
        ++k;
        // Matches E8, E9, or 80 to 8F after 0F; prev_ survives between reads, so a split pair is
        // still found.
        if ((b & 0xFE) == 0xE8 || (prev_ == 0x0F && (b & 0xF0) == 0x80)) {
          jump = true;
          before_ = prev_;
          prev_ = b;
          break;
        }
        prev_ = b;
      }
      main_.consume(k);
      n += k;
      left_ -= k;
      pos_ += uint32_t(k);
      // An opcode that is the last output byte has no flag to read.
      if (!jump || left_ == 0) continue;
      const uint8_t b = prev_;
      uint16_t& prob = b == 0xE8 ? probs_[before_] : b == 0xE9 ? probs_[256] : probs_[257];
      if (!CVX_TRY(bit(prob))) continue;
      SzInput& s = b == 0xE8 ? call_ : jump_;
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        const int c = CVX_TRY(s.byte());
        if (c < 0) return fail(sz_truncated());
        v = v << 8 | uint32_t(c);
      }
      // pos_ already counts the opcode, so pos_ + 4 is where the next instruction starts: with
      // pos_ = 1 and v = 0x105, dest is 0x100.
      const uint32_t dest = v - (pos_ + 4);
      for (int i = 0; i < 4; ++i) pending_[i] = uint8_t(dest >> (8 * i));
      const uint64_t take = std::min<uint64_t>(4, left_);
      pending_len_ = size_t(take);
      left_ -= take;
      pos_ += 4;
      // The operand skips the scan, but its last byte can still be the 0F before a Jcc.
      prev_ = uint8_t(dest >> 24);
    }
    return n;
  }

 private:
  static constexpr uint32_t kTotal = 1 << 11;

  Result<uint32_t> rc_byte() {
    const int c = CVX_TRY(rc_.byte());
    if (c < 0) return fail(sz_truncated());
    return uint32_t(c);
  }
  // prob is the chance of a 0 in 2048ths; from 1024, a 0 raises it to 1056 and a 1 lowers it to
  // 992.
  Result<bool> bit(uint16_t& prob) {
    const uint32_t bound = (range_ >> 11) * prob;
    bool one;
    if (code_ < bound) {
      range_ = bound;
      prob = uint16_t(prob + ((kTotal - prob) >> 5));
      one = false;
    } else {
      range_ -= bound;
      code_ -= bound;
      prob = uint16_t(prob - (prob >> 5));
      one = true;
    }
    // One byte is enough, since prob stays within 31 to 2017 and neither part of the range falls
    // below 2^16.
    if (range_ < (1u << 24)) {
      range_ <<= 8;
      code_ = code_ << 8 | CVX_TRY(rc_byte());
    }
    return one;
  }

  SzInput main_, call_, jump_, rc_;
  // Output bytes still to produce; those in pending_ are already deducted.
  uint64_t left_;
  std::array<uint16_t, 258> probs_{};
  uint32_t range_ = 0xFFFFFFFF, code_ = 0;
  bool started_ = false;
  uint8_t prev_ = 0;
  uint8_t before_ = 0;  // the byte before an E8 opcode selects its flag's model
  uint32_t pos_ = 0;
  uint8_t pending_[4]{};
  size_t pending_len_ = 0;
};

}  // namespace

// inputs must hold main, call, jump and range-coder sources in that order.
Result<ByteSourcePtr> make_bcj2_decoder(std::vector<ByteSourcePtr> inputs, uint64_t out_size) {
  return ByteSourcePtr(std::make_unique<Bcj2Decoder>(std::move(inputs), out_size));
}

}  // namespace corvexia::codec

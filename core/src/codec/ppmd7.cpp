// PPMd variant H with the range coder of the 7z format. The model (contexts, states, the
// sub-allocator and its restart on a full memory) must behave exactly as the encoder's, since
// the decoder rebuilds it from the decoded symbols.
#include <cstring>
#include <new>

#include "codec/ppmd7_model.h"
#include "codec/sevenz_coders_internal.h"

namespace corvexia::codec {
namespace {

using namespace ppmd7;

// The 7z flavour of the PPMd range decoder.
class RangeDecoder {
 public:
  explicit RangeDecoder(SzInput& in) : in_(in) {}
  Result<bool> init() {
    code_ = 0;
    range_ = 0xFFFFFFFF;
    if (CVX_TRY(next()) != 0) return false;
    for (int i = 0; i < 4; ++i) code_ = code_ << 8 | CVX_TRY(next());
    return code_ < 0xFFFFFFFF;
  }
  uint32_t threshold(uint32_t total) { return code_ / (range_ /= total); }
  Result<void> decode(uint32_t start, uint32_t size) {
    code_ -= start * range_;
    range_ *= size;
    return normalize();
  }
  Result<uint32_t> bit(uint32_t size0, uint32_t total) {
    const uint32_t bound = (range_ / total) * size0;
    uint32_t symbol;
    if (code_ < bound) {
      symbol = 0;
      range_ = bound;
    } else {
      symbol = 1;
      code_ -= bound;
      range_ -= bound;
    }
    CVX_TRY(normalize());
    return symbol;
  }

 private:
  Result<uint32_t> next() {
    const int c = CVX_TRY(in_.byte());
    if (c >= 0) return uint32_t(c);
    // A complete stream is read to its end but not beyond; a few zeros are tolerated, more
    // mean the data was cut short (and would otherwise decode on forever).
    if (++overrun_ > 8) return fail(sz_truncated());
    return 0u;
  }
  Result<void> normalize() {
    if (range_ < (1u << 24)) {
      code_ = code_ << 8 | CVX_TRY(next());
      range_ <<= 8;
      if (range_ < (1u << 24)) {
        code_ = code_ << 8 | CVX_TRY(next());
        range_ <<= 8;
      }
    }
    return {};
  }

  SzInput& in_;
  uint32_t range_ = 0, code_ = 0;
  unsigned overrun_ = 0;
};


class Ppmd7Decoder final : public ByteSource {
 public:
  Ppmd7Decoder(ByteSourcePtr in, uint64_t out_size) : in_(std::move(in)), rc_(in_), left_(out_size) {}

  Result<void> init(unsigned order, uint32_t mem) {
    model_ = std::make_unique<Model>();
    if (!model_->alloc(mem)) return fail("not enough memory for the PPMd model");
    model_->init(order);
    return {};
  }

  Result<size_t> read(std::span<std::byte> buf) override {
    if (!started_) {
      if (!CVX_TRY(rc_.init())) return fail("the PPMd data is damaged");
      started_ = true;
    }
    size_t n = 0;
    while (n < buf.size() && left_ > 0) {
      const int sym = CVX_TRY(model_->decode(rc_));
      if (sym < 0) {
        if (sym == -1) {
          left_ = 0;
          break;
        }
        return fail("the PPMd data is damaged");
      }
      buf[n++] = std::byte(sym);
      --left_;
    }
    return n;
  }

 private:
  SzInput in_;
  RangeDecoder rc_;
  uint64_t left_;
  std::unique_ptr<Model> model_;
  bool started_ = false;
};

}  // namespace

Result<ByteSourcePtr> make_ppmd7_decoder(std::span<const uint8_t> props, ByteSourcePtr input,
                                       uint64_t out_size) {
  if (props.size() != 5) return fail("the PPMd properties are invalid");
  const unsigned order = props[0];
  const uint32_t mem = uint32_t(props[1]) | uint32_t(props[2]) << 8 | uint32_t(props[3]) << 16 |
                       uint32_t(props[4]) << 24;
  if (order < 2 || order > kMaxOrder || mem < (1u << 11) || mem > 0xFFFFFFFFu - 12 * 3)
    return fail("the PPMd properties are invalid");
  auto dec = std::make_unique<Ppmd7Decoder>(std::move(input), out_size);
  CVX_TRY(dec->init(order, mem));
  return ByteSourcePtr(std::move(dec));
}

}  // namespace corvexia::codec

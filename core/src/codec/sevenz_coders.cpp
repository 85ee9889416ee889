/*
 * Builds pull-style decoders for the coders of a 7z archive, each a ByteSource that reads
 * compressed input from another and yields output on demand. make_sz_decoder is the entry: it
 * checks the method and its number of inputs, constructs the matching decoder and caps it with a
 * LimitSource at the recorded size. Most decoders drive a library whose state lives across reads,
 * and loop until they have some output, the input ends or an error shows. AES also needs a key,
 * which sz_aes_key derives from the password and keeps in a cache shared by all threads.
 */
#include "codec/sevenz_coders.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>
#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "codec/bcj_riscv.h"
#include "codec/sevenz_coders_internal.h"

namespace corvexia::codec {

// Reads the id as a big-endian number, so the bytes 03 01 01 give 0x030101. More than eight bytes
// would not fit; an empty id gives 0.
std::optional<uint64_t> sz_method_number(std::span<const uint8_t> id) {
  if (id.size() > 8) return std::nullopt;
  uint64_t v = 0;
  for (uint8_t b : id) v = v << 8 | b;
  return v;
}

// Has to agree with the switch in make_sz_decoder, which refuses whatever is not listed here
// before it looks at the method.
bool sz_method_supported(uint64_t m) {
  using namespace sz_method;
  switch (m) {
    case kCopy: case kDelta: case kLzma2: case kArm64: case kRiscv: case kLzma: case kPpmd:
    case kBzip2: case kDeflate: case kX86: case kBcj2: case kPpc: case kIa64: case kArm:
    case kArmt: case kSparc: case kAes: case kZstd: case kBrotli: case kLz4:
      return true;
    default:
      return false;
  }
}

uint32_t sz_method_in_streams(uint64_t m) { return m == sz_method::kBcj2 ? 4 : 1; }

namespace {

// Copy: the input as it is.
class CopyDecoder final : public ByteSource {
 public:
  explicit CopyDecoder(ByteSourcePtr in) : in_(std::move(in)) {}
  Result<size_t> read(std::span<std::byte> buf) override { return in_->read(buf); }

 private:
  ByteSourcePtr in_;
};

// LZMA, LZMA2, and the branch and delta filters through liblzma's raw decoder. A filter on its
// own is run as a chain ending in LZMA2 whose input is this coder's input cut into
// uncompressed LZMA2 chunks.
class LzmaDecoder final : public ByteSource {
 public:
  // The buffer for wrapping holds one LZMA2 chunk: a 3-byte header and at most 65536 bytes of
  // data.
  LzmaDecoder(ByteSourcePtr in, bool wrap) : in_(std::move(in)), wrap_(wrap) {
    if (wrap_) chunk_.resize(3 + 65536);
  }
  ~LzmaDecoder() override { lzma_end(&strm_); }

  // Must succeed before the first read. The filter array has room for the coder, the added LZMA2
  // and the terminator.
  Result<void> init(lzma_vli id, std::span<const uint8_t> props, uint64_t out_size) {
    lzma_filter filters[3];
    lzma_options_lzma lzma2{};
    size_t n = 0;
    filters[n].id = id;
    filters[n].options = nullptr;
    if (lzma_properties_decode(&filters[n], nullptr, props.data(), props.size()) != LZMA_OK)
      return fail("the coder properties are invalid");
    // lzma_properties_decode allocates the options with malloc; this frees them on every way out.
    // The pointer may be null for a filter without options.
    const std::unique_ptr<void, decltype(&free)> owned(filters[n].options, &free);
    if (id == LZMA_FILTER_LZMA1 || id == LZMA_FILTER_LZMA2) {
      // The dictionary never needs to be larger than the output.
      auto* o = static_cast<lzma_options_lzma*>(filters[n].options);
      // A 64 MiB dictionary for 1 MiB of output is cut to 1 MiB, which saves memory without
      // changing the result.
      const uint64_t cap = std::max<uint64_t>(out_size, LZMA_DICT_SIZE_MIN);
      if (o->dict_size > cap) o->dict_size = uint32_t(cap);
    }
    ++n;
    // liblzma does not accept a branch or delta filter as the last of a chain. The LZMA2 behind it
    // only ever sees stored chunks, so the smallest dictionary will do.
    if (wrap_) {
      lzma2.dict_size = LZMA_DICT_SIZE_MIN;
      lzma2.lc = 0;
      lzma2.lp = 0;
      lzma2.pb = 0;
      filters[n].id = LZMA_FILTER_LZMA2;
      filters[n].options = &lzma2;
      ++n;
    }
    filters[n].id = LZMA_VLI_UNKNOWN;
    filters[n].options = nullptr;
    const lzma_ret r = lzma_raw_decoder(&strm_, filters);
    if (r == LZMA_MEM_ERROR) return fail("out of memory for the LZMA decoder");
    if (r != LZMA_OK) return fail("the coder properties are not supported");
    return {};  // liblzma keeps its own copy of the options
  }

  Result<size_t> read(std::span<std::byte> buf) override {
    if (ended_ || buf.empty()) return 0;
    strm_.next_out = reinterpret_cast<uint8_t*>(buf.data());
    strm_.avail_out = buf.size();
    // Runs until at least one byte comes out, because a return of 0 would be taken as the end of
    // the data.
    while (strm_.avail_out == buf.size()) {
      if (strm_.avail_in == 0 && !input_done_) CVX_TRY(refill());
      const size_t before_in = strm_.avail_in;
      // LZMA_FINISH tells liblzma that no input follows what it has now, which also lets a filter
      // release the bytes it was holding back.
      const lzma_ret r = lzma_code(&strm_, input_done_ ? LZMA_FINISH : LZMA_RUN);
      // Without wrapping, liblzma reads directly from the buffer of in_, so the bytes are given up
      // only after use. With wrapping, refill has already copied and consumed them.
      if (!wrap_) in_.consume(before_in - strm_.avail_in);
      if (r == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (r == LZMA_MEM_ERROR) return fail("out of memory for the LZMA decoder");
      if (r == LZMA_BUF_ERROR) return fail(sz_truncated());
      if (r != LZMA_OK) return fail("the LZMA data is damaged");
      // Nothing left to feed and nothing produced: another round could not get any further.
      if (input_done_ && strm_.avail_in == 0 && strm_.avail_out == buf.size())
        return fail(sz_truncated());
    }
    return buf.size() - strm_.avail_out;
  }

 private:
  // Called only when liblzma has used up its input, since the wrapped form overwrites chunk_.
  Result<void> refill() {
    if (!CVX_TRY(in_.fill())) {
      if (!wrap_) {
        input_done_ = true;
        return {};
      }
      chunk_[0] = 0;  // end of the LZMA2 stream
      strm_.next_in = chunk_.data();
      strm_.avail_in = 1;
      input_done_ = true;
      return {};
    }
    if (!wrap_) {
      strm_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
      strm_.avail_in = in_.size();
      return {};
    }
    const size_t n = std::min<size_t>(in_.size(), 65536);
    chunk_[0] = 1;  // uncompressed chunk, dictionary reset
    // The chunk size is stored less one, high byte first: 65536 bytes give FF FF and a single byte
    // gives 00 00. n is at least 1 here because fill reported data.
    chunk_[1] = uint8_t((n - 1) >> 8);
    chunk_[2] = uint8_t(n - 1);
    std::memcpy(chunk_.data() + 3, in_.data(), n);
    in_.consume(n);
    strm_.next_in = chunk_.data();
    strm_.avail_in = 3 + n;
    return {};
  }

  SzInput in_;
  bool wrap_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::vector<uint8_t> chunk_;
  bool input_done_ = false;
  bool ended_ = false;
};

// RISC-V branch converter.
class RiscvSource final : public ByteSource {
 public:
  RiscvSource(ByteSourcePtr in, uint32_t start) : in_(std::move(in)), dec_(start) {}
  // data_ starts with ready_ converted bytes, followed by a tail the converter has not finished.
  // New input is read only when ready_ is 0, so the tail always stays directly in front of the
  // bytes that continue it.
  Result<size_t> read(std::span<std::byte> buf) override {
    while (true) {
      if (ready_ > 0) {
        const size_t n = std::min(ready_, buf.size());
        std::memcpy(buf.data(), data_.data(), n);
        data_.erase(data_.begin(), data_.begin() + std::ptrdiff_t(n));
        ready_ -= n;
        return n;
      }
      if (done_) {
        if (data_.empty()) return 0;
        // At the end of the input the tail can no longer grow into a full instruction and is
        // passed on as it is.
        ready_ = data_.size();
        continue;
      }
      const size_t have = data_.size();
      data_.resize(have + 65536);
      const size_t got = CVX_TRY(in_->read(std::span(data_).subspan(have)));
      data_.resize(have + got);
      if (got == 0) {
        done_ = true;
        continue;
      }
      ready_ = dec_.convert(data_);
    }
  }

 private:
  ByteSourcePtr in_;
  RiscvDecoder dec_;
  std::vector<std::byte> data_;
  size_t ready_ = 0;
  bool done_ = false;
};

// Decodes one or more BZip2 streams laid end to end as a single output. live_ tells whether s_
// holds library state that has to be released.
class Bzip2Decoder final : public ByteSource {
 public:
  explicit Bzip2Decoder(ByteSourcePtr in) : in_(std::move(in)) {}
  ~Bzip2Decoder() override {
    if (live_) BZ2_bzDecompressEnd(&s_);
  }
  Result<size_t> read(std::span<std::byte> buf) override {
    size_t out = 0;
    while (out < buf.size()) {
      if (!live_) {
        // A new stream starts only where more input follows the previous one.
        if (!CVX_TRY(in_.fill())) break;
        s_ = bz_stream{};
        if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) return fail("cannot start the BZip2 decoder");
        live_ = true;
      }
      if (!CVX_TRY(in_.fill())) return fail(sz_truncated());
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
      // The library counts in 32 bits, so larger buffers are offered in pieces of at most 1 GiB.
      s_.avail_in = unsigned(std::min<size_t>(in_.size(), 1u << 30));
      s_.next_out = reinterpret_cast<char*>(buf.data() + out);
      s_.avail_out = unsigned(std::min<size_t>(buf.size() - out, 1u << 30));
      const unsigned before_in = s_.avail_in, before_out = s_.avail_out;
      const int r = BZ2_bzDecompress(&s_);
      in_.consume(before_in - s_.avail_in);
      out += before_out - s_.avail_out;
      if (r == BZ_STREAM_END) {
        // Released here and not in the destructor, as the next round may start another stream in
        // the same s_.
        BZ2_bzDecompressEnd(&s_);
        live_ = false;
      } else if (r != BZ_OK) {
        return fail("the BZip2 data is damaged");
      }
      // Returns as soon as there is output instead of filling buf. With none yet, the loop goes
      // on, since a whole block has to be read before its first byte appears.
      if (out > 0) break;
    }
    return out;
  }

 private:
  SzInput in_;
  bz_stream s_{};
  bool live_ = false;
};

class DeflateDecoder final : public ByteSource {
 public:
  explicit DeflateDecoder(ByteSourcePtr in) : in_(std::move(in)) {}
  ~DeflateDecoder() override {
    if (live_) inflateEnd(&z_);
  }
  Result<void> init() {
    // Negative window bits select raw Deflate, without a zlib header or checksum, with a 32 KiB
    // window.
    if (inflateInit2(&z_, -15) != Z_OK) return fail("cannot start the Deflate decoder");
    live_ = true;
    return {};
  }
  Result<size_t> read(std::span<std::byte> buf) override {
    if (ended_) return 0;
    size_t out = 0;
    while (out == 0 && !buf.empty()) {
      // The final block has not been seen at this point, so running out of input means the data
      // was cut short.
      if (!CVX_TRY(in_.fill())) return fail(sz_truncated());
      z_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in_.data()));
      z_.avail_in = uInt(std::min<size_t>(in_.size(), 1u << 30));
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = uInt(std::min<size_t>(buf.size(), 1u << 30));
      const uInt before_in = z_.avail_in, before_out = z_.avail_out;
      const int r = inflate(&z_, Z_NO_FLUSH);
      in_.consume(before_in - z_.avail_in);
      out += before_out - z_.avail_out;
      if (r == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible this time; the loop offers more input.
      if (r != Z_OK && r != Z_BUF_ERROR) return fail("the Deflate data is damaged");
    }
    return out;
  }

 private:
  SzInput in_;
  z_stream z_{};
  bool live_ = false;
  bool ended_ = false;
};

class ZstdDecoder final : public ByteSource {
 public:
  ZstdDecoder(ByteSourcePtr in, uint64_t out_size) : in_(std::move(in)) {
    ds_ = ZSTD_createDStream();
    // The window never needs to exceed the output.
    int log = 27;
    while (log < 31 && (uint64_t(1) << log) < out_size) ++log;
    // Takes the smallest log from 27 to 31 whose window covers the output: 200 MiB gives 28, and
    // anything up to 128 MiB stays at 27. Frames that ask for a larger window are refused by the
    // library.
    ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, log);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }
  Result<size_t> read(std::span<std::byte> buf) override {
    if (ds_ == nullptr) return fail("cannot start the Zstandard decoder");
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    while (out.pos == 0 && !buf.empty()) {
      if (!CVX_TRY(in_.fill())) {
        if (mid_frame_) return fail(sz_truncated());
        return 0;
      }
      ZSTD_inBuffer in{in_.data(), in_.size(), 0};
      const size_t r = ZSTD_decompressStream(ds_, &out, &in);
      in_.consume(in.pos);
      if (ZSTD_isError(r)) return failf("the Zstandard data is damaged: {}", ZSTD_getErrorName(r));
      // 0 means that a frame is complete and fully written out. The input may end there or go on
      // with another frame; ending anywhere else is an error.
      mid_frame_ = r != 0;
    }
    return out.pos;
  }

 private:
  SzInput in_;
  ZSTD_DStream* ds_;
  bool mid_frame_ = false;
};

// Brotli, each frame possibly behind the 16-byte header that multi-threaded writers put before
// it (a skippable-frame magic, its size 8, the frame's compressed size and two more fields).
class BrotliDecoder final : public ByteSource {
 public:
  explicit BrotliDecoder(ByteSourcePtr in) : in_(std::move(in)) {}
  ~BrotliDecoder() override {
    if (st_) BrotliDecoderDestroyInstance(st_);
  }
  // Handles one frame at a time: optional header, decoder instance, data, then a skip over
  // whatever the header's size still leaves. A null st_ marks the position between frames, the
  // only place where the input may end.
  Result<size_t> read(std::span<std::byte> buf) override {
    size_t produced = 0;
    while (produced == 0 && !buf.empty()) {
      if (st_ == nullptr) {
        if (!CVX_TRY(in_.fill())) return 0;
        CVX_TRY(read_frame_header());
        st_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (st_ == nullptr) return fail("cannot start the Brotli decoder");
      }
      size_t avail_in = 0;
      // Calling the decoder without input is intended: it may still hold output from earlier
      // bytes.
      const uint8_t* next_in = nullptr;
      if (CVX_TRY(in_.fill())) {
        avail_in = in_.size();
        // Keeps the decoder from reading into the next frame's header when the frame size is
        // known.
        if (frame_left_) avail_in = size_t(std::min<uint64_t>(avail_in, *frame_left_));
        next_in = reinterpret_cast<const uint8_t*>(in_.data());
      }
      const size_t given = avail_in;
      size_t avail_out = buf.size();
      uint8_t* next_out = reinterpret_cast<uint8_t*>(buf.data());
      const auto r = BrotliDecoderDecompressStream(st_, &avail_in, &next_in, &avail_out, &next_out,
                                                   nullptr);
      in_.consume(given - avail_in);
      if (frame_left_) *frame_left_ -= given - avail_in;
      produced = buf.size() - avail_out;
      if (r == BROTLI_DECODER_RESULT_ERROR) return fail("the Brotli data is damaged");
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        BrotliDecoderDestroyInstance(st_);
        st_ = nullptr;
        if (frame_left_ && *frame_left_ > 0) in_skip_ = *frame_left_;
        frame_left_.reset();
        // Steps over bytes that belong to the frame but were not used by the decoder, so that the
        // next header is looked for at the right place.
        while (in_skip_ > 0 && CVX_TRY(in_.fill())) {
          const size_t n = size_t(std::min<uint64_t>(in_skip_, in_.size()));
          in_.consume(n);
          in_skip_ -= n;
        }
      } else if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && given == 0) {
        return fail(sz_truncated());
      }
    }
    return produced;
  }

 private:
  // Leaves the input untouched when the magic is absent, and frame_left_ then stays empty, meaning
  // no known limit. Once the magic matches, all 16 bytes must be there; they are fetched singly
  // because they may be spread over several fills.
  Result<void> read_frame_header() {
    if (in_.size() < 4) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(in_.data());
    if (!(p[0] == 0x50 && p[1] == 0x2A && p[2] == 0x4D && p[3] == 0x18)) return {};
    uint8_t h[16];
    for (auto& b : h) {
      const int v = CVX_TRY(in_.byte());
      if (v < 0) return fail(sz_truncated());
      b = uint8_t(v);
    }
    frame_left_ = uint64_t(h[8]) | uint64_t(h[9]) << 8 | uint64_t(h[10]) << 16 | uint64_t(h[11]) << 24;
    return {};
  }

  SzInput in_;
  BrotliDecoderState* st_ = nullptr;
  std::optional<uint64_t> frame_left_;
  uint64_t in_skip_ = 0;
};

class Lz4Decoder final : public ByteSource {
 public:
  explicit Lz4Decoder(ByteSourcePtr in) : in_(std::move(in)) {
    // A null ctx_ records the failure, which read then reports, as a constructor has no Result to
    // return.
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION))) ctx_ = nullptr;
  }
  ~Lz4Decoder() override {
    if (ctx_) LZ4F_freeDecompressionContext(ctx_);
  }
  Result<size_t> read(std::span<std::byte> buf) override {
    if (ctx_ == nullptr) return fail("cannot start the LZ4 decoder");
    size_t produced = 0;
    while (produced == 0 && !buf.empty()) {
      if (!CVX_TRY(in_.fill())) {
        if (mid_frame_) return fail(sz_truncated());
        return 0;
      }
      // Both sizes go in as capacities and come back as the bytes actually used and written.
      size_t src = in_.size(), dst = buf.size();
      const size_t r = LZ4F_decompress(ctx_, buf.data(), &dst, in_.data(), &src, nullptr);
      in_.consume(src);
      produced = dst;
      if (LZ4F_isError(r)) return failf("the LZ4 data is damaged: {}", LZ4F_getErrorName(r));
      // As with Zstandard, 0 marks the end of a frame, where the input may stop or another frame
      // may begin.
      mid_frame_ = r != 0;
    }
    return produced;
  }

 private:
  SzInput in_;
  LZ4F_dctx* ctx_ = nullptr;
  bool mid_frame_ = false;
};

class AesDecoder final : public ByteSource {
 public:
  explicit AesDecoder(ByteSourcePtr in) : in_(std::move(in)), ctx_(EVP_CIPHER_CTX_new()) {}
  ~AesDecoder() override { EVP_CIPHER_CTX_free(ctx_); }
  Result<void> init(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 16>& iv) {
    if (ctx_ == nullptr || EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
      return fail("cannot start the AES decoder");
    // With padding on, OpenSSL would hold back the last block and check its final bytes. Switched
    // off, each update returns all the blocks it was given, which decrypt relies on.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    return {};
  }
  // CBC works on blocks of 16 bytes, while callers may ask for any length. A read of 5 bytes
  // decrypts 16 and keeps 11; a following read of 100 first gets those 11, and the next one of 100
  // gets 96.
  Result<size_t> read(std::span<std::byte> buf) override {
    const size_t want = buf.size() & ~size_t(15);
    if (want == 0) {
      // The caller asks for less than a block: decrypt one into a spare buffer.
      if (spare_pos_ == spare_len_) {
        spare_len_ = CVX_TRY(decrypt(spare_));
        spare_pos_ = 0;
      }
      const size_t n = std::min(buf.size(), spare_len_ - spare_pos_);
      std::memcpy(buf.data(), spare_.data() + spare_pos_, n);
      spare_pos_ += n;
      return n;
    }
    // Bytes left over from a small read come before anything newly decrypted, or the output would
    // be out of order.
    if (spare_pos_ < spare_len_) {
      const size_t n = std::min(buf.size(), spare_len_ - spare_pos_);
      std::memcpy(buf.data(), spare_.data() + spare_pos_, n);
      spare_pos_ += n;
      return n;
    }
    return decrypt(buf.first(want));
  }

 private:
  // The length of out must be a multiple of 16. The input is collected in out itself and decrypted
  // in place, so no second buffer is needed; less than out.size() comes back only at the end of
  // the input.
  Result<size_t> decrypt(std::span<std::byte> out) {
    // Gather whole blocks of input.
    size_t have = 0;
    while (have < out.size()) {
      if (!CVX_TRY(in_.fill())) break;
      const size_t n = std::min(in_.size(), out.size() - have);
      std::memcpy(out.data() + have, in_.data(), n);
      in_.consume(n);
      have += n;
    }
    have &= ~size_t(15);  // a trailing partial block is not decrypted
    if (have == 0) return 0;
    int len = 0;
    if (EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(out.data()), int(have)) != 1)
      return fail("AES decryption failed");
    return size_t(len);
  }

  SzInput in_;
  EVP_CIPHER_CTX* ctx_;
  std::array<std::byte, 16> spare_{};
  size_t spare_pos_ = 0, spare_len_ = 0;
};

// Caps a coder's output at its recorded size.
class LimitSource final : public ByteSource {
 public:
  LimitSource(ByteSourcePtr in, uint64_t size) : in_(std::move(in)), left_(size) {}
  // Once the size is reached the coder is not asked again, so padding or missing end marks behind
  // the last wanted byte do not matter. A coder that ends early simply makes this source end early
  // too.
  Result<size_t> read(std::span<std::byte> buf) override {
    if (left_ == 0) return 0;
    if (buf.size() > left_) buf = buf.first(size_t(left_));
    const size_t n = CVX_TRY(in_->read(buf));
    left_ -= n;
    return n;
  }

 private:
  ByteSourcePtr in_;
  uint64_t left_;
};

// Derived keys by salt, password and cycles, the three inputs that determine a key. keys may be
// touched only with mutex held.
struct KeyCache {
  std::mutex mutex;
  std::map<std::tuple<std::vector<uint8_t>, std::u16string, unsigned>, std::array<uint8_t, 32>> keys;
};
// A static local is constructed once on first use, even when several threads arrive together.
KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

Result<ByteSourcePtr> make_aes(std::span<const uint8_t> props, ByteSourcePtr in,
                             const std::u16string& password) {
  // A separate error type lets the caller tell a missing password from damaged data.
  if (password.empty()) return fail(Error::make<PasswordNeeded>());
  if (props.empty()) return fail("the AES coder properties are invalid");
  const uint8_t b0 = props[0];
  const unsigned cycles = b0 & 0x3F;
  std::vector<uint8_t> salt;
  std::array<uint8_t, 16> iv{};
  if ((b0 & 0xC0) != 0) {
    if (props.size() < 2) return fail("the AES coder properties are invalid");
    const uint8_t b1 = props[1];
    // Each size is a flag bit plus a nibble, so neither exceeds 16 and the IV fits its array. With
    // b0 = 0x53 and b1 = 0x07, cycles is 19, the salt is empty and the IV has 1 + 7 = 8 bytes, for
    // 10 bytes of properties. The rest of the IV stays zero.
    const size_t salt_size = ((b0 >> 7) & 1) + (b1 >> 4);
    const size_t iv_size = ((b0 >> 6) & 1) + (b1 & 0x0F);
    if (props.size() != 2 + salt_size + iv_size) return fail("the AES coder properties are invalid");
    salt.assign(props.begin() + 2, props.begin() + 2 + std::ptrdiff_t(salt_size));
    std::copy(props.begin() + 2 + std::ptrdiff_t(salt_size), props.end(), iv.begin());
  }
  // The work doubles with each step, and 24 already means over 16 million rounds. 0x3F is exempt
  // because sz_aes_key does no hashing for it.
  if (cycles > 24 && cycles != 0x3F) return fail("the AES key derivation is too costly to try");
  auto dec = std::make_unique<AesDecoder>(std::move(in));
  CVX_TRY(dec->init(sz_aes_key(salt, password, cycles), iv));
  return dec;
}

}  // namespace

std::array<uint8_t, 32> sz_aes_key(std::span<const uint8_t> salt, const std::u16string& password,
                                   unsigned cycles) {
  auto& cache = key_cache();
  auto id = std::make_tuple(std::vector<uint8_t>(salt.begin(), salt.end()), password, cycles);
  {
    // The lock is dropped before the slow derivation so that other keys are not held up. Two
    // threads may then derive the same key; emplace keeps the first, and both are equal.
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.keys.find(id); it != cache.keys.end()) return it->second;
  }
  std::vector<uint8_t> pw;
  for (char16_t c : password) {
    // The password is hashed as UTF-16 with the low byte first, whatever the byte order of the
    // machine.
    pw.push_back(uint8_t(c));
    pw.push_back(uint8_t(c >> 8));
  }
  std::array<uint8_t, 32> key{};
  // Here the key is salt followed by password, cut off at 32 bytes or filled up with zeros.
  if (cycles == 0x3F) {
    size_t k = 0;
    for (uint8_t b : salt) if (k < 32) key[k++] = b;
    for (uint8_t b : pw) if (k < 32) key[k++] = b;
  } else {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // One buffer per round: salt, password, counter.
    std::vector<uint8_t> round(salt.begin(), salt.end());
    round.insert(round.end(), pw.begin(), pw.end());
    const size_t counter_at = round.size();
    round.resize(counter_at + 8);
    // All rounds feed one running SHA-256, which is finished only once. For cycles = 19 that is
    // 524288 copies of salt, password and an 8-byte little-endian counter.
    const uint64_t rounds = uint64_t(1) << cycles;
    for (uint64_t i = 0; i < rounds; ++i) {
      for (int k = 0; k < 8; ++k) round[counter_at + k] = uint8_t(i >> (8 * k));
      EVP_DigestUpdate(md, round.data(), round.size());
    }
    unsigned len = 0;
    EVP_DigestFinal_ex(md, key.data(), &len);
    EVP_MD_CTX_free(md);
  }
  std::lock_guard lock(cache.mutex);
  // A plain bound on memory: past 64 entries the whole cache is dropped, at the cost of deriving
  // some keys again.
  if (cache.keys.size() > 64) cache.keys.clear();
  cache.keys.emplace(std::move(id), key);
  return key;
}

Result<ByteSourcePtr> make_sz_decoder(uint64_t method, std::span<const uint8_t> props,
                                    std::vector<ByteSourcePtr> inputs, uint64_t out_size,
                                    const std::u16string& password) {
  using namespace sz_method;
  // Past this check inputs[0] is known to exist, which the cases below rely on.
  if (inputs.size() != sz_method_in_streams(method) || !sz_method_supported(method))
    return fail("Multi input/output stream coders are not supported");
  ByteSourcePtr dec;
  // Serves all methods that go through liblzma; wrap is set for filters that do not decompress
  // anything themselves.
  auto lz = [&](lzma_vli id, bool wrap) -> Result<ByteSourcePtr> {
    auto d = std::make_unique<LzmaDecoder>(std::move(inputs[0]), wrap);
    CVX_TRY(d->init(id, props, out_size));
    return ByteSourcePtr(std::move(d));
  };
  switch (method) {
    case kCopy: dec = std::make_unique<CopyDecoder>(std::move(inputs[0])); break;
    case kLzma: dec = CVX_TRY(lz(LZMA_FILTER_LZMA1, false)); break;
    case kLzma2: dec = CVX_TRY(lz(LZMA_FILTER_LZMA2, false)); break;
    case kDelta: dec = CVX_TRY(lz(LZMA_FILTER_DELTA, true)); break;
    case kX86: dec = CVX_TRY(lz(LZMA_FILTER_X86, true)); break;
    case kPpc: dec = CVX_TRY(lz(LZMA_FILTER_POWERPC, true)); break;
    case kIa64: dec = CVX_TRY(lz(LZMA_FILTER_IA64, true)); break;
    case kArm: dec = CVX_TRY(lz(LZMA_FILTER_ARM, true)); break;
    case kArmt: dec = CVX_TRY(lz(LZMA_FILTER_ARMTHUMB, true)); break;
    case kSparc: dec = CVX_TRY(lz(LZMA_FILTER_SPARC, true)); break;
    case kArm64: dec = CVX_TRY(lz(LZMA_FILTER_ARM64, true)); break;
    case kRiscv: {
      uint32_t start = 0;
      // The optional property is the little-endian start address for the converter; without it
      // conversion starts at 0.
      if (props.size() == 4) start = uint32_t(props[0]) | uint32_t(props[1]) << 8 | uint32_t(props[2]) << 16 | uint32_t(props[3]) << 24;
      else if (!props.empty()) return fail("the coder properties are invalid");
      dec = std::make_unique<RiscvSource>(std::move(inputs[0]), start);
      break;
    }
    case kBzip2: dec = std::make_unique<Bzip2Decoder>(std::move(inputs[0])); break;
    case kDeflate: {
      auto d = std::make_unique<DeflateDecoder>(std::move(inputs[0]));
      CVX_TRY(d->init());
      dec = std::move(d);
      break;
    }
    case kZstd: dec = std::make_unique<ZstdDecoder>(std::move(inputs[0]), out_size); break;
    case kBrotli: dec = std::make_unique<BrotliDecoder>(std::move(inputs[0])); break;
    case kLz4: dec = std::make_unique<Lz4Decoder>(std::move(inputs[0])); break;
    case kAes: dec = CVX_TRY(make_aes(props, std::move(inputs[0]), password)); break;
    // The only method that takes over all of its inputs, four in number.
    case kBcj2: dec = CVX_TRY(make_bcj2_decoder(std::move(inputs), out_size)); break;
    case kPpmd: dec = CVX_TRY(make_ppmd7_decoder(props, std::move(inputs[0]), out_size)); break;
    default: return fail("Multi input/output stream coders are not supported");
  }
  return ByteSourcePtr(std::make_unique<LimitSource>(std::move(dec), out_size));
}

}  // namespace corvexia::codec

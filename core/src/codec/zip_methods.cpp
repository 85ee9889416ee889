/*
 * Turns compressed entry data into plain bytes, with one pull-style decoder each for raw Deflate,
 * bzip2, LZMA/xz and Zstandard. Every decoder owns a read-ahead buffer over the caller's source;
 * each read refills it when empty, hands the library a view of it, then consumes what the library
 * took. A read keeps looping until it has at least one byte, the data ends or an error occurs, so
 * zero bytes for a non-empty buffer means the end. Input that stops early is reported only once no
 * output is left to return. The factories at the bottom are the way in.
 */
#include "codec/zip_methods.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <vector>

namespace corvexia::codec {

namespace {

constexpr size_t kInputBuffer = 256 * 1024;

// The input side shared by the library decoders: a buffer refilled from the source.
class Buffered {
 public:
  // Not filled with zeros: a decoder is made for every entry, and most entries are small.
  explicit Buffered(ByteSource& source)
      : source_(source), buf_(std::make_unique_for_overwrite<std::byte[]>(kInputBuffer)) {}

  // Makes input available; false when the source has ended and nothing is left.
  Result<bool> fill() {
    if (pos_ < len_) return true;
    // The end is remembered, so a source that has returned zero bytes is not read again.
    if (source_ended_) return false;
    pos_ = 0;
    len_ = CVX_TRY(source_.read(std::span<std::byte>(buf_.get(), kInputBuffer)));
    if (len_ == 0) source_ended_ = true;
    return len_ > 0;
  }
  const std::byte* data() const { return buf_.get() + pos_; }
  size_t available() const { return len_ - pos_; }
  // No bounds check: n must not exceed available(), or the unsigned subtraction there wraps. The
  // decoders pass only what the library reports as used.
  void consume(size_t n) { pos_ += n; }
  bool exhausted() const { return source_ended_ && pos_ >= len_; }

 private:
  ByteSource& source_;
  std::unique_ptr<std::byte[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool source_ended_ = false;
};

Error truncated(const char* what) {
  return Error::fmt("the {} data ends before its stream does", what);
}

class ZlibInflate final : public StreamDecoder {
 public:
  explicit ZlibInflate(ByteSource& source) : in_(source) {
    // Negative window bits select raw Deflate, with no zlib header or checksum, and a 32 KiB
    // window (2^15).
    init_ = inflateInit2(&z_, -15);
  }
  ~ZlibInflate() override {
    if (init_ == Z_OK) inflateEnd(&z_);
  }

  Result<size_t> read(std::span<std::byte> buf) override {
    if (init_ != Z_OK) return failf("starting the deflate decoder failed ({})", init_);
    if (ended_ || buf.empty()) return 0;
    // zlib counts in 32-bit uInt. Without the cap, a buffer of 2^32 bytes would set avail_out to
    // 0, skip the loop and report 2^32 bytes that were never written.
    buf = buf.first(std::min<size_t>(buf.size(), UINT_MAX));
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(buf.size());
    // avail_out still equal to the buffer size means nothing has been produced yet. One call may
    // only take in header bits, so the loop goes on rather than return a false end.
    while (z_.avail_out == buf.size()) {
      bool have = CVX_TRY(in_.fill());
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in_.data()));
      z_.avail_in = have ? static_cast<uInt>(std::min<size_t>(in_.available(), UINT_MAX)) : 0;
      uInt before = z_.avail_in;
      int rc = inflate(&z_, Z_NO_FLUSH);
      // The drop in avail_in is what zlib used; the rest stays buffered for the next call.
      in_.consume(before - z_.avail_in);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible this time, which is not corruption;
      // the check for ended input below decides whether it is fatal.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return failf("invalid Deflate data: {}", z_.msg ? z_.msg : "decoder error");
      }
      if (!have && z_.avail_out == buf.size()) return fail(truncated("Deflate"));
    }
    return buf.size() - z_.avail_out;
  }

 private:
  Buffered in_;
  z_stream z_{};
  int init_ = Z_OK;
  bool ended_ = false;
};

class Bzip2 final : public StreamDecoder {
 public:
  explicit Bzip2(ByteSource& source) : in_(source) { init_ = BZ2_bzDecompressInit(&s_, 0, 0); }
  ~Bzip2() override {
    if (init_ == BZ_OK) BZ2_bzDecompressEnd(&s_);
  }

  Result<size_t> read(std::span<std::byte> buf) override {
    if (init_ != BZ_OK) return failf("starting the bzip2 decoder failed ({})", init_);
    if (buf.empty() || done_) return 0;
    buf = buf.first(std::min<size_t>(buf.size(), UINT_MAX));
    s_.next_out = reinterpret_cast<char*>(buf.data());
    s_.avail_out = static_cast<unsigned>(buf.size());
    while (s_.avail_out == buf.size()) {
      if (stream_ended_) {
        // Another stream may follow the one that ended ("BZh"); anything else ends the data.
        if (!CVX_TRY(in_.fill()) || in_.data()[0] != std::byte{'B'}) {
          done_ = true;
          break;
        }
        // The old state must be freed before the struct is cleared, since clearing drops the only
        // pointer to it. Clearing also wipes the output fields, hence they are set again after the
        // init.
        BZ2_bzDecompressEnd(&s_);
        s_ = {};
        init_ = BZ2_bzDecompressInit(&s_, 0, 0);
        if (init_ != BZ_OK) return failf("starting the bzip2 decoder failed ({})", init_);
        s_.next_out = reinterpret_cast<char*>(buf.data());
        s_.avail_out = static_cast<unsigned>(buf.size());
        stream_ended_ = false;
      }
      bool have = CVX_TRY(in_.fill());
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
      s_.avail_in = have ? static_cast<unsigned>(std::min<size_t>(in_.available(), UINT_MAX)) : 0;
      unsigned before = s_.avail_in;
      int rc = BZ2_bzDecompress(&s_);
      in_.consume(before - s_.avail_in);
      if (rc == BZ_STREAM_END) {
        stream_ended_ = true;
        // Output already written is returned now, and the next read looks for a following stream.
        // An empty stream gives no output, so the loop goes straight on instead of returning 0.
        if (s_.avail_out != buf.size()) break;
        continue;
      }
      if (rc != BZ_OK) return failf("invalid bzip2 data (bzip2 error {})", rc);
      if (!have && s_.avail_out == buf.size()) return fail(truncated("bzip2"));
    }
    return buf.size() - s_.avail_out;
  }

 private:
  Buffered in_;
  // libbz2's state points back to this struct and refuses calls through another address, so the
  // decoder must not be moved once initialised.
  bz_stream s_{};
  int init_ = BZ_OK;
  bool stream_ended_ = false;
  bool done_ = false;
};

const char* lzma_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
    case LZMA_FORMAT_ERROR: return "not in the expected format";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "corrupt data";
    case LZMA_BUF_ERROR: return "data ends early";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
    default: return "decoder error";
  }
}

// liblzma decoders (xz streams and raw LZMA1). A limit on the output ends data that carries
// no end marker.
class Lzma final : public StreamDecoder {
 public:
  enum class Kind { Xz, ZipLzma };
  // For raw LZMA, left_ counts down from the decoded size; for xz it is effectively unlimited, and
  // size_ serves only to set the memory limit.
  Lzma(ByteSource& source, Kind kind, uint64_t size)
      : in_(source), kind_(kind), left_(kind == Kind::Xz ? UINT64_MAX : size), size_(size) {}
  ~Lzma() override { lzma_end(&s_); }

  Result<size_t> read(std::span<std::byte> buf) override {
    if (!started_) {
      // Starting waits for the first read because it can consume header bytes and fail, which a
      // constructor could not report as a Result.
      CVX_TRY(start());
      started_ = true;
    }
    if (ended_ || buf.empty()) return 0;
    if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
    if (buf.empty()) {
      ended_ = true;
      return 0;
    }
    s_.next_out = reinterpret_cast<uint8_t*>(buf.data());
    s_.avail_out = buf.size();
    while (s_.avail_out == buf.size()) {
      bool have = CVX_TRY(in_.fill());
      s_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
      s_.avail_in = have ? in_.available() : 0;
      size_t before = s_.avail_in;
      // With LZMA_CONCATENATED, liblzma reports the stream end only after LZMA_FINISH, since
      // another stream could still follow. Once fill() gives false it stays false, so the action
      // never goes back to LZMA_RUN.
      lzma_ret rc = lzma_code(&s_, have ? LZMA_RUN : LZMA_FINISH);
      in_.consume(before - s_.avail_in);
      if (rc == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != LZMA_OK) {
        if (rc == LZMA_BUF_ERROR || (!have && s_.avail_out == buf.size()))
          return fail(truncated(kind_ == Kind::Xz ? "xz" : "LZMA"));
        return failf("invalid {} data: {}", kind_ == Kind::Xz ? "xz" : "LZMA", lzma_text(rc));
      }
      if (!have && s_.avail_out == buf.size()) return fail(truncated(kind_ == Kind::Xz ? "xz" : "LZMA"));
    }
    size_t n = buf.size() - s_.avail_out;
    left_ -= n;
    return n;
  }

 private:
  Result<void> start() {
    if (kind_ == Kind::Xz) {
      // One and a half times the decoded size, but at least 256 MiB: 400 MiB of output allows 600
      // MiB, while 100 MiB gets the floor.
      uint64_t memlimit = std::max<uint64_t>(kXzMemoryFloor, size_ + size_ / 2);
      lzma_ret rc = lzma_stream_decoder(&s_, memlimit, LZMA_CONCATENATED);
      if (rc != LZMA_OK) return failf("starting the xz decoder failed: {}", lzma_text(rc));
      return {};
    }
    // ZIP's LZMA header: major and minor version, property size (5), then the properties.
    std::array<std::byte, 9> head{};
    size_t got = 0;
    // The nine header bytes may be spread over several refills, so they are gathered piece by
    // piece.
    while (got < head.size()) {
      if (!CVX_TRY(in_.fill())) return fail("the LZMA data ends inside its header");
      size_t n = std::min(head.size() - got, in_.available());
      std::copy_n(in_.data(), n, head.data() + got);
      in_.consume(n);
      got += n;
    }
    // Little-endian: bytes 05 00 give 5.
    unsigned props_size = std::to_integer<unsigned>(head[2]) | (std::to_integer<unsigned>(head[3]) << 8);
    if (props_size != 5) return failf("unsupported LZMA property size {}", props_size);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret rc = lzma_properties_decode(&filters[0], nullptr,
                                         reinterpret_cast<const uint8_t*>(head.data() + 4), 5);
    if (rc != LZMA_OK) return failf("invalid LZMA properties: {}", lzma_text(rc));
    // No distance reaches back further than the decoded size, so a larger dictionary than
    // that would only take memory.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    if (options->dict_size > size_) {
      // The cast cannot lose bits, as size_ is below a 32-bit dict_size here. A 16 MiB dictionary
      // for 1,000,000 decoded bytes shrinks to 1,000,000; tiny entries get liblzma's minimum.
      options->dict_size = static_cast<uint32_t>(std::max<uint64_t>(size_, LZMA_DICT_SIZE_MIN));
    }
    rc = lzma_raw_decoder(&s_, filters);
    // No allocator was passed, so liblzma took the options from malloc and the caller must free
    // them, whether or not the decoder started.
    free(filters[0].options);
    if (rc != LZMA_OK) return failf("starting the LZMA decoder failed: {}", lzma_text(rc));
    return {};
  }

  static constexpr uint64_t kXzMemoryFloor = 256ull << 20;

  Buffered in_;
  Kind kind_;
  uint64_t left_;
  uint64_t size_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool started_ = false;
  bool ended_ = false;
};

class Zstd final : public StreamDecoder {
 public:
  Zstd(ByteSource& source, uint64_t decoded_size) : in_(source), ctx_(ZSTD_createDCtx()) {
    // Raises the window limit until it covers the decoded size, up to 2^31: 200 MiB exceeds 2^27
    // (128 MiB), so log becomes 28.
    int log = 27;  // the library's own default limit
    while (log < 31 && (uint64_t{1} << log) < decoded_size) ++log;
    if (ctx_) ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, log);
  }
  ~Zstd() override { ZSTD_freeDCtx(ctx_); }

  Result<size_t> read(std::span<std::byte> buf) override {
    if (!ctx_) return fail("starting the Zstandard decoder failed");
    if (buf.empty()) return 0;
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    while (out.pos == 0) {
      bool have = CVX_TRY(in_.fill());
      // Input may end only between frames. frame_done_ starts false, so an empty source counts as
      // truncated.
      if (!have && frame_done_) return 0;
      ZSTD_inBuffer in{in_.data(), have ? in_.available() : 0, 0};
      // Called even without input, because the context may still hold decoded bytes to flush.
      size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
      in_.consume(in.pos);
      if (ZSTD_isError(rc)) return failf("invalid Zstandard data: {}", ZSTD_getErrorName(rc));
      // Zero means a frame is fully decoded and flushed; further input starts another frame.
      frame_done_ = rc == 0;
      if (out.pos == 0 && (!have || in.pos == 0) && !frame_done_) return fail(truncated("Zstandard"));
    }
    return out.pos;
  }

 private:
  Buffered in_;
  ZSTD_DCtx* ctx_;
  bool frame_done_ = false;
};

}  // namespace

DecoderPtr raw_inflate_decoder(ByteSource& source) { return std::make_unique<ZlibInflate>(source); }
DecoderPtr bzip2_decoder(ByteSource& source) { return std::make_unique<Bzip2>(source); }
// decoded_size is a hard limit here: output stops at that many bytes, end marker or not.
DecoderPtr zip_lzma_decoder(ByteSource& source, uint64_t decoded_size) {
  return std::make_unique<Lzma>(source, Lzma::Kind::ZipLzma, decoded_size);
}
DecoderPtr zstd_decoder(ByteSource& source, uint64_t decoded_size) {
  return std::make_unique<Zstd>(source, decoded_size);
}
DecoderPtr xz_decoder(ByteSource& source, uint64_t decoded_size) {
  return std::make_unique<Lzma>(source, Lzma::Kind::Xz, decoded_size);
}

}  // namespace corvexia::codec

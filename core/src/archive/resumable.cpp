/*
 * Decodes raw Deflate through zlib one block at a time while counting every input byte taken, so
 * that work can stop at a block boundary and restart from a bit offset, a window and running
 * checks. Inflater owns the input buffer and the position; SpanReader puts it, or a plain bounded
 * read, behind one interface. GzipReader parses headers and trailers from that same buffer, so
 * framing and compressed data share one position. After a member's Deflate data ends, the order is
 * fixed: give back surplus bytes, read the trailer, reset.
 */
#include "archive/resumable.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "util/crc32.h"

namespace corvexia::resumable {

namespace {

Error unexpected_end() { return Error::msg("unexpected end of file"); }

// Reads exactly buf.size() bytes at offset; the archive ending first is an error.
Result<void> read_exact(storage::StorageReader& reader, uint64_t offset, std::span<std::byte> buf) {
  CVX_TRY_CTX(reader.seek_to(offset), "reading the archive");
  size_t got = CVX_TRY_CTX(reader.read_full(buf), "reading the archive");
  if (got < buf.size()) return fail(unexpected_end().context("reading the archive"));
  return {};
}

}  // namespace

// zlib's internal state points back to its z_stream, so the stream must keep one address; holding
// it on the heap lets the owning readers be moved.
struct Inflater::State {
  z_stream strm{};
  // Set only once inflateInit2 has succeeded, so an early return from start never ends a stream
  // that was not set up.
  bool initialised = false;
  ~State() {
    if (initialised) inflateEnd(&strm);
  }
  std::string message() const { return strm.msg != nullptr ? strm.msg : "unknown error"; }
};

Inflater::Inflater() : z_(std::make_unique<State>()) {}
Inflater::~Inflater() = default;

Result<std::unique_ptr<Inflater>> Inflater::start(storage::StorageReader reader, uint64_t bit,
                                                  uint64_t end, std::span<const std::byte> window) {
  std::unique_ptr<Inflater> inf(new Inflater());
  inf->reader_.emplace(std::move(reader));
  // Deflate fills bytes from the lowest bit up. For bit 8005, byte is 1000 and k is 5: the low
  // five bits are already decoded, the shift leaves the upper three as leftover, and normal
  // loading begins at byte 1001.
  const uint64_t byte = bit / 8;
  const unsigned k = static_cast<unsigned>(bit % 8);
  uint64_t input_start = byte;
  int leftover = 0;
  if (k != 0) {
    std::byte b{};
    CVX_TRY(read_exact(*inf->reader_, byte, std::span(&b, 1)));
    leftover = static_cast<int>(std::to_integer<unsigned>(b) >> k);
    input_start = byte + 1;
  }
  z_stream& s = inf->z_->strm;
  // Negative window bits select raw Deflate, with no header or checksum handled by zlib.
  int rc = inflateInit2(&s, -15);
  if (rc != Z_OK) return failf("starting the deflate decoder failed ({})", rc);
  inf->z_->initialised = true;
  inf->buffer_.assign(kInputBufferSize, std::byte{0});
  s.next_in = reinterpret_cast<Bytef*>(inf->buffer_.data());
  s.avail_in = 0;
  // Priming comes after the init, which clears zlib's bit buffer. With k = 5 it inserts the three
  // remaining bits ahead of the bytes loaded later.
  if (k != 0) {
    rc = inflatePrime(&s, static_cast<int>(8 - k), leftover);
    if (rc != Z_OK) return failf("resuming the deflate decoder failed ({})", rc);
  }
  if (!window.empty()) {
    rc = inflateSetDictionary(&s, reinterpret_cast<const Bytef*>(window.data()),
                              static_cast<uInt>(window.size()));
    if (rc != Z_OK) return failf("resuming the deflate decoder failed ({})", rc);
  }
  // The primed byte is not part of consumed_, yet offsets still agree: with input_start 1001 and
  // three bits pending, the position is 1001 * 8 - 3 = 8005.
  inf->next_read_ = inf->base_ = input_start;
  inf->end_ = end;
  return inf;
}

Result<void> Inflater::refill() {
  z_stream& s = z_->strm;
  // Loads only into an empty buffer, since loading overwrites it. At the end it succeeds with
  // avail_in still 0, so callers must test for that themselves.
  if (s.avail_in != 0 || next_read_ >= end_) return {};
  size_t n = static_cast<size_t>(std::min<uint64_t>(kInputBufferSize, end_ - next_read_));
  CVX_TRY(read_exact(*reader_, next_read_, std::span(buffer_.data(), n)));
  next_read_ += n;
  s.next_in = reinterpret_cast<Bytef*>(buffer_.data());
  s.avail_in = static_cast<uInt>(n);
  return {};
}

bool Inflater::input_exhausted() const { return z_->strm.avail_in == 0 && next_read_ >= end_; }

Result<size_t> Inflater::read(std::span<std::byte> buf) {
  if (buf.empty() || ended_) return 0;
  z_stream& s = z_->strm;
  // zlib counts output in uInt, so a larger buffer is filled only in part.
  const uInt out_size = static_cast<uInt>(std::min<size_t>(buf.size(), UINT_MAX));
  for (;;) {
    CVX_TRY(refill());
    // Restarting at the front of buf on each pass loses nothing, because the loop repeats only
    // when no output was produced.
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = out_size;
    const uInt before = s.avail_in;
    // Z_BLOCK makes zlib stop at block ends. data_type then holds the count of unused bits in its
    // low six bits, 64 during the last block and 128 at a block end.
    int rc = inflate(&s, Z_BLOCK);
    consumed_ += before - s.avail_in;
    data_type_ = s.data_type;
    const size_t produced = out_size - s.avail_out;
    // Z_BUF_ERROR means no progress was possible, which is fatal only when no input is left;
    // otherwise the next pass refills.
    if (rc == Z_BUF_ERROR) {
      if (input_exhausted()) return fail("its compressed data ends early");
      if (produced == 0) continue;
    } else if (rc == Z_STREAM_END) {
      ended_ = true;
      return produced;
    } else if (rc != Z_OK) {
      return failf("its compressed data is damaged ({})", z_->message());
    }
    // An empty block ends without output. Returning 0 for it would look like the end of the
    // stream.
    if (produced == 0) continue;
    if ((data_type_ & 0xC0) == 0xC0) {
      // The last block has ended: the stream must end here without another byte.
      Bytef one = 0;
      s.next_out = &one;
      // One byte of room lets the final call show that nothing more is written. Finding the end
      // now, together with the last output, lets GzipReader check the trailer before it hands
      // those bytes out.
      s.avail_out = 1;
      const uInt before_end = s.avail_in;
      rc = inflate(&s, Z_BLOCK);
      consumed_ += before_end - s.avail_in;
      data_type_ = s.data_type;
      if (rc != Z_STREAM_END || s.avail_out != 1)
        return failf("its compressed data is damaged ({})", z_->message());
      ended_ = true;
    }
    return produced;
  }
}

Result<std::vector<std::byte>> Inflater::window() const {
  std::vector<std::byte> out(kWindowSize);
  uInt len = static_cast<uInt>(out.size());
  // zlib sets len to the history it really holds, which is under 32 KiB early in a stream.
  int rc = inflateGetDictionary(&z_->strm, reinterpret_cast<Bytef*>(out.data()), &len);
  if (rc != Z_OK) return failf("reading the deflate window failed ({})", rc);
  out.resize(len);
  return out;
}

void Inflater::give_back_after_end() {
  z_stream& s = z_->strm;
  // Bits 3 to 5 of data_type_ are the whole unused bytes: 80 is 64 + 16 bits, and 80 / 8 % 8 gives
  // 2. This must run before reset, which clears the value.
  const uint64_t n = static_cast<uint64_t>((data_type_ / 8) % 8);
  if (n == 0) return;
  const auto taken = static_cast<uint64_t>(reinterpret_cast<std::byte*>(s.next_in) - buffer_.data());
  if (n <= taken && n <= consumed_) {
    s.next_in -= n;
    s.avail_in += static_cast<uInt>(n);
    consumed_ -= n;
  } else {
    // The surplus bytes came from an earlier buffer fill and can't be stepped back to, so the
    // position is rebased and the next refill reads them again.
    base_ = base_ + consumed_ - n;
    consumed_ = 0;
    next_read_ = base_;
    s.next_in = reinterpret_cast<Bytef*>(buffer_.data());
    s.avail_in = 0;
  }
}

// Copies from the decoder's own buffer and advances consumed_, so decoding can follow directly. On
// false, the bytes before the end have already been consumed.
Result<bool> Inflater::read_raw(std::span<std::byte> buf) {
  z_stream& s = z_->strm;
  size_t done = 0;
  while (done < buf.size()) {
    CVX_TRY(refill());
    if (s.avail_in == 0) return false;
    size_t n = std::min<size_t>(s.avail_in, buf.size() - done);
    std::memcpy(buf.data() + done, s.next_in, n);
    s.next_in += n;
    s.avail_in -= static_cast<uInt>(n);
    consumed_ += n;
    done += n;
  }
  return true;
}

Result<void> Inflater::reset() {
  // inflateReset leaves the input pointer and count alone, so bytes of the next member already in
  // the buffer survive, and consumed_ keeps running across members.
  int rc = inflateReset(&z_->strm);
  if (rc != Z_OK) return failf("restarting the deflate decoder failed ({})", rc);
  data_type_ = 0;
  ended_ = false;
  return {};
}

// --- SpanReader --------------------------------------------------------------------------------

Result<SpanReader> open_span(storage::StorageReader reader, const archive::RawSpan& span, uint64_t bit,
                             std::span<const std::byte> window) {
  const uint64_t byte = bit / 8;
  const uint64_t end = span.offset + span.length;
  // A point exactly at the end is accepted: a stored span resumed there simply reads 0 bytes.
  if (byte < span.offset || byte > end) return fail("the journal's resume point lies outside the file's data");
  if (span.method == archive::RawSpanMethod::Deflate) {
    SpanReader out;
    out.end_ = end;
    out.inflater_ = CVX_TRY(Inflater::start(std::move(reader), bit, end, window));
    return out;
  }
  if (bit % 8 != 0) return fail("the journal's resume point lies inside a byte of stored data");
  SpanReader out;
  out.reader_.emplace(std::move(reader));
  out.current_ = byte;
  out.end_ = end;
  return out;
}

Result<size_t> SpanReader::read(std::span<std::byte> buf) {
  if (inflater_) return inflater_->read(buf);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end_ - current_));
  if (n == 0) return 0;
  CVX_TRY(read_exact(*reader_, current_, buf.first(n)));
  current_ += n;
  return n;
}

std::optional<uint64_t> SpanReader::point_bit() const {
  // Stored data needs no history, so every byte is a valid point; offset 1000 gives bit 8000.
  if (!inflater_) return current_ * 8;
  if (!inflater_->at_block_boundary()) return std::nullopt;
  return inflater_->boundary_bit();
}

uint64_t SpanReader::position() const { return inflater_ ? inflater_->input_offset() : current_; }

// --- GzipReader --------------------------------------------------------------------------------

Result<GzipReader> resume_gzip(storage::StorageReader reader, uint64_t end, const DeflatePoint& point) {
  // A member header starts on a whole byte, so a member_start point must be a multiple of 8.
  if (point.bit / 8 > end || (point.member_start && point.bit % 8 != 0))
    return fail("the journal's resume point lies outside the compressed data");
  GzipReader out;
  std::span<const std::byte> window;
  if (!point.member_start) window = point.window;
  out.inflater_ = CVX_TRY(Inflater::start(std::move(reader), point.bit, end, window));
  // The trailer covers the whole member, so the CRC and length must continue from the values
  // before the point.
  out.crc_ = point.member_crc;
  out.len_ = point.member_len;
  out.in_member_ = !point.member_start;
  return out;
}

bool GzipReader::at_point() const {
  if (ended_) return false;
  if (!in_member_) return true;
  return inflater_->at_block_boundary();
}

std::optional<uint64_t> GzipReader::point_offset() const {
  if (ended_) return std::nullopt;
  if (!in_member_) return inflater_->input_offset();
  if (!inflater_->at_block_boundary()) return std::nullopt;
  // Rounds down to the byte still needed: bit 8005 gives 1000, although the input position is
  // already 1001.
  return inflater_->boundary_bit() / 8;
}

Result<bool> GzipReader::start_member() {
  Inflater& in = *inflater_;
  const uint64_t start = in.input_offset();
  if (in.input_exhausted()) return false;
  auto unexpected = [&] { return failf("unexpected data follows the compressed data at byte {}", start); };
  auto ends_early = [] { return fail("the compressed data ends early"); };
  util::Crc32 header_crc;
  std::byte b[10];
  if (!CVX_TRY(in.read_raw(std::span(b, 1)))) return ends_early();
  if (b[0] == std::byte{0}) {
    // Zero padding up to the end of the data ends the stream.
    for (;;) {
      std::byte c;
      if (!CVX_TRY(in.read_raw(std::span(&c, 1)))) return false;
      if (c != std::byte{0}) return unexpected();
    }
  }
  if (b[0] != std::byte{0x1F}) return unexpected();
  // The signature is read bytewise so that a short foreign tail is reported as unexpected data,
  // not as an early end.
  if (!CVX_TRY(in.read_raw(std::span(b + 1, 1)))) return ends_early();
  if (b[1] != std::byte{0x8B}) return unexpected();
  if (!CVX_TRY(in.read_raw(std::span(b + 2, 1)))) return ends_early();
  if (b[2] != std::byte{0x08}) return unexpected();
  if (!CVX_TRY(in.read_raw(std::span(b + 3, 7)))) return ends_early();
  header_crc.update(std::span(b, 10));
  const unsigned flags = std::to_integer<unsigned>(b[3]);
  if (flags >= 0x20) return failf("the gzip member at byte {} uses header flags that are not defined", start);
  if (flags & 4) {
    std::byte len[2];
    if (!CVX_TRY(in.read_raw(len))) return ends_early();
    header_crc.update(len);
    // The length is little-endian: bytes 34 12 (hex) mean 4660, read as chunks of 4096 and 564.
    size_t left = std::to_integer<size_t>(len[0]) | (std::to_integer<size_t>(len[1]) << 8);
    std::byte chunk[4096];
    while (left > 0) {
      size_t n = std::min(left, sizeof chunk);
      if (!CVX_TRY(in.read_raw(std::span(chunk, n)))) return ends_early();
      header_crc.update(std::span(chunk, n));
      left -= n;
    }
  }
  // The file name (8) precedes the comment (16), each ended by a zero byte. The limit of 65537
  // allows 65536 characters and the terminator.
  for (unsigned flag : {8u, 16u}) {
    if (!(flags & flag)) continue;
    bool found = false;
    for (size_t i = 0; i < 65537; ++i) {
      std::byte c;
      if (!CVX_TRY(in.read_raw(std::span(&c, 1)))) return ends_early();
      header_crc.update(std::span(&c, 1));
      if (c == std::byte{0}) {
        found = true;
        break;
      }
    }
    if (!found)
      return failf("the gzip member at byte {} has a file name or comment longer than 64 KB, which is not supported",
                   start);
  }
  if (flags & 2) {
    std::byte v[2];
    if (!CVX_TRY(in.read_raw(v))) return ends_early();
    // The stored value is the low half of the CRC-32 over all header bytes before it, so these two
    // are not added.
    const unsigned stored = std::to_integer<unsigned>(v[0]) | (std::to_integer<unsigned>(v[1]) << 8);
    if (stored != (header_crc.value() & 0xFFFF))
      return failf("the gzip member at byte {} has a damaged header (CRC mismatch)", start);
  }
  crc_ = 0;
  len_ = 0;
  in_member_ = true;
  return true;
}

Result<size_t> GzipReader::read(std::span<std::byte> buf) {
  for (;;) {
    if (ended_) return 0;
    if (in_member_) {
      Inflater& in = *inflater_;
      size_t n = CVX_TRY(in.read(buf));
      crc_ = util::crc32_update(crc_, buf.first(n));
      len_ += n;
      if (!in.ended()) {
        if (n > 0) return n;
        continue;
      }
      in.give_back_after_end();
      std::byte t[8];
      if (!CVX_TRY(in.read_raw(t))) return fail("the compressed data ends early");
      auto le32 = [&](int at) {
        return std::to_integer<uint32_t>(t[at]) | (std::to_integer<uint32_t>(t[at + 1]) << 8) |
               (std::to_integer<uint32_t>(t[at + 2]) << 16) | (std::to_integer<uint32_t>(t[at + 3]) << 24);
      };
      if (le32(0) != crc_) return fail("the decompressed data is damaged (CRC mismatch)");
      // The trailer keeps the length modulo 2^32: 5368709120 bytes are stored as 1073741824.
      if (le32(4) != static_cast<uint32_t>(len_)) return fail("the decompressed data is damaged (length mismatch)");
      CVX_TRY(in.reset());
      in_member_ = false;
      // An empty member yields no bytes, so the loop goes on to the next header and keeps 0 for
      // the end.
      if (n > 0) return n;
      continue;
    }
    if (!CVX_TRY(start_member())) {
      ended_ = true;
      return 0;
    }
  }
}

Result<std::optional<DeflatePoint>> take_point(const GzipReader& reader) {
  if (reader.ended_) return std::optional<DeflatePoint>();
  const Inflater& in = *reader.inflater_;
  if (!reader.in_member_) {
    DeflatePoint p;
    p.bit = in.input_offset() * 8;
    p.member_start = true;
    return std::optional<DeflatePoint>(std::move(p));
  }
  if (!in.at_block_boundary()) return std::optional<DeflatePoint>();
  DeflatePoint p;
  // Window, bit offset, CRC and length describe the same position only until the next read, so
  // they are taken together.
  p.window = CVX_TRY(in.window());
  p.bit = in.boundary_bit();
  p.member_crc = reader.crc_;
  p.member_len = reader.len_;
  return std::optional<DeflatePoint>(std::move(p));
}

}  // namespace corvexia::resumable

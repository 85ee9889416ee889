#include "archive/rar/unpack20.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvexia::rar {

namespace {

// Symbols of the RAR 2.0 tables: literals, the end-of-block code, four repeats of an old
// distance, eight short matches, the table change and 28 length slots; 48 distance slots; 28
// length slots of a repeated distance; 257 per audio channel (bytes and the table change).
constexpr size_t kMainSymbols = 298, kDistSymbols = 48, kRepSymbols = 28, kAudioSymbols = 257;
constexpr size_t kLengthCodeSymbols = 19;
constexpr unsigned kTableChange = 269, kAudioTableChange = 256;
// Decoded bytes are handed on once this many wait in the window: far below its size, so that a
// match never overwrites bytes not handed on.
constexpr uint64_t kFlushAt = 256 * 1024;
constexpr size_t kReadBlock = 64 * 1024;

struct Slots {
  std::array<uint32_t, 48> base{};
  std::array<uint8_t, 48> bits{};
};

// Length slots: eight single lengths, then four slots of each width from 1 to 5 bits.
constexpr Slots length_slots() {
  Slots s;
  for (size_t i = 0; i < 28; ++i) {
    s.bits[i] = i < 8 ? 0 : uint8_t(i / 4 - 1);
    s.base[i] = i == 0 ? 0 : s.base[i - 1] + (1u << s.bits[i - 1]);
  }
  return s;
}

// Distance slots: four single distances, then two slots of each width from 1 to 15 bits and
// the rest 16 bits wide.
constexpr Slots distance_slots() {
  Slots s;
  for (size_t i = 0; i < 48; ++i) {
    s.bits[i] = i < 4 ? 0 : uint8_t(std::min<size_t>(i / 2 - 1, 16));
    s.base[i] = i == 0 ? 0 : s.base[i - 1] + (1u << s.bits[i - 1]);
  }
  return s;
}

constexpr Slots kLengths = length_slots();
constexpr Slots kDistances = distance_slots();
constexpr std::array<uint32_t, 8> kShortBase = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr std::array<uint8_t, 8> kShortBits = {2, 2, 3, 4, 5, 6, 6, 6};

Error damaged(const char* text) { return Error::msg(text); }

}  // namespace

// --- bits ----------------------------------------------------------------------------------

void Rar20Unpacker::BitReader::fill() {
  while (count_ <= 56) {
    if (buf_pos_ == buf_.size() && left_ > 0 && !failed_) {
      buf_.resize(size_t(std::min<uint64_t>(left_, kReadBlock)));
      buf_pos_ = 0;
      auto n = input_(buf_);
      if (!n) {
        failed_ = true;
        error_ = std::move(n).error();
        buf_.clear();
      } else if (*n == 0) {
        left_ = 0;  // the input ended before its size: zeros follow
        buf_.clear();
      } else {
        buf_.resize(*n);
        left_ -= *n;
      }
    }
    if (buf_pos_ < buf_.size()) {
      acc_ |= uint64_t(buf_[buf_pos_++]) << (56 - count_);
      supplied_ += 8;
    }
    count_ += 8;
  }
}

Result<void> Rar20Unpacker::BitReader::status() const {
  if (error_) return fail(*error_);
  if (used_ > supplied_) return fail(damaged("the compressed data ends early"));
  return {};
}

int Rar20Unpacker::decode(BitReader& in, const Table& t) { return decode_table_symbol(in, t); }

// --- what both versions share --------------------------------------------------------------

Rar20Unpacker::Rar20Unpacker() = default;

void Rar20Unpacker::reserve(uint64_t upto) {
  // Room for a match that runs past the end too, so that it never wraps onto bytes not handed on.
  constexpr uint64_t kSlack = 4096, kSmallest = 64 * 1024;
  uint64_t want = kSmallest;
  while (want < kWindow && want < upto + kSlack) want <<= 1;
  if (want <= window_.size()) return;
  // The window has not wrapped yet: every byte keeps its place in the larger one.
  std::vector<uint8_t> larger(want, 0);
  std::copy(window_.begin(), window_.end(), larger.begin());
  window_.swap(larger);
  mask_ = want - 1;
}

void Rar20Unpacker::reset_common() {
  pos_ = written_ = 0;
  old_dist_.fill(0);
  old_dist_pos_ = 0;
  last_dist_ = last_length_ = 0;
}

void Rar20Unpacker::copy_match(uint32_t length, uint32_t distance) {
  const uint64_t mask = mask_, size = window_.size();
  uint64_t from = pos_ - distance;
  uint8_t* w = window_.data();
  if (distance >= length && ((from & mask) + length) <= size && ((pos_ & mask) + length) <= size) {
    std::memmove(w + (pos_ & mask), w + (from & mask), length);  // the same place when distance is the window
    pos_ += length;
    return;
  }
  for (uint32_t i = 0; i < length; ++i, ++from, ++pos_) w[pos_ & mask] = w[from & mask];
}

void Rar20Unpacker::match(uint32_t length, uint32_t distance) {
  old_dist_[old_dist_pos_] = distance;
  old_dist_pos_ = (old_dist_pos_ + 1) & 3;
  last_dist_ = distance;
  last_length_ = length;
  copy_match(length, distance);
}

Result<void> Rar20Unpacker::flush(const Output& output, bool all) {
  uint64_t upto = std::min(pos_, file_end_);
  if (upto <= written_ || (!all && upto - written_ < kFlushAt)) return {};
  while (written_ < upto) {
    uint64_t at = written_ & mask_;
    uint64_t n = std::min<uint64_t>(upto - written_, window_.size() - at);
    CVX_TRY(output(std::span<const uint8_t>(window_.data() + at, size_t(n))));
    written_ += n;
  }
  return {};
}

Result<void> Rar20Unpacker::unpack_file(const Input& input, uint64_t packed_size, uint64_t unpacked_size,
                                        uint8_t version, bool solid, const Output& output) {
  if (version != 15 && version != 20 && version != 26) return fail(damaged("the file's unpack version is unknown"));
  if (!solid) reset_common();
  if (packed_size == 0 && unpacked_size == 0) return {};  // an empty file holds no tables either
  // A match of the previous file that ran past its end is not part of either file.
  written_ = pos_;
  file_end_ = pos_ + unpacked_size;
  reserve(unpacked_size > kWindow ? kWindow : pos_ + unpacked_size);
  BitReader in(input, packed_size);
  if (version == 15) {
    CVX_TRY(unpack15(in, solid, output));
  } else {
    CVX_TRY(unpack20(in, solid, output));
  }
  CVX_TRY(flush(output, true));
  written_ = pos_;
  return {};
}

// --- RAR 2.0 -------------------------------------------------------------------------------

void Rar20Unpacker::reset20() {
  tables_read_ = false;
  audio_ = false;
  channels_ = 1;
  channel_ = 0;
  audio_state_ = {};
  old_lengths_.fill(0);
}

bool Rar20Unpacker::read_tables20(BitReader& in) {
  uint32_t head = in.peek16();
  audio_ = head & 0x8000;
  // Lengths are sent as changes to the last table's, unless this bit is clear.
  if (!(head & 0x4000)) old_lengths_.fill(0);
  in.skip(2);
  size_t count = kMainSymbols + kDistSymbols + kRepSymbols;
  if (audio_) {
    channels_ = ((head >> 12) & 3) + 1;
    if (channel_ >= channels_) channel_ = 0;
    in.skip(2);
    count = kAudioSymbols * channels_;
  }
  std::array<uint8_t, kLengthCodeSymbols> code_lengths{};
  for (uint8_t& l : code_lengths) l = uint8_t(in.get(4));
  Table length_code;
  tables_read_ = false;
  if (!Rar5Unpacker::build_table(code_lengths, length_code)) return false;
  std::array<uint8_t, 1028> lengths{};
  for (size_t i = 0; i < count;) {
    if (in.overrun()) return false;
    int s = decode(in, length_code);
    if (s < 0) return false;
    if (s < 16) {
      lengths[i] = uint8_t((s + old_lengths_[i]) & 15);
      ++i;
    } else if (s == 16) {
      if (i == 0) return false;
      for (unsigned n = in.get(2) + 3; n > 0 && i < count; --n, ++i) lengths[i] = lengths[i - 1];
    } else {
      unsigned n = s == 17 ? in.get(3) + 3 : in.get(7) + 11;
      for (; n > 0 && i < count; --n) lengths[i++] = 0;
    }
  }
  if (in.overrun()) return false;
  std::span<const uint8_t> all(lengths);
  if (audio_) {
    for (unsigned c = 0; c < channels_; ++c) {
      if (!Rar5Unpacker::build_table(all.subspan(c * kAudioSymbols, kAudioSymbols), audio_tables_[c])) return false;
    }
  } else if (!Rar5Unpacker::build_table(all.subspan(0, kMainSymbols), main_) ||
             !Rar5Unpacker::build_table(all.subspan(kMainSymbols, kDistSymbols), dist_) ||
             !Rar5Unpacker::build_table(all.subspan(kMainSymbols + kDistSymbols, kRepSymbols), rep_)) {
    return false;
  }
  std::copy_n(lengths.begin(), count, old_lengths_.begin());
  tables_read_ = true;
  return true;
}

// --- the multimedia mode ------------------------------------------------------------------

int AudioPredictor::predict(const Channel& c, const int (&d)[4], int across) {
  int sum = 8 * c.last_byte + c.weight[0] * d[0] + c.weight[1] * d[1] + c.weight[2] * d[2] + c.weight[3] * d[3] +
            c.weight[4] * across;
  return (sum >> 3) & 0xFF;
}

uint8_t AudioPredictor::guess(unsigned channel) const {
  const Channel& c = channels_[channel];
  const int d[4] = {c.last_delta, c.last_delta - c.delta[0], c.delta[1], c.delta[2]};
  return uint8_t(predict(c, d, across_));
}

uint8_t AudioPredictor::decode(unsigned channel, uint8_t error) {
  Channel& c = channels_[channel];
  ++c.count;
  c.delta[3] = c.delta[2];
  c.delta[2] = c.delta[1];
  c.delta[1] = c.last_delta - c.delta[0];
  c.delta[0] = c.last_delta;
  uint8_t value = uint8_t(predict(c, c.delta, across_) - error);
  // How far each prediction, with one weight moved up or down, would have been from the byte.
  int e = int(int8_t(error)) * 8;
  const int against[5] = {c.delta[0], c.delta[1], c.delta[2], c.delta[3], across_};
  c.err[0] += uint32_t(std::abs(e));
  for (int i = 0; i < 5; ++i) {
    c.err[1 + 2 * i] += uint32_t(std::abs(e - against[i]));
    c.err[2 + 2 * i] += uint32_t(std::abs(e + against[i]));
  }
  across_ = c.last_delta = int8_t(uint8_t(value - c.last_byte));
  c.last_byte = value;
  if ((c.count & 0x1F) == 0) {
    size_t best = 0;
    for (size_t i = 1; i < 11; ++i) {
      if (c.err[i] < c.err[best]) best = i;
    }
    std::fill(std::begin(c.err), std::end(c.err), 0u);
    if (best > 0) {
      int& w = c.weight[(best - 1) / 2];
      if (best % 2 == 1) {
        if (w >= -16) --w;
      } else if (w < 16) {
        ++w;
      }
    }
  }
  return value;
}

// --- RAR 2.0: the decoding loop ----------------------------------------------------------

Result<void> Rar20Unpacker::unpack20(BitReader& in, bool solid, const Output& output) {
  auto bad_tables = [&]() -> Result<void> {
    CVX_TRY(in.status());
    return fail(damaged("a code table is invalid"));
  };
  auto bad_code = [&]() -> Result<void> {
    CVX_TRY(in.status());
    return fail(damaged("the data holds a code its table does not have"));
  };
  if (!solid) reset20();
  if (!tables_read_ && !read_tables20(in)) return bad_tables();
  while (pos_ < file_end_) {
    if (in.overrun()) return in.status();
    CVX_TRY(flush(output, false));
    if (audio_) {
      int s = decode(in, audio_tables_[channel_]);
      if (s < 0) return bad_code();
      if (unsigned(s) == kAudioTableChange) {
        if (!read_tables20(in)) return bad_tables();
        continue;
      }
      put(audio_state_.decode(channel_, uint8_t(s)));
      if (++channel_ == channels_) channel_ = 0;
      continue;
    }
    int s = decode(in, main_);
    if (s < 0) return bad_code();
    if (s < 256) {
      put(uint8_t(s));
    } else if (s > int(kTableChange)) {
      unsigned slot = unsigned(s) - kTableChange - 1;
      uint32_t length = kLengths.base[slot] + 3 + in.get(kLengths.bits[slot]);
      int d = decode(in, dist_);
      if (d < 0) return bad_code();
      uint32_t distance = kDistances.base[d] + 1 + in.get(kDistances.bits[d]);
      if (distance >= 0x2000) ++length;
      if (distance >= 0x40000) ++length;
      match(length, distance);
    } else if (unsigned(s) == kTableChange) {
      if (!read_tables20(in)) return bad_tables();
    } else if (s == 256) {
      match(last_length_, last_dist_);
    } else if (s < 261) {
      uint32_t distance = old_dist_[(old_dist_pos_ - unsigned(s - 256)) & 3];
      int l = decode(in, rep_);
      if (l < 0) return bad_code();
      uint32_t length = kLengths.base[l] + 2 + in.get(kLengths.bits[l]);
      if (distance >= 0x101) ++length;
      if (distance >= 0x2000) ++length;
      if (distance >= 0x40000) ++length;
      match(length, distance);
    } else {
      unsigned slot = unsigned(s) - 261;
      match(2, kShortBase[slot] + 1 + in.get(kShortBits[slot]));
    }
  }
  CVX_TRY(in.status());
  // A table change right after the file's last symbol belongs to the next file of the stream.
  if (in.bytes_left() >= 5) {
    int s = decode(in, audio_ ? audio_tables_[channel_] : main_);
    if (unsigned(s) == (audio_ ? kAudioTableChange : kTableChange)) (void)read_tables20(in);
  }
  return {};
}

}  // namespace corvexia::rar

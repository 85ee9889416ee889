// The RAR 1.5 compression. Every step starts with flag bits, themselves taken a byte at a time
// from an adaptive order, that choose between a literal, a long match and a short match. The
// codes are fixed; what adapts is which value sits at which place of each order (a value moves
// towards the front as it is used) and, through running averages, which fixed code is used.
#include <algorithm>

#include "archive/rar/unpack20.h"

namespace corvexia::rar {

namespace {

// A fixed prefix code over up to 257 places: codes of first_length bits and longer, given by
// the 16-bit left-aligned limit of each length and the first place of each length.
struct FixedCode {
  unsigned first_length;
  std::array<uint32_t, 11> limits;
  std::array<uint16_t, 13> first_place;
};

constexpr FixedCode kLengthsA = {2,
                                 {0x8000, 0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf200, 0xffff},
                                 {0, 0, 0, 2, 3, 5, 7, 11, 16, 20, 24, 32, 32}};
constexpr FixedCode kLengthsB = {3,
                                 {0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf240, 0xffff, 0xffff},
                                 {0, 0, 0, 0, 5, 7, 9, 13, 18, 22, 26, 34, 36}};
constexpr FixedCode kPlaces0 = {4,
                                {0x8000, 0xc000, 0xe000, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xffff, 0xffff, 0xffff},
                                {0, 0, 0, 0, 0, 8, 16, 24, 33, 33, 33, 33, 33}};
constexpr FixedCode kPlaces1 = {5,
                                {0x2000, 0xc000, 0xe000, 0xf000, 0xf200, 0xf200, 0xf7e0, 0xffff, 0xffff, 0xffff, 0xffff},
                                {0, 0, 0, 0, 0, 0, 4, 44, 60, 76, 80, 80, 127}};
constexpr FixedCode kPlaces2 = {5,
                                {0x1000, 0x2400, 0x8000, 0xc000, 0xfa00, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
                                {0, 0, 0, 0, 0, 0, 2, 7, 53, 117, 233, 0, 0}};
constexpr FixedCode kPlaces3 = {6,
                                {0x0800, 0x2400, 0xee00, 0xfe80, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
                                {0, 0, 0, 0, 0, 0, 0, 2, 16, 218, 251, 0, 0}};
constexpr FixedCode kPlaces4 = {8,
                                {0xff00, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
                                {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0}};

uint32_t decode_fixed(Rar20Unpacker::BitReader& in, const FixedCode& code) {
  uint32_t v = in.peek16() & 0xfff0;
  size_t i = 0;
  while (code.limits[i] <= v) ++i;  // the last limit is above every v
  unsigned length = code.first_length + unsigned(i);
  in.skip(length);
  uint32_t below = i == 0 ? 0 : code.limits[i - 1];
  return ((v - below) >> (16 - length)) + code.first_place[length];
}

// The short-match codes: the top bits (of the given count) that select each of 15 lengths, in
// two sets chosen by the running average of short lengths. One entry of each has a length that
// the stream can toggle.
struct ShortCodes {
  std::array<uint8_t, 16> bits;
  std::array<uint8_t, 16> pattern;
  size_t toggled;
};
constexpr ShortCodes kShortA = {{1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4, 0},
                                {0, 0xa0, 0xd0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0, 0},
                                1};
constexpr ShortCodes kShortB = {{2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4, 0},
                                {0, 0x40, 0x60, 0xa0, 0xd0, 0xe0, 0xf0, 0xf8, 0xfc, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0, 0},
                                3};

// Gives the entries of an order use counts by groups of 32 from 7 down to 0, and each count's
// next place the start of its group.
void regroup(std::array<uint32_t, 256>& order, std::array<uint32_t, 256>& next) {
  for (size_t i = 0; i < 256; ++i) order[i] = (order[i] & ~0xffu) | uint32_t(7 - i / 32);
  next.fill(0);
  for (uint32_t count = 0; count < 7; ++count) next[count] = (7 - count) * 32;
}

}  // namespace

void Rar20Unpacker::reset15() {
  avg_dist_place_ = avg_len_short_ = avg_len_long_ = avg_len_far_ = lit_streak_ = short_len_extra_ = 0;
  avg_lit_place_ = 0x3500;
  far_threshold_ = 0x2001;
  lit_weight_ = match_weight_ = 0x80;
  for (uint32_t i = 0; i < 256; ++i) {
    lit_order_[i] = dist_order_[i] = i << 8;
    short_order_[i] = i;
    flag_order_[i] = ((0x100 - i) & 0xff) << 8;
  }
  lit_next_.fill(0);
  dist_next_.fill(0);
  flag_next_.fill(0);
  regroup(dist_order_, dist_next_);
}

void Rar20Unpacker::read_flags15(BitReader& in) {
  uint32_t place = decode_fixed(in, kPlaces2);
  if (place > 255) return;  // no flag byte has that place
  uint32_t entry, moved_to;
  while (true) {
    entry = flag_order_[place];
    flag_bits_ = entry >> 8;
    moved_to = flag_next_[entry & 0xff]++ & 0xff;
    ++entry;
    if (entry & 0xff) break;
    regroup(flag_order_, flag_next_);
  }
  flag_order_[place] = flag_order_[moved_to];
  flag_order_[moved_to] = entry;
}

void Rar20Unpacker::literal15(BitReader& in) {
  uint32_t v = in.peek16();
  const FixedCode& code = avg_lit_place_ > 0x75ff   ? kPlaces4
                          : avg_lit_place_ > 0x5dff ? kPlaces3
                          : avg_lit_place_ > 0x35ff ? kPlaces2
                          : avg_lit_place_ > 0x0dff ? kPlaces1
                                                    : kPlaces0;
  uint32_t place = decode_fixed(in, code) & 0xff;
  if (literal_mode_) {
    // In a run of literals place 0 escapes: one bit ends the run, or a short match follows.
    if (place == 0 && v > 0xfff) place = 0x100;
    if (place == 0) {
      uint32_t b = in.peek16();
      in.skip(1);
      if (b & 0x8000) {
        lit_streak_ = 0;
        literal_mode_ = false;
        return;
      }
      uint32_t length = (b & 0x4000) ? 4 : 3;
      in.skip(1);
      uint32_t distance = decode_fixed(in, kPlaces2) << 5;
      distance |= in.get(5);
      copy_match(length, distance);
      return;
    }
    --place;
  } else if (lit_streak_++ >= 16 && flags_left_ == 0) {
    literal_mode_ = true;
  }
  avg_lit_place_ += place;
  avg_lit_place_ -= avg_lit_place_ >> 8;
  lit_weight_ += 16;
  if (lit_weight_ > 0xff) {
    lit_weight_ = 0x90;
    match_weight_ >>= 1;
  }
  put(uint8_t(lit_order_[place] >> 8));
  uint32_t entry, moved_to;
  while (true) {
    entry = lit_order_[place];
    moved_to = lit_next_[entry & 0xff]++ & 0xff;
    ++entry;
    if ((entry & 0xff) <= 0xa1) break;
    regroup(lit_order_, lit_next_);
  }
  lit_order_[place] = lit_order_[moved_to];
  lit_order_[moved_to] = entry;
}

void Rar20Unpacker::short_match15(BitReader& in) {
  lit_streak_ = 0;
  uint32_t v = in.peek16();
  if (repeats_ == 2) {
    // After two repeats of the last match, one bit says whether a third follows.
    in.skip(1);
    if (v & 0x8000) {
      copy_match(last_length_, last_dist_);
      return;
    }
    v = (v << 1) & 0xffff;
    repeats_ = 0;
  }
  uint32_t top = v >> 8;
  const ShortCodes& codes = avg_len_short_ < 37 ? kShortA : kShortB;
  uint32_t length = 0;
  unsigned bits = 0;
  for (; length < 16; ++length) {
    bits = length == codes.toggled ? short_len_extra_ + 3 : codes.bits[length];
    if (((top ^ codes.pattern[length]) & ~(0xffu >> bits) & 0xff) == 0) break;
  }
  in.skip(bits);
  if (length >= 9) {
    if (length == 9) {
      ++repeats_;
      copy_match(last_length_, last_dist_);
      return;
    }
    repeats_ = 0;
    if (length == 14) {
      length = decode_fixed(in, kLengthsB) + 5;
      uint32_t distance = (in.peek16() >> 1) | 0x8000;
      in.skip(15);
      last_length_ = length;
      last_dist_ = distance;
      copy_match(length, distance);
      return;
    }
    uint32_t which = length;
    uint32_t distance = old_dist_[(old_dist_pos_ - (which - 9)) & 3];
    length = decode_fixed(in, kLengthsA) + 2;
    if (length == 0x101 && which == 10) {
      short_len_extra_ ^= 1;
      return;
    }
    if (distance > 256) ++length;
    if (distance >= far_threshold_) ++length;
    match(length, distance);
    return;
  }
  repeats_ = 0;
  avg_len_short_ += length;
  avg_len_short_ -= avg_len_short_ >> 4;
  uint32_t place = decode_fixed(in, kPlaces2) & 0xff;
  uint32_t distance = short_order_[place];
  if (place > 0) std::swap(short_order_[place - 1], short_order_[place]);
  match(length + 2, distance + 1);
}

void Rar20Unpacker::long_match15(BitReader& in) {
  lit_streak_ = 0;
  match_weight_ += 16;
  if (match_weight_ > 0xff) {
    match_weight_ = 0x90;
    lit_weight_ >>= 1;
  }
  uint32_t avg_long_before = avg_len_long_;
  uint32_t length;
  if (avg_len_long_ >= 122) {
    length = decode_fixed(in, kLengthsB);
  } else if (avg_len_long_ >= 64) {
    length = decode_fixed(in, kLengthsA);
  } else {
    uint32_t v = in.peek16();
    if (v < 0x100) {
      length = v;
      in.skip(16);
    } else {
      length = 0;
      while (((v << length) & 0x8000) == 0) ++length;
      in.skip(length + 1);
    }
  }
  avg_len_long_ += length;
  avg_len_long_ -= avg_len_long_ >> 5;
  const FixedCode& code = avg_dist_place_ > 0x28ff ? kPlaces2 : avg_dist_place_ > 0x6ff ? kPlaces1 : kPlaces0;
  uint32_t place = decode_fixed(in, code);
  avg_dist_place_ += place;
  avg_dist_place_ -= avg_dist_place_ >> 8;
  place &= 0xff;
  uint32_t entry, moved_to;
  while (true) {
    entry = dist_order_[place];
    moved_to = dist_next_[entry & 0xff]++ & 0xff;
    ++entry;
    if (entry & 0xff) break;
    regroup(dist_order_, dist_next_);
  }
  dist_order_[place] = dist_order_[moved_to];
  dist_order_[moved_to] = entry;
  uint32_t distance = ((entry & 0xff00) | (in.peek16() >> 8)) >> 1;
  in.skip(7);
  uint32_t avg_far_before = avg_len_far_;
  if (length != 1 && length != 4) {
    if (length == 0 && distance <= far_threshold_) {
      ++avg_len_far_;
      avg_len_far_ -= avg_len_far_ >> 8;
    } else if (avg_len_far_ > 0) {
      --avg_len_far_;
    }
  }
  length += 3;
  if (distance >= far_threshold_) ++length;
  if (distance <= 256) length += 8;
  far_threshold_ = (avg_far_before > 0xb0 || (avg_lit_place_ >= 0x2a00 && avg_long_before < 0x40)) ? 0x7f00 : 0x2001;
  match(length, distance);
}

Result<void> Rar20Unpacker::unpack15(BitReader& in, bool solid, const Output& output) {
  if (!solid) reset15();
  flag_bits_ = 0;
  flags_left_ = 0;
  literal_mode_ = false;
  repeats_ = 0;
  auto next_flag = [&]() {
    if (--flags_left_ < 0) {
      read_flags15(in);
      flags_left_ = 7;
    }
    bool set = flag_bits_ & 0x80;
    flag_bits_ = (flag_bits_ << 1) & 0xff;
    return set;
  };
  if (pos_ < file_end_) {
    read_flags15(in);
    flags_left_ = 8;
  }
  while (pos_ < file_end_) {
    if (in.overrun()) return in.status();
    CVX_TRY(flush(output, false));
    if (literal_mode_) {
      literal15(in);
    } else if (next_flag()) {
      if (match_weight_ > lit_weight_) {
        long_match15(in);
      } else {
        literal15(in);
      }
    } else if (next_flag()) {
      if (match_weight_ > lit_weight_) {
        literal15(in);
      } else {
        long_match15(in);
      }
    } else {
      short_match15(in);
    }
  }
  return in.status();
}

}  // namespace corvexia::rar

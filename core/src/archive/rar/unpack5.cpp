/*
 * Decodes one file of a stream by reading its blocks whole into memory, expanding their symbols
 * into a circular window and handing finished bytes to the caller's output. unpack_file drives
 * this: read_block checks a header, loads the payload and renews the code tables if the block
 * carries them, then decode_block writes literals and matches until the block's bits run out.
 * Stream positions only grow and are masked to index the window. Filters are queued during
 * decoding and applied in flush, which must run before unwritten bytes would be overwritten. A
 * solid file continues with the window, tables and recent distances that the previous one left.
 */
#include "archive/rar/unpack5.h"

#include <algorithm>
#include <cstring>

namespace corvexia::rar {

namespace {

// Symbols of the tables: main (literals, filter, repeats, lengths), distance slots, low distance
// bits and repeat lengths, read as one list of code lengths after the 20 lengths of its own code.
constexpr size_t kMainSymbols = 306, kDistSymbols = 64, kLowSymbols = 16, kRepSymbols = 44;
// 306 + 64 + 16 + 44 = 430 lengths; read_tables cuts the list in this same order.
constexpr size_t kAllSymbols = kMainSymbols + kDistSymbols + kLowSymbols + kRepSymbols;
// The longest match: length slot 43 with all its bits, plus three for a long distance.
constexpr uint64_t kLongestMatch = 4100;
constexpr uint32_t kMaxFilterBlock = 0x400000;
constexpr size_t kMaxPendingFilters = 8192;
// decode_block checks the end only between symbols. The longest one, a filter, takes up to 15 + 2
// * 34 + 3 + 5 = 91 bits, and a peek reads at most 5 bytes, so 32 bytes cover the overrun.
constexpr size_t kBlockPadding = 32;  // zero bytes after a block, so a symbol can overrun safely

// The values are the 3-bit codes read from the stream; decode_block drops the codes 4 to 7.
enum FilterType : uint8_t { kDelta = 0, kE8 = 1, kE8E9 = 2, kArm = 3 };

Error damaged(const char* text) { return Error::msg(text); }

}  // namespace

// MSB-first bits of one block held in memory.
struct Rar5Unpacker::Bits {
  const uint8_t* data = nullptr;
  uint64_t pos = 0;  // in bits
  uint64_t end = 0;  // the block's last valid bit + 1

  // Three bytes are enough: 16 bits after an offset of up to 7 need at most 23.
  uint32_t peek16() const {
    const uint8_t* p = data + (pos >> 3);
    uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    return (v >> (8 - (pos & 7))) & 0xFFFF;
  }
  void skip(unsigned n) { pos += n; }
  uint32_t peek32() const {
    const uint8_t* p = data + (pos >> 3);
    uint64_t v = (uint64_t(p[0]) << 32) | (uint64_t(p[1]) << 24) | (uint64_t(p[2]) << 16) | (uint64_t(p[3]) << 8) | p[4];
    return uint32_t(v >> (8 - (pos & 7)));
  }
  // n <= 16
  uint32_t get(unsigned n) {
    if (n == 0) return 0;
    uint32_t v = peek16() >> (16 - n);
    pos += n;
    return v;
  }
  // n <= 32
  uint32_t get_long(unsigned n) {
    // Needed because shifting a 32-bit value by 32 is undefined.
    if (n == 0) return 0;
    uint32_t v = peek32() >> (32 - n);
    pos += n;
    return v;
  }
};


// Assigns canonical codes: shorter codes come first, and equal lengths follow symbol order.
// Lengths {2, 1, 2} give symbol 1 the code 0, symbol 0 the code 10 and symbol 2 the code 11, so
// symbols becomes {1, 0, 2}. A code that leaves bit patterns unused is accepted, even one with no
// symbols; decoding such a pattern gives -1. On false the table is left partly written.
bool Rar5Unpacker::build_table(std::span<const uint8_t> lengths, Table& t) {
  std::array<uint32_t, 17> count{};
  for (uint8_t l : lengths) {
    if (l > 15) return false;
    ++count[l];
  }
  count[0] = 0;
  t.symbols.assign(lengths.size(), 0);
  t.quick_length.fill(0);
  t.quick_symbol.fill(0);
  t.limit.fill(0);
  uint32_t code = 0, pos = 0;
  for (int len = 1; len <= 15; ++len) {
    code <<= 1;
    t.first_code[len] = uint16_t(code);
    t.first_pos[len] = uint16_t(pos);
    code += count[len];
    pos += count[len];
    // Three codes of length 1 would give 3 > 2. Passing this check also keeps the quick table's
    // ranges below within its 1024 entries.
    if (code > (1u << len)) return false;
    t.limit[len] = code << (16 - len);
  }
  t.limit[16] = 0x10000;
  std::array<uint32_t, 17> next = {};
  for (int len = 1; len <= 15; ++len) next[len] = t.first_pos[len];
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s]) t.symbols[next[lengths[s]]++] = uint16_t(s);
  }
  // A code of len bits fills every 10-bit entry that begins with it: the code 10 fills entries 512
  // to 767. Entries left at length 0 send the decoder to the search by limit.
  for (int len = 1; len <= Table::kQuickBits; ++len) {
    for (uint32_t k = 0; k < count[len]; ++k) {
      uint32_t c = t.first_code[len] + k;
      uint32_t from = c << (Table::kQuickBits - len), n = 1u << (Table::kQuickBits - len);
      for (uint32_t q = from; q < from + n; ++q) {
        t.quick_length[q] = uint8_t(len);
        t.quick_symbol[q] = t.symbols[t.first_pos[len] + k];
      }
    }
  }
  t.built = true;
  return true;
}

namespace {

int decode_symbol(Rar5Unpacker::Bits& bits, const Rar5Unpacker::Table& t) { return decode_table_symbol(bits, t); }

// Slots 0 to 7 are the lengths 2 to 9; after that, each group of four slots has one more extra
// bit. Slot 8 covers 10 and 11, and slot 43 reaches 2 + 3584 + 511 = 4097.
uint32_t slot_to_length(Rar5Unpacker::Bits& bits, uint32_t slot) {
  if (slot < 8) return slot + 2;
  unsigned lbits = slot / 4 - 1;
  return 2 + ((4 | (slot & 3)) << lbits) + bits.get(lbits);
}

// A filter's start or length: a count of bytes, then that many bytes, lowest first.
uint32_t filter_number(Rar5Unpacker::Bits& bits) {
  unsigned n = bits.get(2) + 1;
  uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= bits.get(8) << (8 * i);
  return v;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Input may return fewer bytes than asked for, so this loops until out is full; a read of 0 before
// that is an error.
Result<void> read_exact(const Rar5Unpacker::Input& input, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t n = CVX_TRY(input(out.subspan(done)));
    if (n == 0) return fail(damaged("the compressed data ends early"));
    done += n;
  }
  return {};
}

uint64_t ceil_pow2(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

}  // namespace

// For a 1 MB dictionary, 100000 unpacked and 50000 packed bytes, dict is raised to 8 MB, but data
// is 104100 rounded up to 131072, which is the result.
uint64_t Rar5Unpacker::window_for(uint64_t dictionary, uint64_t unpacked_total, uint64_t packed_total) {
  // A filter block and the longest match must fit beside what is still to be handed on.
  constexpr uint64_t kFloor = 64 * 1024, kFilterRoom = 8 * 1024 * 1024;
  // One bit of a code can repeat the last match, so a packed byte decodes to at most this much.
  constexpr uint64_t kMostPerByte = 8 * (kLongestMatch + 4);
  uint64_t dict = std::max(ceil_pow2(std::max<uint64_t>(dictionary, 1)), kFilterRoom);
  // The cap keeps the product near 2^55 at most, and UINT64_MAX / 4 still leaves room to add
  // kLongestMatch and round up to 2^63.
  uint64_t most = packed_total > (uint64_t(1) << 40) ? UINT64_MAX / 4 : packed_total * kMostPerByte;
  uint64_t data = ceil_pow2(std::min(std::max<uint64_t>(unpacked_total, 1), most) + kLongestMatch);
  return std::max(std::min(dict, data), kFloor);
}

// The header is a flags byte, a check byte and one to three size bytes, lowest first. The check
// byte must equal 0x5A XORed with the flags and the size bytes. packed_left is lowered by header
// and payload, and a size beyond it fails before the buffer is allocated.
Result<void> Rar5Unpacker::read_block(const Input& input, uint64_t& packed_left, Bits& bits, bool& last) {
  uint8_t head[2];
  if (packed_left < 3) return fail(damaged("a block header runs past the end of the compressed data"));
  CVX_TRY(read_exact(input, head));
  uint8_t flags = head[0];
  unsigned count = ((flags >> 3) & 3) + 1;
  if (count == 4) return fail(damaged("a block header is invalid"));
  if (packed_left < 2 + count) return fail(damaged("a block header runs past the end of the compressed data"));
  uint8_t size_bytes[3] = {};
  CVX_TRY(read_exact(input, std::span<uint8_t>(size_bytes, count)));
  uint8_t check = 0x5A ^ flags;
  uint64_t size = 0;
  for (unsigned i = 0; i < count; ++i) {
    check ^= size_bytes[i];
    size |= uint64_t(size_bytes[i]) << (8 * i);
  }
  if (check != head[1]) return fail(damaged("a block header fails its checksum"));
  packed_left -= 2 + count;
  if (size > packed_left) return fail(damaged("a block runs past the end of the compressed data"));
  packed_left -= size;
  block_.assign(size + kBlockPadding, 0);
  CVX_TRY(read_exact(input, std::span<uint8_t>(block_.data(), size)));
  bits.data = block_.data();
  bits.pos = 0;
  // The low three flag bits give the valid bits of the last byte, less one: size 10 with value 3
  // gives 9 * 8 + 4 = 76 bits.
  bits.end = size == 0 ? 0 : (size - 1) * 8 + (flags & 7) + 1;
  last = flags & 0x40;
  if (flags & 0x80) {
    CVX_TRY(read_tables(bits));
  } else if (!tables_read_) {
    return fail(damaged("a block has no code tables and none came before it"));
  }
  return {};
}

Result<void> Rar5Unpacker::read_tables(Bits& bits) {
  auto inside = [&]() -> Result<void> {
    if (bits.pos > bits.end) return fail(damaged("the code tables run past their block"));
    return {};
  };
  // The null previous makes the lengths absolute, not differences from the last tables.
  auto lengths = CVX_TRY(read_code_lengths<kAllSymbols>(bits, inside, nullptr));
  std::span<const uint8_t> all(lengths);
  if (!build_table(all.subspan(0, kMainSymbols), main_) ||
      !build_table(all.subspan(kMainSymbols, kDistSymbols), dist_) ||
      !build_table(all.subspan(kMainSymbols + kDistSymbols, kLowSymbols), low_) ||
      !build_table(all.subspan(kMainSymbols + kDistSymbols + kLowSymbols, kRepSymbols), rep_)) {
    // Some tables may already be overwritten, so a later block must not reuse them.
    tables_read_ = false;
    return fail(damaged("a code table is invalid"));
  }
  tables_read_ = true;
  return {};
}

Result<void> Rar5Unpacker::emit(std::span<const uint8_t> bytes, const Output& output) {
  if (bytes.empty()) return {};
  return output(bytes);
}

void Rar5Unpacker::apply_filter(const Filter& f, std::span<uint8_t> data) const {
  // Cutting to 32 bits loses nothing: E8 uses the position modulo 2^24, and ARM keeps only the low
  // 24 bits of the position divided by 4.
  uint32_t offset = uint32_t(f.start - file_start_);  // the block's position in the file
  switch (f.type) {
    case kDelta: {
      // The block holds each channel's differences in turn.
      std::vector<uint8_t> src(data.begin(), data.end());
      size_t in = 0;
      // With two channels, the source {1, 2, 3, 4} gives channel 0 the bytes 255 and 253 and
      // channel 1 the bytes 253 and 249, interleaved as {255, 253, 253, 249}.
      for (unsigned c = 0; c < f.channels; ++c) {
        uint8_t prev = 0;
        for (size_t i = c; i < data.size(); i += f.channels) {
          prev = uint8_t(prev - src[in++]);
          data[i] = prev;
        }
      }
      break;
    }
    case kE8:
    case kE8E9: {
      constexpr uint32_t kFileSize = 0x1000000;
      uint8_t second = f.type == kE8E9 ? 0xE9 : 0xE8;
      for (size_t i = 0; i + 4 < data.size();) {
        uint8_t b = data[i++];
        if (b != 0xE8 && b != second) continue;
        // Turns absolute call targets back into relative ones; here is the position just after the
        // opcode, modulo 16 MB. With here = 0x101, an operand of 0x1101 becomes 0x1000, while
        // 0xFFFFFFF0 (-16) becomes 0x00FFFFF0. Operands outside -here to 16 MB - 1 stay as they
        // are.
        uint32_t here = uint32_t((i + offset) % kFileSize);
        uint32_t addr = le32(&data[i]);
        if (addr & 0x80000000u) {
          if (((addr + here) & 0x80000000u) == 0) put_le32(&data[i], addr + kFileSize);
        } else if ((addr - kFileSize) & 0x80000000u) {
          put_le32(&data[i], addr - here);
        }
        // Steps over the operand even when it is unchanged, so its bytes are not taken for
        // opcodes.
        i += 4;
      }
      break;
    }
    case kArm: {
      for (size_t i = 0; i + 3 < data.size(); i += 4) {
        if (data[i + 3] != 0xEB) continue;  // BL
        uint32_t target = data[i] | (uint32_t(data[i + 1]) << 8) | (uint32_t(data[i + 2]) << 16);
        // Branch offsets count 4-byte words: a stored 0x50 at file position 0x100 becomes 0x50 -
        // 0x40 = 0x10.
        target -= uint32_t((offset + i) / 4);
        data[i] = uint8_t(target);
        data[i + 1] = uint8_t(target >> 8);
        data[i + 2] = uint8_t(target >> 16);
      }
      break;
    }
    default:
      break;
  }
}

// Hands on the window's bytes up to upto, filtering the blocks that filters cover once each is
// complete; stops at a filter block not yet complete.
Result<void> Rar5Unpacker::flush(uint64_t upto, const Output& output) {
  return flush_window(
      window_, window_size_, written_, upto, filters_,
      [&](std::span<const uint8_t> plain) { return emit(plain, output); },
      [&](const Filter& f) -> Result<void> {
        // The filter works on a copy because later matches must still find the unfiltered bytes in
        // the window.
        filtered_.resize(f.length);
        uint8_t* to = filtered_.data();
        CVX_TRY(window_pieces(window_, window_size_, f.start, f.start + f.length,
                              [&](const uint8_t* p, uint64_t n) -> Result<void> {
                                to = std::copy_n(p, n, to);
                                return {};
                              }));
        apply_filter(f, filtered_);
        CVX_TRY(emit(filtered_, output));
        filters_.erase(filters_.begin());
        return {};
      });
}

Result<void> Rar5Unpacker::decode_block(Bits& bits, const Output& output) {
  uint8_t* win = window_;
  while (bits.pos < bits.end) {
    // hand_on_at_ spaces out the attempts: while an incomplete filter block holds written_ back,
    // the first condition stays true and would otherwise call flush at every symbol.
    if (pos_ - written_ >= kHandOnEvery && pos_ >= hand_on_at_) {
      CVX_TRY(flush(pos_, output));
      hand_on_at_ = pos_ + kHandOnEvery;
    }
    // Keeps 8200 bytes free, so the next match cannot overwrite bytes not yet handed on. If
    // flushing makes no room, an incomplete filter block is holding them.
    if (pos_ - written_ > window_size_ - 2 * kLongestMatch) {
      CVX_TRY(flush(pos_, output));
      if (pos_ - written_ > window_size_ - 2 * kLongestMatch) {
        return fail(damaged("a filter block does not fit in the window"));
      }
    }
    int sym = decode_symbol(bits, main_);
    if (sym < 0) return fail(damaged("the compressed data holds an invalid code"));
    if (sym < 256) {
      if (pos_ >= file_end_) return fail(damaged("the compressed data holds more than the file"));
      win[pos_ & mask_] = uint8_t(sym);
      ++pos_;
      continue;
    }
    uint64_t dist = 0;
    uint32_t length = 0;
    if (sym >= 262) {
      length = slot_to_length(bits, uint32_t(sym - 262));
      int slot = decode_symbol(bits, dist_);
      if (slot < 0) return fail(damaged("the compressed data holds an invalid code"));
      dist = 1;
      unsigned dbits = 0;
      if (slot < 4) {
        dist += uint64_t(slot);
      } else {
        dbits = unsigned(slot) / 2 - 1;
        dist += uint64_t(2 | (slot & 1)) << dbits;
      }
      // The lowest four distance bits have their own Huffman code, and only the bits above them
      // are raw. Slot 10 has dbits = 4 and a base of 33, so low alone selects 33 to 48.
      if (dbits >= 4) {
        if (dbits > 4) dist += uint64_t(bits.get_long(dbits - 4)) << 4;
        int low = decode_symbol(bits, low_);
        if (low < 0) return fail(damaged("the compressed data holds an invalid code"));
        dist += uint64_t(low);
      } else if (dbits > 0) {
        dist += bits.get(dbits);
      }
      // The coded length is short by one for each threshold passed: a distance of 0x50000 adds 3.
      if (dist > 0x100) ++length;
      if (dist > 0x2000) ++length;
      if (dist > 0x40000) ++length;
      old_dist_ = {dist, old_dist_[0], old_dist_[1], old_dist_[2]};
      last_length_ = length;
    } else if (sym == 256) {
      Filter f;
      uint32_t start = filter_number(bits);
      f.length = filter_number(bits);
      f.type = uint8_t(bits.get(3));
      if (f.type == kDelta) f.channels = uint8_t(bits.get(5) + 1);
      f.start = pos_ + start;
      if (f.type > kArm || f.length == 0 || f.length > kMaxFilterBlock) continue;  // never applied
      // flush_window looks only at the front filter, so the queue must stay ordered by start and
      // free of overlaps.
      if (!filters_.empty() && f.start < filters_.back().start + filters_.back().length) {
        return fail(damaged("filter blocks overlap"));
      }
      if (filters_.size() >= kMaxPendingFilters) return fail(damaged("too many filters are pending"));
      filters_.push_back(f);
      continue;
    } else if (sym == 257) {
      if (last_length_ == 0) continue;
      length = last_length_;
      dist = old_dist_[0];
    } else {
      // Moves the chosen distance to the front: with {10, 20, 30, 40}, symbol 260 gives {30, 10,
      // 20, 40}. The length gets no increase for distance here.
      size_t k = size_t(sym - 258);
      dist = old_dist_[k];
      for (size_t j = k; j > 0; --j) old_dist_[j] = old_dist_[j - 1];
      old_dist_[0] = dist;
      int slot = decode_symbol(bits, rep_);
      if (slot < 0) return fail(damaged("the compressed data holds an invalid code"));
      length = slot_to_length(bits, uint32_t(slot));
      last_length_ = length;
    }
    // pos_ never passes file_end_, so the subtraction cannot wrap.
    if (length > file_end_ - pos_) return fail(damaged("the compressed data holds more than the file"));
    if (dist > window_size_ && dist <= pos_) return fail(damaged("a match reaches beyond the window"));
    // Distances start at zero, so a repeat symbol that comes before enough matches ends up here.
    if (dist == 0) return fail(damaged("a match has no distance"));
    if (dist > pos_) {
      // Before the stream's start the window reads as zeros.
      for (uint32_t i = 0; i < length; ++i, ++pos_) win[pos_ & mask_] = pos_ >= dist ? win[(pos_ - dist) & mask_] : 0;
      continue;
    }
    uint64_t src = (pos_ - dist) & mask_, dst = pos_ & mask_;
    if (src + length <= window_size_ && dst + length <= window_size_) {
      copy_in_window(win, src, dst, dist, length);
    } else {
      // Goes byte by byte, masking each index, when either side wraps; the forward order also
      // repeats overlapping matches correctly.
      for (uint32_t i = 0; i < length; ++i) win[(dst + i) & mask_] = win[(src + i) & mask_];
    }
    pos_ += length;
  }
  if (bits.pos > bits.end) return fail(damaged("the compressed data runs past its block"));
  return {};
}

Result<void> Rar5Unpacker::unpack_file(const Input& input, uint64_t packed_size, uint64_t unpacked_size, bool solid,
                                       const Output& output) {
  if (!window_) {
    window_ = static_cast<uint8_t*>(std::calloc(window_size_, 1));
    if (!window_) return fail(Error::msg(fmt::format("not enough memory for a {} MB window", window_size_ >> 20)));
  }
  // The window is not cleared, because decode_block supplies zeros for distances beyond pos_ and
  // so does not read an earlier stream's bytes.
  if (!solid) {
    pos_ = written_ = hand_on_at_ = 0;
    tables_read_ = false;
    old_dist_ = {};
    last_length_ = 0;
  }
  filters_.clear();
  file_start_ = pos_;
  if (unpacked_size > UINT64_MAX - pos_) return fail(damaged("the file is too large"));
  file_end_ = pos_ + unpacked_size;
  uint64_t packed_left = packed_size;
  bool last = packed_size == 0;  // an empty file of a solid stream has no blocks
  // If no block is marked last, read_block fails once fewer than 3 packed bytes remain.
  while (!last) {
    Bits bits;
    CVX_TRY(read_block(input, packed_left, bits, last));
    CVX_TRY(decode_block(bits, output));
  }
  CVX_TRY(flush(pos_, output));
  // A filter that starts at or after the file's end covers none of its bytes and is dropped.
  if (!filters_.empty() && filters_.front().start < file_end_) {
    return fail(damaged("a filter block runs past the end of the file"));
  }
  filters_.clear();
  if (pos_ != file_end_ || written_ != file_end_) return fail(damaged("the compressed data ends early"));
  return {};
}

}  // namespace corvexia::rar

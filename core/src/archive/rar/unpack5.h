// The RAR 5 compression (algorithm version 0): blocks of Huffman-coded literals and matches over
// a sliding window, with the delta, E8, E8E9 and ARM filters. One decoder decodes the files of a
// solid stream one after the other, carrying its window, tables and distances over.
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "util/error.h"

namespace corvexia::rar {

class Rar5Unpacker {
 public:
  // Reads at most buf.size() packed bytes of the current file; 0 at its end.
  using Input = std::function<Result<size_t>(std::span<uint8_t>)>;
  // Receives the decoded bytes in order.
  using Output = std::function<Result<void>(std::span<const uint8_t>)>;

  // The window a stream needs: the dictionary, bounded by the bytes the stream unpacks to and by
  // the most its packed bytes can decode to (but large enough for a whole filter block and a
  // match), as a power of two.
  static uint64_t window_for(uint64_t dictionary, uint64_t unpacked_total, uint64_t packed_total);

  // window: a power of two from window_for; allocated at the first file.
  explicit Rar5Unpacker(uint64_t window) : window_size_(window), mask_(window - 1) {}
  ~Rar5Unpacker() { std::free(window_); }
  Rar5Unpacker(const Rar5Unpacker&) = delete;
  Rar5Unpacker& operator=(const Rar5Unpacker&) = delete;

  // Decodes one file of packed_size bytes to exactly unpacked_size bytes. solid: continue from
  // the previous file's state (the first file of a stream never is).
  Result<void> unpack_file(const Input& input, uint64_t packed_size, uint64_t unpacked_size, bool solid,
                           const Output& output);

  // A Huffman decoding table of up to 306 symbols (public for the tests).
  struct Table {
    static constexpr int kQuickBits = 10;
    std::array<uint32_t, 17> limit{};      // left-aligned (16-bit) first code after each length
    std::array<uint16_t, 17> first_pos{};  // position in symbols of each length's first code
    std::array<uint16_t, 17> first_code{};
    std::vector<uint16_t> symbols;
    std::array<uint16_t, 1 << kQuickBits> quick_symbol{};
    std::array<uint8_t, 1 << kQuickBits> quick_length{};
    bool built = false;
  };
  // Builds the table of these code lengths; false when the lengths over-subscribe the code.
  static bool build_table(std::span<const uint8_t> lengths, Table& table);

 // Bits of one block held in memory.
  struct Bits;

 private:
  struct Filter {
    uint64_t start = 0;  // in the stream
    uint32_t length = 0;
    uint8_t type = 0;
    uint8_t channels = 0;
  };

  Result<void> read_block(const Input& input, uint64_t& packed_left, Bits& bits, bool& last);
  Result<void> read_tables(Bits& bits);
  Result<void> decode_block(Bits& bits, const Output& output);
  Result<void> flush(uint64_t upto, const Output& output);
  Result<void> emit(std::span<const uint8_t> bytes, const Output& output);
  void apply_filter(const Filter& f, std::span<uint8_t> data) const;

  uint64_t window_size_;
  uint64_t mask_;
  uint8_t* window_ = nullptr;  // zeroed pages, taken from the system as they are first used
  uint64_t pos_ = 0;          // bytes decoded into the window, over the whole stream
  uint64_t written_ = 0;      // bytes handed on, over the whole stream
  uint64_t hand_on_at_ = 0;   // pos_ from which the next hand-on is tried
  uint64_t file_start_ = 0;   // where the current file starts in the stream
  uint64_t file_end_ = 0;     // where it ends
  Table main_, dist_, low_, rep_;
  bool tables_read_ = false;
  std::array<uint64_t, 4> old_dist_{};
  uint32_t last_length_ = 0;
  std::vector<Filter> filters_;
  std::vector<uint8_t> filtered_;
  std::vector<uint8_t> block_;
};

// A window of size bytes (a power of two) over a stream: its bytes from stream position from up
// to to, in the pieces that do not wrap around. hand(pointer, count) takes each piece.
template <class Hand>
inline Result<void> window_pieces(const uint8_t* window, uint64_t size, uint64_t from, uint64_t to, Hand&& hand) {
  while (from < to) {
    uint64_t at = from & (size - 1);
    uint64_t n = std::min(to - from, size - at);
    CVX_TRY(hand(window + at, n));
    from += n;
  }
  return {};
}

// Copies a match of length bytes from distance back within the window, where neither the source
// nor the destination runs past the window's end. When they overlap, the match repeats the last
// distance bytes, as the formats mean it.
inline void copy_in_window(uint8_t* win, uint64_t src, uint64_t dst, uint64_t distance, uint32_t length) {
  if (distance >= length) {
    std::memcpy(win + dst, win + src, length);
    return;
  }
  if (distance == 1) {
    std::memset(win + dst, win[src], length);
    return;
  }
  uint32_t i = 0;
  if (distance >= 8) {
    // Each 8 bytes read were written by an earlier step.
    for (; i + 8 <= length; i += 8) std::memcpy(win + dst + i, win + src + i, 8);
  }
  for (; i < length; ++i) win[dst + i] = win[src + i];
}

// The decoders hand on their output once this much has gathered (besides when the window is
// nearly full), so that it is still in the processor's cache when it is checked and copied.
inline constexpr uint64_t kHandOnEvery = 128 * 1024;

// Hands on a window's bytes from written up to upto, where filters (ordered by start) cover
// blocks of the stream: plain runs go to pass(span) and advance written; a filter block that is
// complete below upto goes to filtered(filter), which hands on its output and takes the filters
// it used off the front, after which written moves past the block. Stops at a filter block not
// yet complete.
template <class Filters, class Pass, class Filtered>
inline Result<void> flush_window(const uint8_t* window, uint64_t size, uint64_t& written, uint64_t upto,
                                 Filters& filters, Pass&& pass, Filtered&& filtered) {
  auto plain = [&](uint64_t end) -> Result<void> {
    return window_pieces(window, size, written, end, [&](const uint8_t* p, uint64_t n) -> Result<void> {
      CVX_TRY(pass(std::span<const uint8_t>(p, n)));
      written += n;
      return {};
    });
  };
  while (written < upto) {
    if (filters.empty()) return plain(upto);
    const auto f = filters.front();
    if (f.start < written) return fail(Error::msg("a filter block overlaps data already written"));
    if (f.start > written) {
      CVX_TRY(plain(std::min<uint64_t>(f.start, upto)));
      continue;
    }
    if (f.start + f.length > upto) return {};
    CVX_TRY(filtered(f));
    written += f.length;
  }
  return {};
}

// A symbol of a table, read from MSB-first bits with peek16() and skip(n), or -1 for a code the
// table does not have. The RAR versions share this code form.
template <class Bits>
inline int decode_table_symbol(Bits& bits, const Rar5Unpacker::Table& t) {
  using Table = Rar5Unpacker::Table;
  uint32_t v = bits.peek16();
  uint32_t q = v >> (16 - Table::kQuickBits);
  if (t.quick_length[q]) {
    bits.skip(t.quick_length[q]);
    return t.quick_symbol[q];
  }
  for (int len = Table::kQuickBits + 1; len <= 15; ++len) {
    if (v < t.limit[len]) {
      uint32_t index = t.first_pos[len] + ((v >> (16 - len)) - t.first_code[len]);
      if (index >= t.symbols.size()) return -1;
      bits.skip(unsigned(len));
      return t.symbols[index];
    }
  }
  return -1;
}

// The code tables of a RAR 2.9-5 block: the 20 lengths of the length code, four bits each (15
// then a count makes a run of zeros), then every table's symbol lengths in that code, with runs
// that repeat the previous length or hold zeros. With previous, each length is added to the one
// before it (RAR 2.9-4.x). inside() fails once the reader has run past its data: it is asked
// before every length and after the last.
template <size_t kAll, class Bits, class Inside>
Result<std::array<uint8_t, kAll>> read_code_lengths(Bits& bits, Inside&& inside,
                                                    const std::array<uint8_t, kAll>* previous) {
  constexpr size_t kLengthSymbols = 20;
  std::array<uint8_t, kLengthSymbols> code_lengths{};
  for (size_t i = 0; i < kLengthSymbols;) {
    CVX_TRY(inside());
    uint8_t l = uint8_t(bits.get(4));
    if (l == 15) {
      unsigned zeros = bits.get(4);
      if (zeros == 0) {
        code_lengths[i++] = 15;
      } else {
        for (unsigned k = 0; k < zeros + 2 && i < kLengthSymbols; ++k) code_lengths[i++] = 0;
      }
    } else {
      code_lengths[i++] = l;
    }
  }
  Rar5Unpacker::Table lengths_code;
  if (!Rar5Unpacker::build_table(code_lengths, lengths_code)) return fail(Error::msg("a code table is invalid"));
  std::array<uint8_t, kAll> lengths{};
  for (size_t i = 0; i < kAll;) {
    CVX_TRY(inside());
    int s = decode_table_symbol(bits, lengths_code);
    if (s < 0) return fail(Error::msg("a code table is invalid"));
    if (s < 16) {
      lengths[i] = previous ? uint8_t((s + (*previous)[i]) & 0xF) : uint8_t(s);
      ++i;
    } else if (s < 18) {
      unsigned n = s == 16 ? bits.get(3) + 3 : bits.get(7) + 11;
      if (i == 0) return fail(Error::msg("a code table repeats a length before the first"));
      for (unsigned k = 0; k < n && i < kAll; ++k, ++i) lengths[i] = lengths[i - 1];
    } else {
      unsigned n = s == 18 ? bits.get(3) + 3 : bits.get(7) + 11;
      for (unsigned k = 0; k < n && i < kAll; ++k) lengths[i++] = 0;
    }
  }
  CVX_TRY(inside());
  return lengths;
}

}  // namespace corvexia::rar

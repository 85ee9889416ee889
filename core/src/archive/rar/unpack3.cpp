/*
 * Turns a file's packed bits into its unpacked bytes through a power-of-two ring window that
 * outlives the file, so that a solid stream can go on from it. unpack_file sets the file's bounds,
 * then switches between decode_lz and decode_ppm as read_tables meets blocks of one kind or the
 * other. Both write at pos, and flush follows behind at written, running filters on a copy of
 * their block in vm so that later matches still see the unfiltered bytes. make_room has to run
 * before each symbol is decoded, or a match could overwrite bytes not yet handed on.
 */
#include "archive/rar/unpack3.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codec/ppmd7_model.h"
#include "util/crc32.h"

namespace corvexia::rar {

namespace {

// The tables of an LZ block: main (literals, end of block, filter, repeats, short and long
// matches), distance slots, low distance bits and repeat lengths, read as one list of code
// lengths after the 20 lengths of its own code.
constexpr size_t kMainSymbols = 299, kDistSymbols = 60, kLowSymbols = 17, kRepSymbols = 28;
// 299 + 60 + 17 + 28 = 404 lengths; read_tables cuts the list apart in this same order.
constexpr size_t kAllSymbols = kMainSymbols + kDistSymbols + kLowSymbols + kRepSymbols;
constexpr uint64_t kMaxWindow = uint64_t(4) << 20;  // the longest distance
constexpr uint64_t kMinWindow = uint64_t(1) << 20;  // room for a filter block beside a match
// The sums are 255 + 32 = 287, and 224 + 31 + 3 = 258 plus 2 for a far distance. make_room's
// margin rests on this bound, so a longer match form would need a larger value here.
constexpr uint32_t kLongestMatch = 300;             // 287 in a PPMd block, 260 in an LZ block
// The filter machine's memory: a filter block is at most this long, and a filter that writes
// its output after its input at most half of it.
constexpr uint32_t kVmMemory = 0x40000;
constexpr uint32_t kVmGlobalData = 0x2000 - 0x40;  // a filter's own data beyond its registers
// This and the next limit keep damaged data from growing the filter lists without end.
constexpr size_t kMaxFilterKinds = 1024;
constexpr size_t kMaxPendingFilters = 8192;
constexpr uint32_t kLowRepeat = 16;  // a low distance symbol that repeats the previous one

// Used for new matches (plus 3) and for matches at an old distance (plus 2). Slot 8 covers 8 and 9
// with its one extra bit; slot 27 covers 224 to 255 with five.
constexpr uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,   7,   8,   10,  12,  14,  16,  20,
                                     24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// Slots of the two-byte matches. Slot 0 gives distances 1 to 4, and slot 7 gives 193 to 256, that
// is 192 + 1 plus six bits.
constexpr uint8_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

// Distance slots: how many slots have each number of extra bits (0 to 18).
struct DistSlots {
  std::array<uint32_t, kDistSymbols> base{};
  std::array<uint8_t, kDistSymbols> bits{};
  // Lays the slots end to end, so that each begins where the one before it stops. Slots 0 to 3
  // hold one distance each, slots 4 and 5 two each (bases 4 and 6), and the last twelve 2^18 each,
  // which ends the range at exactly 2^22, the largest window.
  constexpr DistSlots() {
    constexpr uint8_t counts[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
    uint32_t dist = 0;
    size_t slot = 0;
    for (uint8_t b = 0; b < 19; ++b) {
      for (uint8_t k = 0; k < counts[b]; ++k, ++slot) {
        base[slot] = dist;
        bits[slot] = b;
        dist += uint32_t(1) << b;
      }
    }
  }
};
constexpr DistSlots kDist;

// The standard filters, known by their programs' length and CRC-32.
enum class FilterType : uint8_t { kE8, kE8E9, kItanium, kDelta, kRgb, kAudio };
struct KnownProgram {
  uint32_t length;
  uint32_t crc;
  FilterType type;
};
// The programs themselves are not run: a match on both length and CRC selects the native version
// in run_filter.
constexpr KnownProgram kKnownPrograms[] = {
    {53, 0xAD576887, FilterType::kE8},     {57, 0x3CD7E57E, FilterType::kE8E9}, {120, 0x3769893F, FilterType::kItanium},
    {29, 0x0E06077D, FilterType::kDelta},  {149, 0x1C2C5DC8, FilterType::kRgb}, {216, 0xBC85E701, FilterType::kAudio},
};

Error damaged(const char* text) { return Error::msg(text); }

// The smallest power of two not below v, and 1 for 0. v must be at most 2^63, or p would shift out
// to 0 and the loop would not end.
uint64_t ceil_pow2(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// Built byte by byte, so p needs no alignment and the host's byte order does not matter.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// MSB-first bits of one file's packed data, read in chunks. Bits past the data read as zeros;
// the decoder stops soon after reaching them.
class Reader {
 public:
  static constexpr size_t kChunk = 1 << 16;
  static constexpr size_t kKeep = 2048;  // bytes kept ahead of the position: the most one step reads
  // Zeros kept behind the last valid byte. They let peek16 load three bytes without a bounds
  // check, provided that ensure() runs between steps.
  static constexpr size_t kPad = kKeep + 64;

  void start(const Rar3Unpacker::Input& input, uint64_t packed) {
    input_ = &input;
    left_ = packed;
    fill_ = 0;
    bit_ = 0;
    // The buffer is kept from file to file. With fill_ at 0 only the pad can be read before the
    // first refill, so only the pad needs clearing.
    if (buf_.empty()) buf_.assign(kChunk + kKeep + kPad, 0);
    std::memset(buf_.data(), 0, kPad);
  }
  // Makes sure kKeep bytes past the position are in memory, as far as the data goes.
  Result<void> ensure() {
    // Once left_ is 0 there is nothing to fetch, and reading runs on into the zero pad until
    // past_end() turns true.
    if ((bit_ >> 3) + kKeep > fill_ && left_ > 0) return refill();
    return {};
  }
  // The position is past the data by more than a final symbol's lookahead.
  bool past_end() const { return left_ == 0 && (bit_ >> 3) > fill_ + 8; }
  // Every bit was read.
  bool at_end() const { return left_ == 0 && (bit_ >> 3) >= fill_; }

  uint32_t peek16() const {
    // Three bytes contain 16 bits from any start within the first byte. At bit 3 the shift by 5
    // drops the tail and the mask drops the three bits already used.
    const uint8_t* p = buf_.data() + (bit_ >> 3);
    uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    return (v >> (8 - (bit_ & 7))) & 0xFFFF;
  }
  void skip(unsigned n) { bit_ += n; }
  // 1 <= n <= 16
  uint32_t get(unsigned n) {
    uint32_t v = peek16() >> (16 - n);
    bit_ += n;
    return v;
  }
  void align() { bit_ = (bit_ + 7) & ~uint64_t(7); }
  // A whole byte at a byte boundary, as the range coder reads them.
  uint8_t byte() {
    size_t at = size_t(bit_ >> 3);
    if (at >= fill_) {
      // The position still moves past the data, so that past_end() can turn true, but no farther
      // than the pad, so that it stays inside the buffer.
      if (at < fill_ + kPad) bit_ += 8;
      return 0;
    }
    bit_ += 8;
    return buf_[at];
  }
  // A position holds only until the next ensure(), because a refill moves the data and lowers
  // bit_. rewind() may therefore be used only when no refill came in between.
  uint64_t position() const { return bit_; }
  void rewind(uint64_t bit) { bit_ = bit; }

 private:
  Result<void> refill() {
    // Moves the unread tail to the front and lowers bit_ by the same number of bytes. If the
    // position has already run past fill_, nothing is kept and the excess stays in bit_.
    size_t at = size_t(std::min<uint64_t>(bit_ >> 3, fill_));
    size_t keep = fill_ - at;
    std::memmove(buf_.data(), buf_.data() + at, keep);
    bit_ -= uint64_t(at) * 8;
    fill_ = keep;
    while (left_ > 0 && fill_ < kChunk + kKeep) {
      size_t want = size_t(std::min<uint64_t>(left_, kChunk + kKeep - fill_));
      size_t n = CVX_TRY((*input_)(std::span<uint8_t>(buf_.data() + fill_, want)));
      // An input that gives nothing while packed bytes are still due would otherwise keep this
      // loop running forever.
      if (n == 0) return fail(damaged("the compressed data ends early"));
      fill_ += n;
      left_ -= n;
    }
    // The bytes behind the new end may be left over from earlier data and have to read as zeros.
    std::memset(buf_.data() + fill_, 0, kPad);
    return {};
  }

  const Rar3Unpacker::Input* input_ = nullptr;
  uint64_t left_ = 0;  // packed bytes not yet read in
  std::vector<uint8_t> buf_;
  size_t fill_ = 0;
  uint64_t bit_ = 0;
};

// MSB-first bits of a filter's code; past its end they read as zeros.
class CodeBits {
 public:
  explicit CodeBits(std::span<const uint8_t> code) : bytes_(code.begin(), code.end()) { bytes_.resize(bytes_.size() + 8, 0); }
  uint32_t peek16() const {
    size_t at = size_t(bit_ >> 3);
    // The last eight bytes are padding, so the zero returned here agrees with what the remaining
    // bytes would have given.
    if (at + 3 > bytes_.size()) return 0;
    uint32_t v = (uint32_t(bytes_[at]) << 16) | (uint32_t(bytes_[at + 1]) << 8) | bytes_[at + 2];
    return (v >> (8 - (bit_ & 7))) & 0xFFFF;
  }
  uint32_t get(unsigned n) {
    uint32_t v = peek16() >> (16 - n);
    bit_ += n;
    return v;
  }
  void skip(unsigned n) { bit_ += n; }
  // A number of the filter code: 4, 8, 16 or 32 bits after a 2-bit selector.
  uint32_t number() {
    // The top two bits select the form. 00 0101 is 5 in 6 bits, and 01 takes a byte in 10 bits. A
    // byte whose high four bits are zero would fit the first form, so that pattern instead
    // introduces a small negative number: 01 0000 11111111 is 0xFFFFFFFF, or -1, in 14 bits.
    uint32_t v = peek16();
    switch (v & 0xC000) {
      case 0:
        skip(6);
        return (v >> 10) & 0xF;
      case 0x4000:
        if ((v & 0x3C00) == 0) {
          skip(14);
          return 0xFFFFFF00u | ((v >> 2) & 0xFF);
        }
        skip(10);
        return (v >> 6) & 0xFF;
      case 0x8000:
        skip(2);
        return get(16);
      default: {
        skip(2);
        // The high half is read in a statement of its own, since the order of two get() calls
        // within one expression is not fixed.
        uint32_t hi = get(16);
        return (hi << 16) | get(16);
      }
    }
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bit_ = 0;
};

inline int decode_symbol(Reader& in, const Rar5Unpacker::Table& t) { return decode_table_symbol(in, t); }

// The range coder of RAR's PPMd blocks (a carry-less coder with a low end).
class RangeDecoder {
 public:
  // The input must stand at a byte boundary. Every PPMd block starts the coder afresh from four
  // bytes, even when it continues the model.
  void init(Reader& in) {
    in_ = &in;
    low_ = code_ = 0;
    range_ = 0xFFFFFFFF;
    broken_ = false;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in.byte();
  }
  // Divides range_ by total and leaves it scaled, so a call must be followed by one decode() of
  // the chosen symbol before the next threshold().
  uint32_t threshold(uint32_t total) {
    range_ /= total;
    if (range_ == 0) {
      broken_ = true;
      return total;  // the model takes it for damaged data
    }
    return (code_ - low_) / range_;
  }
  Result<void> decode(uint32_t start, uint32_t size) {
    // range_ is already the size of one count here, so start and size are plain counts within the
    // total given to threshold().
    low_ += start * range_;
    range_ *= size;
    normalize();
    return {};
  }
  // A choice between two symbols: the first size0 counts of total stand for 0 and the rest for 1.
  // It scales the range itself, so no threshold() call goes before it.
  Result<uint32_t> bit(uint32_t size0, uint32_t total) {
    uint32_t count = threshold(total);
    uint32_t symbol = count < size0 ? 0 : 1;
    if (symbol == 0) {
      range_ *= size0;
    } else {
      low_ += size0 * range_;
      range_ *= total - size0;
    }
    normalize();
    return symbol;
  }
  bool broken() const { return broken_; }

 private:
  void normalize() {
    constexpr uint32_t kTop = 1u << 24, kBottom = 1u << 15;
    // Shifts a byte out once the top bytes of both ends of the range agree. If they differ but the
    // range is below 2^15, the range is cut at the next multiple of 2^15 so that no carry can come
    // later: low_ 0x12FFFFF0 with range 0x100 is cut to 0x10. A zero range would go on shifting
    // forever, so eight rounds are the limit.
    for (int i = 0; i < 8; ++i) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBottom) return;
        range_ = (0u - low_) & (kBottom - 1);
      }
      code_ = (code_ << 8) | in_->byte();
      range_ <<= 8;
      low_ <<= 8;
    }
    if (range_ == 0) broken_ = true;
  }

  Reader* in_ = nullptr;
  uint32_t low_ = 0, code_ = 0, range_ = 0;
  bool broken_ = false;
};

}  // namespace

// Everything that lasts between the files of a solid stream. pos, written and the filter starts
// count bytes from the start of the stream and are masked only to index the window. written <= pos
// <= file_end holds while decoding, and pos - written may not exceed the window.
struct Rar3Unpacker::State {
  struct FilterKind {
    FilterType type = FilterType::kE8;
    uint32_t runs = 0;         // how often it was used before
    uint32_t last_length = 0;  // the block length it was last given
  };
  struct Filter {
    uint64_t start = 0;  // in the stream
    uint32_t length = 0;
    FilterType type = FilterType::kE8;
    // Registers 4 and 5 begin as the block length and the number of earlier uses; the filter's own
    // data can override any of the seven.
    std::array<uint32_t, 7> regs{};
  };

  uint64_t window_size;
  // Works as a modulus only because window_size is a power of two, so the constructor must be
  // given such a size.
  uint64_t mask;
  uint8_t* window = nullptr;  // zeroed pages, taken from the system as they are first used
  uint64_t pos = 0;           // bytes decoded into the window, over the whole stream
  uint64_t written = 0;       // bytes handed on, over the whole stream
  uint64_t hand_on_at = 0;    // pos from which the next hand-on is tried
  // Filters that convert addresses count from file_start, and decoding may not write past
  // file_end.
  uint64_t file_start = 0, file_end = 0;

  Reader in;
  Rar5Unpacker::Table main, dist, low, rep;
  std::array<uint8_t, kAllSymbols> old_lengths{};
  // While true, the next file of a solid stream goes on with the present tables and reads no block
  // header first.
  bool tables_read = false;
  bool ppm_block = false;
  std::array<uint32_t, 4> old_dist{};
  uint32_t last_dist = 0, last_length = 0;
  // The last low distance symbol, and how many coming matches reuse it without reading one.
  uint32_t prev_low = 0, low_repeats = 0;

  std::unique_ptr<codec::ppmd7::Model> model;
  uint32_t model_memory = 0;
  RangeDecoder rc;
  int escape = 2;

  std::vector<FilterKind> kinds;
  size_t last_kind = 0;
  std::vector<Filter> filters;  // pending, in order
  std::vector<uint8_t> vm;      // the filter machine's memory

  explicit State(uint64_t w) : window_size(w), mask(w - 1) {}
  // The window comes from calloc, so it has to go back through free.
  ~State() { std::free(window); }

  // The window is not cleared. copy() gives zeros for distances that reach before pos 0, so bytes
  // of an earlier stream cannot come through.
  void reset() {
    pos = written = hand_on_at = 0;
    old_lengths.fill(0);
    tables_read = false;
    ppm_block = false;
    old_dist = {};
    last_dist = last_length = 0;
    prev_low = low_repeats = 0;
    escape = 2;
    kinds.clear();
    last_kind = 0;
    filters.clear();
  }

  Result<void> read_tables();
  Result<void> start_ppm();
  Result<int> ppm_char();
  Result<void> read_filter_lz();
  Result<void> read_filter_ppm();
  Result<void> add_filter(uint8_t first, std::span<const uint8_t> code);
  Result<void> copy(uint32_t length, uint32_t distance);
  Result<bool> decode_lz(const Output& output);
  Result<bool> decode_ppm(const Output& output);
  Result<void> make_room(const Output& output);
  Result<void> flush(uint64_t upto, const Output& output);
  bool run_filter(const Filter& f, uint32_t& out_offset);

  // Does not check file_end; the caller has to.
  void put(uint8_t b) { window[pos++ & mask] = b; }
};

uint64_t Rar3Unpacker::window_for(uint64_t unpacked_total) {
  // Testing the large sizes first keeps the addition from overflowing. 1,500,000 bytes plus 300
  // give a 2 MiB window, and an empty stream still gets 1 MiB.
  uint64_t want = unpacked_total >= kMaxWindow ? kMaxWindow : ceil_pow2(unpacked_total + kLongestMatch);
  return std::clamp(want, kMinWindow, kMaxWindow);
}

Rar3Unpacker::Rar3Unpacker(uint64_t window) : s_(std::make_unique<State>(window)) {}
Rar3Unpacker::~Rar3Unpacker() = default;

Result<void> Rar3Unpacker::State::read_tables() {
  // A block header starts on a byte boundary, wherever the previous block's last code ended.
  in.align();
  CVX_TRY(in.ensure());
  if (in.past_end()) return fail(damaged("the compressed data ends early"));
  uint32_t head = in.peek16();
  // The top bit marks a PPMd block. It is not skipped, because start_ppm reads the whole byte
  // again as its flags.
  if (head & 0x8000) {
    ppm_block = true;
    return start_ppm();
  }
  ppm_block = false;
  prev_low = low_repeats = 0;
  // With this bit clear, the new lengths must not build on those of an earlier block.
  if (!(head & 0x4000)) old_lengths.fill(0);
  in.skip(2);
  auto inside = [&]() -> Result<void> {
    CVX_TRY(in.ensure());
    if (in.past_end()) return fail(damaged("the code tables run past the end of the compressed data"));
    return {};
  };
  auto lengths = CVX_TRY(read_code_lengths<kAllSymbols>(in, inside, &old_lengths));
  std::span<const uint8_t> all(lengths);
  // Stays false until all four tables are built, so a failure halfway cannot leave a mixed set
  // marked as usable.
  tables_read = false;
  if (!Rar5Unpacker::build_table(all.subspan(0, kMainSymbols), main) ||
      !Rar5Unpacker::build_table(all.subspan(kMainSymbols, kDistSymbols), dist) ||
      !Rar5Unpacker::build_table(all.subspan(kMainSymbols + kDistSymbols, kLowSymbols), low) ||
      !Rar5Unpacker::build_table(all.subspan(kMainSymbols + kDistSymbols + kLowSymbols, kRepSymbols), rep)) {
    return fail(damaged("a code table is invalid"));
  }
  // Replaced only after success, as the base for the next block's lengths.
  old_lengths = lengths;
  tables_read = true;
  return {};
}

// A PPMd block's header: its flags, the model's memory when it starts anew, the escape symbol
// when it changes, then the range coder's first bytes.
Result<void> Rar3Unpacker::State::start_ppm() {
  uint8_t flags = in.byte();
  bool restart = flags & 0x20;
  uint32_t megabytes = 0;
  if (restart) {
    // From 1 to 256 MiB, so the shift to bytes below stays within 32 bits.
    megabytes = uint32_t(in.byte()) + 1;
  } else if (!model) {
    return fail(damaged("a PPMd block continues a model that was never started"));
  }
  // Read before rc.init, which takes the four bytes that follow. Without the flag the previous
  // escape symbol stays in force.
  if (flags & 0x40) escape = in.byte();
  rc.init(in);
  if (restart) {
    unsigned order = (flags & 0x1F) + 1u;
    // Orders up to 16 are coded directly and those above in steps of 3: 17 becomes 19, and 32
    // becomes 64.
    if (order > 16) order = 16 + (order - 16) * 3;
    if (order < 2) {
      model.reset();
      return fail(damaged("a PPMd block has an invalid model order"));
    }
    uint32_t memory = megabytes << 20;
    // Memory of the right size is used again. Otherwise the old model is freed first, so that two
    // large blocks are not held at once.
    if (!model || model_memory != memory) {
      model.reset();
      auto m = std::make_unique<codec::ppmd7::Model>();
      if (!m->alloc(memory)) return fail(Error::msg(fmt::format("not enough memory for a {} MB PPMd model", megabytes)));
      model = std::move(m);
      model_memory = memory;
    }
    model->init(order);
  }
  return {};
}

Result<int> Rar3Unpacker::State::ppm_char() {
  // Called for every symbol, so that the range coder has input in memory; a long block outruns the
  // bytes kept ahead.
  CVX_TRY(in.ensure());
  if (in.past_end()) return fail(damaged("the compressed data ends early"));
  int c = CVX_TRY(model->decode(rc));
  if (c < 0 || rc.broken()) return fail(damaged("the PPMd data is damaged"));
  return c;
}

Result<void> Rar3Unpacker::State::copy(uint32_t length, uint32_t distance) {
  // pos does not pass file_end, so the subtraction cannot wrap. This check is also what stops
  // damaged data from writing more than the file's size.
  if (length > file_end - pos) return fail(damaged("the compressed data holds more than the file"));
  uint8_t* win = window;
  // An old distance that was never set is 0 and also gives zeros. With pos 2, distance 3 and
  // length 5, the first byte is zero and the other four come from the window, starting at its
  // first byte.
  if (distance == 0 || distance > pos) {
    // Before the stream's start the window reads as zeros.
    for (uint32_t i = 0; i < length; ++i, ++pos) win[pos & mask] = distance && pos >= distance ? win[(pos - distance) & mask] : 0;
    return {};
  }
  uint64_t src = (pos - distance) & mask, dst = pos & mask;
  // The quick copy is used only when neither run crosses the window's end. The loop below wraps
  // both indexes and goes byte by byte, so a source that overlaps its target repeats the bytes
  // just written.
  if (src + length <= window_size && dst + length <= window_size) {
    copy_in_window(win, src, dst, distance, length);
  } else {
    for (uint32_t i = 0; i < length; ++i) win[(dst + i) & mask] = win[(src + i) & mask];
  }
  pos += length;
  return {};
}

Result<void> Rar3Unpacker::State::read_filter_lz() {
  // The low three bits give the code's length: 0 to 5 mean 1 to 6 bytes, 6 adds a byte to 7 (a
  // byte of 10 gives 17), and 7 is followed by a full 16-bit length. The high bits are left for
  // add_filter.
  uint8_t first = uint8_t(in.get(8));
  uint32_t length = (first & 7) + 1u;
  if (length == 7) {
    length = in.get(8) + 7;
  } else if (length == 8) {
    length = in.get(16);
  }
  if (length == 0) return fail(damaged("a filter has no code"));
  std::vector<uint8_t> code(length);
  // The code can be 65535 bytes long, far more than ensure() keeps in memory, so it is called for
  // each byte.
  for (auto& b : code) {
    CVX_TRY(in.ensure());
    if (in.past_end()) return fail(damaged("the compressed data ends early"));
    b = uint8_t(in.get(8));
  }
  return add_filter(first, code);
}

Result<void> Rar3Unpacker::State::read_filter_ppm() {
  // The same layout as in an LZ block, except that each byte is itself a symbol decoded by the
  // model.
  uint8_t first = uint8_t(CVX_TRY(ppm_char()));
  uint32_t length = (first & 7) + 1u;
  if (length == 7) {
    length = uint32_t(CVX_TRY(ppm_char())) + 7;
  } else if (length == 8) {
    uint32_t hi = uint32_t(CVX_TRY(ppm_char()));
    length = (hi << 8) | uint32_t(CVX_TRY(ppm_char()));
  }
  if (length == 0) return fail(damaged("a filter has no code"));
  std::vector<uint8_t> code(length);
  for (auto& b : code) b = uint8_t(CVX_TRY(ppm_char()));
  return add_filter(first, code);
}

// A filter: which kind (a new one brings its program), where its block starts and how long it
// is, its registers and its own data.
Result<void> Rar3Unpacker::State::add_filter(uint8_t first, std::span<const uint8_t> code) {
  CodeBits bits(code);
  size_t kind = last_kind;
  if (first & 0x80) {
    // 0 forgets every kind and every pending filter and starts again with kind 0; n selects kind n
    // - 1. Without the flag, the kind used last is used again.
    uint32_t n = bits.number();
    if (n == 0) {
      kinds.clear();
      filters.clear();
      kind = 0;
    } else {
      kind = n - 1;
    }
  }
  // An index equal to the size is allowed: it defines the next kind, whose program then has to
  // follow.
  if (kind > kinds.size()) return fail(damaged("a filter refers to a kind never defined"));
  last_kind = kind;
  bool is_new = kind == kinds.size();
  if (is_new) {
    if (kind >= kMaxFilterKinds) return fail(damaged("too many kinds of filters"));
    kinds.emplace_back();
  } else {
    ++kinds[kind].runs;
  }
  Filter f;
  uint32_t start = bits.number();
  if (first & 0x40) start += 258;
  // A filter may leave out its length and take the one last given for its kind; for a new kind
  // that is 0.
  f.length = (first & 0x20) ? bits.number() : kinds[kind].last_length;
  kinds[kind].last_length = f.length;
  // The block starts at or after pos, so none of its bytes have been decoded or handed on yet.
  f.start = pos + start;
  f.regs[4] = f.length;
  f.regs[5] = kinds[kind].runs;
  if (first & 0x10) {
    // Seven bits, one per register, tell which are given; the others keep the defaults set above.
    uint32_t init = bits.get(7);
    for (unsigned i = 0; i < 7; ++i) {
      if (init & (1u << i)) f.regs[i] = bits.number();
    }
  }
  if (is_new) {
    uint32_t size = bits.number();
    if (size == 0 || size >= 0x10000) {
      // The kind is taken out again on each failure, or a later filter could refer to one that has
      // no program.
      kinds.pop_back();
      return fail(damaged("a filter's program is invalid"));
    }
    std::vector<uint8_t> program(size);
    // The first byte is the XOR of all the others, so 03 01 02 passes. The CRC further down covers
    // that first byte too.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < size; ++i) {
      program[i] = uint8_t(bits.get(8));
      if (i > 0) sum ^= program[i];
    }
    if (sum != program[0]) {
      kinds.pop_back();
      return fail(damaged("a filter's program fails its checksum"));
    }
    uint32_t crc = util::crc32(std::as_bytes(std::span<const uint8_t>(program)));
    const KnownProgram* known = nullptr;
    for (const auto& k : kKnownPrograms) {
      if (k.length == size && k.crc == crc) known = &k;
    }
    if (!known) {
      kinds.pop_back();
      return fail(unsupported(Error::msg(
          "the data needs a filter program other than RAR's standard ones, which this build of Corvexia cannot run. "
          "Nothing was modified")));
    }
    kinds[kind].type = known->type;
  }
  f.type = kinds[kind].type;
  if (first & 8) {
    uint32_t size = bits.number();
    if (size > kVmGlobalData) return fail(damaged("a filter's data is too long"));
    for (uint32_t i = 0; i < size; ++i) bits.skip(8);  // the standard filters use none
  }
  // An empty block needs no work, but by now its kind is defined and its use counted, which later
  // filters rely on.
  if (f.length == 0) return {};
  if (filters.size() >= kMaxPendingFilters) return fail(damaged("too many filters are pending"));
  filters.push_back(f);
  return {};
}

// Runs a standard filter over vm[0, length); its output is length bytes at out_offset. False
// when its parameters are out of its bounds.
bool Rar3Unpacker::State::run_filter(const Filter& f, uint32_t& out_offset) {
  uint8_t* mem = vm.data();
  const uint32_t size = f.length;
  // Cut to 32 bits, in which the address filters do their arithmetic.
  const uint32_t file_offset = uint32_t(f.start - file_start);
  // The data may have set register 4 itself; only the block's real length is accepted.
  if (f.regs[4] != size) return false;
  out_offset = 0;
  switch (f.type) {
    case FilterType::kE8:
    case FilterType::kE8E9: {
      if (size > kVmMemory) return false;
      constexpr uint32_t kFileSize = 0x1000000;
      uint8_t second = f.type == FilterType::kE8E9 ? 0xE9 : 0xE8;
      // Turns absolute call targets back into relative ones. An opcode is looked at only while its
      // four address bytes also lie inside the block.
      for (uint32_t i = 0; i + 4 < size;) {
        uint8_t b = mem[i++];
        if (b != 0xE8 && b != second) continue;
        uint32_t here = i + file_offset;
        // With here at 0x101, a stored 0x1000 becomes 0xEFF. A negative value is moved up by 16
        // MiB if adding here makes it non-negative: -0x10 becomes 0xFFFFF0. Values outside these
        // ranges stay as they are.
        uint32_t addr = le32(mem + i);
        if (addr & 0x80000000u) {
          if (((addr + here) & 0x80000000u) == 0) put_le32(mem + i, addr + kFileSize);
        } else if ((addr - kFileSize) & 0x80000000u) {
          put_le32(mem + i, addr - here);
        }
        // The address is skipped even when unchanged, so that its bytes are not taken for opcodes.
        i += 4;
      }
      return true;
    }
    case FilterType::kItanium: {
      if (size > kVmMemory || size < 21) return false;
      // Indexed by the bundle's 5-bit template minus 16. Bit n of an entry means slot n may hold a
      // branch, so 6 stands for slots 1 and 2.
      static constexpr uint8_t kMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
      auto get_bits = [](const uint8_t* d, unsigned at, unsigned count) {
        // One 32-bit load is enough, as at most 20 bits are asked for and they start at most 7
        // bits into the first byte.
        uint32_t v = le32(d + at / 8) >> (at & 7);
        return v & (0xFFFFFFFFu >> (32 - count));
      };
      auto set_bits = [](uint8_t* d, uint32_t v, unsigned at, unsigned count) {
        // keep has zeros only over the field, and ones are shifted in from above, so neighbouring
        // bits in the four bytes survive.
        uint32_t keep = ~((0xFFFFFFFFu >> (32 - count)) << (at & 7));
        v <<= at & 7;
        uint8_t* p = d + at / 8;
        for (int i = 0; i < 4; ++i) {
          p[i] = uint8_t((p[i] & keep) | v);
          keep = (keep >> 8) | 0xFF000000u;
          v >>= 8;
        }
      };
      uint32_t bundle = file_offset >> 4;
      // Testing slot 2 loads bytes 15 to 18 of its bundle, so a bundle with fewer than 22 bytes
      // left is passed over. The size check above keeps size - 21 from wrapping.
      for (uint32_t at = 0; at < size - 21; at += 16, ++bundle) {
        uint8_t* d = mem + at;
        int kind = int(d[0] & 0x1F) - 0x10;
        if (kind < 0) continue;
        uint8_t cmd = kMasks[kind];
        if (cmd == 0) continue;
        for (unsigned slot = 0; slot < 3; ++slot) {
          if (!(cmd & (1u << slot))) continue;
          // Three slots of 41 bits follow the 5 template bits, starting at bits 5, 46 and 87.
          unsigned bit = slot * 41 + 5;
          if (get_bits(d, bit + 37, 4) != 5) continue;
          uint32_t offset = get_bits(d, bit + 13, 20);
          // Targets count in bundles: with bundle number 0x100, a stored 0x120 becomes 0x20. The
          // mask wraps the result to the field's 20 bits.
          set_bits(d, (offset - bundle) & 0xFFFFF, bit + 13, 20);
        }
      }
      return true;
    }
    case FilterType::kDelta: {
      uint32_t channels = f.regs[0];
      if (size > kVmMemory / 2 || channels == 0 || channels > 1024) return false;
      uint32_t in = 0;
      // The input holds each channel's differences in one run, and the output interleaves them.
      // With two channels, 1 2 3 4 gives 255 253 253 249. A channel beyond the block's size writes
      // nothing.
      for (uint32_t c = 0; c < channels; ++c) {
        uint8_t prev = 0;
        for (uint32_t out = size + c; out < 2 * size; out += channels) mem[out] = prev = uint8_t(prev - mem[in++]);
      }
      out_offset = size;
      return true;
    }
    case FilterType::kRgb: {
      uint32_t stride = f.regs[0], red = f.regs[1];
      if (size > kVmMemory / 2 || size < 3 || stride < 3 || stride - 3 > size || red > 2) return false;
      // The distance in bytes from a pixel to the one above it. Being stored with 3 added, it may
      // be 0 but not negative.
      const uint32_t width = stride - 3;
      const uint8_t* src = mem;
      uint8_t* dst = mem + size;
      // The input holds the three colours one after the other, so src runs on from one to the next
      // while i steps over the pixels.
      for (uint32_t c = 0; c < 3; ++c) {
        uint32_t prev = 0;
        for (uint32_t i = c; i < size; i += 3) {
          uint32_t predicted = prev;
          // Both the byte above and the one to its left must lie inside the output; before that,
          // the left neighbour alone predicts.
          if (i >= width + 3) {
            const uint8_t* upper = dst + i - width;
            int up = upper[0], up_left = *(upper - 3);
            // The Paeth predictor, as in PNG: the neighbour nearest to left + up - up_left wins.
            // With left 10, up 20 and up_left 12, the estimate is 18 and 20 is taken.
            int p = int(prev) + up - up_left;
            int pa = std::abs(p - int(prev)), pb = std::abs(p - up), pc = std::abs(p - up_left);
            if (pa <= pb && pa <= pc) {
              predicted = prev;
            } else if (pb <= pc) {
              predicted = uint32_t(up);
            } else {
              predicted = uint32_t(up_left);
            }
          }
          prev = uint8_t(predicted - *src++);
          dst[i] = uint8_t(prev);
        }
      }
      // Two colours of each pixel are stored as differences from the middle one. They can be
      // restored only after all three planes are decoded, since the planes use the differences to
      // predict.
      for (uint32_t i = red; i + 2 < size; i += 3) {
        uint8_t g = dst[i + 1];
        dst[i] = uint8_t(dst[i] + g);
        dst[i + 2] = uint8_t(dst[i + 2] + g);
      }
      out_offset = size;
      return true;
    }
    case FilterType::kAudio: {
      uint32_t channels = f.regs[0];
      if (size > kVmMemory / 2 || channels == 0 || channels > 128) return false;
      uint32_t in = 0;
      uint8_t* dst = mem + size;
      // Each channel starts with fresh weights and history, and its errors are stored in one run,
      // as for the delta filter.
      for (uint32_t c = 0; c < channels; ++c) {
        uint32_t prev_byte = 0;
        int prev_delta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
        std::array<uint32_t, 7> dif{};
        uint32_t count = 0;
        for (uint32_t i = c; i < size; i += channels, ++count) {
          d3 = d2;
          d2 = prev_delta - d1;
          d1 = prev_delta;
          // The weights count in eighths. With a last byte of 100, a last change of 4 and k1 at 2,
          // this is 800 + 8 = 808, which predicts 101.
          uint32_t predicted = uint32_t(8 * int(prev_byte) + k1 * d1 + k2 * d2 + k3 * d3);
          predicted = (predicted >> 3) & 0xFF;
          uint32_t cur = mem[in++];
          predicted -= cur;
          dst[i] = uint8_t(predicted);
          prev_delta = int8_t(uint8_t(predicted - prev_byte));
          prev_byte = uint8_t(predicted);
          // Scaled by 8 to match the weights. dif[0] sums the error as it was; each following pair
          // sums what it would have been with one weight a step lower or higher.
          int d = int(int8_t(uint8_t(cur))) * 8;
          dif[0] += uint32_t(std::abs(d));
          dif[1] += uint32_t(std::abs(d - d1));
          dif[2] += uint32_t(std::abs(d + d1));
          dif[3] += uint32_t(std::abs(d - d2));
          dif[4] += uint32_t(std::abs(d + d2));
          dif[5] += uint32_t(std::abs(d - d3));
          dif[6] += uint32_t(std::abs(d + d3));
          // Happens at the channel's first byte and then every 32 bytes. The smallest sum moves
          // one weight by one step, and a tie with dif[0] changes nothing. The limits keep the
          // weights from -17 to 16.
          if ((count & 0x1F) == 0) {
            uint32_t min_dif = dif[0], which = 0;
            dif[0] = 0;
            for (uint32_t j = 1; j < dif.size(); ++j) {
              if (dif[j] < min_dif) {
                min_dif = dif[j];
                which = j;
              }
              dif[j] = 0;
            }
            switch (which) {
              case 1: if (k1 >= -16) --k1; break;
              case 2: if (k1 < 16) ++k1; break;
              case 3: if (k2 >= -16) --k2; break;
              case 4: if (k2 < 16) ++k2; break;
              case 5: if (k3 >= -16) --k3; break;
              case 6: if (k3 < 16) ++k3; break;
              default: break;
            }
          }
        }
      }
      out_offset = size;
      return true;
    }
  }
  return false;
}

// Hands on the window's bytes up to upto, filtering the blocks that filters cover once each is
// complete (a filter applies to the output of the one before it when both cover the same
// block); stops at a filter block not yet complete.
Result<void> Rar3Unpacker::State::flush(uint64_t upto, const Output& output) {
  return flush_window(window, window_size, written, upto, filters, output, [&](const Filter& f) -> Result<void> {
    if (f.length > kVmMemory) return fail(damaged("a filter block is too long"));
    // Allocated when the first filter runs, so streams without filters do not pay for it. Filters
    // that write behind their input accept at most half of it.
    if (vm.empty()) vm.assign(kVmMemory + 8, 0);
    uint8_t* to = vm.data();
    CVX_TRY(window_pieces(window, window_size, f.start, f.start + f.length, [&](const uint8_t* p, uint64_t n) -> Result<void> {
      // A block that crosses the window's end comes in two pieces; to moves on so that they join
      // up in vm.
      to = std::copy_n(p, n, to);
      return {};
    }));
    uint32_t offset = 0;
    if (!run_filter(f, offset)) return fail(damaged("a filter's parameters are invalid"));
    filters.erase(filters.begin());
    while (!filters.empty() && filters.front().start == f.start && filters.front().length == f.length) {
      // Each filter reads from the start of vm, so output left behind the input has to move there
      // first.
      if (offset != 0) std::memmove(vm.data(), vm.data() + offset, f.length);
      if (!run_filter(filters.front(), offset)) return fail(damaged("a filter's parameters are invalid"));
      filters.erase(filters.begin());
    }
    return output(std::span<const uint8_t>(vm.data() + offset, f.length));
  });
}

Result<void> Rar3Unpacker::State::make_room(const Output& output) {
  // Bytes are handed on in batches. hand_on_at also puts off the next try when an unfinished
  // filter block held bytes back, which would otherwise repeat the attempt at every symbol.
  if (pos - written >= kHandOnEvery && pos >= hand_on_at) {
    CVX_TRY(flush(pos, output));
    hand_on_at = pos + kHandOnEvery;
  }
  // One symbol adds at most 287 bytes, so a margin of 600 leaves room for the next match. If
  // flushing frees too little, a pending filter block is holding bytes back and decoding could not
  // go on without overwriting them.
  if (pos - written > window_size - 2 * kLongestMatch) {
    CVX_TRY(flush(pos, output));
    if (pos - written > window_size - 2 * kLongestMatch) return fail(damaged("a filter block does not fit in the window"));
  }
  return {};
}

// Decodes an LZ block until the file's end mark (true), a switch to PPMd (false) or the end of
// the data once the file is complete (true).
Result<bool> Rar3Unpacker::State::decode_lz(const Output& output) {
  uint8_t* win = window;
  while (true) {
    CVX_TRY(make_room(output));
    CVX_TRY(in.ensure());
    if (in.past_end()) return fail(damaged("the compressed data ends early"));
    // Taken after ensure(), so that no refill comes between here and the rewind below.
    uint64_t before = in.position();
    int sym = decode_symbol(in, main);
    if (pos >= file_end) {
      // The file is complete: only an end mark or a filter may follow, or nothing.
      if (sym != 256 && sym != 257) {
        in.rewind(before);
        return true;
      }
    }
    if (sym < 0) return fail(damaged("the compressed data holds an invalid code"));
    if (sym < 256) {
      if (pos >= file_end) return fail(damaged("the compressed data holds more than the file"));
      win[pos & mask] = uint8_t(sym);
      ++pos;
      continue;
    }
    uint32_t length = 0, distance = 0;
    // The 28 symbols from 271 to 298 are matches with a new distance.
    if (sym >= 271) {
      unsigned slot = unsigned(sym - 271);
      length = kLengthBase[slot] + 3u;
      if (kLengthBits[slot]) length += in.get(kLengthBits[slot]);
      int dslot = decode_symbol(in, dist);
      if (dslot < 0) return fail(damaged("the compressed data holds an invalid code"));
      distance = kDist.base[size_t(dslot)] + 1;
      unsigned dbits = kDist.bits[size_t(dslot)];
      // From slot 10 on there are at least four extra bits, and the lowest four have a code of
      // their own. Slot 12 has base 64 and five bits: a high bit of 1 and low symbol 3 give 64 + 1
      // + 16 + 3 = 84.
      if (dslot > 9) {
        if (dbits > 4) distance += in.get(dbits - 4) << 4;
        if (low_repeats > 0) {
          --low_repeats;
          distance += prev_low;
        } else {
          int l = decode_symbol(in, low);
          if (l < 0) return fail(damaged("the compressed data holds an invalid code"));
          if (uint32_t(l) == kLowRepeat) {
            // This match and the next 15 share the previous low bits.
            low_repeats = kLowRepeat - 1;
            distance += prev_low;
          } else {
            distance += uint32_t(l);
            prev_low = uint32_t(l);
          }
        }
      } else if (dbits > 0) {
        distance += in.get(dbits);
      }
      // Far matches carry a longer minimum length: one more byte from 8 KiB and two from 256 KiB.
      if (distance >= 0x2000) {
        ++length;
        if (distance >= 0x40000) ++length;
      }
      old_dist = {distance, old_dist[0], old_dist[1], old_dist[2]};
    } else if (sym == 256) {
      // A 1 bit means new tables within this file. 01 ends the file and has the next one read new
      // tables, and 00 ends it and lets the next one keep these.
      uint32_t b = in.peek16();
      bool new_file = false, new_table = false;
      if (b & 0x8000) {
        new_table = true;
        in.skip(1);
      } else {
        new_file = true;
        new_table = b & 0x4000;
        in.skip(2);
      }
      tables_read = !new_table;
      if (new_file) return true;
      CVX_TRY(read_tables());
      if (ppm_block) return false;
      continue;
    } else if (sym == 257) {
      CVX_TRY(read_filter_lz());
      continue;
    } else if (sym == 258) {
      // Repeats the last match whole and leaves the order of old distances alone. Before the first
      // match there is nothing to repeat.
      if (last_length == 0) continue;
      length = last_length;
      distance = last_dist;
    } else if (sym < 263) {
      size_t k = size_t(sym - 259);
      distance = old_dist[k];
      // Moves the chosen distance to the front: with k = 2, a b c d becomes c a b d.
      for (size_t j = k; j > 0; --j) old_dist[j] = old_dist[j - 1];
      old_dist[0] = distance;
      int slot = decode_symbol(in, rep);
      if (slot < 0 || slot >= 28) return fail(damaged("the compressed data holds an invalid code"));
      length = kLengthBase[slot] + 2u;
      if (kLengthBits[slot]) length += in.get(kLengthBits[slot]);
    } else {
      unsigned slot = unsigned(sym - 263);
      distance = kShortBase[slot] + 1u + in.get(kShortBits[slot]);
      length = 2;
      old_dist = {distance, old_dist[0], old_dist[1], old_dist[2]};
    }
    last_length = length;
    last_dist = distance;
    CVX_TRY(copy(length, distance));
  }
}

// Decodes a PPMd block until the file's end mark (true), a switch to LZ (false) or the end of
// the data once the file is complete (true).
Result<bool> Rar3Unpacker::State::decode_ppm(const Output& output) {
  while (true) {
    CVX_TRY(make_room(output));
    // A file need not have an end mark, but it ends without one here only when its input is used
    // up too.
    if (pos >= file_end && in.at_end()) return true;
    int c = CVX_TRY(ppm_char());
    if (c == escape) {
      int next = CVX_TRY(ppm_char());
      switch (next) {
        case 0:
          // The new header starts at the next byte boundary. If it is another PPMd block, the loop
          // goes on with the model that start_ppm set up.
          CVX_TRY(read_tables());
          if (!ppm_block) return false;
          continue;
        case 2:
          return true;
        case 3:
          CVX_TRY(read_filter_ppm());
          continue;
        case 4: {
          if (pos >= file_end) return true;  // what follows a complete file is padding
          uint32_t distance = 0;
          // Three bytes, highest first. Distances start at 2 here, because distance 1 has the
          // shorter form below, and lengths run from 32 to 287.
          for (int i = 0; i < 3; ++i) distance = (distance << 8) | uint32_t(CVX_TRY(ppm_char()));
          uint32_t length = uint32_t(CVX_TRY(ppm_char()));
          CVX_TRY(copy(length + 32, distance + 2));
          continue;
        }
        case 5: {
          if (pos >= file_end) return true;
          uint32_t length = uint32_t(CVX_TRY(ppm_char()));
          CVX_TRY(copy(length + 4, 1));
          continue;
        }
        default:
          // Leaves c as it is, so the escape symbol falls through and is written as a literal.
          break;  // the escape symbol itself
      }
    }
    if (pos >= file_end) return true;
    put(uint8_t(c));
  }
}

Result<void> Rar3Unpacker::unpack_file(const Input& input, uint64_t packed_size, uint64_t unpacked_size, bool solid,
                                       const Output& output) {
  State& s = *s_;
  if (!s.window) {
    // Done on the first file only and kept for the files after it.
    s.window = static_cast<uint8_t*>(std::calloc(s.window_size, 1));
    if (!s.window) return fail(Error::msg(fmt::format("not enough memory for a {} MB window", s.window_size >> 20)));
  }
  if (!solid) s.reset();
  s.filters.clear();
  s.file_start = s.pos;
  // Keeps file_end from wrapping, which the length check in copy() depends on.
  if (unpacked_size > UINT64_MAX - s.pos) return fail(damaged("the file is too large"));
  s.file_end = s.pos + unpacked_size;
  s.in.start(input, packed_size);
  auto r = [&]() -> Result<void> {
    if (packed_size == 0) return {};  // an empty file of a solid stream has no data
    CVX_TRY(s.in.ensure());
    if (!s.tables_read) CVX_TRY(s.read_tables());
    while (true) {
      bool ended = s.ppm_block ? CVX_TRY(s.decode_ppm(output)) : CVX_TRY(s.decode_lz(output));
      if (ended) break;
    }
    return {};
  }();
  if (!r) {
    s.tables_read = false;  // the next file cannot continue from a broken state
    // Without a model, start_ppm refuses a later block that tries to continue it.
    s.model.reset();
    return r;
  }
  CVX_TRY(s.flush(s.pos, output));
  // A filter still pending that starts inside the file never got its whole block. One that starts
  // at or after the end covers none of the file and is dropped.
  if (!s.filters.empty() && s.filters.front().start < s.file_end) {
    return fail(damaged("a filter block runs past the end of the file"));
  }
  s.filters.clear();
  // Both counts must match: pos shows that enough was decoded, and written that it was all handed
  // on.
  if (s.pos != s.file_end || s.written != s.file_end) return fail(damaged("the compressed data ends early"));
  return {};
}

}  // namespace corvexia::rar

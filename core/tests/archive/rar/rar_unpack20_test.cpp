/*
 * Builds RAR 2.0 streams bit by bit and checks that Rar20Unpacker turns them back into the bytes
 * noted while writing. Each Writer20 step sends its symbols through BitWriter and appends what
 * they decode to, and the tests compare those bytes with what unpack returns. Tables, recent
 * distances, audio channel and predictor carry over from step to step, so steps must be called in
 * stream order, starting with tables. Finishing a piece leaves that state in place, which is how
 * one solid stream is cut into several files. Damaged and empty inputs are tried at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "archive/rar/unpack20.h"

namespace corvexia::rar {
namespace {

using Bytes = std::vector<uint8_t>;

// MSB-first bits.
struct BitWriter {
  Bytes out;
  // The bits of the byte in progress; between calls count says how many there are, 0 to 7.
  uint32_t acc = 0;
  int count = 0;
  void put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++count == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        count = 0;
      }
    }
  }
  // Pads the last byte with zero bits. put clears count at the eighth bit, which ends the loop, so
  // whole bytes get no padding.
  Bytes finish() {
    while (count != 0) put(0, 1);
    return out;
  }
};

// A length of 0 means the symbol has no code, and putting it writes nothing.
struct Code {
  uint32_t bits = 0;
  int length = 0;
};

// The canonical codes of these lengths: shorter codes first, symbols in order within a length.
std::vector<Code> canonical(const std::vector<uint8_t>& lengths) {
  std::vector<Code> codes(lengths.size());
  uint32_t code = 0;
  for (int len = 1; len <= 15; ++len) {
    // Doubling at each new length keeps a shorter code from being the start of a longer one.
    // Lengths 2, 1, 3, 3 give 10, 0, 110, 111: the code is 0 at one bit, then 1 doubles to 2, then
    // 3 doubles to 6. With equal lengths throughout, each code is just the symbol's number.
    code <<= 1;
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == len) codes[s] = {code++, len};
    }
  }
  return codes;
}

// Finds the slot of value among slots of (base, extra bits).
template <size_t N>
std::pair<unsigned, uint32_t> slot_of(uint32_t value, const std::array<uint32_t, N>& base, const std::array<int, N>& bits) {
  for (unsigned i = 0; i < N; ++i) {
    // Slots do not overlap, so the first fit is the only one. Among the length slots, 9 falls in
    // slot 8 (base 8, one extra bit) and leaves 1 to send.
    if (value >= base[i] && value < base[i] + (1u << bits[i])) return {i, value - base[i]};
  }
  ADD_FAILURE() << "no slot for " << value;
  return {0, 0};
}

// Bases of the coded lengths, paired by index with kLenBits. The last, 224 with five extra bits,
// ends at 255.
constexpr std::array<uint32_t, 28> kLenBase = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56,
                                               64, 80, 96, 112, 128, 160, 192, 224};
constexpr std::array<int, 28> kLenBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// Bases of the distance less one. The last, 983040 with 16 extra bits, makes 1,048,576 the longest
// distance that can be written.
constexpr std::array<uint32_t, 48> kDistBase = {
    0,     1,     2,     3,     4,     6,      8,      12,     16,     24,     32,     48,     64,     96,     128,    192,
    256,   384,   512,   768,   1024,  1536,   2048,   3072,   4096,   6144,   8192,   12288,  16384,  24576,  32768,  49152,
    65536, 98304, 131072, 196608, 262144, 327680, 393216, 458752, 524288, 589824, 655360, 720896, 786432, 851968, 917504, 983040};
constexpr std::array<int, 48> kDistBits = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10,
                                           11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
// Bases for two-byte matches, again of the distance less one: 192 with six extra bits ends at 255,
// so these reach back 256 bytes at most.
constexpr std::array<uint32_t, 8> kShortBase = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr std::array<int, 8> kShortBits = {2, 2, 3, 4, 5, 6, 6, 6};

// Writes a RAR 2.0 stream from explicit steps and keeps the bytes they decode to. Every table
// gives its symbols one fixed length.
class Writer20 {
 public:
  // Covers the whole stream, not just the current file: finish does not clear it, and copy reads
  // its matches from it.
  Bytes expected;

  // A new set of tables (lengths sent whole, not as changes).
  void tables(bool audio, unsigned channels = 1) {
    audio_ = audio;
    channels_ = channels;
    // A channel number outside the new count goes back to 0; a lower one is kept. The predictor is
    // not reset here.
    if (channel_ >= channels_) channel_ = 0;
    w_.put(audio, 1);
    w_.put(0, 1);
    if (audio) w_.put(channels - 1, 2);
    // Nineteen codes fit in five bits, and as their lengths are equal, a length of 9 is sent as
    // 01001.
    std::vector<uint8_t> code_lengths(19, 5);
    for (uint8_t l : code_lengths) w_.put(l, 4);
    auto length_code = canonical(code_lengths);
    std::vector<uint8_t> all;
    if (audio) {
      // Per channel, 256 error values and the mark for new tables.
      all.assign(257 * channels, 9);
    } else {
      // Literals take 0 to 255, the last match again 256, old distances 257 to 260, short matches
      // 261 to 268, new tables 269 and the 28 length slots 270 to 297. The 48 distance slots and
      // the 28 length slots of repeats have codes of their own.
      all.assign(298, 9);
      all.insert(all.end(), 48, 6);
      all.insert(all.end(), 28, 5);
    }
    for (uint8_t l : all) put(length_code[l]);
    if (audio) {
      for (unsigned c = 0; c < channels; ++c) audio_codes_[c] = canonical(std::vector<uint8_t>(257, 9));
    } else {
      main_ = canonical(std::vector<uint8_t>(298, 9));
      dist_ = canonical(std::vector<uint8_t>(48, 6));
      rep_ = canonical(std::vector<uint8_t>(28, 5));
    }
  }
  void change_tables(bool audio, unsigned channels = 1) {
    // The mark must go out in the codes still in force, so it comes before tables replaces them.
    // In an audio block that is the code of the channel whose turn it is.
    put(audio_ ? audio_codes_[channel_][256] : main_[269]);
    tables(audio, channels);
  }
  void literal(uint8_t b) {
    put(main_[b]);
    expected.push_back(b);
  }
  void match(uint32_t length, uint32_t distance) {
    // Far matches are coded one shorter from 0x2000 and one more from 0x40000, so length must be
    // at least 3, 4 or 5 or the subtraction wraps. Length 200 at distance 300 gives 197 (slot 26,
    // extra 5) and 299 (slot 16, extra 43).
    uint32_t coded = length - (distance >= 0x2000) - (distance >= 0x40000) - 3;
    auto [ls, lx] = slot_of(coded, kLenBase, kLenBits);
    auto [ds, dx] = slot_of(distance - 1, kDistBase, kDistBits);
    put(main_[270 + ls]);
    w_.put(lx, kLenBits[ls]);
    put(dist_[ds]);
    w_.put(dx, kDistBits[ds]);
    copy(length, distance);
  }
  // copy enters the distance in old_ once more, so a later repeat has to count this match too.
  void repeat_last() { copy(last_length_, last_distance_); put(main_[256]); }
  // The k-th last distance (1 to 4) again.
  void repeat(unsigned k, uint32_t length) {
    // old_pos_ is the place to fill next, and the mask keeps the index right when the subtraction
    // wraps. After distances 8, 8 and 3 it is 3, so k = 2 finds 8.
    uint32_t distance = old_[(old_pos_ - k) & 3];
    // Repeats count from 2 instead of 3 and have one more threshold, at 0x101.
    uint32_t coded = length - 2 - (distance >= 0x101) - (distance >= 0x2000) - (distance >= 0x40000);
    auto [ls, lx] = slot_of(coded, kLenBase, kLenBits);
    put(main_[256 + k]);
    put(rep_[ls]);
    w_.put(lx, kLenBits[ls]);
    copy(length, distance);
  }
  // The symbol itself implies length 2. Distance 3 is sent as symbol 261 and the value 2 in two
  // bits.
  void short_match(uint32_t distance) {
    auto [s, x] = slot_of(distance - 1, kShortBase, kShortBits);
    put(main_[261 + s]);
    w_.put(x, kShortBits[s]);
    copy(2, distance);
  }
  void audio_byte(uint8_t b) {
    // The error is the guess less the byte, modulo 256: a guess of 3 for byte 250 gives 9. The
    // guess is taken before decode is given the error, and decode must return the byte.
    uint8_t error = uint8_t(predictor_.guess(channel_) - b);
    EXPECT_EQ(predictor_.decode(channel_, error), b);
    put(audio_codes_[channel_][error]);
    expected.push_back(b);
    if (++channel_ == channels_) channel_ = 0;
  }
  // An empty BitWriter takes over, so the next file starts on a byte boundary while codes,
  // distances and channel carry on.
  Bytes finish() { return std::exchange(w_, BitWriter()).finish(); }

 private:
  void put(Code c) { w_.put(c.bits, c.length); }
  void copy(uint32_t length, uint32_t distance) {
    if (distance == 0 || distance > expected.size()) {
      ADD_FAILURE() << "a match before the start";
      return;
    }
    // The source is worked out anew for each byte as expected grows, so a match can read what it
    // has just written: length 10 at distance 1 repeats one byte ten times.
    for (uint32_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - distance]);
    old_[old_pos_] = distance;
    old_pos_ = (old_pos_ + 1) & 3;
    last_length_ = length;
    last_distance_ = distance;
  }

  BitWriter w_;
  bool audio_ = false;
  unsigned channels_ = 1, channel_ = 0;
  std::vector<Code> main_, dist_, rep_;
  std::array<std::vector<Code>, 4> audio_codes_;
  AudioPredictor predictor_;
  std::array<uint32_t, 4> old_{};
  uint32_t old_pos_ = 0, last_length_ = 0, last_distance_ = 0;
};

struct File {
  Bytes packed;
  size_t size = 0;
};

// Decodes the files of one stream with one decoder; solid: every file after the first continues it.
Result<Bytes> unpack(const std::vector<File>& files, uint8_t version, bool solid, Rar20Unpacker* shared = nullptr) {
  Rar20Unpacker own;
  Rar20Unpacker& u = shared ? *shared : own;
  Bytes out;
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    size_t at = 0;
    // Gives as much as the buffer holds, then 0 once the packed bytes are used up.
    auto input = [&](std::span<uint8_t> buf) -> Result<size_t> {
      size_t n = std::min(buf.size(), f.packed.size() - at);
      std::memcpy(buf.data(), f.packed.data() + at, n);
      at += n;
      return n;
    };
    auto output = [&](std::span<const uint8_t> b) -> Result<void> {
      out.insert(out.end(), b.begin(), b.end());
      return {};
    };
    // The first file that fails ends the run, and output already collected is not returned.
    CVX_TRY(u.unpack_file(input, f.packed.size(), f.size, version, solid && i > 0, output));
  }
  return out;
}

TEST(RarUnpack20, MatchesRepeatsAndTableChangesDecode) {
  Writer20 w;
  w.tables(false);
  for (char c : std::string("abcdefgh")) w.literal(uint8_t(c));
  w.match(5, 8);       // abcde
  w.repeat_last();     // abcde again
  w.short_match(3);    // two bytes 3 back
  w.repeat(2, 4);      // the distance before the last
  w.change_tables(false);
  for (int i = 0; i < 300; ++i) w.literal(uint8_t(i * 7));
  w.match(200, 300);   // a long match, overlapping
  w.match(10, 1);      // a run
  w.repeat(1, 6);
  auto want = w.expected;
  auto got = unpack({{w.finish(), want.size()}}, 20, false);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, want);
}

TEST(RarUnpack20, LongStreamsWrapTheWindowWithMatchesFromAsFarAsItReaches) {
  Writer20 w;
  w.tables(false);
  uint32_t x = 1;
  for (int i = 0; i < 400000; ++i) {
    x = x * 1103515245 + 12345;
    if (w.expected.size() > 4096 && (x >> 16) % 3 == 0) {
      uint32_t reach = uint32_t(std::min<size_t>(w.expected.size(), Rar20Unpacker::kWindow));
      // Lengths start at 5 because distances of 0x40000 and more need that much. The distance is
      // at most reach, so copy finds its source.
      w.match(5 + (x >> 8) % 200, 1 + (x >> 2) % reach);
    } else {
      w.literal(uint8_t(x >> 24));
    }
  }
  auto want = w.expected;
  ASSERT_GT(want.size(), 4 * size_t(Rar20Unpacker::kWindow));
  auto got = unpack({{w.finish(), want.size()}}, 20, false);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_TRUE(*got == want);
}

TEST(RarUnpack20, AudioBlocksDecodeEachChannelInTurn) {
  for (unsigned channels : {1u, 2u, 4u}) {
    Writer20 w;
    w.tables(true, channels);
    // A sampled waveform of a few hundred bytes per channel, long enough for the weights to move.
    for (int i = 0; i < 600; ++i) w.audio_byte(uint8_t(128 + 100 * std::sin(i * 0.05 * (1 + i % channels))));
    w.change_tables(false);
    for (char c : std::string("back to LZ")) w.literal(uint8_t(c));
    w.change_tables(true, channels);
    for (int i = 0; i < 50; ++i) w.audio_byte(uint8_t(i * 3));
    auto want = w.expected;
    auto got = unpack({{w.finish(), want.size()}}, 26, false);
    ASSERT_TRUE(got) << channels << ": " << got.error().chain();
    EXPECT_EQ(*got, want) << channels;
  }
}

TEST(RarUnpack20, SolidFilesKeepTheWindowTablesAndDistances) {
  // One stream cut in four files: the second refers back into the first and uses its tables,
  // and ends with a change to audio tables, which the third then uses; the fourth goes back to
  // LZ and repeats the last distance of the second.
  Writer20 w;
  w.tables(false);
  for (char c : std::string("solid stream, first file. ")) w.literal(uint8_t(c));
  File first{w.finish(), w.expected.size()};
  size_t before = w.expected.size();
  // The first file is 26 bytes long, so this copies "solid stream" from its very start.
  w.match(12, 26);
  w.literal('!');
  size_t second_size = w.expected.size() - before;
  // Adds bits but no output: the second file stays at 13 bytes, and the third opens directly with
  // audio codes.
  w.change_tables(true, 2);
  File second{w.finish(), second_size};
  before = w.expected.size();
  for (int i = 0; i < 40; ++i) w.audio_byte(uint8_t(i * i));
  File third{w.finish(), w.expected.size() - before};
  before = w.expected.size();
  w.change_tables(false);
  // Audio bytes do not enter old_, so this is distance 26 again, now landing among the audio
  // bytes.
  w.repeat(1, 12);
  w.short_match(2);
  File fourth{w.finish(), w.expected.size() - before};
  auto got = unpack({first, second, third, fourth}, 20, true);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, w.expected);
}

TEST(RarUnpack20, ASolidStreamKeepsItsHistoryWhenTheWindowGrows) {
  // The first file needs a small window; the second, larger, reaches back to the first's start.
  Writer20 w;
  w.tables(false);
  uint32_t x = 7;
  for (int i = 0; i < 50000; ++i) w.literal(uint8_t((x = x * 1103515245 + 12345) >> 24));
  File first{w.finish(), w.expected.size()};
  while (w.expected.size() < 400000) {
    x = x * 1103515245 + 12345;
    // The source is position (x >> 4) % 1000, so it stays in the first thousand bytes while the
    // distance grows from about 49,000 to about 400,000.
    w.match(5 + (x >> 8) % 100, uint32_t(w.expected.size() - (x >> 4) % 1000));
  }
  File second{w.finish(), w.expected.size() - first.size};
  auto got = unpack({first, second}, 20, true);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_TRUE(*got == w.expected);
}

TEST(RarUnpack20, MalformedStreamsFailPromptly) {
  Writer20 w;
  w.tables(false);
  for (int i = 0; i < 100; ++i) w.literal(uint8_t(i));
  // 356 bytes: 78 header bits, 374 lengths of five bits and 100 literals of nine. A cut after 40
  // bytes therefore falls inside the lengths.
  Bytes good = w.finish();
  struct Case {
    const char* what;
    Bytes packed;
    size_t size;
    uint8_t version;
  } cases[] = {
      {"cut short", Bytes(good.begin(), good.begin() + 40), 100, 20},
      {"a terabyte declared over a few bytes", good, size_t(1) << 40, 20},
      {"a terabyte declared over a few bytes (1.5)", good, size_t(1) << 40, 15},
      {"no data at all", {}, 10, 20},
      {"no data at all (1.5)", {}, 10, 15},
      {"only table header bits", Bytes{0x00, 0x00}, 10, 20},
      {"all ones", Bytes(64, 0xff), 4096, 20},
      {"all ones (1.5)", Bytes(64, 0xff), 1u << 30, 15},
      {"unknown version", good, 100, 29},
  };
  for (const Case& c : cases) {
    auto r = unpack({{c.packed, c.size}}, c.version, false);
    EXPECT_FALSE(r) << c.what;
  }
  // A stream that is right decodes to its size exactly, and a zero-byte file needs no data.
  EXPECT_EQ(unpack({{good, 100}}, 20, false)->size(), 100u);
  for (uint8_t version : {15, 20, 26}) EXPECT_EQ(unpack({{{}, 0}}, version, false)->size(), 0u) << int(version);
}

}  // namespace
}  // namespace corvexia::rar

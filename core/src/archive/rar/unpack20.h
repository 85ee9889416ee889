// The RAR 1.5 and RAR 2.0 compressions (unpack versions 15, 20 and 26). RAR 1.5 codes literals
// and matches with adaptive tables that reorder their symbols as they are used; RAR 2.0 codes
// them with Huffman tables sent in the data, and has a multimedia mode that predicts each byte
// of up to four interleaved channels from the bytes before it. Both run over one window of at
// most 1 MiB, no larger than the stream needs; the files of a solid stream are decoded one after
// the other by the same decoder, which keeps its window, tables and recent distances between them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "archive/rar/unpack5.h"
#include "util/error.h"

namespace corvexia::rar {

// The multimedia mode of RAR 2.0: each byte of up to four interleaved channels is predicted
// from its channel's last bytes and changes and from the last change of any channel, with five
// weights per channel that move, every 32 bytes, towards the prediction that would have erred
// least. The data codes each byte's error against its prediction.
class AudioPredictor {
 public:
  // The byte this channel predicts next.
  uint8_t guess(unsigned channel) const;
  // Takes the error coded for the channel's next byte and gives the byte.
  uint8_t decode(unsigned channel, uint8_t error);

 private:
  struct Channel {
    int weight[5] = {};
    int delta[4] = {};  // the last change and the differences before it
    int last_delta = 0;
    uint32_t err[11] = {};
    uint32_t count = 0;
    int last_byte = 0;
  };
  static int predict(const Channel& c, const int (&d)[4], int across);

  std::array<Channel, 4> channels_{};
  int across_ = 0;  // the last change of whichever channel came last
};

class Rar20Unpacker {
 public:
  using Input = Rar5Unpacker::Input;
  using Output = Rar5Unpacker::Output;
  using Table = Rar5Unpacker::Table;

  // The window of both versions: the farthest a RAR 2.0 match reaches.
  static constexpr uint32_t kWindow = 1u << 20;

  Rar20Unpacker();

  // Whether files of this unpack version are decoded here.
  static bool decodes(uint8_t version) { return version == 15 || version == 20 || version == 26; }

  // Decodes one file of packed_size bytes to exactly unpacked_size bytes with the algorithm of
  // unpack version 15, 20 or 26. solid: continue from the previous file's state.
  Result<void> unpack_file(const Input& input, uint64_t packed_size, uint64_t unpacked_size, uint8_t version,
                           bool solid, const Output& output);

  // MSB-first bits of the packed data, read ahead from the input. Past the end of the input it
  // reads zeros; the decoder stops once it has used more bits than the input holds.
  class BitReader {
   public:
    BitReader(const Input& input, uint64_t packed_size) : input_(input), left_(packed_size), size_(packed_size) {}
    // The next 16 bits, without using them.
    uint32_t peek16() {
      if (count_ < 16) fill();
      return uint32_t(acc_ >> 48);
    }
    void skip(unsigned n) {
      if (count_ < n) fill();
      acc_ <<= n;
      count_ -= n;
      used_ += n;
    }
    // n <= 16
    uint32_t get(unsigned n) {
      if (n == 0) return 0;
      uint32_t v = peek16() >> (16 - n);
      skip(n);
      return v;
    }
    // More bits were used than the input holds, or reading the input failed.
    bool overrun() const { return failed_ || used_ > supplied_; }
    // Bytes of the input from the one that holds the next bit to its end.
    uint64_t bytes_left() const { return used_ / 8 >= size_ ? 0 : size_ - used_ / 8; }
    Result<void> status() const;

   private:
    void fill();

    const Input& input_;
    uint64_t left_;  // packed bytes not yet taken from the input
    uint64_t size_;  // packed bytes in all
    std::vector<uint8_t> buf_;
    size_t buf_pos_ = 0;
    uint64_t acc_ = 0;     // bits not yet used, from the top
    unsigned count_ = 0;   // how many of acc_'s bits are valid
    uint64_t used_ = 0;    // bits used
    uint64_t supplied_ = 0;  // bits taken from the input
    bool failed_ = false;
    std::optional<Error> error_;
  };

  // A symbol of the table, or -1 for a code it does not have.
  static int decode(BitReader& in, const Table& t);

 private:
  // What both versions share.
  void put(uint8_t b) {
    window_[pos_ & mask_] = b;
    ++pos_;
  }
  // Copies a match without remembering it.
  void copy_match(uint32_t length, uint32_t distance);
  // Copies a match and remembers its distance and length for the repeats.
  void match(uint32_t length, uint32_t distance);
  Result<void> flush(const Output& output, bool all);
  void reset_common();
  // Makes the window hold at least upto bytes of the stream (up to its full size).
  void reserve(uint64_t upto);

  // RAR 1.5
  Result<void> unpack15(BitReader& in, bool solid, const Output& output);
  void reset15();
  void read_flags15(BitReader& in);
  void short_match15(BitReader& in);
  void long_match15(BitReader& in);
  void literal15(BitReader& in);

  // RAR 2.0
  Result<void> unpack20(BitReader& in, bool solid, const Output& output);
  void reset20();
  bool read_tables20(BitReader& in);

  std::vector<uint8_t> window_;  // as large as the stream needs, at most kWindow
  uint64_t mask_ = 0;
  uint64_t pos_ = 0;       // bytes decoded over the whole stream
  uint64_t written_ = 0;   // bytes handed on
  uint64_t file_end_ = 0;  // where the current file ends in the stream
  std::array<uint32_t, 4> old_dist_{};
  uint32_t old_dist_pos_ = 0;
  uint32_t last_dist_ = 0;
  uint32_t last_length_ = 0;

  // RAR 1.5 state: the orders of literals, distances, short distances and flag bytes (each entry
  // holds a value in its high byte and a use count in its low byte) and the running averages
  // that choose among the fixed codes.
  std::array<uint32_t, 256> lit_order_{}, dist_order_{}, short_order_{}, flag_order_{};
  std::array<uint32_t, 256> lit_next_{}, dist_next_{}, flag_next_{};
  uint32_t avg_lit_place_ = 0, avg_dist_place_ = 0, avg_len_short_ = 0, avg_len_long_ = 0, avg_len_far_ = 0;
  uint32_t lit_streak_ = 0, far_threshold_ = 0, lit_weight_ = 0, match_weight_ = 0;
  uint32_t short_len_extra_ = 0;  // toggles the length of one short-match code
  uint32_t flag_bits_ = 0;
  int flags_left_ = 0;
  bool literal_mode_ = false;
  uint32_t repeats_ = 0;

  // RAR 2.0 state.
  Table main_, dist_, rep_;
  std::array<Table, 4> audio_tables_;
  std::array<uint8_t, 1028> old_lengths_{};
  bool tables_read_ = false;
  bool audio_ = false;
  unsigned channels_ = 1;
  unsigned channel_ = 0;
  AudioPredictor audio_state_;
};

}  // namespace corvexia::rar

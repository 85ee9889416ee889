// The RAR 2.9/3.x compression (unpack versions 29 and 36): blocks of Huffman-coded literals and
// matches, or of PPMd (variant H) symbols, over one window of up to 4 MB, with the standard
// filters named by the archive's filter programs (E8, E8E9, Itanium, delta, RGB, audio). One
// decoder decodes the files of a solid stream one after the other, carrying its window, tables,
// model and filters over.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/rar/unpack5.h"

namespace corvexia::rar {

class Rar3Unpacker {
 public:
  using Input = Rar5Unpacker::Input;
  using Output = Rar5Unpacker::Output;

  // The window a stream of unpacked_total bytes needs: a power of two, at most 4 MB (the
  // format's longest distance), less for a smaller stream.
  static uint64_t window_for(uint64_t unpacked_total);

  explicit Rar3Unpacker(uint64_t window);
  ~Rar3Unpacker();
  Rar3Unpacker(const Rar3Unpacker&) = delete;
  Rar3Unpacker& operator=(const Rar3Unpacker&) = delete;

  // Decodes one file of packed_size bytes to exactly unpacked_size bytes. solid: continue from
  // the previous file's state (the first file of a stream never is). A filter program other
  // than the standard ones fails as Unsupported.
  Result<void> unpack_file(const Input& input, uint64_t packed_size, uint64_t unpacked_size, bool solid,
                           const Output& output);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace corvexia::rar

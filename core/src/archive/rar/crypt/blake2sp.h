// BLAKE2sp, the file hash of RAR 5 archives: eight BLAKE2s leaves fed 64-byte blocks in turn,
// and a root over their digests. Checked here where the decoder cannot check it itself (hashes
// turned into MACs in encrypted archives).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvexia::rar::crypt {

class Blake2s {
 public:
  // A node of a BLAKE2sp tree.
  Blake2s(uint64_t node_offset, uint8_t node_depth, bool last_node);
  void update(std::span<const uint8_t> data);
  std::array<uint8_t, 32> finish();

 private:
  void compress(const uint8_t* block, bool final);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t buflen_ = 0;
  uint64_t t_ = 0;
  bool last_node_;
};

class Blake2sp {
 public:
  Blake2sp();
  void update(std::span<const uint8_t> data);
  std::array<uint8_t, 32> finish();

 private:
  std::array<Blake2s, 8> leaves_;
  uint64_t position_ = 0;  // bytes so far
};

}  // namespace corvexia::rar::crypt

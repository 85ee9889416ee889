/*
 * Checks the RISC-V branch filter by a round trip through riscv_convert, by comparing the
 * incremental RiscvDecoder with the one-call result, and by comparing both directions with bytes
 * written by the 7zz tool. The input comes from riscv_like, whose fixed seeds repeat the same
 * bytes on every run. An encoder and decoder wrong in matching ways would still pass the round
 * trip; the 7zz comparison catches that.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "codec/bcj_riscv.h"

namespace corvexia::codec {
namespace {

namespace fs = std::filesystem;

void put32(std::vector<std::byte>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(std::byte(v >> (8 * k)));
}

// Machine-code-like bytes: JAL, AUIPC pairs (with rd x0/x2 too, and pairs that do not match)
// between random words and odd half-words.
std::vector<std::byte> riscv_like(size_t words, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out;
  const uint32_t rds[] = {1, 5, 6, 10, 0, 2};
  for (size_t k = 0; k < words; ++k) {
    const uint32_t r = rng() % 10;
    if (r < 3) {
      put32(out, 0x6F | ((rng() % 2 ? 1u : 5u) << 7) | (rng() << 12));
    } else if (r < 6) {
      const uint32_t rd = rds[rng() % 6];
      put32(out, 0x17 | (rd << 7) | (rng() << 12));
      // Four times in five the second instruction reads the register AUIPC wrote, so the two form
      // a pair; otherwise rs1 is random and matches only by chance.
      const uint32_t rs1 = rng() % 5 ? rd : rng() % 32;
      put32(out, 0x13 | ((rng() % 32) << 7) | (rs1 << 15) | (rng() << 20));
    } else if (r < 7) {
      put32(out, 0x3117 | (rng() << 27));  // looks like the converted form
      put32(out, rng());
    } else {
      put32(out, rng());
      // Two extra bytes move everything after them by half a word, so instructions also start at
      // offsets that are 2 modulo 4.
      if (rng() % 5 == 0) {
        out.push_back(std::byte(rng()));
        out.push_back(std::byte(rng()));
      }
    }
  }
  return out;
}

std::vector<std::byte> whole(std::vector<std::byte> data, uint32_t pos, bool encode) {
  riscv_convert(data, pos, encode);
  return data;
}

TEST(BcjRiscv, EncodeThenDecodeGivesTheInputBackAtAnyStartOffset) {
  // The start also seeds the generator. From 0xFFFFFFF0 the 32-bit position wraps to 0 after 16
  // bytes.
  for (uint32_t start : {0u, 2u, 0x1000u, 0xFFFFFFF0u}) {
    const auto data = riscv_like(5000, start);
    const auto encoded = whole(data, start, true);
    // A converter that changed nothing would pass the round trip, so the encoding must differ.
    EXPECT_NE(encoded, data);
    EXPECT_EQ(whole(encoded, start, false), data) << start;
  }
}

TEST(BcjRiscv, StreamingInPiecesMatchesOneCall) {
  const auto data = riscv_like(4000, 7);
  const auto encoded = whole(data, 0, true);
  // An instruction pair takes 8 bytes: pieces of 1, 3 and 7 never hold a whole one, and 9 drifts
  // across the boundaries.
  for (size_t piece : {1u, 3u, 7u, 8u, 9u, 4096u}) {
    RiscvDecoder dec;
    std::vector<std::byte> out;
    for (size_t at = 0; at < encoded.size(); at += piece) {
      const size_t n = std::min(piece, encoded.size() - at);
      dec.update(std::span(encoded).subspan(at, n), out);
    }
    dec.finish(out);
    EXPECT_EQ(out, data) << piece;
    EXPECT_EQ(dec.position(), encoded.size());
  }
}

TEST(BcjRiscv, InPlaceConvertLeavesAShortUnfinishedTail) {
  auto encoded = whole(riscv_like(100, 3), 0, true);
  RiscvDecoder dec;
  const size_t done = dec.convert(encoded);
  EXPECT_LT(encoded.size() - done, 8u);
  EXPECT_EQ(dec.position(), done);
  std::vector<std::byte> tiny(7);
  EXPECT_EQ(RiscvDecoder().convert(tiny), 0u);
}

// The filter as 7-Zip writes it: a RISCV + Copy chain stores the filtered bytes as they are
// right after the 32-byte start header.
TEST(BcjRiscv, DecodesWhat7zipEncoded) {
  if (std::system("7zz i >/dev/null 2>&1") != 0) GTEST_SKIP() << "7zz not installed";
  const fs::path dir = fs::temp_directory_path() / ("cvx-riscv-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto data = riscv_like(30000, 11);
  {
    std::ofstream f(dir / "code.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  const std::string cmd = "cd '" + dir.string() +
                          "' && 7zz a -t7z -m0=RISCV -m1=Copy -mhc=off a.7z code.bin >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::byte> packed(data.size());
  {
    std::ifstream f(dir / "a.7z", std::ios::binary);
    f.seekg(32);
    f.read(reinterpret_cast<char*>(packed.data()), std::streamsize(packed.size()));
    // The filter keeps the length, so a short read here means the archive is not laid out as
    // expected.
    ASSERT_TRUE(f);
  }
  fs::remove_all(dir);
  EXPECT_NE(packed, data);
  EXPECT_EQ(whole(packed, 0, false), data);
  EXPECT_EQ(whole(data, 0, true), packed);
}

}  // namespace
}  // namespace corvexia::codec

/*
 * Holds the CRC-32 code to zlib's results, once for each kind of computing. The kind in force
 * lives outside the test objects, so the fixture switches it before a test and puts the earlier
 * one back afterwards. The random inputs have fixed seeds, which makes a failure repeatable. A
 * last test, outside the fixture, checks which kind is really in force after one is requested.
 */
#include "util/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace corvexia::util {
namespace {

// The leading :: picks zlib's function over the crc32 of this namespace. zlib returns 0 for a null
// pointer whatever the start value, so empty pieces match only because they still point into a
// real buffer.
uint32_t zlib_crc(uint32_t crc, std::span<const std::byte> data) {
  return static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::vector<std::byte> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = std::byte(gen() & 0xFF);
  return out;
}

// Runs a check with each way of computing that this processor offers.
class Crc32Test : public ::testing::TestWithParam<Crc32Kind> {
 protected:
  void SetUp() override {
    // A kind the processor lacks does not take effect, so asking back tells whether to skip.
    // TearDown runs after a skip too.
    before_ = use_crc32_kind(GetParam());
    if (crc32_kind() != GetParam()) GTEST_SKIP() << "this processor cannot compute this way";
  }
  void TearDown() override { use_crc32_kind(before_); }

 private:
  Crc32Kind before_ = Crc32Kind::kPortable;
};

TEST_P(Crc32Test, MatchesZlibForEveryLengthOffsetAndStart) {
  // Lengths around each step of the folding (128- and 64-byte blocks, 16-byte blocks, a tail) and large
  // ones, at every misalignment within a 16-byte line, from a new and a continued value.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {383u, 384u, 511u, 1023u, 1024u, 4097u, 65536u, 65599u, 1000003u}) lengths.push_back(n);
  const auto data = random_bytes(1000003 + 16, 7);
  const std::span<const std::byte> all(data);
  for (size_t n : lengths) {
    for (size_t offset : {0u, 1u, 3u, 7u, 8u, 13u, 15u}) {
      // Lengths above 2000 keep only the offsets divisible by 7, that is 0 and 7.
      if (n > 2000 && offset % 7 != 0) continue;
      auto piece = all.subspan(offset, n);
      for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        uint32_t want = zlib_crc(start, piece);
        ASSERT_EQ(crc32_update(start, piece), want) << "length " << n << " offset " << offset << " start " << start;
        // The copying form, to a destination misaligned otherwise, leaves the bytes around it alone.
        std::vector<std::byte> to(n + 32, std::byte(0xA5));
        // Offset 0 gives 3, 7 gives 6 and 15 gives 14. The distance from offset, 4 * offset + 3
        // modulo 16, is odd and so never 0; at stays below 16, which leaves at least 17 guard
        // bytes behind the copy.
        size_t at = (offset * 5 + 3) % 16;
        ASSERT_EQ(crc32_copy(start, piece, to.data() + at), want) << "length " << n << " offset " << offset;
        ASSERT_TRUE(std::equal(piece.begin(), piece.end(), to.begin() + static_cast<ptrdiff_t>(at))) << "length " << n;
        ASSERT_TRUE(std::all_of(to.begin(), to.begin() + static_cast<ptrdiff_t>(at), [](std::byte b) { return b == std::byte(0xA5); }));
        ASSERT_TRUE(std::all_of(to.begin() + static_cast<ptrdiff_t>(at + n), to.end(), [](std::byte b) { return b == std::byte(0xA5); }));
      }
    }
  }
}

TEST_P(Crc32Test, ContinuedComputationEqualsOneOverTheWhole) {
  const auto data = random_bytes(200000, 11);
  const std::span<const std::byte> all(data);
  const uint32_t whole = zlib_crc(0, all);
  EXPECT_EQ(crc32(all), whole);
  // Pieces of uneven sizes, some below and some above the folding's minimum.
  for (size_t step : {1u, 5u, 63u, 64u, 65u, 100u, 255u, 256u, 300u, 4096u, 65537u}) {
    Crc32 c;
    // The min cuts the last piece to what is left: steps of 65537 end in one of 3389 bytes.
    for (size_t at = 0; at < all.size(); at += step) c.update(all.subspan(at, std::min(step, all.size() - at)));
    EXPECT_EQ(c.value(), whole) << "step " << step;
  }
  // A value saved part way and continued later.
  Crc32 resumed(crc32(all.first(77777)));
  // The finished value is all that has to be saved: the constructor takes it just as crc32
  // returned it.
  resumed.update(all.subspan(77777));
  EXPECT_EQ(resumed.value(), whole);
}

TEST_P(Crc32Test, KnownValues) {
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  EXPECT_EQ(crc32(bytes("")), 0u);
  EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926u);
  const std::vector<std::byte> zeros(4096);
  EXPECT_EQ(crc32(zeros), zlib_crc(0, zeros));
  const std::vector<std::byte> ones(4096, std::byte(0xFF));
  EXPECT_EQ(crc32(ones), zlib_crc(0, ones));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Crc32Test,
                         ::testing::Values(Crc32Kind::kClmulWide, Crc32Kind::kClmul, Crc32Kind::kPortable),
                         [](const auto& info) {
                           switch (info.param) {
                             case Crc32Kind::kClmulWide: return "ClmulWide";
                             case Crc32Kind::kClmul: return "Clmul";
                             default: return "Portable";
                           }
                         });

TEST(Crc32Kind, FastestPathIsChosenWhereTheProcessorHasIt) {
  __builtin_cpu_init();
  bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  bool wide = clmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  Crc32Kind before = use_crc32_kind(Crc32Kind::kClmulWide);
  // A missing kind falls back to the portable one, not to the next fastest: with pclmul but no
  // vpclmulqdq this expects kPortable, and the request below kClmul. EXPECT lets the test run on
  // to the restoring call.
  EXPECT_EQ(crc32_kind(), wide ? Crc32Kind::kClmulWide : Crc32Kind::kPortable);
  use_crc32_kind(Crc32Kind::kClmul);
  EXPECT_EQ(crc32_kind(), clmul ? Crc32Kind::kClmul : Crc32Kind::kPortable);
  use_crc32_kind(before);
}

}  // namespace
}  // namespace corvexia::util

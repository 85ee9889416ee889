#include "util/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define CORVEXIA_CRC32_CLMUL 1
#endif

namespace corvexia::util {

namespace {

uint32_t crc32_zlib(uint32_t crc, const uint8_t* p, size_t left) {
  uLong c = crc;
  while (left > 0) {
    auto n = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

// The data still to take in, and where it is copied to as it is read when kCopy.
template <bool kCopy>
struct Data {
  const uint8_t* p;
  uint8_t* out;
  size_t n;

  void advance(size_t k) {
    p += k;
    if constexpr (kCopy) out += k;
    n -= k;
  }
  // Takes in what is left with zlib's tables.
  uint32_t rest_by_table(uint32_t crc) const {
    if constexpr (kCopy) {
      if (n != 0) std::memcpy(out, p, n);
    }
    return crc32_zlib(crc, p, n);
  }
};

#if CORVEXIA_CRC32_CLMUL

// Carry-less multiply folding. A 16-byte register loaded from the data holds a polynomial over
// GF(2) with the first byte's lowest bit as its highest term (bit k is x^(127-k)), as the CRC
// reads its bits. Folding a register forward by d bits multiplies it by x^d modulo P: its low half
// by x^(d+64) and its high half by x^d, each reduced to 32 bits first. The carry-less product of a
// 64-bit half and a constant c bit-reversed over 33 bits reads as half * c * x^32 in a register,
// so the constants are x^(d+32) and x^(d-32) mod P. Every constant is derived here from the
// polynomial.

constexpr uint64_t kPoly = 0x104C11DB7;  // P(x) = x^32 + ... + 1, highest term at bit 32

// x^n mod P, with x^k at bit k.
constexpr uint32_t xpow_mod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (uint64_t(1) << 32)) r ^= kPoly;
  }
  return static_cast<uint32_t>(r);
}

// floor(x^64 / P), 33 bits.
constexpr uint64_t x64_div_poly() {
  // Long division of x^64 by P, one quotient bit per step from the top.
  uint64_t q = 0;
  // The running remainder's top 33 bits, starting with the dividend's x^64..x^32.
  uint64_t rem = uint64_t(1) << 32;
  for (int bit = 32; bit >= 0; --bit) {
    if (rem & (uint64_t(1) << 32)) {
      q |= uint64_t(1) << bit;
      rem ^= kPoly;
    }
    rem <<= 1;  // brings down the next (zero) dividend bit
  }
  return q;
}

// Reverses a polynomial of degree at most 32 over 33 bits: x^k goes to bit 32-k.
constexpr uint64_t reflect33(uint64_t v) {
  uint64_t r = 0;
  for (int k = 0; k <= 32; ++k) {
    if (v & (uint64_t(1) << k)) r |= uint64_t(1) << (32 - k);
  }
  return r;
}

constexpr uint64_t fold_low(unsigned d) { return reflect33(xpow_mod(d + 32)); }
constexpr uint64_t fold_high(unsigned d) { return reflect33(xpow_mod(d - 32)); }

constexpr uint64_t kFold1024Low = fold_low(1024), kFold1024High = fold_high(1024);
constexpr uint64_t kFold512Low = fold_low(512), kFold512High = fold_high(512);
constexpr uint64_t kFold256Low = fold_low(256), kFold256High = fold_high(256);
constexpr uint64_t kFold128Low = fold_low(128), kFold128High = fold_high(128);
constexpr uint64_t kReduce96 = reflect33(xpow_mod(96));
constexpr uint64_t kReduce64 = reflect33(xpow_mod(64));
constexpr uint64_t kBarrettMu = reflect33(x64_div_poly());
constexpr uint64_t kBarrettPoly = reflect33(kPoly);
static_assert(kBarrettPoly == 0x1DB710641, "the reflected polynomial of ZIP and gzip");

#define CORVEXIA_CRC32_TARGET __attribute__((target("pclmul,sse4.1")))
#define CORVEXIA_CRC32_WIDE_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))

// A fold's two constants in one register: the low half's in the low lane, the high half's in the high.
CORVEXIA_CRC32_TARGET inline __m128i fold_constants(uint64_t low, uint64_t high) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

CORVEXIA_CRC32_TARGET inline __m128i fold(__m128i r, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x00), _mm_clmulepi64_si128(r, k, 0x11));
}

template <bool kCopy>
CORVEXIA_CRC32_TARGET inline __m128i take16(const Data<kCopy>& d, size_t at) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d.p + at));
  if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(d.out + at), v);
  return v;
}

template <bool kCopy>
CORVEXIA_CRC32_WIDE_TARGET inline __m256i take32(const Data<kCopy>& d, size_t at) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d.p + at));
  if constexpr (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d.out + at), v);
  return v;
}

// The CRC register (before its final inversion) of the polynomial a register holds, times x^32,
// modulo P.
CORVEXIA_CRC32_TARGET uint32_t reduce(__m128i r) {
  // Low half times x^96 and high half times x^32 make a 96-bit polynomial, bit k being x^(95-k).
  __m128i b = _mm_xor_si128(_mm_clmulepi64_si128(r, _mm_cvtsi64_si128(static_cast<long long>(kReduce96)), 0x00),
                            _mm_srli_si128(r, 8));
  // Its top 32 terms (bits 0..31) times x^64, reduced, added to the lower 64 terms (bits 32..95).
  __m128i top = _mm_and_si128(b, _mm_cvtsi32_si128(-1));
  __m128i a = _mm_xor_si128(_mm_srli_si128(b, 4),
                            _mm_clmulepi64_si128(top, _mm_cvtsi64_si128(static_cast<long long>(kReduce64)), 0x00));
  // Barrett reduction of the 64-bit polynomial (bit k is x^(63-k)) to its remainder.
  __m128i low32 = _mm_and_si128(a, _mm_cvtsi32_si128(-1));
  __m128i q = _mm_clmulepi64_si128(low32, _mm_cvtsi64_si128(static_cast<long long>(kBarrettMu)), 0x00);
  q = _mm_and_si128(q, _mm_cvtsi32_si128(-1));
  __m128i qp = _mm_clmulepi64_si128(q, _mm_cvtsi64_si128(static_cast<long long>(kBarrettPoly)), 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(a, qp), 1));
}

// Folds the 16-byte blocks that remain into x, which holds the data taken so far, and ends the
// CRC with the bytes after them.
template <bool kCopy>
CORVEXIA_CRC32_TARGET uint32_t finish_clmul(__m128i x, Data<kCopy> d) {
  const __m128i k128 = fold_constants(kFold128Low, kFold128High);
  while (d.n >= 16) {
    x = _mm_xor_si128(fold(x, k128), take16(d, 0));
    d.advance(16);
  }
  return d.rest_by_table(~reduce(x));
}

// Below this length the table code is as fast.
constexpr size_t kClmulMinimum = 64;

template <bool kCopy>
CORVEXIA_CRC32_TARGET uint32_t crc32_clmul(uint32_t crc, Data<kCopy> d) {
  if (d.n < kClmulMinimum) return d.rest_by_table(crc);
  const __m128i k512 = fold_constants(kFold512Low, kFold512High);
  const __m128i k128 = fold_constants(kFold128Low, kFold128High);
  // The running value enters as the first 32 bits of the data, inverted as the CRC starts.
  __m128i x0 = _mm_xor_si128(take16(d, 0), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = take16(d, 16), x2 = take16(d, 32), x3 = take16(d, 48);
  d.advance(64);
  while (d.n >= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), take16(d, 0));
    x1 = _mm_xor_si128(fold(x1, k512), take16(d, 16));
    x2 = _mm_xor_si128(fold(x2, k512), take16(d, 32));
    x3 = _mm_xor_si128(fold(x3, k512), take16(d, 48));
    d.advance(64);
  }
  x1 = _mm_xor_si128(fold(x0, k128), x1);
  x2 = _mm_xor_si128(fold(x1, k128), x2);
  x3 = _mm_xor_si128(fold(x2, k128), x3);
  return finish_clmul(x3, d);
}

// The same folding on 32-byte registers, each lane folded on its own: two 16-byte blocks per
// multiplication.
CORVEXIA_CRC32_WIDE_TARGET inline __m256i fold_wide(__m256i r, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(r, k, 0x00), _mm256_clmulepi64_epi128(r, k, 0x11));
}

constexpr size_t kWideMinimum = 256;

template <bool kCopy>
CORVEXIA_CRC32_WIDE_TARGET uint32_t crc32_clmul_wide(uint32_t crc, Data<kCopy> d) {
  if (d.n < kWideMinimum) return crc32_clmul(crc, d);
  const __m256i k1024 = _mm256_broadcastsi128_si256(fold_constants(kFold1024Low, kFold1024High));
  const __m256i k256 = _mm256_broadcastsi128_si256(fold_constants(kFold256Low, kFold256High));
  const __m128i k128 = fold_constants(kFold128Low, kFold128High);
  __m256i y0 = _mm256_xor_si256(take32(d, 0), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m256i y1 = take32(d, 32), y2 = take32(d, 64), y3 = take32(d, 96);
  d.advance(128);
  while (d.n >= 128) {
    y0 = _mm256_xor_si256(fold_wide(y0, k1024), take32(d, 0));
    y1 = _mm256_xor_si256(fold_wide(y1, k1024), take32(d, 32));
    y2 = _mm256_xor_si256(fold_wide(y2, k1024), take32(d, 64));
    y3 = _mm256_xor_si256(fold_wide(y3, k1024), take32(d, 96));
    d.advance(128);
  }
  // Each register's lanes move 32 bytes on into the next register's, then the last register's
  // first lane into its second.
  y1 = _mm256_xor_si256(fold_wide(y0, k256), y1);
  y2 = _mm256_xor_si256(fold_wide(y1, k256), y2);
  y3 = _mm256_xor_si256(fold_wide(y2, k256), y3);
  __m128i x = _mm_xor_si128(fold(_mm256_castsi256_si128(y3), k128), _mm256_extracti128_si256(y3, 1));
  _mm256_zeroupper();
  return finish_clmul(x, d);
}

bool processor_has(Crc32Kind kind) {
  __builtin_cpu_init();
  bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  switch (kind) {
    case Crc32Kind::kClmulWide:
      return clmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
    case Crc32Kind::kClmul:
      return clmul;
    case Crc32Kind::kPortable:
      return true;
  }
  return false;
}

#else

bool processor_has(Crc32Kind kind) { return kind == Crc32Kind::kPortable; }

#endif

Crc32Kind best_kind() {
  for (Crc32Kind k : {Crc32Kind::kClmulWide, Crc32Kind::kClmul}) {
    if (processor_has(k)) return k;
  }
  return Crc32Kind::kPortable;
}

std::atomic<Crc32Kind>& kind_in_use() {
  static std::atomic<Crc32Kind> kind{best_kind()};
  return kind;
}

}  // namespace

namespace {

template <bool kCopy>
uint32_t crc32_any(uint32_t crc, const uint8_t* p, uint8_t* out, size_t n) {
  Data<kCopy> d{p, out, n};
  switch (kind_in_use().load(std::memory_order_relaxed)) {
#if CORVEXIA_CRC32_CLMUL
    case Crc32Kind::kClmulWide:
      return crc32_clmul_wide(crc, d);
    case Crc32Kind::kClmul:
      return crc32_clmul(crc, d);
#endif
    default:
      return d.rest_by_table(crc);
  }
}

}  // namespace

uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data) {
  return crc32_any<false>(crc, reinterpret_cast<const uint8_t*>(data.data()), nullptr, data.size());
}

uint32_t crc32_copy(uint32_t crc, std::span<const std::byte> data, std::byte* to) {
  return crc32_any<true>(crc, reinterpret_cast<const uint8_t*>(data.data()), reinterpret_cast<uint8_t*>(to),
                         data.size());
}

Crc32Kind crc32_kind() { return kind_in_use().load(); }

Crc32Kind use_crc32_kind(Crc32Kind kind) {
  if (!processor_has(kind)) kind = Crc32Kind::kPortable;
  return kind_in_use().exchange(kind);
}

}  // namespace corvexia::util

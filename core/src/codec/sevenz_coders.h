// The byte-stream decoders of 7z blocks. Each coder pulls from its input streams and yields its
// decoded output; a block's coders are chained by the 7z reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/byte_source.h"
#include "util/error.h"

namespace corvexia::codec {


// Method IDs as big-endian numbers (the bytes of the ID read in order).
namespace sz_method {
inline constexpr uint64_t kCopy = 0x00, kDelta = 0x03, kLzma2 = 0x21, kArm64 = 0x0A,
                          kRiscv = 0x0B, kLzma = 0x030101, kPpmd = 0x030401,
                          kBzip2 = 0x040202, kDeflate = 0x040108, kDeflate64 = 0x040109,
                          kX86 = 0x03030103, kBcj2 = 0x0303011B, kPpc = 0x03030205,
                          kIa64 = 0x03030401, kArm = 0x03030501, kArmt = 0x03030701,
                          kSparc = 0x03030805, kAes = 0x06F10701, kZstd = 0x04F71101,
                          kBrotli = 0x04F71102, kLz4 = 0x04F71104, kLzs = 0x04F71105,
                          kLizard = 0x04F71106;
}

// The method ID as a number; IDs longer than 8 bytes give none.
std::optional<uint64_t> sz_method_number(std::span<const uint8_t> id);
// Whether the method is decoded, and how many in-streams its coder takes (BCJ2: 4).
bool sz_method_supported(uint64_t method);
uint32_t sz_method_in_streams(uint64_t method);

// Builds the decoder of one coder over its inputs (one, or four for BCJ2). out_size is the
// size of its output; the decoder never yields more. An AES coder with an empty password fails
// with PasswordNeeded.
Result<ByteSourcePtr> make_sz_decoder(uint64_t method, std::span<const uint8_t> props,
                                    std::vector<ByteSourcePtr> inputs, uint64_t out_size,
                                    const std::u16string& password);

// The key of the 7z AES coder: SHA-256 iterated 2^cycles times over salt, password
// (UTF-16LE) and a 64-bit counter; cycles 0x3F takes salt and password as the key.
std::array<uint8_t, 32> sz_aes_key(std::span<const uint8_t> salt, const std::u16string& password,
                                   unsigned cycles);

}  // namespace corvexia::codec

// Pull decoders for the compression methods a ZIP entry may use: raw Deflate (zlib), Deflate64
// (our own inflater), bzip2, LZMA with the ZIP property header, Zstandard and xz. Each takes its
// compressed bytes from a ByteSource and hands out decoded bytes on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/byte_source.h"
#include "util/error.h"

namespace corvexia::codec {


// One compressed stream being decoded.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Fills buf with decoded bytes (at least one unless the stream has ended); 0 once the
  // stream's end has been decoded. Input that ends before the stream does is an error.
  virtual Result<size_t> read(std::span<std::byte> buf) = 0;
};

using DecoderPtr = std::unique_ptr<StreamDecoder>;

// Raw Deflate (RFC 1951, no zlib or gzip wrapper).
DecoderPtr raw_inflate_decoder(ByteSource& source);
// Deflate64: Deflate with a 64 KiB window, 16 extra bits on length code 285 and distance
// codes 30 and 31.
DecoderPtr inflate64_decoder(ByteSource& source);
// A bzip2 stream (one or more concatenated streams).
DecoderPtr bzip2_decoder(ByteSource& source);
// LZMA as ZIP stores it (method 14): a 4-byte version and size header, the 5 property bytes,
// then LZMA1 data with or without an end marker. decoded_size bounds the output, so data
// without an end marker ends there, and the dictionary, which need not be larger.
DecoderPtr zip_lzma_decoder(ByteSource& source, uint64_t decoded_size);
// One or more Zstandard frames. decoded_size bounds the window a frame may ask for (never
// below the library's default limit of 128 MiB).
DecoderPtr zstd_decoder(ByteSource& source, uint64_t decoded_size);
// An xz stream (one or more concatenated streams). decoded_size bounds the memory the decoder
// may take (never below 256 MiB, which every xz preset fits in).
DecoderPtr xz_decoder(ByteSource& source, uint64_t decoded_size);

}  // namespace corvexia::codec

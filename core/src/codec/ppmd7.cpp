#include "codec/sevenz_coders_internal.h"

namespace corvexia::codec {

Result<SzSourcePtr> make_ppmd7_decoder(std::span<const uint8_t> props, SzSourcePtr input,
                                       uint64_t out_size) {
  return fail("PPMd is not decoded yet");
}

}  // namespace corvexia::codec

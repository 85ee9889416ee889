// TAR.GZ beyond the reader entry points: the gzip tar stream, and the hexadecimal form in which
// the journal keeps a resume point's Deflate window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/compressed_tar.h"
#include "archive/storage.h"

namespace corvexia::targz {

// The tar inside the archive's gzip stream, at a resume point or at its start.
Result<std::unique_ptr<archive::TarStream>> open_stream(const storage::StoragePtr& storage,
                                                        const archive::Resume* point);

// Lower-case hexadecimal, two digits per byte.
std::string serialize_hex(std::span<const std::byte> bytes);
// One pair of hexadecimal digits of either case.
Result<uint8_t> parse_hex_byte(std::string_view pair);
Result<std::vector<std::byte>> deserialize_hex(std::string_view text);

}  // namespace corvexia::targz

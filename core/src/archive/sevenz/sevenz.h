// 7z archives: the parsed header model, its reader and writer, and block offsets. The format
// object itself is reached through sevenz::open_7z (archive/readers.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace corvexia::storage {
class StorageReader;
}

namespace corvexia::sevenz {

inline constexpr size_t kStartHeaderSize = 32;
inline constexpr std::array<uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

// One coder of a block: its method ID, stream counts and properties.
struct Coder {
  std::vector<uint8_t> method;
  uint32_t in_streams = 1;
  uint32_t out_streams = 1;
  std::vector<uint8_t> props;
  bool operator==(const Coder&) const = default;
};

// Binds the in-stream `in_index` of the block to its out-stream `out_index`.
struct BindPair {
  uint64_t in_index = 0;
  uint64_t out_index = 0;
  bool operator==(const BindPair&) const = default;
};

// One block (folder): a graph of coders fed by packed streams.
struct Block {
  std::vector<Coder> coders;
  std::vector<BindPair> bind_pairs;
  std::vector<uint64_t> packed_in;     // in-stream indices fed by packed streams, in order
  std::vector<uint64_t> unpack_sizes;  // one per out-stream
  std::optional<uint32_t> crc;         // CRC-32 of the block's decoded output
  uint64_t first_packed = 0;           // index of its first packed stream
  // The decoded output split into files ("sub-streams").
  std::vector<uint64_t> sub_sizes;
  std::vector<std::optional<uint32_t>> sub_crcs;

  // The out-stream no bind pair consumes; none for a malformed graph.
  std::optional<uint64_t> main_out() const;
  uint64_t unpack_size() const;  // size of the main out-stream (0 when malformed)
  uint64_t total_in() const;
  uint64_t total_out() const;
  bool operator==(const Block&) const = default;
};

struct FileRecord {
  std::string name;  // UTF-8
  bool has_data = true;
  bool is_dir = false;
  bool is_anti = false;
  uint64_t size = 0;
  std::optional<uint32_t> crc;
  std::optional<uint32_t> attributes;
  std::optional<uint64_t> ctime, atime, mtime;  // Windows file times
  bool operator==(const FileRecord&) const = default;
};

// The parsed header of an archive.
struct Header {
  uint64_t pack_pos = 0;  // offset of the first packed stream after the start header
  std::vector<uint64_t> pack_sizes;
  std::vector<std::optional<uint32_t>> pack_crcs;
  std::vector<Block> blocks;
  std::vector<FileRecord> files;
  // Files of each block: [first, end) in `files`, from its first to its last file with data.
  // Files without data inside that range belong to the block too.
  std::vector<std::pair<size_t, size_t>> block_files;
  bool encrypted_header = false;

  bool operator==(const Header& o) const {
    return pack_pos == o.pack_pos && pack_sizes == o.pack_sizes && pack_crcs == o.pack_crcs &&
           blocks == o.blocks && files == o.files && block_files == o.block_files;
  }
};

// The 32-byte start header.
struct StartHeader {
  uint64_t next_offset = 0;  // from the end of the start header
  uint64_t next_size = 0;
  uint32_t next_crc = 0;
};

// Reads archive bytes at an offset; returns the count read (short only at the end).
using ArchiveReadAt = std::function<Result<size_t>(uint64_t offset, std::span<std::byte> buf)>;
// Reads through the reader, which must outlive the result.
ArchiveReadAt read_at(storage::StorageReader& reader);

// Why reading a header failed, as the opening maps it.
enum class HeaderFailure { NotSevenZ, PasswordNeeded, Truncated, Other };
struct HeaderError {
  HeaderFailure kind = HeaderFailure::Other;
  Error error;
  bool encrypted = false;  // the failure came while decoding an encrypted header
};

// Parses the start header (signature and version checked).
Result<StartHeader> parse_start_header(std::span<const std::byte> bytes);

// Reads the archive's header (decoding an encoded or encrypted header with password) from an
// archive of `length` bytes.
std::expected<Header, HeaderError> read_header(const ArchiveReadAt& read, uint64_t length,
                                               const std::u16string& password);
// Parses a plain header (starting with the Header property) held in memory.
Result<Header> parse_header(std::span<const std::byte> bytes);

// Each block's archive offset (32 + pack position + its first packed stream's offset) and the
// end of the packed data.
Result<std::pair<std::vector<uint64_t>, uint64_t>> block_offsets(const Header& header);

// The header written for a restored archive: the header bytes, which go at `header_offset`,
// and the start header that goes at offset 0.
struct WrittenHeader {
  std::vector<std::byte> header;
  std::array<std::byte, kStartHeaderSize> start_header{};
};
// Writes a plain header for `header` (its pack position, blocks and files as given) and the
// start header pointing at header_offset (which must be at least 32).
Result<WrittenHeader> write_header(const Header& header, uint64_t header_offset);
// The header that lists only the given blocks (ascending indices), their packed streams and
// their files (files without data outside those blocks' ranges are dropped).
Result<Header> keep_blocks(const Header& header, std::span<const size_t> keep);

// The header of an archive cut at committed_len behind its leading blocks: the blocks that start
// below the cut are kept, and their packed data must fill [32, committed_len) exactly. Refuses
// other layouts with "the layout of this 7z archive cannot be restored. Run extract to complete
// the extraction"; a failure of the writer reads "writing the new 7z header: {}".
// A restore reads the saved header with read_header (through a reader that serves the saved
// tail, no password), then writes `header` at committed_len and `start_header` at offset 0.
Result<WrittenHeader> rebuild_header(const Header& header, uint64_t committed_len);

// Password in the form the coders take.
std::u16string utf16_password(const std::string& utf8);
// UTF-8 to UTF-16 (invalid sequences become U+FFFD).
std::u16string to_utf16(const std::string& utf8);

// A method ID as lower-case hexadecimal, two digits per byte.
std::string method_hex(std::span<const uint8_t> id);

inline constexpr std::string_view kInconsistent = "this 7z archive's header is inconsistent";

}  // namespace corvexia::sevenz

// The ZIP reader: end record, ZIP64 records, central directory, extra fields, local headers,
// and the decoding stream of one entry (decryption, decompression, CRC-32 and size checks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/file_time.h"
#include "archive/storage.h"

namespace corvexia::zip {

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kMethodDeflate64 = 9;
inline constexpr uint16_t kMethodBzip2 = 12;
inline constexpr uint16_t kMethodLzma = 14;
inline constexpr uint16_t kMethodZstd = 93;
inline constexpr uint16_t kMethodXz = 95;
inline constexpr uint16_t kMethodAes = 99;

inline constexpr uint16_t kExtraZip64 = 0x0001;
inline constexpr uint16_t kExtraNtfs = 0x000A;
inline constexpr uint16_t kExtraTimestamp = 0x5455;
inline constexpr uint16_t kExtraUnicodePath = 0x7075;
inline constexpr uint16_t kExtraAes = 0x9901;

struct AesInfo {
  uint16_t version = 0;  // 1 (AE-1, CRC kept) or 2 (AE-2, no CRC)
  uint8_t strength = 0;  // 1, 2, 3: AES-128, -192, -256
};

// One central-directory record.
struct DirEntry {
  std::string raw_name;     // the name's bytes as recorded
  std::string name;         // decoded: the Unicode path field, UTF-8 as recorded, CP437 (DOS, Windows) or Latin-1
  uint16_t made_by = 0;     // version made by; its high byte is the system
  uint16_t flags = 0;
  uint16_t method = 0;      // the compression method (the real one behind AES)
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;  // archive offset of the local header
  uint32_t external_attributes = 0;
  std::vector<std::byte> extra;  // the central record's extra fields, as recorded
  bool encrypted = false;
  std::optional<AesInfo> aes;
  std::optional<uint64_t> data_start;  // archive offset of the entry's data once known
};

struct Directory {
  std::vector<DirEntry> entries;
  uint64_t cd_offset = 0;  // archive offset where the central directory begins
  uint64_t cd_size = 0;
};

// One extra field inside a block of extra fields.
struct ExtraField {
  uint16_t id = 0;
  std::span<const std::byte> data;
};
// The fields of a block; a field whose size runs past the block ends the list.
std::vector<ExtraField> split_extra(std::span<const std::byte> block);

// Reads the central directory. With search false the offsets the end record states are taken
// as they stand; with search true the directory is looked for right before the end record,
// and every offset is moved by the distance found (data before the archive).
Result<Directory> read_directory(storage::StorageReader& reader, bool search);

// The entry's data start: its local-header offset + 30 + the local name and extra lengths.
Result<uint64_t> find_data_start(storage::StorageReader& reader, const DirEntry& entry);
// Sets the data start of every entry whose local header reads and checks as find_data_start
// would, reading the headers in the archive's order through windows of it: the headers of many
// small entries take a few reads. Entries it cannot settle are left for find_data_start, which
// tells why.
void prefetch_data_starts(storage::StorageReader& reader, std::span<DirEntry> entries);

// The decoding stream of an entry: reads it through the reader (which it keeps using), with
// the password for an encrypted entry. A wrong password fails with WrongPassword.
Result<std::unique_ptr<archive::EntryReader>> open_entry(storage::StorageReader& reader,
                                                         const DirEntry& entry,
                                                         const std::optional<std::string>& password);

// Modification time from the extra fields: NTFS (0x000A) or extended timestamp (0x5455).
std::optional<archive::FileTime> extra_field_time(std::span<const std::byte> extra);
using archive::dos_time_to_file_time;

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);
// CP437 (the original IBM PC code page, ZIP's default for names) to UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

// The enclosed-name rule: the name read as a Windows path with its drive, share or root
// dropped, "." dropped and ".." taking away the component before it. None when the name holds
// a NUL or a ".." has nothing to take away.
std::optional<archive::RelPath> enclosed_name(std::string_view name);

// Unix mode from the external attributes and the system that made the entry.
std::optional<uint32_t> entry_mode(uint16_t made_by, uint32_t external_attributes);

}  // namespace corvexia::zip

// RAR internals shared by the header reader, the set assembly, the format object and the
// decoding thread. Only open_rar_set (readers.h) is called from outside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/rar/crypt/crypt.h"
#include "util/error.h"

namespace corvexia::rar {

using Bytes = std::vector<uint8_t>;

// Positioned reads of the joined stream of a set (the storage, or bytes in memory in tests).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // One read of at most buf.size() bytes at pos; 0 at the end.
  virtual Result<size_t> read_at(uint64_t pos, std::span<uint8_t> buf) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> read_at(uint64_t pos, std::span<uint8_t> buf) override;

 private:
  Bytes bytes_;
};

// One volume as the header reader sees it.
struct RarVolume {
  ByteSource* source = nullptr;
  uint64_t start = 0;     // in the joined stream
  uint64_t recorded = 0;  // its recorded size
  uint64_t present = 0;   // bytes still present (<= recorded)
};

// Reads exactly count bytes at offset inside the volume; past the present bytes fails with
// "a header runs past the end of the volume".
Result<Bytes> read_volume_bytes(const RarVolume& volume, uint64_t offset, uint64_t count);

// One file header as read.
struct RarFileHeader {
  std::string name;
  std::optional<uint32_t> crc32;
  bool unix_host = false;
  uint32_t attributes = 0;
  uint64_t volume = 0;
  uint64_t header_offset = 0;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
  uint64_t unpacked_size = 0;
  uint64_t dictionary_size = 0;
  std::optional<uint64_t> modified;  // a file time
  uint8_t modified_ns = 0;           // nanoseconds below its 100 ns units
  std::optional<crypt::PasswordCheckData> password_check;
  bool rar5 = false;
  bool folder = false, split_before = false, split_after = false, encrypted = false, link = false,
       solid = false, stored = false, known_method = true;

  // What the decoding needs beyond the listing.
  Bytes raw;                 // RAR 1.5-4.x: the whole header; RAR 5: from its type field to its end
  uint8_t unpack_version = 0;  // RAR 1.5-4.x UNP_VER; RAR 5 compression algorithm version
  std::optional<crypt::Salt8> salt8;  // RAR 1.5-4.x file salt
  crypt::Salt16 salt16{};             // RAR 5 encryption record
  crypt::Block16 iv{};
  uint8_t kdf_count = 0;
  uint64_t crypt_flags = 0;  // RAR 5: 0x0002 the checksums are MAC'd
  std::optional<std::array<uint8_t, 32>> blake2;  // RAR 5 BLAKE2sp hash record
};

enum class Tri { Unknown, Yes, No };

// The headers of a RAR set as read, volume after volume.
struct RarHeaders {
  std::vector<RarFileHeader> headers;
  crypt::Rar5KeyCache rar5_keys;
  crypt::Rar3KeyCache rar3_keys;
  bool solid = false;
  bool more_volumes = false;
  bool old_format = false;
  bool password_proven = false;
  Tri headers_encrypted = Tri::Unknown;
  // The first volume taken as whole without an end of archive header (RAR 1.5-2.x).
  std::optional<uint64_t> unterminated_volume;
};

Result<void> read_rar_volume_headers(const RarVolume& volume, uint64_t index,
                                     const std::optional<std::string>& password, RarHeaders& headers);

// --- internals of the reader, shared by the two generations --------------------------------
Error header_error(std::string text);
bool is_io_error(const Error& e);
Result<void> encryption_agreement(RarHeaders& headers, uint64_t index, bool encrypted);
Result<void> read_rar5_volume(const RarVolume& volume, uint64_t index,
                              const std::optional<std::string>& password, RarHeaders& headers);

struct HeaderBlock {
  Bytes bytes;             // from the header-size field to the end of the header
  size_t type_offset = 0;  // where the type field starts
  uint64_t next = 0;       // position after the block
};

// Reads one RAR 5 header block at pos, decrypting it with key when given.
Result<HeaderBlock> decrypt_header(const RarVolume& volume, uint64_t pos, const crypt::Key32* key);

// A cursor over header bytes reading RAR 5 numbers.
struct Cursor {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  Result<uint64_t> vint();
  Result<uint8_t> byte();
  Result<std::span<const uint8_t>> take(size_t n);
  size_t left() const { return bytes.size() - pos; }
};

struct CryptRecord {
  uint64_t version = 0;
  uint64_t flags = 0;
  uint8_t kdf_count = 0;
  crypt::Salt16 salt{};
  size_t after_salt = 0;
};
Result<CryptRecord> read_crypt_record(std::span<const uint8_t> bytes);
Result<std::optional<crypt::PasswordCheckData>> read_password_check(std::span<const uint8_t> bytes, size_t pos,
                                                                    uint64_t flags, uint8_t kdf_count,
                                                                    const crypt::Salt16& salt);
struct FoundCrypt {
  crypt::Salt16 salt{};
  crypt::Block16 iv{};
  uint8_t kdf_count = 0;
};
Result<std::optional<FoundCrypt>> find_crypt_record(std::span<const uint8_t> extra);
Result<RarFileHeader> parse_rar5_file_header(uint64_t index, uint64_t header_flags,
                                             std::span<const uint8_t> fields, std::span<const uint8_t> extra);

// --- the set -------------------------------------------------------------------------------

// A file's packed data in one volume. A RAR 5 piece of an encrypted file is encrypted on its
// own, from the salt and IV of that volume's header; RAR 1.5-4.x pieces continue the first
// piece's stream.
struct Range {
  uint64_t offset = 0;
  uint64_t length = 0;
  crypt::Salt16 salt16{};
  uint8_t kdf_count = 0;
  crypt::Block16 iv{};
  std::optional<crypt::Salt8> salt8;

  static Range of(const RarFileHeader& h) {
    return Range{h.data_offset, h.data_size, h.salt16, h.kdf_count, h.iv, h.salt8};
  }
};

// One file of a set after its split headers are merged.
struct RarFile {
  std::vector<Range> ranges;
  RarFileHeader first;  // the first header (name, flags, sizes, crypt data)
  uint64_t first_volume = 0;
  uint64_t last_volume = 0;
  Bytes last_raw;  // the raw bytes of the file's last header (RAR 5: its checksums live there)

  const std::string& name() const { return first.name; }
  // The name as messages show it: the entry's path, with '/' between its parts.
  std::string shown_name() const;
  uint64_t packed_length() const {
    uint64_t n = 0;
    for (const Range& r : ranges) n += r.length;
    return n;
  }
};

// Merges split headers into files (the line-up checks of the set).
Result<std::vector<RarFile>> merge_headers(const std::vector<RarFileHeader>& headers, bool resumed);
// Refusals of what cannot be extracted, each rule over all files before the next.
Result<void> refuse_unsupported(const std::vector<RarFile>& files);
Result<archive::Entry> header_to_entry(const RarFile& file);
// The path of a file as an entry would show it, or none when the path rule rejects it.
std::optional<archive::RelPath> entry_path(const std::string& name, bool rar5);

}  // namespace corvexia::rar

namespace corvexia::rar {

// Opens a fresh reader of the set's joined bytes.
using SourceFactory = std::function<Result<std::unique_ptr<ByteSource>>()>;

// The format object of an opened RAR set.
class RarFormat final : public archive::ArchiveFormat {
 public:
  std::vector<RarFile> files;
  std::optional<std::string> password;
  SourceFactory open_source;
  bool solid = false;
  bool old_format = false;
  // A volume without an end of archive header: the set may be cut short.
  std::optional<std::string> unterminated_volume;
  storage::StoragePtr storage;  // may be empty in tests

  Result<std::unique_ptr<archive::Extractor>> make_extractor(uint32_t threads) const override;
  Result<std::optional<archive::RawSpan>> raw_span(const archive::Unit& unit) const override;
  bool decodes_serially() const override { return true; }
  std::optional<std::string> in_place_refusal() const override;
  archive::PasswordCheck password_check_kind() const override;
  Result<void> verify_password() const override;

  // Keys of this opening, shared by its extractors.
  const crypt::Rar3Key& rar3_key(const crypt::Salt8& salt) const;
  crypt::Key32 rar5_key(const crypt::Salt16& salt, uint8_t kdf_count) const;
  crypt::Key32 rar5_hash_key(const crypt::Salt16& salt, uint8_t kdf_count) const;

 private:
  mutable std::mutex keys_mutex_;
  mutable crypt::Rar3KeyCache rar3_keys_;
  mutable crypt::Rar5KeyCache rar5_keys_;
  mutable std::map<std::pair<crypt::Salt16, uint8_t>, crypt::Key32> rar5_hash_keys_;
};

// The part of open_rar_set after the current length is known, over any byte source.
// volumes: each live volume's path, start and recorded size.
Result<archive::OpenedFormat> assemble_rar_set(const std::vector<storage::Part>& volumes, uint64_t current_length,
                                               SourceFactory open_source, bool resumed,
                                               const std::optional<std::string>& password,
                                               storage::StoragePtr storage);

Result<std::unique_ptr<archive::Extractor>> make_rar_extractor(const RarFormat& format);
// How many decoder handles this process has opened.
uint64_t driver_opens();

}  // namespace corvexia::rar

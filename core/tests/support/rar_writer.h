// A test-only writer of stored (method 0) RAR 1.5-4.x and RAR 5 volumes, for header edge cases
// that no real archiver produces on purpose.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvexia::test {

using Bytes = std::vector<uint8_t>;

struct Rar4Entry {
  std::string name{};
  Bytes data{};
  uint16_t flags = 0;        // extra HEAD_FLAGS: 0x0001/0x0002 split, 0x0004 encrypted, 0x00E0 folder
  uint8_t host = 2;          // 3 = Unix
  uint32_t attributes = 0x20;
  uint8_t unpack_version = 29;
  uint8_t method = 0x30;     // stored
  uint16_t head_size_override = 0;  // writes this HEAD_SIZE (with a matching checksum)
  std::optional<uint32_t> crc{};      // FILE_CRC, else the CRC-32 of data
  std::optional<uint32_t> unpacked{}; // UNP_SIZE, else the size of data
  std::optional<std::array<uint8_t, 8>> salt{};  // the file's salt (flag 0x0400), after the name
};

struct Rar4Volume {
  std::vector<Rar4Entry> entries{};
  uint16_t main_flags = 0;   // 0x0001 volume, 0x0008 solid, 0x0080 encrypted headers
  bool end = true;           // write the end-of-archive header
  bool more_volumes = false; // its "more volumes follow" bit
  bool second_main = false;
  bool main = true;
  // Encrypted headers: every header after the main header is encrypted with this password,
  // behind its own salt (and the main header gets flag 0x0080).
  std::optional<std::string> header_password{};
};

Bytes write_rar4(const Rar4Volume& v);

// The RAR 1.5-4.x AES-128 key and IV of a password and salt, with a standard SHA-1 (the same as
// the format's for passwords of up to 28 UTF-16 units).
struct Rar3TestKey {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 16> iv{};
};
Rar3TestKey rar3_test_key(std::u16string_view password, const std::array<uint8_t, 8>& salt);
// Data encrypted as RAR 1.5-4.x encrypt a file's packed data: AES-128-CBC, zero padded to whole
// blocks. password: ASCII.
Bytes rar3_encrypt(const std::string& password, const std::array<uint8_t, 8>& salt, Bytes data);

struct Rar5Entry {
  std::string name{};
  Bytes data{};
  uint64_t header_flags = 0;      // 0x0008 split before, 0x0010 split after
  uint64_t file_flags = 0x0004;   // 0x0001 folder, 0x0004 CRC present, 0x0008 unknown size
  uint64_t compression = 0;       // compression information (stored, version 0)
  uint64_t host = 0;              // 1 = Unix
  uint64_t attributes = 0x20;
  bool redirect = false;          // a redirection (link) record
  std::optional<uint8_t> crypt_kdf{};  // an encryption record with this KDF count
  std::optional<std::string> password{};  // with crypt_kdf: data encrypted (AES-256-CBC, zero padded)
  uint8_t iv_byte = 0x11;              // every byte of the record's IV (its salt is all 0x11)
  uint64_t crypt_version = 0;
  std::optional<uint32_t> crc{};      // the CRC field, else the CRC-32 of data
  std::optional<uint64_t> unpacked{}; // the unpacked size, else the size of data
};

struct Rar5Volume {
  std::vector<Rar5Entry> entries{};
  uint64_t archive_flags = 0;            // 0x0001 volume, 0x0002 number present, 0x0004 solid
  uint64_t volume_number = 0;
  bool end = true;
  bool more_volumes = false;
  bool quick_open = false;               // a locator and a QO record copying every file header
  int quick_open_corrupt_byte = -1;      // flips this byte of the first cached copy
  bool encryption_header_after_main = false;
  std::optional<uint8_t> encryption_header_kdf{};  // an archive encryption header (no check data)
  uint64_t encryption_header_version = 0;
};

Bytes write_rar5(const Rar5Volume& v);

}  // namespace corvexia::test

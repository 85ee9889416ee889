// Tar header records: the 512-byte headers, GNU long-name (L) and long-link (K) records and pax
// extended headers (x) merged into the entry that follows them, and the rules that turn one
// entry's headers into an Entry. Shared by the plain tar scan and the compressed-tar stepping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "archive/archive.h"
#include "util/error.h"

namespace corvexia::tar {

inline constexpr size_t kBlock = 512;
// The most that one entry's header records (extension records and their data) may take.
inline constexpr size_t kMaxHeaderRecords = 1048576;

// What scan_header_records finds in the bytes collected so far.
struct EndRecord {};
struct NeedMore {
  size_t bytes = 0;
};
struct RecordsComplete {
  size_t length = 0;  // bytes of the entry's records, its own header included
};
using ScanResult = std::variant<EndRecord, NeedMore, RecordsComplete>;

// Walks the collected bytes in 512-byte records: the end record, how many more bytes are needed,
// or the length of one entry's complete header records. Pax global headers ('g') count among the
// records of the entry after them; global headers followed by the end record are the end.
Result<ScanResult> scan_header_records(std::span<const std::byte> collected);

// Reads one entry's header records from the reader's position; none at the end of the archive.
Result<std::optional<std::vector<std::byte>>> read_header_records(storage::StorageReader& reader);

// The pax keywords of the global extended headers ('g') met so far, by keyword. They apply to
// every later entry, under that entry's own pax records; a later global header replaces the
// keywords it names, and one with an empty value removes it. A global `path` or `size` cannot
// describe more than one entry and is not applied.
using PaxGlobals = std::map<std::string, std::string>;
// Whether the records are whole pax global headers and nothing else.
bool only_global_headers(std::span<const std::byte> records);
// The globals as pax records ("<length> <keyword>=<value>\n", in keyword order), and back.
std::string pax_globals_text(const PaxGlobals& globals);
Result<PaxGlobals> parse_pax_globals(std::string_view text);

// One entry's header records, merged.
struct TarHeader {
  std::string name;                      // full path bytes (long name, pax path or ustar prefix/name)
  std::string own_name;                  // the main header's own name (ustar prefix and name)
  std::optional<std::string> link_name;  // long link, pax linkpath or the header's link name
  char type = '0';
  uint64_t size = 0;                     // effective size: pax over base-256 over octal
  std::optional<uint32_t> mode;
  std::optional<int64_t> mtime;          // seconds since 1970, pax over the header field
  bool pax_sparse = false;               // pax records of a GNU sparse file
  std::optional<std::string> sparse_name;  // a GNU sparse file's own name (GNU.sparse.name)
  std::string uname, gname;              // owner names, pax over the header fields
  uint64_t uid = 0, gid = 0;             // owner numbers of the header fields
};

// Parses one entry's complete records (as scan_header_records delimited them). Global headers
// among them are merged into `globals` (the globals of the archive so far, kept by the caller
// from one entry to the next), which then apply to the entry.
Result<TarHeader> parse_header_records(std::span<const std::byte> records, PaxGlobals* globals = nullptr);

// An entry made from its headers.
struct TarItem {
  archive::Entry entry;
  std::optional<std::vector<std::byte>> inline_data;  // a symbolic link's target bytes
  uint64_t data_size = 0;                             // the header's size
};

// The entry rules and refusals; none for an entry that is skipped (a folder whose name leaves
// nothing inside the destination).
Result<std::optional<TarItem>> make_item(const TarHeader& header);

// Whether bytes read as the start of a tar: a header whose checksum holds, or the zero block that
// ends an empty archive.
bool starts_like_tar(std::span<const std::byte> bytes);

// Gives each hard link among the entries the size of the entry it names (a file or a symbolic
// link, the last one of that path), 0 when there is none.
void size_hard_links(const std::vector<archive::Entry*>& entries);

// size rounded up to a multiple of 512, or none on overflow.
std::optional<uint64_t> round_block(uint64_t size);
// Seconds since 1970 as a file time, none when not representable.
std::optional<archive::FileTime> file_time_from_unix(int64_t seconds);
// A file time as seconds since 1970, rounded down.
int64_t unix_from_file_time(archive::FileTime time);
// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A name as the headers record it, as text, piece by piece between the '/' separators: a piece that
// is valid UTF-8 as it is, any other read as Latin-1 (ISO 8859-1, each byte the character of that
// number), which keeps distinct names distinct. A pax hdrcharset record changes nothing: names it
// marks as binary are bytes all the same, and a name it says is UTF-8 but is not is read likewise.
std::string name_text(std::string_view bytes);

}  // namespace corvexia::tar

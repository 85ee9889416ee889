/*
 * Turns raw tar header blocks into archive entries and converts the names, numbers and times they
 * hold. A caller feeds collected bytes to scan_header_records until it reports a complete set,
 * passes that set to parse_header_records, and gives the result to make_item, which decides
 * whether the entry is accepted, skipped or refused. Once the whole list exists, size_hard_links
 * fills in the sizes of hard links. Pax global records are the one state carried between entries:
 * the caller owns them and must parse headers in archive order, since each global header changes
 * what later entries inherit.
 */
#include "archive/tar/tar_header.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

#include "util/utf8.h"

namespace corvexia::tar {

namespace {

// Byte offsets and widths inside a header block. kNumLen is the width of the size and time fields;
// mode and checksum are read as 8 bytes.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kSize = 124, kMtime = 136, kChecksum = 148, kNumLen = 12;
constexpr size_t kType = 156, kLink = 157, kLinkLen = 100, kMagic = 257, kVersion = 263;
constexpr size_t kPrefix = 345, kPrefixLen = 155;
constexpr size_t kUid = 108, kGid = 116, kIdLen = 8, kUname = 265, kGname = 297, kOwnerLen = 32;

Error headers_error(std::string text) { return Error::msg(std::move(text)).context("reading the tar headers"); }

// The view points into rec, which must outlive it and hold at least at + len bytes.
std::string_view field(std::span<const std::byte> rec, size_t at, size_t len) {
  return {reinterpret_cast<const char*>(rec.data()) + at, len};
}

// A text field up to its first NUL.
std::string c_string(std::string_view f) { return std::string(f.substr(0, f.find('\0'))); }

bool is_zero_block(std::span<const std::byte> rec) {
  return std::all_of(rec.begin(), rec.end(), [](std::byte b) { return b == std::byte{0}; });
}

char type_of(std::span<const std::byte> rec) { return static_cast<char>(rec[kType]); }

// These blocks describe the entry that follows them and carry data of their own: GNU long name and
// long link, and pax records for one entry or for all later ones.
bool is_extension(char type) { return type == 'L' || type == 'K' || type == 'x' || type == 'g'; }

// A numeric field: octal digits (leading blanks, ending at a NUL or blank), or GNU base-256 when
// the first byte's high bit is set. Signed so that base-256 times before 1970 can be read.
std::optional<__int128> parse_number(std::string_view f) {
  // The field must not be empty, as its first byte is read unchecked.
  const auto first = static_cast<unsigned char>(f[0]);
  if (first & 0x80) {
    // Two's complement over the field with the marker bit removed (at most 95 bits).
    unsigned __int128 raw = first & 0x7F;
    for (size_t i = 1; i < f.size(); ++i) raw = (raw << 8) | static_cast<unsigned char>(f[i]);
    // A 12-byte field has 7 + 8 * 11 = 95 value bits, which fits in 128. If all its bytes are
    // 0xFF, raw is 2^95 - 1, and taking away 2^95 gives -1.
    const unsigned width = 7 + 8 * static_cast<unsigned>(f.size() - 1);
    if (first & 0x40) return static_cast<__int128>(raw) - (static_cast<__int128>(1) << width);
    return static_cast<__int128>(raw);
  }
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
  size_t j = i;
  __int128 v = 0;
  while (j < f.size() && f[j] >= '0' && f[j] <= '7') {
    v = v * 8 + (f[j] - '0');
    // Checked after each digit, so v stays small enough that the next multiplication by 8 cannot
    // overflow.
    if (v > std::numeric_limits<uint64_t>::max()) return std::nullopt;
    ++j;
  }
  // A field of blanks and NULs has no value, which differs from 0; callers decide what that means.
  if (j == i) return std::nullopt;
  // After the digits just blanks and NULs may follow: "0000644" with a NUL gives 420, while "12x"
  // is refused.
  for (size_t k = j; k < f.size(); ++k)
    if (f[k] != ' ' && f[k] != '\0') return std::nullopt;
  return v;
}

// Stricter than the size handling for the entry itself in parse_header_records: a blank field is
// refused here, because the size of an extension record decides where the next header starts.
Result<uint64_t> parse_size_field(std::span<const std::byte> rec) {
  auto v = parse_number(field(rec, kSize, kNumLen));
  if (!v || *v < 0 || *v > std::numeric_limits<uint64_t>::max())
    return fail(headers_error("an entry size is invalid"));
  return static_cast<uint64_t>(*v);
}

// Adds up the whole block with the checksum field counted as eight blanks, as it was when the sum
// was made. Some writers summed signed chars, so either sum is accepted: a byte 0xC3 adds 195 to
// one and -61 to the other.
Result<void> check_checksum(std::span<const std::byte> rec) {
  auto stored = parse_number(field(rec, kChecksum, 8));
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum && i < kChecksum + 8;
    const auto u = in_field ? static_cast<unsigned char>(' ') : std::to_integer<unsigned char>(rec[i]);
    unsigned_sum += u;
    signed_sum += in_field ? ' ' : static_cast<signed char>(u);
  }
  if (!stored || (*stored != unsigned_sum && *stored != signed_sum))
    return fail(headers_error("a header's checksum does not match"));
  return {};
}

// The version is compared too, because the GNU format has a similar magic but no path prefix at
// kPrefix; joining those bytes to the name would spoil it.
bool is_ustar(std::span<const std::byte> rec) {
  return field(rec, kMagic, 6) == std::string_view("ustar\0", 6) && field(rec, kVersion, 2) == "00";
}

// POSIX ustar or the GNU format ("ustar  "): both have the owner names.
bool has_owner_names(std::span<const std::byte> rec) { return field(rec, kMagic, 5) == "ustar"; }

std::string header_name(std::span<const std::byte> rec) {
  std::string name = c_string(field(rec, kName, kNameLen));
  if (is_ustar(rec)) {
    std::string prefix = c_string(field(rec, kPrefix, kPrefixLen));
    // A prefix "a/b" and a name "c.txt" give "a/b/c.txt".
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  return name;
}

// pax records "<length> <key>=<value>\n".
Result<std::vector<std::pair<std::string, std::string>>> parse_pax(std::string_view data) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < data.size()) {
    if (data[at] == '\0') break;  // some writers pad the record data with NULs
    // The length counts the whole record, its own digits and the newline included. In "12
    // path=a.b\n" the space is at 2, the record is 12 bytes long and the body is the 9 bytes after
    // the space.
    size_t space = data.find(' ', at);
    uint64_t len = 0;
    // The number must fill all the text before the space. One too large for 64 bits leaves len at
    // 0 and is refused with it. The last two tests keep the record inside data and beyond its own
    // prefix, so the cuts below stay in range.
    if (space == std::string_view::npos ||
        std::from_chars(data.data() + at, data.data() + space, len).ptr != data.data() + space || len == 0 ||
        len > data.size() - at || len <= space - at + 1)  // the length must cover "<digits> "
      return fail(headers_error("a pax extended header is malformed"));
    std::string_view rec = data.substr(at, len);
    std::string_view body = rec.substr(space - at + 1);
    if (body.empty() || body.back() != '\n') return fail(headers_error("a pax extended header is malformed"));
    body.remove_suffix(1);
    // Splits at the first '=', so a value may contain more of them. It may also contain newlines,
    // since the length and not the newline ends a record.
    size_t eq = body.find('=');
    if (eq == std::string_view::npos) return fail(headers_error("a pax extended header is malformed"));
    out.emplace_back(std::string(body.substr(0, eq)), std::string(body.substr(eq + 1)));
    at += len;
  }
  return out;
}

// A finite decimal number of seconds, rounded down.
std::optional<int64_t> parse_pax_time(std::string_view v) {
  bool negative = false;
  size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
  size_t digits_start = i;
  __int128 whole = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    whole = whole * 10 + (v[i] - '0');
    // One above the int64 maximum is let through because it is the magnitude of the int64 minimum;
    // the final range check refuses it when positive.
    if (whole > (__int128)std::numeric_limits<int64_t>::max() + 1) return std::nullopt;
    ++i;
  }
  bool any = i > digits_start;
  bool fraction = false;
  if (i < v.size() && v[i] == '.') {
    ++i;
    size_t f0 = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      // Zeros do not count as a fraction, so "-1.0" stays -1.
      if (v[i] != '0') fraction = true;
      ++i;
    }
    any = any || i > f0;
  }
  // At least one digit is needed on either side of the point, and nothing may follow: ".5" gives
  // 0, while "." and "5s" are refused.
  if (!any || i != v.size()) return std::nullopt;
  // Rounding down moves a negative time with a fraction one further from zero: "-1.5" gives -2,
  // "1.5" gives 1.
  __int128 s = negative ? -whole - (fraction ? 1 : 0) : whole;
  if (s < std::numeric_limits<int64_t>::min() || s > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(s);
}

// Words for the refusal message in make_item. An empty result makes it print the type's number
// instead.
std::string_view type_word(char type) {
  switch (type) {
    case '3': return "Char";
    case '4': return "Block";
    case '6': return "Fifo";
    case 'L': return "GNULongName";
    case 'K': return "GNULongLink";
    case 'x': return "XHeader";
    default: return {};
  }
}

}  // namespace

// Needs one whole block. A zero block counts as well, since an archive without entries starts with
// its end record.
bool starts_like_tar(std::span<const std::byte> bytes) {
  if (bytes.size() < kBlock) return false;
  const auto first = bytes.first(kBlock);
  return is_zero_block(first) || check_checksum(first).has_value();
}

// Gives each hard link the size of the entry it points to, wherever that entry stands in the list.
// The entries are changed in place and not owned.
void size_hard_links(const std::vector<archive::Entry*>& entries) {
  using archive::EntryKind;
  // The link targets (files and symbolic links) sorted by path as views; among entries of one
  // path the last keeps its place last.
  std::vector<const archive::Entry*> files;
  for (const archive::Entry* e : entries)
    if (archive::can_be_hard_link_target(e->kind)) files.push_back(e);
  // Stability matters: entries with equal paths keep their archive order, and the lookup below
  // relies on it.
  std::ranges::stable_sort(files, {}, [](const archive::Entry* e) -> const archive::RelPath& { return e->path; });
  for (archive::Entry* e : entries) {
    if (e->kind.tag != EntryKind::HardLink) continue;
    // upper_bound lands just past the last entry with the target's path, so the one before it is
    // the latest. With paths a, b, b and target b it returns the end, and the second b is used. A
    // target that is not in the list gives size 0.
    auto after = std::ranges::upper_bound(files, e->kind.target, {},
                                          [](const archive::Entry* f) -> const archive::RelPath& { return f->path; });
    const bool found = after != files.begin() && (*std::prev(after))->path == e->kind.target;
    e->size = found ? (*std::prev(after))->size : 0;
  }
}

// Rounds up to a whole block: 0 stays 0, 1 gives 512 and 700 gives 1024. Sizes so near the maximum
// that the addition would wrap give no value.
std::optional<uint64_t> round_block(uint64_t size) {
  if (size > std::numeric_limits<uint64_t>::max() - (kBlock - 1)) return std::nullopt;
  return (size + kBlock - 1) / kBlock * kBlock;
}

std::optional<archive::FileTime> file_time_from_unix(int64_t seconds) {
  // A file time counts 10000000 ticks per second. The product can exceed 64 bits, hence the wide
  // type; a result below 0 or above the int64 maximum gives no value.
  __int128 t = static_cast<__int128>(archive::kUnixEpochAsFileTime) + static_cast<__int128>(seconds) * 10000000;
  if (t < 0 || t > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<archive::FileTime>(t);
}

int64_t unix_from_file_time(archive::FileTime time) {
  const __int128 d = static_cast<__int128>(time) - archive::kUnixEpochAsFileTime;
  __int128 q = d / 10000000;
  // Division cuts toward zero, so times before 1970 need this step to round down: one tick before
  // the epoch gives q = 0 with a remainder, and becomes -1.
  if (d % 10000000 != 0 && d < 0) --q;
  return static_cast<int64_t>(q);
}

// Copies valid UTF-8 and puts U+FFFD in place of each byte that does not start a valid sequence.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The first byte tells the sequence length; 0 marks a byte that cannot start one, such as a
    // continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written longer than needed, values above 0x10FFFF and surrogates. C0 80
    // decodes to 0 in two bytes, which is below 0x80, so it is not accepted.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, not by len, so a valid character right after a broken sequence is
      // kept: E2 82 41 gives two replacements and then "A".
      ++i;
    }
  }
  return out;
}

std::string name_text(std::string_view bytes) { return util::name_bytes_as_text(bytes, "/"); }

// Works out from the bytes collected so far how many more are needed. It keeps no state and starts
// at the front on each call, so the caller must pass everything collected for this entry.
// Checksums are left to parse_header_records.
Result<ScanResult> scan_header_records(std::span<const std::byte> collected) {
  size_t at = 0;
  for (;;) {
    if (collected.size() - at < kBlock) return ScanResult(NeedMore{kBlock - (collected.size() - at)});
    auto rec = collected.subspan(at, kBlock);
    if (is_zero_block(rec)) {
      // Global headers may stand alone before the end, as they belong to no single entry. A long
      // name or pax record for one entry may not.
      if (at == 0 || only_global_headers(collected.first(at))) return ScanResult(EndRecord{});
      return fail("reading the tar headers: a long-name or pax record has no entry after it");
    }
    if (!is_extension(type_of(rec))) return ScanResult(RecordsComplete{at + kBlock});
    uint64_t size = CVX_TRY(parse_size_field(rec));
    auto rounded = round_block(size);
    // The rounded size is tested by itself first, so that the sum after it cannot wrap. The limit
    // bounds what a caller collects for one entry.
    if (!rounded || *rounded > kMaxHeaderRecords || at + kBlock + *rounded > kMaxHeaderRecords)
      return fail("reading the tar headers: an entry's header records exceed 1 MiB");
    const size_t next = at + kBlock + static_cast<size_t>(*rounded);
    if (collected.size() < next) return ScanResult(NeedMore{next - collected.size()});
    at = next;
  }
}

// Expects the extension records of one entry followed by its own header, and nothing after that.
// Global records found here are merged into *globals and stay for later calls; with a null pointer
// they last for this call alone.
Result<TarHeader> parse_header_records(std::span<const std::byte> records, PaxGlobals* globals) {
  PaxGlobals local;
  PaxGlobals& global = globals != nullptr ? *globals : local;
  TarHeader h;
  std::optional<std::string> long_name, long_link;
  std::vector<std::pair<std::string, std::string>> pax;
  size_t at = 0;
  while (at + kBlock <= records.size()) {
    auto rec = records.subspan(at, kBlock);
    CVX_TRY(check_checksum(rec));
    const char type = type_of(rec);
    if (!is_extension(type)) {
      // Bytes after the entry's own header mean the input is not one entry's records; it ends in
      // the error at the bottom.
      if (at + kBlock != records.size()) break;
      h.type = type;
      h.own_name = header_name(rec);
      // A GNU long name wins over a pax path, which wins over the header's name. own_name keeps
      // the header's version in all cases.
      h.name = long_name ? *long_name : h.own_name;
      std::string link = c_string(field(rec, kLink, kLinkLen));
      if (long_link) {
        h.link_name = *long_link;
      } else if (!link.empty()) {
        h.link_name = link;
      }
      auto size = parse_number(field(rec, kSize, kNumLen));
      if (!size || *size < 0 || *size > std::numeric_limits<uint64_t>::max()) {
        // An empty size field reads as 0; anything else that is not a number is refused.
        std::string_view f = field(rec, kSize, kNumLen);
        if (!std::all_of(f.begin(), f.end(), [](char c) { return c == ' ' || c == '\0'; }))
          return fail(headers_error("an entry size is invalid"));
        size = 0;
      }
      h.size = static_cast<uint64_t>(*size);
      // Mode, time and owner numbers are not needed to find the data, so an unreadable one is
      // passed over and not treated as an error, unlike the size.
      if (auto m = parse_number(field(rec, kMode, 8)); m && *m >= 0 && *m <= std::numeric_limits<uint32_t>::max())
        h.mode = static_cast<uint32_t>(*m);
      if (auto t = parse_number(field(rec, kMtime, kNumLen));
          t && *t >= std::numeric_limits<int64_t>::min() && *t <= std::numeric_limits<int64_t>::max())
        h.mtime = static_cast<int64_t>(*t);
      for (auto [offset, id] : {std::pair{kUid, &h.uid}, std::pair{kGid, &h.gid}}) {
        if (auto v = parse_number(field(rec, offset, kIdLen)); v && *v >= 0 && *v <= std::numeric_limits<uint64_t>::max())
          *id = static_cast<uint64_t>(*v);
      }
      if (has_owner_names(rec)) {
        h.uname = c_string(field(rec, kUname, kOwnerLen));
        h.gname = c_string(field(rec, kGname, kOwnerLen));
      }
      // The global records first, so that the entry's own records override them.
      auto apply = [&](const auto& list, bool from_global) -> Result<void> {
        // The first readable mtime in a list wins, while for other keys a later record replaces an
        // earlier one. The flag starts afresh for each list, so the entry's own time still
        // replaces a global one.
        bool time_taken = false;
        for (const auto& [key, value] : list) {
          if (key == "path") {
            // A global path is ignored, since it would give all later entries the same name.
            if (!from_global && !long_name) h.name = value;
          } else if (key == "linkpath") {
            if (long_link) continue;
            // An empty value takes away the link name read from the header.
            if (value.empty()) h.link_name.reset(); else h.link_name = value;
          } else if (key == "size") {
            if (from_global) continue;
            uint64_t v = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), v);
            // The whole value must be a decimal number in range. A wrong size would misplace every
            // header after this entry, so it is refused rather than ignored.
            if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size())
              return fail(headers_error("an entry size is invalid"));
            h.size = v;
          } else if (key == "mtime" && !time_taken) {
            if (auto t = parse_pax_time(value)) {
              h.mtime = *t;
              time_taken = true;
            }
          } else if (key == "uid" || key == "gid") {
            uint64_t v = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), v);
            if (!value.empty() && r.ec == std::errc() && r.ptr == value.data() + value.size())
              (key == "uid" ? h.uid : h.gid) = v;
          } else if (key == "uname") {
            h.uname = value;
          } else if (key == "gname") {
            h.gname = value;
          } else if (key.starts_with("GNU.sparse.") || key == "SUN.holesdata") {
            h.pax_sparse = true;
            // The file's own name; the header's is a placeholder beside it.
            if (key == "GNU.sparse.name" && !from_global) h.sparse_name = value;
          }
        }
        return {};
      };
      CVX_TRY(apply(global, true));
      CVX_TRY(apply(pax, false));
      return h;
    }
    const uint64_t size = CVX_TRY(parse_size_field(rec));
    auto rounded = round_block(size);
    // The loop condition guarantees that a full block remains at this point, so the subtraction
    // cannot wrap.
    if (!rounded || *rounded > records.size() - at - kBlock) return fail(headers_error("an entry is incomplete"));
    std::string_view data(reinterpret_cast<const char*>(records.data()) + at + kBlock, static_cast<size_t>(size));
    if (type == 'L') {
      long_name = c_string(data);
    } else if (type == 'K') {
      long_link = c_string(data);
    } else if (type == 'g') {
      for (auto& [key, value] : CVX_TRY(parse_pax(data))) {
        // An empty value cancels a global record set earlier, so the stored records have no empty
        // values.
        if (value.empty()) global.erase(key); else global[key] = std::move(value);
      }
    } else {
      auto records_here = CVX_TRY(parse_pax(data));
      // Several pax headers before one entry add up, in order, and are applied once its own header
      // has been read.
      pax.insert(pax.end(), records_here.begin(), records_here.end());
    }
    at += kBlock + static_cast<size_t>(*rounded);
  }
  return fail("reading the tar headers: an entry is incomplete");
}

// Writes the records in the form parse_pax reads, so that parse_pax_globals can restore them.
std::string pax_globals_text(const PaxGlobals& globals) {
  std::string out;
  for (const auto& [key, value] : globals) {
    const size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
    // The length includes its own digits, so it is raised until both sides agree. For path=ab the
    // body is 9; a length of 10 has two digits and would need 11, and 11 fits.
    size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    out += std::to_string(length) + " " + key + "=" + value + "\n";
  }
  return out;
}

Result<PaxGlobals> parse_pax_globals(std::string_view text) {
  PaxGlobals out;
  for (auto& [key, value] : CVX_TRY(parse_pax(text))) out[std::move(key)] = std::move(value);
  return out;
}

// True when the bytes are one or more complete global headers with matching checksums and nothing
// else. Empty input gives false, so callers test for it themselves; damaged or cut-off records
// also give false, not an error.
bool only_global_headers(std::span<const std::byte> records) {
  size_t at = 0;
  while (at + kBlock <= records.size()) {
    auto rec = records.subspan(at, kBlock);
    if (type_of(rec) != 'g' || !check_checksum(rec)) return false;
    auto size = parse_size_field(rec);
    auto rounded = size ? round_block(*size) : std::nullopt;
    if (!rounded || *rounded > records.size() - at - kBlock) return false;
    at += kBlock + static_cast<size_t>(*rounded);
  }
  return at > 0 && at == records.size();
}

// An empty optional means that the entry is to be skipped, which happens for a folder without a
// usable path. Other entries that cannot be accepted refuse the whole archive.
Result<std::optional<TarItem>> make_item(const TarHeader& h) {
  const std::string name = name_text(h.name);
  // Entries of a kind this reader cannot write refuse the archive as unsupported, not as damaged.
  const auto refused = [](std::string text) { return fail(unsupported(Error::msg(std::move(text)))); };
  TarItem item;
  item.data_size = h.size;
  archive::Entry& e = item.entry;
  switch (h.type) {
    case '0': case '\0': case '7':
      // The stored data of a sparse file is not its plain content, so copying it as it stands
      // would write a wrong file.
      if (h.pax_sparse) {
        return refused(fmt::format("'{}' is a sparse file, which is not supported",
                                   h.sparse_name ? name_text(*h.sparse_name) : name));
      }
      e.kind = archive::EntryKind::file();
      e.size = h.size;
      break;
    case '5':
      e.kind = archive::EntryKind::folder();
      break;
    case '2': {
      std::string target = name_text(h.link_name.value_or(""));
      auto* p = reinterpret_cast<const std::byte*>(target.data());
      // The target text becomes the entry's data and its byte count the size; without a link name
      // both are empty.
      item.inline_data.emplace(p, p + target.size());
      e.kind = archive::EntryKind::symlink();
      e.size = target.size();
      break;
    }
    case '1': {
      std::optional<archive::RelPath> target;
      if (h.link_name) {
        target = archive::safe_relative_path(name_text(*h.link_name), archive::Separators::Slash);
      }
      // A missing link name is refused in the same way as one that gives no relative path. The
      // size of an accepted link is set later by size_hard_links.
      if (!target) return failf("hard link '{}' points outside the destination folder; extraction refused", name);
      e.kind = archive::EntryKind::hard_link(std::move(*target));
      break;
    }
    case 'S':
      return refused(fmt::format("'{}' is a sparse file, which is not supported", name));
    default: {
      std::string_view word = type_word(h.type);
      // The type is printed as a number because it may not be a printable character: 'V' is shown
      // as 86.
      if (word.empty())
        return refused(fmt::format("'{}' is an entry of unknown type {}, which cannot be created", name,
                                   static_cast<unsigned>(static_cast<unsigned char>(h.type))));
      return refused(fmt::format("'{}' is a {} entry, which cannot be created", name, word));
    }
  }
  // POSIX tar names separate folders with '/' only; a backslash is part of a name.
  auto path = archive::safe_relative_path(name, archive::Separators::Slash);
  if (!path) {
    if (e.kind.tag == archive::EntryKind::Folder) return std::optional<TarItem>();
    return fail(archive::error_outside_destination(name));
  }
  e.path = std::move(*path);
  // A time outside the range of a file time leaves the entry without one.
  if (h.mtime) e.modified = file_time_from_unix(*h.mtime);
  e.mode = h.mode;
  return std::optional<TarItem>(std::move(item));
}

}  // namespace corvexia::tar

// The new index of a restored archive, per format: what turns the archive cut at committed_len
// into a standard archive that lists exactly the entries still in it.
#include <cstring>
#include <map>

#include "archive/sevenz/sevenz.h"
#include "restore/restore.h"
#include "archive/tar/tar_header.h"
#include "util/crc32.h"

namespace corvexia::restore {

namespace {

using archive::RelPath;
using Bytes = std::vector<std::byte>;

uint16_t get16(std::span<const std::byte> b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint16_t>(b[at]) | static_cast<uint16_t>(b[at + 1]) << 8);
}
uint32_t get32(std::span<const std::byte> b, size_t at) {
  return static_cast<uint32_t>(get16(b, at)) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}
uint64_t get64(std::span<const std::byte> b, size_t at) {
  return static_cast<uint64_t>(get32(b, at)) | static_cast<uint64_t>(get32(b, at + 4)) << 32;
}

void put(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

// --- ZIP ---------------------------------------------------------------------------------------

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;

std::unexpected<Error> zip_damaged() {
  return fail("the saved ZIP index is damaged. Run extract to complete the extraction");
}

// The local header offset of the directory record at `at` (fixed part, name and extra inside t).
std::optional<uint64_t> local_offset(std::span<const std::byte> t, size_t at) {
  const uint32_t offset = get32(t, at + 42);
  if (offset != 0xFFFFFFFFu) return offset;
  const size_t name_len = get16(t, at + 28);
  const size_t extra_len = get16(t, at + 30);
  std::span<const std::byte> extra = t.subspan(at + 46 + name_len, extra_len);
  if (extra.size() < 4) return std::nullopt;
  size_t skip = 0;
  if (get32(t, at + 24) == 0xFFFFFFFFu) skip += 8;
  if (get32(t, at + 20) == 0xFFFFFFFFu) skip += 8;
  for (size_t p = 0; p + 4 <= extra.size();) {
    const uint16_t id = get16(extra, p);
    const size_t size = get16(extra, p + 2);
    if (p + 4 + size > extra.size()) return std::nullopt;
    if (id == 1) {
      if (size < skip + 8) return std::nullopt;
      return get64(extra, p + 4 + skip);
    }
    p += 4 + size;
  }
  return std::nullopt;
}

Result<RebuiltIndex> rebuild_zip(const storage::SavedTail& tail, uint64_t committed_len) {
  std::span<const std::byte> t = tail.bytes;
  if (t.size() < 22) return zip_damaged();
  std::optional<size_t> end;
  for (size_t p = t.size() - 22;; --p) {
    if (get32(t, p) == kEndSig && p + 22 + get16(t, p + 20) <= t.size()) {
      end = p;
      break;
    }
    if (p == 0) break;
  }
  if (!end) return zip_damaged();

  bool had_zip64 = false;
  uint64_t dir_size = 0;
  uint64_t dir_offset = 0;
  size_t dir_end = 0;
  if (*end >= 20 && get32(t, *end - 20) == kLocatorSig) {
    had_zip64 = true;
    const size_t locator = *end - 20;
    if (locator < 56) return zip_damaged();
    std::optional<size_t> record;
    for (size_t p = locator - 56;; --p) {
      if (get32(t, p) == kEnd64Sig && get64(t, p + 4) == locator - p - 12) {
        record = p;
        break;
      }
      if (p == 0) break;
    }
    if (!record) return zip_damaged();
    dir_size = get64(t, *record + 40);
    dir_offset = get64(t, *record + 48);
    dir_end = *record;
  } else {
    dir_size = get32(t, *end + 12);
    dir_offset = get32(t, *end + 16);
    dir_end = *end;
  }
  if (dir_size > dir_end) return zip_damaged();
  const size_t dir_begin = dir_end - static_cast<size_t>(dir_size);
  const uint64_t found_at = tail.offset + dir_begin;
  if (found_at < dir_offset) return zip_damaged();
  // Data in front of the ZIP data proper (a stub) moves every recorded offset by the same amount.
  const uint64_t shift = found_at - dir_offset;
  if (committed_len < shift) return zip_damaged();

  Bytes out;
  uint64_t count = 0;
  for (size_t p = dir_begin; p < dir_end;) {
    if (p + 46 > t.size() || get32(t, p) != kCentralSig) return zip_damaged();
    const size_t length = 46 + size_t{get16(t, p + 28)} + get16(t, p + 30) + get16(t, p + 32);
    if (p + length > t.size()) return zip_damaged();
    auto local = local_offset(t, p);
    if (!local) return zip_damaged();
    if (*local < committed_len - shift) {
      out.insert(out.end(), t.begin() + static_cast<ptrdiff_t>(p), t.begin() + static_cast<ptrdiff_t>(p + length));
      ++count;
    }
    p += length;
  }
  const uint64_t size = out.size();
  const uint64_t offset = committed_len - shift;
  const bool many = count >= 0xFFFF;
  if (many || size >= 0xFFFFFFFFu || offset >= 0xFFFFFFFFu || had_zip64) {
    put(out, kEnd64Sig, 4);
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, count, 8);
    put(out, count, 8);
    put(out, size, 8);
    put(out, offset, 8);
    put(out, kLocatorSig, 4);
    put(out, 0, 4);
    put(out, offset + size, 8);
    put(out, 1, 4);
  }
  put(out, kEndSig, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, many ? 0xFFFF : count, 2);
  put(out, many ? 0xFFFF : count, 2);
  put(out, std::min<uint64_t>(size, 0xFFFFFFFFu), 4);
  put(out, std::min<uint64_t>(offset, 0xFFFFFFFFu), 4);
  const uint16_t comment = get16(t, *end + 20);
  put(out, comment, 2);
  out.insert(out.end(), t.begin() + static_cast<ptrdiff_t>(*end + 22),
             t.begin() + static_cast<ptrdiff_t>(*end + 22 + comment));
  return RebuiltIndex{std::move(out), {}};
}

// --- 7z ----------------------------------------------------------------------------------------

Result<RebuiltIndex> rebuild_7z(storage::StorageReader& reader, uint64_t committed_len) {
  auto header = sevenz::read_header(sevenz::read_at(reader), reader.stream_length(), std::u16string());
  if (!header) return failf("reading the saved 7z header: {}", header.error().error.chain());
  auto written = CVX_TRY(sevenz::rebuild_header(*header, committed_len));
  RebuiltIndex out;
  out.index = std::move(written.header);
  out.patches.push_back(Patch{0, Bytes(written.start_header.begin(), written.start_header.end())});
  return out;
}

// --- TAR ---------------------------------------------------------------------------------------

constexpr size_t kBlock = 512;

// An octal field of `width` bytes: width - 1 digits and a NUL.
void octal(Bytes& header, size_t at, size_t width, uint64_t value) {
  for (size_t i = width - 1; i-- > 0;) {
    header[at + i] = static_cast<std::byte>('0' + (value & 7));
    value >>= 3;
  }
  header[at + width - 1] = std::byte{0};
}

void text(Bytes& header, size_t at, size_t width, std::string_view s) {
  // An empty name has no data pointer to copy from.
  if (!s.empty()) std::memcpy(header.data() + at, s.data(), std::min(width, s.size()));
}

// What a hard-link header takes over from the entry it links to.
struct LinkedEntry {
  std::string name;         // the target's name as its header records it
  uint32_t mode = 0644;
  int64_t mtime = 0;        // a hard link is another name of the same file, so it has its time
  uint64_t uid = 0, gid = 0;
  std::string uname, gname;
};

// An octal field holds width - 1 digits; a value that does not fit is written as 0.
uint64_t fitting(uint64_t value, size_t width) { return value < (uint64_t{1} << (3 * (width - 1))) ? value : 0; }

// A GNU header with every numeric field written as octal digits.
Bytes gnu_header(std::string_view name, char type, uint64_t size, std::string_view link, const LinkedEntry& from = {}) {
  Bytes h(kBlock, std::byte{0});
  text(h, 0, 100, name);
  octal(h, 100, 8, from.mode & 07777);
  octal(h, 108, 8, fitting(from.uid, 8));
  octal(h, 116, 8, fitting(from.gid, 8));
  octal(h, 124, 12, size);
  octal(h, 136, 12, from.mtime < 0 ? 0 : fitting(static_cast<uint64_t>(from.mtime), 12));
  h[156] = static_cast<std::byte>(type);
  text(h, 157, 100, link);
  text(h, 257, 8, std::string_view("ustar  \0", 8));
  if (from.uname.size() <= 32) text(h, 265, 32, from.uname);
  if (from.gname.size() <= 32) text(h, 297, 32, from.gname);
  octal(h, 329, 8, 0);   // device major
  octal(h, 337, 8, 0);   // device minor
  std::memset(h.data() + 148, ' ', 8);
  uint64_t sum = 0;
  for (std::byte b : h) sum += static_cast<uint8_t>(b);
  octal(h, 148, 7, sum);
  h[155] = std::byte{' '};
  return h;
}

// A name longer than its field goes first in a record of its own (type 'L' for the path, 'K'
// for the link name), NUL-terminated and padded to whole blocks.
void long_name(Bytes& out, char type, std::string_view name) {
  if (name.size() <= 100) return;
  LinkedEntry record;
  record.mode = 0;
  Bytes h = gnu_header("././@LongLink", type, name.size() + 1, {}, record);
  out.insert(out.end(), h.begin(), h.end());
  const size_t padded = (name.size() + 1 + kBlock - 1) / kBlock * kBlock;
  const size_t start = out.size();
  out.resize(start + padded, std::byte{0});
  std::memcpy(out.data() + start, name.data(), name.size());
}

// The headers of the links' targets among the entries still in the archive, by path. The archive
// opened as it stands a moment ago, so a header that cannot be read only leaves the rest unknown.
std::map<RelPath, LinkedEntry> linked_entries(storage::StorageReader& reader, uint64_t committed_len,
                                             std::span<const LinkBack> links) {
  std::map<RelPath, LinkedEntry> out;
  for (const LinkBack& link : links) out.emplace(link.target, LinkedEntry{});
  if (out.empty()) return out;
  tar::PaxGlobals globals;
  for (uint64_t p = 0; p < committed_len;) {
    if (!reader.seek_to(p)) break;
    auto records = tar::read_header_records(reader);
    if (!records || !*records) break;
    auto header = tar::parse_header_records(**records, &globals);
    if (!header) break;
    const auto rounded = tar::round_block(header->size);
    if (!rounded) break;
    p += (*records)->size() + *rounded;
    auto item = tar::make_item(*header);
    if (!item || !*item) continue;
    auto it = out.find((*item)->entry.path);
    if (it == out.end()) continue;
    it->second = LinkedEntry{header->name, header->mode.value_or(0644), header->mtime.value_or(0),
                             header->uid,  header->gid,                 header->uname,
                             header->gname};
  }
  return out;
}

Result<RebuiltIndex> rebuild_tar(storage::StorageReader& reader, uint64_t committed_len,
                                 std::span<const LinkBack> links) {
  const std::map<RelPath, LinkedEntry> linked = linked_entries(reader, committed_len, links);
  Bytes out;
  for (const LinkBack& link : links) {
    const std::string path = link.path.str();
    const LinkedEntry& from = linked.at(link.target);
    // The target as its own header names it, where that reads back as the same path.
    const bool raw_fits =
        archive::safe_relative_path(tar::name_text(from.name), archive::Separators::Slash) == link.target;
    const std::string target = raw_fits ? from.name : link.target.str();
    if (path.empty() || target.empty()) {
      return fail(Error::msg("an empty name cannot be written").context(fmt::format("writing the tar entry for '{}'", path)));
    }
    long_name(out, 'K', target);
    long_name(out, 'L', path);
    Bytes h = gnu_header(path, '1', 0, target, from);
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(out.size() + 2 * kBlock, std::byte{0});
  return RebuiltIndex{std::move(out), {}};
}

// --- RAR ---------------------------------------------------------------------------------------

// A variable-length integer of 7-bit groups, low group first; none when it runs past the bytes.
std::optional<uint64_t> vint(std::span<const std::byte> b, size_t& at) {
  uint64_t value = 0;
  for (int shift = 0; at < b.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<uint8_t>(b[at++]);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

Result<RebuiltIndex> rebuild_rar(storage::StorageReader& reader, const std::vector<storage::Part>& parts,
                                 uint64_t committed_len) {
  const storage::Part* last = nullptr;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->start < committed_len) {
      last = &*it;
      break;
    }
  }
  // The numbered pieces of a cut file hold one volume, which starts in the first piece.
  if (last && storage::parse_numbered_name(parts.front().path)) last = &parts.front();
  if (!last) return fail("nothing of the archive is left to restore");
  std::array<std::byte, 16> head{};
  CVX_TRY(reader.seek_to(last->start));
  if (CVX_TRY(reader.read_full(head)) != head.size()) return fail("failed to fill whole buffer");
  auto starts_with = [&](std::initializer_list<uint8_t> sig) {
    size_t i = 0;
    for (uint8_t c : sig)
      if (static_cast<uint8_t>(head[i++]) != c) return false;
    return true;
  };
  auto encrypted = [&] {
    return failf("{} has encrypted file names, and restore cannot rebuild such an archive. Run extract with the "
                 "password to complete the extraction instead",
                 last->path.string());
  };
  Bytes out;
  if (starts_with({'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00})) {
    size_t at = 8 + 4;  // the main header's CRC
    if (!vint(head, at)) return fail("a header is cut short");
    auto type = vint(head, at);
    if (!type) return fail("a header is cut short");
    if (*type == 4) return encrypted();
    const std::array<std::byte, 4> body{std::byte{0x03}, std::byte{0x05}, std::byte{0x00}, std::byte{0x00}};
    put(out, util::crc32(body), 4);
    out.insert(out.end(), body.begin(), body.end());
  } else if (starts_with({'R', 'a', 'r', '!', 0x1A, 0x07, 0x00})) {
    if ((static_cast<uint8_t>(head[10]) & 0x80) != 0) return encrypted();
    const std::array<std::byte, 5> body{std::byte{0x7B}, std::byte{0x00}, std::byte{0x40}, std::byte{0x07},
                                        std::byte{0x00}};
    put(out, util::crc32(body) & 0xFFFF, 2);
    out.insert(out.end(), body.begin(), body.end());
  } else {
    return failf("{} is not a RAR volume", last->path.string());
  }
  return RebuiltIndex{std::move(out), {}};
}

}  // namespace

Result<RebuiltIndex> rebuild_index(std::string_view format, const std::vector<storage::Part>& parts,
                                   std::shared_ptr<const storage::SavedTail> tail, uint64_t committed_len,
                                   std::span<const LinkBack> links) {
  if (format == "zip") return rebuild_zip(*tail, committed_len);
  if (format != "7z" && format != "rar" && format != "tar")
    return failf("unknown archive format '{}' in the journal", format);
  // The archive as it was when the extraction started: its index comes from the saved tail.
  storage::StorageReader reader(std::make_shared<const std::vector<storage::Part>>(parts), nullptr, std::move(tail));
  if (format == "tar") return rebuild_tar(reader, committed_len, links);
  if (format == "7z") return rebuild_7z(reader, committed_len);
  return rebuild_rar(reader, parts, committed_len);
}

}  // namespace corvexia::restore

/*
 * Checks the parts of an opened archive against the CRC-32 values in an SFV list lying beside its
 * first part. verify_sfv tries the candidate lists in order and takes the first that names at
 * least one part. It then checks that the listed volumes of the set exist and that each part has a
 * checksum, and only after that reads the parts in full. List text and part names both pass
 * through utf8_lossy, so they are compared in the same form. The flag kept in the storage makes
 * later calls return at once after a success.
 */
#include "archive/sfv.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <span>

#include "platform/platform.h"
#include "archive/sfv_internal.h"
#include "util/crc32.h"

namespace corvexia::archive::sfv {

namespace {

constexpr size_t kReadChunk = 128 * 1024;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Changes only A to Z, whatever the locale. Bytes of multi-byte UTF-8 characters pass through as
// they are, so names that differ in the case of a non-ASCII letter stay different.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i] of valid UTF-8; sets len to its byte count.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the text is shortened to the bytes left, so the loop below
  // does not read past it.
  len = std::min(len, s.size() - i);
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C2 A0, 0xC2 gives 2, and (2 << 6) | 0x20 is 0xA0, the no-break space.
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    size_t len = 0;
    if (!is_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so the last character is
    // decoded and removed whole.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    if (!is_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// A checksum: an optional '+', then hexadecimal digits whose value fits in 32 bits.
std::optional<uint32_t> parse_checksum(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(v);
    // Testing after each digit also keeps the 64-bit value from overflowing on long input. Leading
    // zeros are accepted, so 000000001 gives 1, while 100000000 is refused at its ninth digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The last component of a name written with '/' or '\' (and maybe a drive such as "C:"); the
// text as it stands when it has none (it ends with "..").
std::string last_component(std::string_view name) {
  std::string_view rest = name;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    rest.remove_prefix(2);
  }
  std::string_view last;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t sep = rest.find_first_of("/\\", pos);
    std::string_view comp = rest.substr(pos, sep == std::string_view::npos ? sep : sep - pos);
    // Empty and "." components are skipped, so a trailing separator does not lose the name:
    // "dir\a.rar\" still gives "a.rar".
    if (!comp.empty() && comp != ".") last = comp;
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  if (last.empty() || last == "..") return std::string(name);
  return std::string(last);
}

// Yields none for blank lines, ';' comments and lines without a valid checksum, which parse_sfv
// then skips without an error.
std::optional<SfvEntry> parse_line(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == ';') return std::nullopt;
  // Splitting at the last blank lets names hold spaces: "my file.rar 1A2B3C4D" gives "my file.rar"
  // and 0x1A2B3C4D.
  size_t split = line.find_last_of(" \t");
  if (split == std::string_view::npos) return std::nullopt;
  auto crc = parse_checksum(trim(line.substr(split + 1)));
  if (!crc) return std::nullopt;
  std::string_view name = trim(line.substr(0, split));
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return SfvEntry{last_component(name), *crc};
}

// The text before the last ".part" when a non-empty run of digits follows it.
std::optional<std::string> part_style_base(std::string_view s) {
  auto split = storage::split_part_suffix(s);
  if (!split || !all_digits(split->second)) return std::nullopt;
  return std::move(split->first);
}

// The file name of a path as text.
std::string name_text(const fs::path& path) { return detail::utf8_lossy(path.filename().native()); }

// A bare file name has an empty parent path, which becomes "." so that names can be joined to it.
fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The bytes of a candidate list, or none when it is not a regular file or cannot be read. A file
// larger than any list is not read either: it is passed over like an unreadable one.
Result<std::optional<std::string>> read_candidate(const fs::path& path) {
  // Checked before opening: opening a pipe or device could block.
  auto meta = platform::stat_path(path, true);
  if (!meta || meta->type != platform::FileType::Regular) return std::nullopt;
  if (meta->size > detail::kMaxListSize) return std::nullopt;
  auto file = platform::File::open_read(path);
  if (!file) return std::nullopt;
  // Checked again on the open handle, because the path may have come to name something else since
  // the first check.
  auto opened = file->info();
  if (!opened || opened->type != platform::FileType::Regular) return std::nullopt;

  std::string text;
  std::vector<std::byte> chunk(64 * 1024);
  for (;;) {
    auto n = file->read(chunk);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    // The file may have grown since it was measured: never hold more than the limit.
    if (text.size() + *n > detail::kMaxListSize) return std::nullopt;
    text.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return text;
}

// Returns the first match, so when a list names a file twice the earlier checksum counts. The
// pointer is valid only while the vector is unchanged.
const SfvEntry* entry_named(const std::vector<SfvEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (equal_ignoring_ascii_case(e.name, name)) return &e;
  }
  return nullptr;
}

bool names_any(const std::vector<SfvEntry>& entries, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return entry_named(entries, n) != nullptr; });
}

// Reads a part whole and answers its CRC-32, adding every chunk to the read counter.
Result<uint32_t> part_crc(const fs::path& path, std::span<std::byte> buf, const CancelCheck& cancel,
                          std::atomic<uint64_t>& read) {
  auto file = CVX_TRY_CTX(platform::File::open_read(path),
                          "opening {} to verify CRC-32. Nothing was modified", path.string());
  util::Crc32 crc;
  for (;;) {
    // Tested before each read, so a cancel takes effect within one chunk rather than at the end of
    // a part.
    if (cancel && cancel()) return fail("SFV verification cancelled. Nothing was modified");
    auto n = file.read(buf);
    if (!n) {
      // EPIPE counts as the end of the data: the CRC then covers the bytes read up to that point.
      if (n.error().os_code() == EPIPE) break;
      return fail(std::move(n).error().context(
          fmt::format("reading {}. Nothing was modified", path.string())));
    }
    if (*n == 0) break;
    crc.update(buf.first(*n));
    read.fetch_add(*n);
  }
  return crc.value();
}

}  // namespace

namespace detail {

// Copies valid UTF-8 unchanged and replaces the rest, so comparing the result with the input tells
// whether the input was valid; candidate_lists relies on this.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // The second-byte bounds refuse overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4). A byte that cannot start a sequence leaves len at 0 and is
    // replaced alone.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    // On a break, j stays at the offending byte, which is then examined afresh: E2 82 41 becomes
    // one replacement character followed by "A".
    size_t j = i + 1;
    for (size_t k = 1; k < len && j < s.size(); ++k, ++j) {
      auto c = static_cast<unsigned char>(s[j]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    }
    if (len != 0 && j - i == len) {
      out.append(s.substr(i, len));
    } else {
      // The longest valid start of a sequence becomes one replacement character.
      out.append(kReplacement);
    }
    i = j;
  }
  return out;
}

// Gives the paths in the order they are tried, whether or not they exist. For "x.part1.rar" they
// are "x.part1.rar.sfv", "x.part1.sfv" (twice, by two routes) and "x.sfv".
std::vector<fs::path> candidate_lists(const fs::path& first) {
  const fs::path folder = folder_of(first);
  std::vector<fs::path> out;
  if (first.has_filename()) out.push_back(folder / (first.filename().native() + ".sfv"));
  out.push_back(fs::path(first).replace_extension("sfv"));
  const std::string name = first.filename().native();
  if (utf8_lossy(name) == name) {
    size_t last = name.rfind('.');
    if (last != std::string::npos) {
      out.push_back(folder / (name.substr(0, last) + ".sfv"));
      // With the only dot at position 0, last - 1 would wrap round and search the whole name
      // again.
      size_t second = last == 0 ? std::string::npos : name.rfind('.', last - 1);
      if (second != std::string::npos) out.push_back(folder / (name.substr(0, second) + ".sfv"));
    }
  }
  return out;
}

// Decides by name alone, ignoring ASCII case, whether a listed file is a volume of the set that
// starts with `first`. "a.001" takes in "a.002", "a.part1.rar" takes in "a.part02.rar", and
// "a.rar" takes in "a.r00" up to "a.z99". With any other extension only the name itself matches.
bool belongs_to_set(std::string_view first, std::string_view name) {
  const std::string f = ascii_lowered(first);
  const std::string n = ascii_lowered(name);
  if (n == f) return true;
  size_t dot = f.rfind('.');
  if (dot == std::string::npos || f.size() - dot - 1 != 3) return false;
  const std::string_view stem = std::string_view(f).substr(0, dot);
  const std::string_view ext = std::string_view(f).substr(dot + 1);
  const std::string_view nv = n;
  const bool same_stem_and_dot =
      nv.size() == stem.size() + 4 && nv.starts_with(stem) && nv[stem.size()] == '.';
  if (all_digits(ext)) return same_stem_and_dot && all_digits(nv.substr(stem.size() + 1));
  if (ext != "rar") return false;
  // A part-style first volume is settled here, so "a.part1.rar" does not take in "a.part1.r00".
  if (auto base = part_style_base(stem)) {
    if (!nv.ends_with(".rar")) return false;
    auto other = part_style_base(nv.substr(0, nv.size() - 4));
    return other && *other == *base;
  }
  if (!same_stem_and_dot) return false;
  // The length test above guarantees exactly three characters here, which the indexing below
  // needs.
  std::string_view suffix = nv.substr(stem.size() + 1);
  return suffix[0] >= 'r' && suffix[0] <= 'z' && is_ascii_digit(suffix[1]) &&
         is_ascii_digit(suffix[2]);
}

}  // namespace detail

std::vector<SfvEntry> parse_sfv(std::string_view raw) {
  // Converted before parsing because trim expects valid UTF-8. The line views point into this
  // string, so it has to live until the loop ends.
  const std::string text = detail::utf8_lossy(raw);
  std::vector<SfvEntry> out;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto entry = parse_line(line)) out.push_back(std::move(*entry));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Returns the list's path once every part matches, and none when there was nothing to check:
// already checked, no parts, or no list naming a part. A missing volume, a missing checksum, a
// mismatch, a read failure or a cancel is an error.
Result<std::optional<fs::path>> verify_sfv(storage::Storage& storage, const CancelCheck& cancel) {
  if (storage.sfv_checked()) return std::nullopt;
  const auto& parts = storage.parts();
  if (parts.empty()) return std::nullopt;
  const fs::path& first = parts.front().path;
  const fs::path folder = folder_of(first);
  const std::string first_name = name_text(first);
  std::vector<std::string> part_names;
  part_names.reserve(parts.size());
  // Kept in the same order as parts, since the checksum loop uses one index for both.
  for (const auto& p : parts) part_names.push_back(name_text(p.path));

  std::optional<fs::path> list;
  std::vector<SfvEntry> entries;
  for (const auto& candidate : detail::candidate_lists(first)) {
    auto text = CVX_TRY(read_candidate(candidate));
    if (!text) continue;
    auto parsed = parse_sfv(*text);
    if (names_any(parsed, part_names)) {
      list = candidate;
      entries = std::move(parsed);
      break;
    }
  }
  if (!list) return std::nullopt;
  const std::string list_name = name_text(*list);

  // Every volume the list gives for this set is there, opened or at least on disk.
  for (const auto& e : entries) {
    // A list may also cover unrelated files; those are ignored, even when absent.
    if (!detail::belongs_to_set(first_name, e.name)) continue;
    bool is_part = std::any_of(part_names.begin(), part_names.end(), [&](const std::string& n) {
      return equal_ignoring_ascii_case(n, e.name);
    });
    // A volume that is on disk but not among the opened parts passes on existence alone; its
    // checksum is not computed.
    if (!is_part && !platform::exists(folder / e.name)) {
      return failf("{} listed in {} is missing. Nothing was modified", e.name, list_name);
    }
  }
  // Every part has a checksum.
  for (const auto& n : part_names) {
    if (!entry_named(entries, n)) {
      return failf("{} has no checksum in {}. Nothing was modified", n, list_name);
    }
  }

  auto progress = storage.progress();
  // Without a progress object from the storage, a local one gives part_crc a counter to add to.
  if (!progress) progress = std::make_shared<storage::ReadProgress>();
  uint64_t total = 0;
  for (const auto& p : parts) total += p.size;
  progress->read.store(0);
  progress->total.store(total);

  std::vector<std::byte> buf(kReadChunk);
  for (size_t i = 0; i < parts.size(); ++i) {
    // The lookup cannot give null here, because the loop above has already returned for a part
    // without an entry.
    const SfvEntry& expected = *entry_named(entries, part_names[i]);
    uint32_t computed = CVX_TRY(part_crc(parts[i].path, buf, cancel, progress->read));
    if (computed != expected.crc) {
      return failf(
          "{} does not match its CRC-32 in {} (expected {:08x}, computed {:08x}). Nothing was "
          "modified",
          part_names[i], list_name, expected.crc, computed);
    }
  }
  // Set only after the last part has matched, so a failed or cancelled run leaves the flag alone
  // and the next call checks again.
  storage.set_sfv_checked(true);
  return list;
}

}  // namespace corvexia::archive::sfv

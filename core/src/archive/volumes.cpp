// Volume names of archive sets (RAR part style and old style, numbered pieces) and discovery
// of a set's files from its first volume.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/storage.h"
#include "util/utf8.h"

namespace corvexia::storage {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Changes ASCII letters only and keeps the length, so an offset found in the lowered copy also
// fits the original name. parse_volume_name relies on this when it cuts prefixes.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Decimal digits to a value; none when empty, not all digits, or beyond 64 bits.
std::optional<uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying: v * 10 + d fits in 64 bits exactly when v is at most (UINT64_MAX -
    // d) / 10.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// How many numbers past the first missing piece are looked at for a piece further on.
constexpr uint64_t kMissingPieceLookahead = 8;

std::string padded(uint64_t n, size_t width) {
  std::string s = std::to_string(n);
  // Pads but never cuts: with width 2, 7 becomes "07" and 100 stays "100".
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

// The path in the same folder whose file name is `name`.
fs::path sibling(const fs::path& path, std::string_view name) {
  return path.parent_path() / fs::path(std::string(name));
}

// Appends to the raw path string, because the path operator / would put a separator before the
// suffix.
fs::path with_suffix(const fs::path& prefix, std::string_view suffix) {
  return fs::path(prefix.native() + std::string(suffix));
}

}  // namespace

// Splits at the last ".part", so "a.part1.part02" gives "a.part1" and "02". The search is
// case-sensitive, so the caller passes lowered text.
std::optional<std::pair<std::string, std::string>> split_part_suffix(std::string_view text) {
  size_t at = text.rfind(".part");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, at)), std::string(text.substr(at + 5))};
}

std::optional<VolumeName> parse_volume_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (!util::valid_utf8(name)) return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string lower = ascii_lower(name);
  std::string_view ext = std::string_view(lower).substr(dot + 1);
  if (ext.size() != 3) return std::nullopt;

  VolumeName out;
  // Digits do not count against upper case, so "R00" is upper case and "r00" is not.
  // rar_volume_path uses the flag to build sibling names in the same case. The extension is known
  // to be three bytes long here.
  out.upper_case = true;
  for (size_t k = name.size() - 3; k < name.size(); ++k) {
    if (is_lower(name[k])) out.upper_case = false;
  }

  if (ext == "rar") {
    if (auto split = split_part_suffix(std::string_view(lower).substr(0, dot))) {
      const std::string& digits = split->second;
      // Something other than digits after ".part", as in "x.partial.rar", is no part number, and
      // the name falls through to the old style.
      if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
        auto n = parse_u64(digits);
        // Part numbers start at 1 while indexes start at 0, so "part03" gives index 2 with width
        // 2, and part 0 is refused.
        if (!n || *n == 0) return std::nullopt;
        out.naming = VolumeNaming::PartStyle;
        out.index = *n - 1;
        out.width = digits.size();
        out.prefix = sibling(path, std::string_view(name).substr(0, split->first.size()));
        return out;
      }
    }
    out.naming = VolumeNaming::OldStyle;
    out.index = 0;
    out.prefix = sibling(path, std::string_view(name).substr(0, dot));
    return out;
  }
  if (ext[0] >= 'r' && ext[0] <= 'z' && is_digit(ext[1]) && is_digit(ext[2])) {
    out.naming = VolumeNaming::OldStyle;
    // The .rar file is index 0, so .r00 is 1, .r99 is 100, .s00 is 101 and .z99 is 900.
    out.index = static_cast<uint64_t>(ext[0] - 'r') * 100 +
                static_cast<uint64_t>((ext[1] - '0') * 10 + (ext[2] - '0')) + 1;
    out.prefix = sibling(path, std::string_view(name).substr(0, dot));
    // An extension such as .s01 proves little by itself, so the name counts as a volume only when
    // the matching .rar file is on disk.
    if (!volume_exists(out, 0)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<VolumeName> recognise_rar_volume(const fs::path& path) {
  auto name = parse_volume_name(path);
  if (!name) return std::nullopt;
  // A plain .rar file with no .r00 beside it is a single archive, not a set. Part style names pass
  // without a look at the disk.
  if (name->naming == VolumeNaming::OldStyle && name->index == 0 && !volume_exists(*name, 1)) {
    return std::nullopt;
  }
  return name;
}

std::optional<fs::path> rar_volume_path(const VolumeName& name, uint64_t index) {
  std::string suffix;
  if (name.naming == VolumeNaming::PartStyle) {
    // The part number is index + 1, which would wrap to 0 for the largest index.
    if (index == UINT64_MAX) return std::nullopt;
    suffix = ".part" + padded(index + 1, name.width) + ".rar";
  } else if (index == 0) {
    suffix = ".rar";
  } else if (index <= 900) {
    suffix = ".";
    suffix += static_cast<char>('r' + (index - 1) / 100);
    suffix += padded((index - 1) % 100, 2);
  } else {
    return std::nullopt;
  }
  if (name.upper_case) suffix = ascii_upper(suffix);
  return with_suffix(name.prefix, suffix);
}

bool volume_exists(const VolumeName& name, uint64_t index) {
  auto path = rar_volume_path(name, index);
  return path && platform::exists(*path);
}

std::optional<NumberedName> parse_numbered_name(const fs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string_view digits = std::string_view(name).substr(dot + 1);
  if (digits.size() < 3) return std::nullopt;
  // The rest of the name must hold another dot, so "a.7z.001" is a numbered piece and "photo.001"
  // is not.
  if (std::string_view(name).substr(0, dot).find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  auto n = parse_u64(digits);
  if (!n) return std::nullopt;
  return NumberedName{sibling(path, std::string_view(name).substr(0, dot)), digits.size(), *n};
}

fs::path numbered_volume_path(const fs::path& prefix, size_t width, uint64_t n) {
  return with_suffix(prefix, "." + padded(n, width));
}

// RAR naming is tried before numbered pieces, and a path that fits neither comes back unchanged.
// The returned file need not exist.
fs::path first_volume_path(const fs::path& path) {
  if (auto rar = recognise_rar_volume(path)) {
    if (auto first = rar_volume_path(*rar, 0)) return *first;
  }
  if (auto numbered = parse_numbered_name(path)) {
    return numbered_volume_path(numbered->prefix, numbered->width, 1);
  }
  return path;
}

std::optional<fs::path> volume_path(const fs::path& first, uint64_t i) {
  if (i == 0) return first;
  // Uses the parser and not recognise_rar_volume, so a lone .rar still yields the name of its next
  // volume, whether or not that file exists.
  if (auto rar = parse_volume_name(first)) return rar_volume_path(*rar, i);
  if (auto numbered = parse_numbered_name(first)) {
    if (i == UINT64_MAX) return std::nullopt;
    return numbered_volume_path(numbered->prefix, numbered->width, i + 1);
  }
  return std::nullopt;
}

// Takes count as the number of pieces found without a gap. With count 3, piece 004 is the missing
// one and 005 to 012 are looked for; the result pairs the missing path with the first later one
// that exists.
std::optional<std::pair<fs::path, fs::path>> piece_after_gap(const fs::path& first, uint64_t count) {
  const auto numbered = parse_numbered_name(first);
  if (!numbered || numbered->number != 1 || count == 0 || count == UINT64_MAX) return std::nullopt;
  const uint64_t missing = count + 1;
  // The test against 0 ends the loop should the number wrap past the 64-bit maximum.
  for (uint64_t later = missing + 1; later != 0 && later <= missing + kMissingPieceLookahead; ++later) {
    fs::path found = numbered_volume_path(numbered->prefix, numbered->width, later);
    if (platform::exists(found)) {
      return std::pair{numbered_volume_path(numbered->prefix, numbered->width, missing), std::move(found)};
    }
  }
  return std::nullopt;
}

Result<StoragePtr> open_volumes(const fs::path& path, bool writable) {
  std::vector<fs::path> paths{path};
  if (auto rar = recognise_rar_volume(path)) {
    if (rar->index != 0) {
      return failf("{} is not the first volume. Open {} instead", path.string(),
                   rar_volume_path(*rar, 0)->string());
    }
    // Ends at the first missing file, or when rar_volume_path has no further name to give, as
    // after index 900 in the old style.
    for (uint64_t i = 1;; ++i) {
      auto next = rar_volume_path(*rar, i);
      if (!next || !platform::exists(*next)) break;
      paths.push_back(std::move(*next));
    }
  } else if (auto numbered = parse_numbered_name(path)) {
    if (numbered->number != 1) {
      return failf("{} is not the first part. Open {} instead", path.string(),
                   numbered_volume_path(numbered->prefix, numbered->width, 1).string());
    }
    // The first missing number ends the set; what lies beyond a gap is not part of it.
    for (uint64_t n = 2; n != 0; ++n) {
      fs::path next = numbered_volume_path(numbered->prefix, numbered->width, n);
      if (!platform::exists(next)) break;
      paths.push_back(std::move(next));
    }
  }
  std::vector<Part> parts;
  parts.reserve(paths.size());
  // Each part starts where the one before it ends: sizes 100 and 50 give starts 0 and 100. The
  // order of paths therefore decides the layout of the joined archive.
  uint64_t start = 0;
  for (fs::path& p : paths) {
    // One file that cannot be examined fails the whole set, since the starts of later parts depend
    // on its size.
    auto info = CVX_TRY_CTX(platform::stat_path(p, true), "reading {}", p.string());
    parts.push_back(Part{std::move(p), start, info.size});
    start += info.size;
  }
  return open_parts(std::move(parts), writable);
}

}  // namespace corvexia::storage

#include "journal/folders.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "platform/platform.h"
#include "platform/tree.h"
#include "util/crc32.h"
#include "util/json_record.h"
#include "util/paths.h"

namespace corvexia::journal::folders {

namespace {

namespace js = util::json;

// 100-nanosecond units between 1601-01-01 and 1970-01-01, the range limit of a recorded time.
constexpr __int128 kEpochAsFileTime = 116444736000000000LL;

std::string shown(const fs::path& path) { return path.string(); }

Result<Folder> read_folder(const js::Value& v) {
  static constexpr std::array<js::Field, 3> kFields{
      {{"path", js::Presence::Required}, {"mode", js::Presence::ObjectOptional}, {"mtime", js::Presence::ObjectOptional}}};
  Folder folder;
  CVX_TRY(js::read_record(v, {"struct Folder", kFields}, [&](size_t i, const js::Value& f) -> Result<void> {
    if (i == 0) {
      folder.path = CVX_TRY(js::read_path(f)).native();
    } else if (f.is_null()) {
      // null reads as absent
    } else if (i == 1) {
      folder.mode = CVX_TRY(js::read_u32(f));
    } else {
      auto pair = CVX_TRY(js::read_tuple(f, 2, "a tuple of size 2"));
      folder.mtime = FolderTime{CVX_TRY(js::read_i64(pair[0])), CVX_TRY(js::read_u32(pair[1]))};
    }
    return {};
  }));
  return folder;
}

Result<std::vector<Folder>> parse_folders(std::string_view text) {
  const js::Value tree = CVX_TRY(js::parse(text));
  std::vector<Folder> folders;
  CVX_TRY(js::read_sequence(tree, [&](const js::Value& e) -> Result<void> {
    folders.push_back(CVX_TRY(read_folder(e)));
    return {};
  }));
  return folders;
}

// A recorded path joins an entry's components with '/'; a backslash inside one (a tar name) is
// part of its name.
std::vector<std::string_view> components(const std::string& path) {
  return util::plain_relative_components(path, false).value_or(std::vector<std::string_view>{});
}

fs::path join(const fs::path& output, const std::vector<std::string_view>& parts, size_t count) {
  fs::path out = output;
  for (size_t i = 0; i < count; ++i) out /= fs::path(std::string(parts[i]));
  return out;
}

// The recorded time as the system sets it; none when it lies outside the file-time range
// (before 1601, or beyond a signed 64-bit count of 100-nanosecond units).
std::optional<FolderTime> settable(const FolderTime& t) {
  const __int128 units = kEpochAsFileTime + static_cast<__int128>(t.seconds) * 10000000 + t.nanoseconds / 100;
  if (units < 0 || units > INT64_MAX) return std::nullopt;
  // Nanoseconds of a billion or more carry into the seconds.
  const __int128 total = static_cast<__int128>(t.seconds) * 1000000000 + t.nanoseconds;
  __int128 seconds = total / 1000000000;
  __int128 rest = total % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    seconds -= 1;
  }
  return FolderTime{static_cast<int64_t>(seconds), static_cast<uint32_t>(rest)};
}

// The permissions a recorded mode gives a folder: as a file's, less the umask and without the
// set-user-ID and set-group-ID bits, but with the sticky bit, which keeps a shared folder's files
// to their owners.
uint32_t folder_permissions(uint32_t recorded) { return recorded & 01777 & ~platform::process_umask(); }

// A folder that a run stopped part way through left shut to its owner (a recorded mode without
// read, write or search for the owner) is opened to the owner again, so that the folders inside
// it can be reached; its recorded mode is set again afterwards. Folders are taken shallowest
// first, so each is reached through folders already opened.
Result<void> let_owner_in(const Folder& folder, const fs::path& output) {
  const auto parts = components(folder.path);
  const fs::path rel = join({}, parts, parts.size());
  auto info = platform::stat_path(output / rel, false);
  if (!info) {
    if (info.error().os_code() == ENOENT || info.error().os_code() == ENOTDIR) return {};
    return fail(std::move(info).error());
  }
  if (info->type != platform::FileType::Folder || (info->mode & 0700) == 0700) return {};
  auto tree = CVX_TRY(platform::Tree::open(output));
  return tree.set_permissions(rel, (info->mode & 07777) | 0700);
}

Result<void> set_metadata(const Folder& folder, const fs::path& output) {
  auto full = CVX_TRY(resolve_folder(folder.path, output));
  if (!full) return {};
  const auto parts = components(folder.path);
  auto opened = platform::File::open_folder_beneath(output, join({}, parts, parts.size()));
  if (!opened) {
    const int code = opened.error().os_code();
    if (code == ENOTDIR || code == ELOOP) return fail("it is not a folder");
    if (code == ENOENT) return {};  // gone since it was resolved
    return fail(std::move(opened).error());
  }
  auto info = CVX_TRY(opened->info());
  if (info.type != platform::FileType::Folder) return fail("it is not a folder");
  if (folder.mtime) {
    if (auto t = settable(*folder.mtime)) CVX_TRY(opened->set_modified(t->seconds, t->nanoseconds));
  }
  // The files inside are all written by now, so a mode that keeps the owner out is set last.
  if (folder.mode) CVX_TRY(platform::set_permissions(*opened, folder_permissions(*folder.mode)));
  return {};
}

Error not_set(const Folder& folder, const Error& cause) {
  return Error::fmt(
      "every file is extracted, but the permissions and time of folder '{}' could not be set: {}\nResolve the "
      "problem, then resume the extraction to set them",
      folder.path, cause.chain());
}

}  // namespace

Result<std::string> serialize_folders(const std::vector<Folder>& folders) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& folder : folders) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    f["path"] = folder.path;
    if (folder.mode) f["mode"] = *folder.mode;
    if (folder.mtime) f["mtime"] = nlohmann::ordered_json::array({folder.mtime->seconds, folder.mtime->nanoseconds});
    list.push_back(std::move(f));
  }
  return js::compact_text(list);
}

journal::Saved fingerprint(std::string_view bytes, uint64_t count) {
  return journal::Saved{count, util::crc32(std::as_bytes(std::span(bytes)))};
}

Result<std::vector<Folder>> read_folders(const fs::path& path, uint64_t count, uint32_t crc) {
  auto bytes = platform::read_file(path, kFoldersLimit);
  const auto mismatch = [&] { return failf("{} does not match its journal", shown(path)); };
  if (!bytes) {
    if (bytes.error().os_code() == EFBIG) return mismatch();
    return fail(std::move(bytes).error().context(fmt::format("reading {}", shown(path))));
  }
  if (util::crc32(*bytes) != crc) return mismatch();
  auto folders = parse_folders(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!folders || folders->size() != count) return mismatch();
  for (const auto& folder : *folders) {
    if (components(folder.path).empty()) return mismatch();
  }
  return std::move(*folders);
}

Result<void> load_session_folders(const journal::Journal& journal, const journal::StatePaths& paths) {
  if (!journal.folders) return {};
  auto folders = read_folders(paths.folders, journal.folders->count, journal.folders->crc);
  if (!folders) {
    return failf("{}. Put it back, or run `corvexia restore` to give the archive back.", folders.error().chain());
  }
  return {};
}

Result<std::optional<fs::path>> resolve_folder(const std::string& path, const fs::path& output) {
  const auto parts = components(path);
  for (size_t n = parts.size(); n > 0; --n) {
    const fs::path at = join(output, parts, n);
    auto info = platform::stat_path(at, false);
    if (!info) {
      if (info.error().os_code() == ENOENT || info.error().os_code() == ENOTDIR) return std::nullopt;
      return fail(std::move(info).error());
    }
    if (info->type == platform::FileType::Symlink) return failf("{} is a link", shown(at));
  }
  return join(output, parts, parts.size());
}

Result<std::optional<std::string>> apply_folder_metadata(const journal::Journal& journal, const fs::path& folders_path,
                                                         const fs::path& output) {
  if (!journal.folders) return std::nullopt;
  const uint64_t count = journal.folders->count;
  auto read = read_folders(folders_path, count, journal.folders->crc);
  if (!read) {
    return fmt::format("{}, so {} in {} kept the default permissions and modified times", read.error().chain(),
                       count == 1 ? std::string("1 folder") : fmt::format("{} folders", count), shown(output));
  }
  std::vector<Folder> records = std::move(*read);
  std::stable_sort(records.begin(), records.end(), [](const Folder& a, const Folder& b) {
    return components(a.path).size() < components(b.path).size();
  });
  // The folders of one depth do not reach one another, so each depth is done side by side: the
  // shallowest first to let the owner in, the deepest first to set what they record. Of several
  // failures, the one met first one folder after another is told.
  std::vector<std::pair<size_t, size_t>> levels;  // [begin, end) in records
  size_t depth = 0;
  for (size_t k = 0; k < records.size(); ++k) {
    const size_t d = components(records[k].path).size();
    if (k == 0 || d != depth) levels.emplace_back(k, k);
    depth = d;
    levels.back().second = k + 1;
  }
  std::vector<std::optional<Error>> failures(records.size());
  auto each = [&](std::pair<size_t, size_t> level, auto&& step) {
    tbb::parallel_for(tbb::blocked_range<size_t>(level.first, level.second, 16),
                      [&](const tbb::blocked_range<size_t>& range) {
                        for (size_t k = range.begin(); k != range.end(); ++k) {
                          const Folder& folder = records[k];
                          if (auto done = step(folder); !done) failures[k] = not_set(folder, done.error());
                        }
                      });
  };
  for (const auto& level : levels) {
    each(level, [&](const Folder& folder) -> Result<void> {
      auto resolved = CVX_TRY(resolve_folder(folder.path, output));
      if (!resolved || !folder.mode) return {};
      return let_owner_in(folder, output);
    });
    for (size_t k = level.first; k < level.second; ++k) {
      if (failures[k]) return fail(std::move(*failures[k]));
    }
  }
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    each(*level, [&](const Folder& folder) { return set_metadata(folder, output); });
    for (size_t k = level->second; k-- > level->first;) {
      if (failures[k]) return fail(std::move(*failures[k]));
    }
  }
  return std::nullopt;
}

}  // namespace corvexia::journal::folders

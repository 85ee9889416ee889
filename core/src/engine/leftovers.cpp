#include "engine/leftovers.h"

#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "archive/stream_point.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "platform/tree.h"
#include "util/paths.h"

namespace corvexia::engine {

namespace {

using archive::Entry;
using archive::EntryKind;
using archive::RelPath;
using archive::Unit;
using util::decomposed;

std::string shown(const fs::path& path) { return path.string(); }

std::optional<platform::FileInfo> lstat(const fs::path& path) {
  auto info = platform::stat_path(path, false);
  if (!info) return std::nullopt;
  return *info;
}

bool is_link(const platform::FileInfo& info) { return info.type == platform::FileType::Symlink; }
bool is_real_folder(const platform::FileInfo& info) { return info.type == platform::FileType::Folder; }

}  // namespace

Result<void> check_links_in_paths(const archive::Archive& archive, const fs::path& output) {
  // An output folder still to be made holds no link.
  if (auto info = platform::stat_path(output, false); !info && info.error().os_code() == ENOENT) return {};
  std::unordered_set<RelPath, archive::RelPathHash> visited;
  for (const Unit& unit : archive.units) {
    for (const Entry& entry : unit.entries) {
      for (RelPath folder = entry.path.parent(); !folder.empty(); folder = folder.parent()) {
        if (!visited.insert(folder).second) break;
        const fs::path at = output / folder.to_path();
        if (auto info = lstat(at); info && is_link(*info)) {
          return failf("{} is a link, and '{}' would be extracted through it. Nothing was modified", shown(at),
                       entry.path.str());
        }
      }
    }
  }
  return {};
}

namespace {

uint64_t round_up_4k(uint64_t size) {
  constexpr uint64_t kBlock = 4096;
  if (size > UINT64_MAX - (kBlock - 1)) return UINT64_MAX - (UINT64_MAX % kBlock);
  return (size + kBlock - 1) / kBlock * kBlock;
}

// The path of the file continued at the resume point, when the point lies inside a file.
std::optional<RelPath> partial_path(const archive::Archive& archive) {
  if (const Entry* partial = archive.continued_entry()) return partial->path;
  if (!archive.resume || !archive.resume->stream || archive.resume->stream->at.tag != archive::TarAt::File)
    return std::nullopt;
  return archive::safe_relative_path(archive.resume->stream->at.path, archive::Separators::Slash);
}

// Some file systems keep times in steps of up to two seconds.
constexpr int64_t kTimeStepNs = 2'000'000'000;

bool same_time(int64_t a, int64_t b) {
  const __int128 d = static_cast<__int128>(a) - b;
  return d <= kTimeStepNs && d >= -kTimeStepNs;
}

bool not_before(int64_t time, int64_t since) { return static_cast<__int128>(time) + kTimeStepNs >= since; }

// Whether a file at an entry's destination, or under its work name, is one this extraction left:
// changed after the journal's last write and, once complete, with the entry's size and
// modification time (the writer gives every file it completes that time). A work file stopped
// before that holds at most the entry's size, with the time it was written.
bool left_by_this_extraction(const platform::FileInfo& info, const Entry& entry, bool work,
                             std::optional<int64_t> since) {
  if (!since || info.type != platform::FileType::Regular || !not_before(info.ctime_ns, *since)) return false;
  const bool timed = entry.modified ? same_time(info.mtime_ns, file_time_to_unix_ns(*entry.modified))
                                    : not_before(info.mtime_ns, *since);
  if (info.size == entry.size && timed) return true;
  return work && info.size <= entry.size && not_before(info.mtime_ns, *since);
}

// Something found at the destination of an entry still to extract, or under its work name.
struct Found {
  const Entry* entry = nullptr;
  fs::path rel;  // relative to the output folder
  uint64_t size = 0;
  bool work = false;
  bool own = false;
};

// What lies at the destinations of the file entries still to extract and under their work
// names, the continued file left out. Folders, and paths that cannot be examined (a link on the
// way among them), are skipped. Nothing is found while the destinations are the user's files,
// which the run moves aside first.
std::vector<Found> examine_destinations(const archive::Archive& archive, const platform::Tree& tree) {
  std::vector<Found> out;
  if (!archive.own_files_present) return out;
  const Entry* partial = archive.continued_entry();
  for (const Unit& unit : archive.units) {
    for (const Entry& entry : unit.entries) {
      if (entry.kind.tag != EntryKind::File || &entry == partial || entry.path.empty()) continue;
      const fs::path dest = entry.path.to_path();
      for (const bool work : {false, true}) {
        fs::path rel = work ? work_path(dest) : dest;
        auto info = tree.stat(rel);
        if (!info || is_real_folder(*info)) continue;
        const bool own = left_by_this_extraction(*info, entry, work, archive.committed_at_ns);
        out.push_back(Found{&entry, std::move(rel), info->size, work, own});
      }
    }
  }
  return out;
}

}  // namespace

std::vector<ExtractedFile> list_extracted_files(const archive::Archive& archive, const fs::path& output) {
  std::vector<ExtractedFile> out;
  auto tree = platform::Tree::open(output);
  if (!tree) return out;
  for (const Found& found : examine_destinations(archive, *tree)) {
    if (found.own) out.push_back({tree->full(found.rel), round_up_4k(found.size)});
  }
  return out;
}

Result<std::vector<RelPath>> find_foreign_files(const archive::Archive& archive, const fs::path& output) {
  std::vector<RelPath> out;
  auto tree = platform::Tree::open(output);
  if (!tree) return out;
  for (const Found& found : examine_destinations(archive, *tree)) {
    if (found.own) continue;
    if (found.work) {
      return failf(
          "{} already exists. Corvexia first writes '{}' under that name and does not replace a file it did not "
          "create. Move it, then run the command again. Nothing was modified",
          shown(tree->full(found.rel)), found.entry->path.str());
    }
    out.push_back(found.entry->path);
  }
  return out;
}

uint64_t measure_partial_file(const archive::Archive& archive, const fs::path& output) {
  const std::optional<RelPath> partial = partial_path(archive);
  if (!partial) return 0;
  auto tree = platform::Tree::open(output);
  if (!tree) return 0;
  const fs::path dest = partial->to_path();
  auto info = tree->stat(work_path(dest));
  if (!info || info->type != platform::FileType::Regular) info = tree->stat(dest);
  if (!info || info->type != platform::FileType::Regular) return 0;
  const uint64_t size = round_up_4k(info->size);
  const uint64_t kept = round_up_4k(archive.resume->written);
  return size > kept ? size - kept : 0;
}

Result<void> remove_stale_parts(const archive::Archive& archive, const fs::path& output) {
  CVX_TRY(check_links_in_paths(archive, output));
  auto tree = platform::Tree::open(output);
  if (!tree) return {};
  std::vector<fs::path> listed;
  for (Found& found : examine_destinations(archive, *tree)) {
    if (found.own) listed.push_back(std::move(found.rel));
  }

  // Every listed path is spelled on disk exactly as the archive spells it, or none is removed.
  std::unordered_map<std::string, std::unordered_set<std::string>> names_of;
  for (const fs::path& rel : listed) {
    fs::path folder;
    for (const fs::path& component : rel) {
      auto [it, fresh] = names_of.try_emplace(folder.native());
      if (fresh) {
        auto names = tree->list(folder);
        if (!names) {
          names_of.erase(it);
          return fail(std::move(names).error().context(fmt::format("listing {}", shown(tree->full(folder)))));
        }
        for (const std::string& name : *names) it->second.insert(decomposed(name));
      }
      if (!it->second.contains(decomposed(component.native()))) {
        return failf(
            "{} is spelled differently on disk than in the archive, so it was not made by this extraction and is "
            "left alone. Move it out of the way, then run the command again",
            shown(tree->full(folder / component)));
      }
      folder /= component;
    }
  }
  // Removed beneath the output folder, never through a link, whatever changed since the checks.
  for (const fs::path& rel : listed) {
    if (auto removed = tree->remove_file(rel); !removed && removed.error().os_code() != ENOENT) {
      return fail(std::move(removed).error().context(fmt::format("removing stale {}", shown(tree->full(rel)))));
    }
  }
  return {};
}

}  // namespace corvexia::engine

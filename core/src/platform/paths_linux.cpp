/*
 * Answers where a path lives by asking the file system instead of trusting its text alone.
 * same_volume first climbs to the nearest existing ancestor, so paths not created yet can be
 * compared; same_file_path compares the folders by device and inode before it looks at the names.
 * A failed lookup counts as no match.
 */
#include "platform/paths.h"

#include "platform/platform.h"
#include "util/paths.h"

namespace corvexia::platform {

fs::path existing_ancestor(const fs::path& path) {
  fs::path p = platform::absolute_path(path);
  for (;;) {
    if (platform::exists(p)) return p;
    fs::path parent = p.parent_path();
    // The root is its own parent, so without this test the loop would not end there.
    if (parent.empty() || parent == p) return ".";
    p = std::move(parent);
  }
}

std::optional<std::string> volume_key(const fs::path& path) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return std::nullopt;
  auto info = platform::stat_path(*resolved, true);
  if (!info) return std::nullopt;
  return std::to_string(info->device);
}

bool same_volume(const fs::path& a, const fs::path& b) {
  auto ka = volume_key(existing_ancestor(a));
  auto kb = volume_key(existing_ancestor(b));
  return ka && kb && *ka == *kb;
}

namespace {

std::optional<FileId> identity(const fs::path& path, bool follow_links) {
  auto info = platform::stat_path(path, follow_links);
  if (!info) return std::nullopt;
  return id_of(*info);
}

// The folder that holds path, reached through any links on the way.
std::optional<FileId> folder_identity(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return identity(folder, true);
}

}  // namespace

bool same_file_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  const auto folder_a = folder_identity(a);
  const auto folder_b = folder_identity(b);
  if (!folder_a || !folder_b || *folder_a != *folder_b) return false;
  // One folder: the same name there is the same file, whether or not it exists now.
  if (a.filename().native() == b.filename().native()) return true;
  // Names such as 'A' and 'a' pass on to the inode comparison, which needs both to exist.
  if (!util::paths_equal_ignoring_case(a.filename(), b.filename())) return false;
  const auto file_a = identity(a, false);
  const auto file_b = identity(b, false);
  return file_a && file_b && *file_a == *file_b;
}

}  // namespace corvexia::platform

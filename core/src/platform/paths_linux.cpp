#include "platform/paths.h"

#include "platform/platform.h"
#include "util/paths.h"

namespace corvexia::platform {

fs::path existing_ancestor(const fs::path& path) {
  fs::path p = platform::absolute_path(path);
  for (;;) {
    if (platform::exists(p)) return p;
    fs::path parent = p.parent_path();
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

bool same_file_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  if (!util::paths_equal_ignoring_case(a, b)) return false;
  auto ia = platform::stat_path(a, true);
  auto ib = platform::stat_path(b, true);
  return ia && ib && ia->device == ib->device && ia->inode == ib->inode;
}

}  // namespace corvexia::platform

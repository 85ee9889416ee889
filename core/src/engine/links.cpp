#include "engine/links.h"

#include <cerrno>
#include <map>

#include "engine/engine.h"

namespace corvexia::engine::links {

using archive::RelPath;
namespace fs = std::filesystem;

namespace {

// Targets may be tens of kilobytes long; a message shows this many bytes of each.
constexpr size_t kShownTarget = 120;

// The target as a message shows it: cut at a character's start and marked when long.
std::string shown_target(std::string_view target) {
  if (target.size() <= kShownTarget) return std::string(target);
  size_t end = kShownTarget;
  while (end > 0 && (static_cast<unsigned char>(target[end]) & 0xC0) == 0x80) --end;
  return std::string(target.substr(0, end)) + "…";
}

// Copies the regular file at target to dest through a work name; the copy keeps the
// permission bits and the modification time.
Result<void> copy_file(const platform::Tree& tree, const fs::path& target, const fs::path& dest) {
  platform::File src = CVX_TRY(tree.open_regular(target));
  auto info = CVX_TRY(src.info());
  fs::path work = engine::work_path(dest);
  (void)tree.remove_file(work);
  platform::File out = CVX_TRY(tree.create_new_file(work, info.mode & 0777));
  auto body = [&]() -> Result<void> {
    std::vector<std::byte> buf(1 << 20);
    uint64_t at = 0;
    for (;;) {
      size_t n = CVX_TRY(src.read_at(at, buf));
      if (n == 0) break;
      CVX_TRY(out.write_all_at(at, std::span<const std::byte>(buf.data(), n)));
      at += n;
    }
    CVX_TRY(platform::set_modified_time(out, info.mtime_ns));
    CVX_TRY(out.sync());
    return {};
  };
  if (auto done = body(); !done) {
    out.close();
    (void)tree.remove_file(work);
    return done;
  }
  out.close();
  return tree.rename(work, dest);
}

// A symbolic link made under a work name and renamed into place, so an existing link at dest
// is replaced, never written through; a regular file holding the text where links are refused.
Result<void> make_symlink(const platform::Tree& tree, const std::string& target, const fs::path& dest) {
  fs::path work = engine::work_path(dest);
  (void)tree.remove_file(work);
  auto made = tree.symlink(target, work);
  if (!made) {
    int code = made.error().os_code();
    if (code != EPERM && code != EOPNOTSUPP && code != ENOSYS) return made;
    platform::File out = CVX_TRY(tree.create_new_file(work, 0666));
    auto written = out.write_all_at(0, std::as_bytes(std::span(target.data(), target.size())));
    if (written) written = out.sync();
    out.close();
    if (!written) {
      (void)tree.remove_file(work);
      return written;
    }
  }
  auto renamed = tree.rename(work, dest);
  if (!renamed) (void)tree.remove_file(work);
  return renamed;
}

// Whether linkat's error says that the file system makes no hard link there: none at all, none
// across mounts, or no more to this file.
bool refuses_hard_links(int code) {
  return code == EPERM || code == EOPNOTSUPP || code == ENOSYS || code == EXDEV || code == EMLINK;
}

// The target texts of the symbolic links of a list, by path.
using SymlinkTargets = std::map<RelPath, const std::string*>;

Result<void> create_one(const journal::Link& link, const platform::Tree& tree, const SymlinkTargets& symlinks) {
  RelPath path = RelPath::parse(link.path);
  if (auto a = first_link_on_path(tree, {}, path)) {
    return failf("'{}' is a link, and this one would be created through it", a->str());
  }
  fs::path dest = path.to_path();
  if (auto info = tree.stat(dest); info && info->type == platform::FileType::Folder) {
    return fail("a folder already exists at this location");
  }
  if (dest.has_parent_path()) CVX_TRY(tree.create_folders(dest.parent_path()));
  if (!link.hard) return make_symlink(tree, link.target, dest);

  RelPath target = RelPath::parse(link.target);
  if (auto t = first_link_on_path(tree, {}, target)) {
    return failf("'{}' is a link, and the target would be reached through it", t->str());
  }
  (void)tree.remove_file(dest);
  auto linked = tree.hard_link(target.to_path(), dest);
  if (linked) return {};
  // Only where the file system makes no hard link (here, or between these folders), a copy: of a
  // symbolic link, another one alike. Any other failure (no room, an I/O error) is the link's own.
  if (!refuses_hard_links(linked.error().os_code())) return linked;
  if (auto symlink = symlinks.find(target); symlink != symlinks.end()) return make_symlink(tree, *symlink->second, dest);
  return copy_file(tree, target.to_path(), dest);
}

}  // namespace

std::optional<RelPath> first_link_on_path(const platform::Tree& tree, const RelPath& base,
                                          const RelPath& path) {
  RelPath up;
  for (auto it = path.components.begin(), next = it; it != path.components.end(); it = next) {
    if (++next == path.components.end()) break;  // only the folders above the path itself
    up.components.push_back(*it);
    fs::path full = base.empty() ? up.to_path() : base.to_path() / up.to_path();
    auto info = tree.stat(full);
    if (info && info->type == platform::FileType::Symlink) return up;
  }
  return std::nullopt;
}

Result<void> create_links(const std::vector<journal::Link>& links, const platform::Tree& output) {
  // Symbolic links first, in order, then hard links in order: a hard link may name a symbolic link.
  SymlinkTargets symlinks;
  for (const auto& link : links) {
    if (!link.hard) symlinks.emplace(RelPath::parse(link.path), &link.target);
  }
  std::vector<std::pair<const journal::Link*, Error>> failures;
  for (bool hard : {false, true}) {
    for (const auto& link : links) {
      if (link.hard != hard) continue;
      if (auto made = create_one(link, output, symlinks); !made) failures.emplace_back(&link, std::move(made).error());
    }
  }
  if (failures.empty()) return {};
  std::string text = failures.size() == 1
                         ? std::string("1 link could not be created:")
                         : fmt::format("{} links could not be created:", failures.size());
  for (size_t i = 0; i < failures.size() && i < 10; ++i) {
    const auto& [link, error] = failures[i];
    text += fmt::format("\n  '{}' ({} to '{}'): {}", link->path, link->hard ? "hard link" : "symbolic link",
                        shown_target(link->target), error.chain());
  }
  if (failures.size() > 10) text += fmt::format("\n  and {} more", failures.size() - 10);
  return fail(std::move(text));
}

}  // namespace corvexia::engine::links

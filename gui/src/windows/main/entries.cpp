/*
 * Turns an opened archive into the tree and rows that a list can show. load_archive_entries opens
 * the session, flattens the archive's units into path entries and hands them to build_tree, which
 * creates the folders that the paths imply, adds sizes up into them, sorts the children and
 * produces the first visible rows. Nodes refer to each other by index into one vector with the
 * root at 0, so indexes stay valid while the vector grows but references do not. Sorting has to
 * come before flattening, because the rows copy the order of the children.
 */
#include "windows/main/entries.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/space_plan.h"
#include "jobs/job.h"
#include "platform/platform.h"
#include "session/opening.h"
#include "session/session.h"
#include "util/format.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace corvexia::gui::entries {
namespace {

// The comparison is made against max - b, which cannot wrap, so a sum past the 64-bit limit stays
// at the limit: max - 1 plus 5 gives max instead of 3.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The folder index of the build: (parent node, name) → folder node.
struct FolderKey {
  uint64_t parent;
  std::string name;
  bool operator==(const FolderKey&) const = default;
};
// Folders of the same name under different parents are common, so the parent takes part in the
// hash; the multiplication spreads small indexes over the high bits. A collision costs only time,
// since operator== compares both fields.
struct FolderKeyHash {
  size_t operator()(const FolderKey& k) const {
    return std::hash<std::string>{}(k.name) ^ (std::hash<uint64_t>{}(k.parent) * 0x9E3779B97F4A7C15ULL);
  }
};

// Splits at '/' and '\', dropping empty components and single dots.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's string and are valid only while it lives. "a//b/./c" gives
  // a, b, c; ".." is kept as an ordinary component.
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound is inclusive: a path ending in a separator takes one more round with an empty piece,
  // which is dropped, and then start is past the size.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = end + 1;
  }
  return out;
}

void sort_children(std::vector<EntryNode>& nodes) {
  struct Key {
    bool file;
    std::string lower;
    uint64_t node;
  };
  // The lower-cased names are made once per child instead of at each comparison, and the buffer is
  // reused from folder to folder.
  std::vector<Key> keys;
  for (EntryNode& parent : nodes) {
    if (parent.children.size() < 2) continue;
    keys.clear();
    keys.reserve(parent.children.size());
    for (uint64_t child : parent.children)
      keys.push_back(Key{!nodes[child].folder, util::lower_case(nodes[child].name), child});
    // std::sort is not stable, so the comparison must settle every tie itself: "a" and "A" are
    // told apart by the exact name, two equal names by their node index, which is unique.
    std::sort(keys.begin(), keys.end(), [&nodes](const Key& a, const Key& b) {
      if (a.file != b.file) return !a.file;
      if (int c = a.lower.compare(b.lower); c != 0) return c < 0;
      if (int c = nodes[a.node].name.compare(nodes[b.node].name); c != 0) return c < 0;
      return a.node < b.node;
    });
    for (size_t i = 0; i < keys.size(); ++i) parent.children[i] = keys[i].node;
  }
}

}  // namespace

EntryTree build_tree(std::span<const TreeEntry> entries) {
  EntryTree tree;
  std::vector<EntryNode>& nodes = tree.nodes;
  // The root must be at index 0 before the loop: each path starts from there, and node_path stops
  // there.
  nodes.push_back(EntryNode{.folder = true});
  {
    // The index serves only the build; the enclosing block frees it before the sort.
    std::unordered_map<FolderKey, uint64_t, FolderKeyHash> folders;
    folders.reserve(entries.size() / 4 + 16);
    std::vector<uint64_t> on_path;
    for (const TreeEntry& entry : entries) {
      const std::vector<std::string_view> parts = components(entry.path);
      // A path such as "/" or "." names nothing below the root, so it makes no node and its size
      // is not counted.
      if (parts.empty()) continue;
      const bool is_folder = entry.kind == archive::EntryKind::Folder;
      uint64_t current = 0;
      on_path.assign(1, 0);
      const size_t folder_parts = is_folder ? parts.size() : parts.size() - 1;
      for (size_t i = 0; i < folder_parts; ++i) {
        FolderKey key{current, std::string(parts[i])};
        auto found = folders.find(key);
        // A folder is made by whichever comes first, its own entry or a path through it. "a/b.txt"
        // followed by the folder "a" gives one node for a.
        if (found != folders.end()) {
          current = found->second;
        } else {
          // The push_back below may move the vector, so the parent is reached again by index
          // afterwards. The key is moved from last, once its name has been copied into the node.
          const uint64_t created = nodes.size();
          nodes.push_back(EntryNode{.name = key.name, .parent = current, .folder = true});
          nodes[current].children.push_back(created);
          folders.emplace(std::move(key), created);
          current = created;
        }
        on_path.push_back(current);
      }
      if (is_folder) continue;
      // Leaves are not looked up: two entries with the same path give two nodes, and both count in
      // the folder sizes.
      const uint64_t leaf = nodes.size();
      nodes.push_back(EntryNode{.name = std::string(parts.back()),
                                .parent = current,
                                .size = entry.size,
                                .link = entry.kind == archive::EntryKind::Symlink ||
                                        entry.kind == archive::EntryKind::HardLink});
      nodes[current].children.push_back(leaf);
      for (uint64_t folder : on_path) nodes[folder].size = add_saturating(nodes[folder].size, entry.size);
    }
  }
  sort_children(nodes);
  // This must precede append_visible, which reads the flag: an archive holding only the folder
  // "docs" then starts with the rows of docs and its children.
  if (nodes[0].children.size() == 1 && nodes[nodes[0].children[0]].folder) nodes[nodes[0].children[0]].expanded = true;
  append_visible(nodes, 0, 0, tree.rows);
  return tree;
}

std::vector<TreeEntry> archive_entries(const archive::Archive& archive) {
  std::vector<TreeEntry> out;
  size_t count = 0;
  for (const archive::Unit& unit : archive.units) count += unit.entries.size();
  out.reserve(count);
  for (auto unit = archive.units.rbegin(); unit != archive.units.rend(); ++unit) {
    for (const archive::Entry& entry : unit->entries)
      out.push_back(TreeEntry{util::replace_invalid_utf8(entry.path.view()), entry.kind.tag, entry.size});
  }
  return out;
}

void append_visible(const std::vector<EntryNode>& nodes, uint64_t node, int32_t depth,
                    std::vector<VisibleRow>& rows) {
  // An explicit stack: a deep tree must not exhaust a worker's stack.
  std::vector<std::pair<uint64_t, size_t>> stack{{node, 0}};
  while (!stack.empty()) {
    auto& [parent, next] = stack.back();
    const std::vector<uint64_t>& children = nodes[parent].children;
    if (next == children.size()) {
      stack.pop_back();
      continue;
    }
    // `next` refers into the stack, so it is advanced before emplace_back, which may move the
    // items.
    const uint64_t child = children[next++];
    // With only the start node on the stack the height is 1 and its children get `depth` itself;
    // at height 3 the rows get depth + 2.
    const int32_t child_depth = depth + static_cast<int32_t>(stack.size()) - 1;
    rows.push_back(VisibleRow{child, child_depth});
    if (nodes[child].expanded && !nodes[child].children.empty()) stack.emplace_back(child, 0);
  }
}

// Climbs through the parents, then joins the names in reverse. The root gives an empty string.
std::string node_path(const std::vector<EntryNode>& nodes, uint64_t node) {
  std::vector<const std::string*> names;
  for (uint64_t n = node; n != 0; n = nodes[n].parent) names.push_back(&nodes[n].name);
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += **it;
  }
  return path;
}

std::string node_size_text(const EntryNode& node) { return node.link ? "link" : util::format_size(node.size); }

Result<OpenedArchive> load_archive_entries(const fs::path& archive, std::optional<std::string> password,
                                           const std::shared_ptr<archive::ReadProgress>& progress,
                                           const AskPassword& ask) {
  // An archive that is not there (and has left no journal) fails as one that cannot be resolved.
  const session::ResolvedArchive resolved = CVX_TRY(resolve_present_archive(archive));
  const std::string file_name = util::replace_invalid_utf8(resolved.archive.filename().native());
  const auto before = platform::stat_path(resolved.archive, false);
  session::OpenedSession opened =
      CVX_TRY(session::open_with_password(resolved, std::nullopt, false, std::move(password), progress,
                                          [&](bool incorrect) { return ask(file_name, incorrect); }));
  OpenedArchive out;
  out.password = std::move(opened.password);
  if (auto* n = std::get_if<session::Session::New>(&opened.session.value)) {
    out.archive = std::move(n->archive);
    out.destination = n->output;
    out.uncompressed_size = engine::remaining_bytes(*out.archive).first;
    // The first part's times taken before the reading: a change while it was read is seen.
    out.parts = session::snapshot_parts(*out.archive->storage);
    // Only the first part is compared. When it differs, or its first stat failed, the snapshot is
    // dropped but the archive is still listed.
    if (out.parts && (!before || out.parts->files.empty() || out.parts->files.front().mtime_ns != before->mtime_ns ||
                      out.parts->files.front().ctime_ns != before->ctime_ns ||
                      out.parts->files.front().inode != before->inode))
      out.parts.reset();
  } else if (auto* r = std::get_if<session::Session::Resume>(&opened.session.value)) {
    out.archive = std::move(r->archive);
    out.extraction_state = ExtractionState::PartiallyExtracted;
    out.remaining_size = engine::remaining_bytes(*out.archive).first;
    out.resume_keeps_archive = r->journal.keep;
    out.destination = r->journal.output;
    out.uncompressed_size = r->journal.total_size;
  } else {
    auto& f = std::get<session::Session::Finish>(opened.session.value);
    out.extraction_state = ExtractionState::AllExtracted;
    out.destination = f.journal.output;
    out.uncompressed_size = f.journal.total_size;
    out.name = file_name;
    // No archive is left to list here, but a tree has at least its root, so one is added and the
    // rows stay empty.
    out.entries.nodes.push_back(EntryNode{.folder = true});
    return out;
  }
  // A reading given up while its last bytes came in ends here, before the tree is built.
  if (progress && progress->cancelled.load()) return fail(Error::make<archive::ReadCancelled>());
  out.name = session::describe_archive(*out.archive);
  const std::vector<TreeEntry> listed = archive_entries(*out.archive);
  out.entries = build_tree(listed);
  return out;
}

}  // namespace corvexia::gui::entries

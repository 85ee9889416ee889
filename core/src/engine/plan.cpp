#include "engine/plan.h"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "engine/case_names.h"
#include "util/paths.h"
#include "engine/engine.h"

namespace corvexia::engine::plan {

using archive::Entry;
using archive::EntryKind;
using archive::RelPath;

namespace {

using util::lower_case;

// Every folder the entries name or imply, as a tree of (parent, name) nodes, so that memory grows
// with the number of path components and not with the square of a path's depth. Names are views
// into the entries' paths.
class FolderTree {
 public:
  struct Node {
    uint32_t parent = 0;
    std::string_view name;
    const Entry* required_by = nullptr;  // the first entry that implies it; none for a folder entry
    uint64_t key = 0;                    // hash of its case class: equal for paths that differ only in case
  };

  FolderTree() { nodes_.push_back({}); }

  // The node of name under parent, made (implied by `by`) when missing.
  uint32_t add(uint32_t parent, std::string_view name, const Entry* by) {
    auto [it, made] = children_.try_emplace({parent, name}, static_cast<uint32_t>(nodes_.size()));
    if (made) nodes_.push_back({parent, name, by, case_class(nodes_[parent].key, name)});
    return it->second;
  }
  std::optional<uint32_t> find(uint32_t parent, std::string_view name) const {
    auto it = children_.find({parent, name});
    if (it == children_.end()) return std::nullopt;
    return it->second;
  }
  // The node of a whole path (without its last component when `folders_only`), or none.
  std::optional<uint32_t> find(const RelPath& path, bool folders_only = false) const {
    uint32_t at = 0;
    for (auto it = path.components.begin(), next = it; it != path.components.end(); it = next) {
      if (++next == path.components.end() && folders_only) break;
      auto found = find(at, *it);
      if (!found) return std::nullopt;
      at = *found;
    }
    return at;
  }
  Node& node(uint32_t id) { return nodes_[id]; }
  size_t size() const { return nodes_.size(); }
  RelPath path(uint32_t id) const {
    std::vector<std::string_view> names;
    for (; id != 0; id = nodes_[id].parent) names.push_back(nodes_[id].name);
    RelPath p;
    for (auto it = names.rbegin(); it != names.rend(); ++it) p.components.push_back(*it);
    return p;
  }
  // The case class of name under the folder of class parent_key, as a hash: paths that differ only
  // in case have equal classes, and paths that do not rarely do. Case mapping and decomposition
  // never cross a '/', so classes built component by component equal those of whole paths.
  static uint64_t case_class(uint64_t parent_key, std::string_view name) {
    uint64_t h = parent_key ^ (std::hash<std::string>{}(util::case_key(name)) + 0x9e3779b97f4a7c15ULL);
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
  }

 private:
  std::vector<Node> nodes_;
  std::map<std::pair<uint32_t, std::string_view>, uint32_t> children_;
};

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view kind_word(const EntryKind& kind) {
  switch (kind.tag) {
    case EntryKind::File: return "a file";
    case EntryKind::Symlink: return "a symbolic link";
    case EntryKind::HardLink: return "a hard link";
    case EntryKind::Folder: break;
  }
  return "a folder";
}

template <class F>
void for_each_entry(const archive::Archive& archive, F&& f) {
  for (const auto& unit : archive.units) {
    for (const auto& entry : unit.entries) f(entry);
  }
}

}  // namespace

const Entry* find_replaced_name_entry(std::span<const archive::Unit> units) {
  for (const auto& unit : units) {
    for (const auto& entry : unit.entries) {
      for (const auto& c : entry.path.components) {
        if (ascii_equal_ignoring_case(c, ".corvexia-replaced")) return &entry;
      }
    }
  }
  return nullptr;
}

Result<void> check_entries(archive::Archive& archive) {
  const std::string suffix(engine::kWorkSuffix);
  // Work-file names.
  const Entry* work_named = nullptr;
  for_each_entry(archive, [&](const Entry& entry) {
    if (work_named != nullptr) return;
    for (const auto& c : entry.path.components) {
      std::string lower = lower_case(c);
      if (lower.size() >= suffix.size() && lower.ends_with(suffix)) {
        work_named = &entry;
        return;
      }
    }
  });
  if (work_named != nullptr) {
    return failf(
        "'{}' uses a name ending in {}, which Corvexia gives a file while it writes it, so "
        "extraction is refused. Extract this archive with another program. Nothing was modified",
        work_named->path.str(), suffix);
  }

  // Folder tree: a folder entry's own node holds no requiring entry; an implied folder holds the
  // first entry that requires it.
  FolderTree folders;
  bool any_hard_link = false;
  for_each_entry(archive, [&](const Entry& entry) {
    const auto& c = entry.path.components;
    uint32_t at = 0;
    for (auto it = c.begin(), next = it; it != c.end(); it = next) {
      if (++next == c.end()) {
        if (entry.kind.tag == EntryKind::Folder) folders.node(folders.add(at, *it, nullptr)).required_by = nullptr;
        break;
      }
      at = folders.add(at, *it, &entry);
    }
    if (entry.kind.tag == EntryKind::HardLink) any_hard_link = true;
  });

  // The paths of the file entries, sorted, when a hard link needs them.
  std::vector<const RelPath*> files;
  if (any_hard_link) {
    for_each_entry(archive, [&](const Entry& entry) {
      if (archive::can_be_hard_link_target(entry.kind)) files.push_back(&entry.path);
    });
    std::ranges::sort(files, [](const RelPath* a, const RelPath* b) { return *a < *b; });
  }
  const auto is_file = [&](const RelPath& path) {
    return std::ranges::binary_search(files, &path, [](const RelPath* a, const RelPath* b) { return *a < *b; });
  };

  std::optional<Error> refusal;
  for_each_entry(archive, [&](const Entry& entry) {
    if (refusal || entry.kind.tag == EntryKind::Folder) return;
    if (auto id = folders.find(entry.path); id && *id != 0) {
      if (const Entry* by = folders.node(*id).required_by) {
        refusal = Error::fmt("'{}' is {}, but '{}' requires a folder at that location; extraction refused",
                             entry.path.str(), kind_word(entry.kind), by->path.str());
      } else {
        refusal = Error::fmt("'{}' is both {} and a folder in the archive; extraction refused",
                             entry.path.str(), kind_word(entry.kind));
      }
      return;
    }
    if (entry.kind.tag == EntryKind::HardLink && !is_file(entry.kind.target)) {
      refusal = Error::fmt(
          "hard link '{}' points to '{}', which is not a file in the archive; extraction refused",
          entry.path.str(), entry.kind.target.str());
    }
  });
  if (refusal) return fail(std::move(*refusal));

  // Names that differ only in case can only pair up inside one case class that holds an entry and
  // something else, so only the entries and folders of such classes are handed on; the case
  // record compares their names themselves, so classes that share a hash by chance cost nothing
  // but the comparison.
  struct Member {
    uint64_t key = 0;
    const Entry* entry = nullptr;  // none for a folder
    uint32_t folder = 0;
  };
  std::vector<Member> members;
  for_each_entry(archive, [&](const Entry& entry) {
    if (entry.kind.tag == EntryKind::Folder || entry.path.empty()) return;
    const uint32_t parent = *folders.find(entry.path, true);
    members.push_back({FolderTree::case_class(folders.node(parent).key, entry.path.components.back()), &entry, 0});
  });
  for (uint32_t id = 1; id < folders.size(); ++id) members.push_back({folders.node(id).key, nullptr, id});
  std::ranges::sort(members, {}, &Member::key);
  std::vector<const RelPath*> entry_paths;
  std::vector<RelPath> folder_paths;
  for (size_t begin = 0, end = 0; begin < members.size(); begin = end) {
    bool any_entry = false;
    for (end = begin; end < members.size() && members[end].key == members[begin].key; ++end)
      any_entry = any_entry || members[end].entry != nullptr;
    if (!any_entry || end - begin < 2) continue;
    for (size_t k = begin; k < end; ++k) {
      if (members[k].entry != nullptr) entry_paths.push_back(&members[k].entry->path);
      else folder_paths.push_back(folders.path(members[k].folder));
    }
  }
  members = {};
  std::vector<const RelPath*> folder_refs;
  for (const RelPath& p : folder_paths) folder_refs.push_back(&p);
  archive.case_record = engine::case_names::build_case_record(entry_paths, folder_refs);
  return {};
}

Result<archive::ArchivePtr> open_and_check_entries(const fs::path& first_volume, bool writable,
                                                   std::optional<std::string> password,
                                                   std::shared_ptr<archive::ReadProgress> progress) {
  auto archive = CVX_TRY(archive::open_archive(first_volume, writable, std::move(password),
                                               std::move(progress)));
  CVX_TRY(check_entries(*archive));
  return archive;
}

}  // namespace corvexia::engine::plan

#include "engine/plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "engine/case_names.h"
#include "util/paths.h"
#include "engine/engine.h"

namespace corvexia::plan {

using archive::Entry;
using archive::EntryKind;
using archive::RelPath;

namespace {

using util::lower_case;

// Every folder the entries name or imply, as a tree of (parent, name) nodes, so that memory grows
// with the number of path components and not with the square of a path's depth.
class FolderTree {
 public:
  struct Node {
    uint32_t parent = 0;
    std::string_view name;
    const Entry* required_by = nullptr;  // the first entry that implies it; none for a folder entry
    uint32_t key = 0;                    // its case class: equal for paths that differ only in case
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
  // The node of a whole path, or none.
  std::optional<uint32_t> find(const RelPath& path) const {
    uint32_t at = 0;
    for (const auto& c : path.components) {
      auto next = find(at, c);
      if (!next) return std::nullopt;
      at = *next;
    }
    return at;
  }
  Node& node(uint32_t id) { return nodes_[id]; }
  size_t size() const { return nodes_.size(); }
  RelPath path(uint32_t id) const {
    RelPath p;
    for (; id != 0; id = nodes_[id].parent) p.components.emplace_back(nodes_[id].name);
    std::reverse(p.components.begin(), p.components.end());
    return p;
  }
  // The case class of name under the folder of class parent_key. Case mapping and decomposition
  // never cross a '/', so classes built component by component equal those of whole paths.
  uint32_t case_class(uint32_t parent_key, std::string_view name) {
    auto [it, made] = classes_.try_emplace({parent_key, util::case_key(name)}, 0);
    if (made) it->second = static_cast<uint32_t>(classes_.size());
    return it->second;
  }

 private:
  std::vector<Node> nodes_;
  std::map<std::pair<uint32_t, std::string_view>, uint32_t> children_;
  std::map<std::pair<uint32_t, std::string>, uint32_t> classes_;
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
  std::set<RelPath> files;
  for_each_entry(archive, [&](const Entry& entry) {
    const auto& c = entry.path.components;
    if (c.empty()) return;
    uint32_t at = 0;
    for (size_t i = 0; i + 1 < c.size(); ++i) at = folders.add(at, c[i], &entry);
    if (entry.kind.tag == EntryKind::Folder) folders.node(folders.add(at, c.back(), nullptr)).required_by = nullptr;
    if (archive::can_be_hard_link_target(entry.kind)) files.insert(entry.path);
  });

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
    if (entry.kind.tag == EntryKind::HardLink && !files.contains(entry.kind.target)) {
      refusal = Error::fmt(
          "hard link '{}' points to '{}', which is not a file in the archive; extraction refused",
          entry.path.str(), entry.kind.target.str());
    }
  });
  if (refusal) return fail(std::move(*refusal));

  // Names that differ only in case can only pair up inside one case class that holds an entry,
  // so only the folders of such classes are spelled out as paths for the case record.
  std::vector<RelPath> entry_paths;
  std::map<uint32_t, size_t> class_items;  // case class of an entry -> items in it
  for_each_entry(archive, [&](const Entry& entry) {
    if (entry.kind.tag == EntryKind::Folder || entry.path.components.empty()) return;
    entry_paths.push_back(entry.path);
    const uint32_t parent = *folders.find(entry.path.parent());
    ++class_items[folders.case_class(folders.node(parent).key, entry.path.components.back())];
  });
  for (uint32_t id = 1; id < folders.size(); ++id) {
    if (auto it = class_items.find(folders.node(id).key); it != class_items.end()) ++it->second;
  }
  std::vector<RelPath> folder_paths;
  for (uint32_t id = 1; id < folders.size(); ++id) {
    auto it = class_items.find(folders.node(id).key);
    if (it != class_items.end() && it->second > 1) folder_paths.push_back(folders.path(id));
  }
  archive.case_record = case_names::build_case_record(entry_paths, folder_paths);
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

}  // namespace corvexia::plan

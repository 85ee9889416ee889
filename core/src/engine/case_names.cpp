/*
 * Groups paths whose case keys are equal, then finds out by experiment whether the output's file
 * system can hold them side by side. The two halves meet in the CaseRecord: build_case_record
 * stores one clashing pair for each folder where two paths part, and check_case_collisions later
 * probes those folders and refuses at the first that fails. A probe briefly creates an empty file
 * in the nearest existing folder, so a check needs write access there. A folder that cannot be
 * opened or written counts as failing.
 */
#include "engine/case_names.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "engine/engine.h"
#include "platform/tree.h"
#include "util/paths.h"
#include "platform/paths.h"

namespace corvexia::engine::case_names {

using archive::RelPath;

namespace {

// One path to be sorted. The path is borrowed from the caller, so it must stay alive until the
// pairing is done.
struct CaseItem {
  std::string key;
  const RelPath* path = nullptr;
  bool entry = false;
};

// UTF-8 writes characters beyond ASCII in bytes of 128 and up: é is 195, 169. Without the cast, a
// signed char would make these negative and the test would miss them.
bool beyond_ascii_text(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
}

// The nearest existing folder of output joined with the relative folder.
fs::path place_of(const fs::path& output, const RelPath& folder) {
  return platform::existing_ancestor(folder.empty() ? output : output / folder.to_path());
}

// Creates the probe name, looks up the other spelling and deletes the probe.
bool probe_pair(const platform::Tree& tree, const std::string& name, const std::string& other) {
  auto file = tree.create_new_file(name, 0600);
  if (!file && file.error().os_code() == EEXIST) {
    // A probe left behind by a process that stopped during its probe.
    (void)tree.remove_file(name);
    file = tree.create_new_file(name, 0600);
  }
  if (!file) return false;
  file->close();
  auto found = tree.stat(other);
  // Only a clear "no such file" proves the names distinct; another lookup error leaves it open and
  // counts as a failure.
  bool apart = !found && found.error().os_code() == ENOENT;
  (void)tree.remove_file(name);
  return apart;
}

// Refusal helper: the first folder that is not known to keep names apart, with its place.
std::optional<std::pair<RelPath, fs::path>> first_folder_not_keeping(
    const fs::path& output, const std::vector<RelPath>& folders, bool beyond_ascii) {
  // Folders not created yet often share one existing ancestor, so the result is kept per place and
  // each place is probed once.
  std::map<fs::path, bool> probed;
  for (const RelPath& folder : folders) {
    fs::path place = place_of(output, folder);
    auto it = probed.find(place);
    if (it == probed.end()) it = probed.emplace(place, folder_keeps_case(place, beyond_ascii)).first;
    if (!it->second) return std::make_pair(folder, place);
  }
  return std::nullopt;
}

}  // namespace

void record_case_pair(archive::CaseRecord& record, const RelPath& a, const RelPath& b) {
  RelPath folder;
  for (auto i = a.components.begin(), j = b.components.begin();
       i != a.components.end() && j != b.components.end() && *i == *j; ++i, ++j) {
    folder.components.push_back(*i);
  }
  // An existing pair stays, so the map grows by folders, not by clashes.
  record.pairs.try_emplace(folder, a, b);
  // Checked even when the folder already had a pair, since a later clash may be the first that
  // needs the non-ASCII probe.
  if (!record.first_beyond_ascii && (beyond_ascii_text(a.str()) || beyond_ascii_text(b.str()))) {
    record.first_beyond_ascii = std::make_pair(a, b);
  }
}

archive::CaseRecord build_case_record(const std::vector<const RelPath*>& entries,
                                      const std::vector<const RelPath*>& folders) {
  std::vector<CaseItem> items;
  items.reserve(entries.size() + folders.size());
  for (const RelPath* p : entries) items.push_back({util::case_key(p->view()), p, true});
  for (const RelPath* p : folders) items.push_back({util::case_key(p->view()), p, false});
  // Equal keys must end up adjacent for the grouping below.
  std::stable_sort(items.begin(), items.end(), [](const CaseItem& x, const CaseItem& y) {
    return std::tie(x.key, *x.path, x.entry) < std::tie(y.key, *y.path, y.entry);
  });

  archive::CaseRecord record;
  for (size_t begin = 0; begin < items.size();) {
    size_t end = begin + 1;
    while (end < items.size() && items[end].key == items[begin].key) ++end;
    bool any_entry = std::any_of(items.begin() + begin, items.begin() + end,
                                 [](const CaseItem& it) { return it.entry; });
    // Folders alone do not clash: Docs/a and docs/b give no pair, while Docs/a and docs/a do.
    if (any_entry && end - begin > 1) {
      const CaseItem* last_entry = nullptr;
      // Pairs each item with the nearest entry before it, so a group of n needs about n pairs
      // rather than all combinations.
      for (size_t k = begin; k < end; ++k) {
        if (last_entry != nullptr) record_case_pair(record, *last_entry->path, *items[k].path);
        if (items[k].entry) last_entry = &items[k];
      }
      const CaseItem* next_entry = nullptr;
      // A folder sorted ahead of the first entry got no pair above, so this backward pass joins
      // folders to the entry after them.
      for (size_t k = end; k-- > begin;) {
        if (!items[k].entry && next_entry != nullptr) {
          record_case_pair(record, *items[k].path, *next_entry->path);
        }
        if (items[k].entry) next_entry = &items[k];
      }
    }
    begin = end;
  }
  return record;
}

bool folder_keeps_case(const fs::path& folder, bool beyond_ascii) {
  auto tree = platform::Tree::open(platform::existing_ancestor(folder));
  if (!tree) return false;
  std::string pid = std::to_string(platform::process_id());
  if (!probe_pair(*tree, ".corvexia-probe-" + pid, ".CORVEXIA-PROBE-" + pid)) return false;
  // Both names are alike in their ASCII part and differ only in é and É, because a file system may
  // fold ASCII letters alone or others too.
  if (beyond_ascii &&
      !probe_pair(*tree, ".corvexia-probe-" + pid + "-\u00e9", ".corvexia-probe-" + pid + "-\u00c9")) {
    return false;
  }
  return true;
}

Result<void> check_output_keeps_case(const fs::path& output, const std::vector<RelPath>& folders,
                                     bool beyond_ascii) {
  if (folders.empty()) return {};
  auto refused = first_folder_not_keeping(output, folders, beyond_ascii);
  if (!refused) return {};
  return failf(
      "this extraction has names that differ only in case, and {} is not known to keep such "
      "names apart, so going on here could lose files. Move the output folder back to a "
      "case-sensitive filesystem and run the command again",
      refused->second.string());
}

}  // namespace corvexia::engine::case_names

namespace corvexia::engine {

Result<void> check_case_collisions(const archive::Archive& archive, const fs::path& output,
                                   const Tuning& tuning) {
  const archive::CaseRecord& record = archive.case_record;
  CVX_TRY(engine::case_names::check_output_keeps_case(output, record.recorded_folders, record.beyond_ascii));
  // Counts folders, not names; with the default limit 1000 pass and 1001 are refused, before this
  // list is probed.
  if (record.pairs.size() > tuning.case_folder_limit) {
    return failf(
        "this archive has names that differ only in case in {} folders, more than Corvexia can "
        "keep track of; extraction refused. Extract this archive with another program",
        record.pairs.size());
  }
  if (record.pairs.empty()) return {};
  std::vector<archive::RelPath> folders;
  for (const auto& [folder, pair] : record.pairs) folders.push_back(folder);
  auto refused =
      engine::case_names::first_folder_not_keeping(output, folders, record.first_beyond_ascii.has_value());
  if (!refused) return {};
  // The refused folder came from the keys of pairs, so at() finds it.
  const auto& [a, b] = record.pairs.at(refused->first);
  return failf(
      "'{}' and '{}' differ only in case, and {} is not known to keep such names apart; "
      "extraction refused. Extract to a folder on a case-sensitive filesystem, or with another "
      "program",
      a.str(), b.str(), refused->second.string());
}

}  // namespace corvexia::engine

/*
 * Reads an archive's entry list and refuses it when its names cannot be extracted together.
 * open_and_check_entries hands the archive out only after check_entries has passed it. That check
 * walks the entries several times: first for work-file names, then to map folders and plain files,
 * then to find conflicts against the finished map. Last it stores the case record in the archive,
 * so a refused archive gets none.
 */
#include "plan.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <set>

#include "case_names.h"
#include "engine.h"

namespace corvexia::plan {

using archive::Entry;
using archive::EntryKind;
using archive::RelPath;

namespace {

// The root locale keeps the result independent of the user's language: 'I' becomes 'i' even under
// a Turkish locale. Invalid UTF-8 comes out as U+FFFD, so the result is fit for comparing only.
std::string lower_case(std::string_view text) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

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

// Runs through the units in order and cannot be stopped, so a callback that has its answer must
// return early itself.
template <class F>
void for_each_entry(const archive::Archive& archive, F&& f) {
  for (const auto& unit : archive.units) {
    for (const auto& entry : unit.entries) f(entry);
  }
}

}  // namespace

// A match in any component counts, so a folder in the middle of a path is found too. The pointer
// leads into units and is valid only while they stay unchanged.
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

  // Folder map: a folder entry's own path holds none; an implied folder holds the first entry
  // that requires it.
  std::map<RelPath, std::optional<RelPath>> folders;
  std::set<RelPath> files;
  for_each_entry(archive, [&](const Entry& entry) {
    // Assignment overrides an implied folder met earlier, while try_emplace below keeps what is
    // there. File 'a/b' alone maps 'a' to 'a/b'; a folder entry 'a', before or after it, makes
    // that none.
    if (entry.kind.tag == EntryKind::Folder) folders[entry.path] = std::nullopt;
    for (RelPath up = entry.path.parent(); !up.empty(); up = up.parent()) {
      folders.try_emplace(up, entry.path);
    }
    if (entry.kind.tag == EntryKind::File) files.insert(entry.path);
  });

  std::optional<Error> refusal;
  // This needs the finished map, because the entry that decides may come later: link 'a' followed
  // by file 'a/b' is refused here.
  for_each_entry(archive, [&](const Entry& entry) {
    if (refusal || entry.kind.tag == EntryKind::Folder) return;
    if (auto it = folders.find(entry.path); it != folders.end()) {
      if (it->second) {
        refusal = Error::fmt("'{}' is {}, but '{}' requires a folder at that location; extraction refused",
                             entry.path.str(), kind_word(entry.kind), it->second->str());
      } else {
        refusal = Error::fmt("'{}' is both {} and a folder in the archive; extraction refused",
                             entry.path.str(), kind_word(entry.kind));
      }
      return;
    }
    // Only entries of kind File count as targets, so a hard link to another hard link is refused.
    if (entry.kind.tag == EntryKind::HardLink && !files.contains(entry.kind.target)) {
      refusal = Error::fmt(
          "hard link '{}' points to '{}', which is not a file in the archive; extraction refused",
          entry.path.str(), entry.kind.target.str());
    }
  });
  if (refusal) return fail(std::move(*refusal));

  std::vector<RelPath> entry_paths;
  for_each_entry(archive, [&](const Entry& entry) {
    if (entry.kind.tag != EntryKind::Folder) entry_paths.push_back(entry.path);
  });
  std::vector<RelPath> folder_paths;
  folder_paths.reserve(folders.size());
  for (const auto& [path, by] : folders) folder_paths.push_back(path);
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

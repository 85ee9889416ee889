/*
 * Moves the user's files that an extraction would overwrite into one folder inside the output, and
 * settles them when the extraction ends or is undone. plan_replacement checks that this can work
 * and changes nothing itself; move_aside then does the moves and records them in the journal.
 * After extraction, finish_replaced creates the recorded links, returns the files the user chose
 * to keep and deletes the rest, while put_back_replaced returns whatever it can instead. The
 * journal's replace record is the shared state, and the order of its writes relative to the moves
 * is what lets an interrupted run be picked up again.
 */
#include "engine/replace.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <tuple>

#include "engine/case_names.h"
#include "engine/links.h"
#include "engine/plan.h"
#include "util/paths.h"

namespace corvexia::engine::replace {

using archive::RelPath;

namespace {

constexpr size_t kPathLimitUtf16 = 32000;
constexpr uint64_t kNumberedNameLimit = 1000000;

// Relative to the output folder, for calls that go through a platform::Tree; replaced_folder gives
// the full path, used mainly in messages.
const RelPath& replaced_rel() {
  static const RelPath r{{std::string(kReplacedName)}};
  return r;
}

RelPath under_replaced(const RelPath& p) {
  RelPath out = replaced_rel();
  for (std::string_view c : p.components) out.components.push_back(c);
  return out;
}

// Counts UTF-16 units from UTF-8 bytes without decoding: continuation bytes add nothing, and a
// lead byte from 0xF0 up starts a character that needs a surrogate pair. An "a", a two-byte "é"
// and a four-byte emoji give 1 + 1 + 2 = 4.
size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

bool exists_in(const platform::Tree& tree, const fs::path& rel) { return tree.stat(rel).has_value(); }

Result<void> write_state(journal::Journal& journal, const journal::StatePaths& paths) {
  return journal::write_journal(journal, paths);
}

// The paths that differ only in case among the existing files and their folders, if any.
std::optional<std::pair<RelPath, RelPath>> case_clash(const std::vector<RelPath>& existing) {
  std::vector<std::pair<std::string, RelPath>> keyed;
  // Parent folders are keyed too, since two files can clash through their folders alone: "Docs/a"
  // and "docs/b" have different keys, but "Docs" and "docs" share one.
  for (const RelPath& p : existing) {
    for (RelPath up = p; !up.empty(); up = up.parent()) keyed.emplace_back(util::case_key(up.str()), up);
  }
  std::sort(keyed.begin(), keyed.end());
  // A folder shared by several files was added once for each of them. With exact repeats gone,
  // neighbours that still have equal keys must be spelled differently.
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  for (size_t i = 1; i < keyed.size(); ++i) {
    if (keyed[i].first == keyed[i - 1].first) return std::make_pair(keyed[i - 1].second, keyed[i].second);
  }
  return std::nullopt;
}

}  // namespace

fs::path replaced_folder(const fs::path& output) { return output / std::string(kReplacedName); }

Error error_links_left(const Error& error) {
  return Error::fmt(
      "every file is extracted, but {}\nThe links are kept. Resolve the problem shown for each one, "
      "for example by moving or renaming a folder that is in the way, then resume the extraction "
      "to create them",
      error.chain());
}

// Lists, in archive order, the entries whose destination already holds something other than a
// folder; a link there counts. An output folder that cannot be opened gives an empty list, not an
// error.
std::vector<RelPath> existing_files(const archive::Archive& archive, const fs::path& output) {
  std::vector<RelPath> out;
  auto tree = platform::Tree::open(output);
  if (!tree) return out;
  // The file a resume point continues is this extraction's own wherever it lies.
  const archive::Entry* continued = archive.continued_entry();
  for (const auto& unit : archive.units) {
    for (const auto& entry : unit.entries) {
      if (entry.kind.tag == archive::EntryKind::Folder || entry.path.empty() || &entry == continued) continue;
      auto info = tree->stat(entry.path.to_path());
      if (info && info->type != platform::FileType::Folder) out.push_back(entry.path);
    }
  }
  return out;
}

// An empty result means nothing has to be moved, and the remaining checks are skipped. Those
// checks come before any move, so a refusal here leaves the user's files where they were.
Result<ReplacePlan> plan_replacement(const archive::Archive& archive, const fs::path& output) {
  std::vector<RelPath> existing = existing_files(archive, output);
  if (existing.empty()) return existing;
  if (const archive::Entry* e = engine::plan::find_replaced_name_entry(archive.units)) {
    return failf(
        "the archive contains '{}', but Corvexia uses the name {} for the files it replaces, so "
        "existing files cannot be replaced in this extraction. Extract to an empty folder "
        "instead. Nothing was modified",
        e->path.str(), kReplacedName);
  }
  const fs::path r = replaced_folder(output);
  // Anything at this path is refused, not just a folder, because finish_replaced later deletes the
  // whole folder and would take older contents with it.
  if (platform::stat_path(r, false)) {
    return failf(
        "{} already exists, so existing files cannot be moved there. It may hold files replaced "
        "by an earlier extraction; move its contents elsewhere, delete it, then try again. "
        "Nothing was modified",
        r.string());
  }
  for (const RelPath& p : existing) {
    if (utf16_length((r / p.to_path()).string()) > kPathLimitUtf16) {
      return failf(
          "{} cannot be replaced: moving it into {} would make its path longer than this system "
          "allows. Nothing was modified. Extract to a folder with a shorter path",
          (output / p.to_path()).string(), r.string());
    }
  }
  // The output folder may hold both spellings through separate mounts or settings per folder, so a
  // clash alone is no refusal; it only makes the case test of the output folder necessary.
  if (auto clash = case_clash(existing)) {
    bool beyond = std::any_of(existing.begin(), existing.end(), [](const RelPath& p) {
      const std::string s = p.str();
      return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
    });
    if (!engine::case_names::folder_keeps_case(output, beyond)) {
      return failf(
          "'{}' and '{}' differ only in case, and {} is not known to keep such names apart, so "
          "they cannot be moved aside to be replaced. Nothing was modified. Extract to an empty "
          "folder or move them first",
          clash->first.str(), clash->second.str(), output.string());
    }
  }
  return existing;
}

// Requires journal.replace to be set. A call repeated after an interruption carries on: the
// existing folder is accepted, and existing_files lists only what has not been moved yet.
Result<void> move_aside(archive::Archive& archive, journal::Journal& journal,
                        const journal::StatePaths& paths, const platform::Tree& output) {
  const fs::path r = replaced_folder(output.root());
  const fs::path r_rel = replaced_rel().to_path();
  if (auto made = output.create_folder(r_rel); !made && made.error().os_code() != EEXIST) {
    return fail(std::move(made).error().context(fmt::format("creating {}", r.string())));
  }
  // EEXIST above does not tell what exists, so a file or a link under this name is caught here,
  // before anything is moved into it.
  auto info = output.stat(r_rel);
  if (!info || info->type != platform::FileType::Folder) {
    return failf("{} is not a folder, so existing files cannot be moved there. Nothing was extracted",
                 r.string());
  }
  // Every folder a move took a name from or gave one to, and every folder made on the way.
  std::set<fs::path> changed{fs::path(), r_rel};
  for (const RelPath& p : existing_files(archive, output.root())) {
    const fs::path s = output.full(p.to_path());
    const RelPath d = under_replaced(p);
    if (auto link = engine::links::first_link_on_path(output, replaced_rel(), p)) {
      return failf("{} is a link, and {} would be moved through it. Nothing was extracted",
                   (r / link->to_path()).string(), s.string());
    }
    const fs::path d_rel = d.to_path();
    CVX_TRY_CTX(output.create_folders(d_rel.parent_path()), "creating {}",
                output.full(d_rel.parent_path()).string());
    if (exists_in(output, d_rel)) {
      return failf("{} cannot be moved aside: {} already exists. Nothing was extracted", s.string(),
                   output.full(d_rel).string());
    }
    CVX_TRY_CTX(output.rename_no_replace(p.to_path(), d_rel), "moving {} to {}", s.string(),
                output.full(d_rel).string());
    changed.insert(p.to_path().parent_path());
    // Stops at the first folder already in the set, since its parents were added along with it.
    // After a file goes to a/b below the replaced folder, one going to a/c adds a/c and stops at
    // a.
    for (fs::path up = d_rel.parent_path(); up != r_rel; up = up.parent_path()) {
      if (!changed.insert(up).second) break;
    }
  }
  // The moves must outlast a crash before the journal says they happened.
  for (const fs::path& folder : changed) {
    CVX_TRY_CTX(output.sync_folder(folder), "flushing {}", output.full(folder).string());
  }
  journal.replace->moved = true;
  CVX_TRY(write_state(journal, paths));
  // Set only once the journal is written: from here on, files at the destinations may be this
  // extraction's own, and the leftover checks start to examine them.
  archive.own_files_present = true;
  return {};
}

// Tries numbers from 2 up to one below the limit, placed before the last extension: "a.tar.gz"
// becomes "a.tar (2).gz". A leading dot starts no extension, so ".profile" becomes ".profile (2)".
Result<fs::path> numbered_name(const platform::Tree& tree, const fs::path& rel) {
  const std::string name = rel.filename().string();
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  bool has_ext = dot != std::string::npos && dot > 0;
  if (has_ext) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  for (uint64_t n = 2; n < kNumberedNameLimit; ++n) {
    std::string candidate = fmt::format("{} ({})", stem, n);
    if (has_ext) candidate += "." + ext;
    fs::path out = rel.parent_path() / candidate;
    if (!exists_in(tree, out)) return out;
  }
  return failf("no free numbered name beside {}", tree.full(rel).string());
}

// Returns paths relative to base, so folder must be base or lie below it. Links are listed like
// files and not entered; empty folders leave no trace in the result.
Result<std::vector<RelPath>> list_files_under(const platform::Tree& tree, const RelPath& base,
                                              const RelPath& folder) {
  std::vector<RelPath> out;
  std::vector<RelPath> pending{folder};
  while (!pending.empty()) {
    RelPath current = std::move(pending.back());
    pending.pop_back();
    auto names = CVX_TRY_CTX(tree.list(current.to_path()), "reading {}", tree.full(current.to_path()).string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      RelPath child = current.join(name);
      auto info = CVX_TRY(tree.stat(child.to_path()));
      if (info.type == platform::FileType::Folder) {
        pending.push_back(child);
      } else {
        RelPath below;
        // Drops as many leading components as base has: with a base of one component, "base/a/b"
        // is returned as "a/b".
        size_t skip = base.components.size();
        for (std::string_view c : child.components) {
          if (skip > 0) --skip;
          else below.components.push_back(c);
        }
        out.push_back(std::move(below));
      }
    }
  }
  return out;
}

Result<void> remove_replaced_folder(const platform::Tree& output) {
  CVX_TRY_CTX(output.remove_all(replaced_rel().to_path()), "removing {}",
              replaced_folder(output.root()).string());
  return {};
}

Result<void> finish_replaced(journal::Journal& journal, const journal::StatePaths& paths,
                             const fs::path& output) {
  // This flag is written as the last step below, so the links and replaced files are already
  // settled when it is set.
  if (journal.folders_left) return {};
  auto tree = CVX_TRY_CTX(platform::Tree::open(output), "opening {}", output.string());
  // Links come before any kept file returns. create_links replaces a file it finds at a link's
  // path, and a hard link made later could attach to the kept file instead of the extracted one.
  if (auto made = engine::links::create_links(journal.links, tree); !made) {
    return fail(error_links_left(made.error()));
  }
  if (!journal.replace) {
    if (journal.folders) {
      journal.folders_left = true;
      CVX_TRY(write_state(journal, paths));
    }
    return {};
  }
  const fs::path r = replaced_folder(output);
  auto settle = [&](const std::string& text, bool both) -> Result<void> {
    RelPath p = RelPath::parse(text);
    if (p.empty()) return {};
    const fs::path set = under_replaced(p).to_path();
    const fs::path dest = p.to_path();
    // Nothing set aside under this path means nothing to put back, for instance when a path is in
    // both lists and the first pass has moved it.
    if (!exists_in(tree, set)) return {};
    if (auto link = engine::links::first_link_on_path(tree, {}, p)) {
      return failf(
          "{} could not be put back: {} is a link. It is kept in {}. Remove the link, then resume "
          "the extraction to finish",
          tree.full(dest).string(), tree.full(link->to_path()).string(), r.string());
    }
    if (dest.has_parent_path()) {
      CVX_TRY_CTX(tree.create_folders(dest.parent_path()), "creating {}",
                  tree.full(dest.parent_path()).string());
    }
    // To keep both, the extracted file gives up its name: "report.txt" becomes "report (2).txt"
    // and the user's file takes "report.txt" again.
    if (both && exists_in(tree, dest)) {
      fs::path numbered = CVX_TRY(numbered_name(tree, dest));
      CVX_TRY_CTX(tree.rename_no_replace(dest, numbered), "moving {} to {}", tree.full(dest).string(),
                  tree.full(numbered).string());
    }
    // For a file from the keep list this rename replaces the extracted one at the destination.
    CVX_TRY_CTX(tree.rename(set, dest), "moving {} back to {}", tree.full(set).string(),
                tree.full(dest).string());
    return {};
  };
  for (const auto& p : journal.replace->keep) CVX_TRY(settle(p, false));
  for (const auto& p : journal.replace->both) CVX_TRY(settle(p, true));
  // Whatever is still in the folder was in neither list and is deleted for good. A failed put-back
  // returns earlier, so it cannot lead here.
  CVX_TRY(remove_replaced_folder(tree));
  if (journal.folders) {
    journal.folders_left = true;
    CVX_TRY(write_state(journal, paths));
  }
  return {};
}

// Returns how many files had to stay in the replaced folder. With overwrite, a file or link at the
// destination is replaced; a folder there still blocks.
Result<uint64_t> put_back_replaced(journal::Journal& journal, const journal::StatePaths& paths, bool overwrite) {
  if (!journal.replace) return 0;
  // Cleared and written before the first file goes back, so an interruption cannot leave a journal
  // that says all files are set aside when some have returned.
  journal.replace->moved = false;
  CVX_TRY(write_state(journal, paths));
  auto tree = platform::Tree::open(journal.output);
  if (!tree) return 0;
  auto info = tree->stat(replaced_rel().to_path());
  if (!info || info->type != platform::FileType::Folder) return 0;
  auto files = CVX_TRY(list_files_under(*tree, replaced_rel(), replaced_rel()));
  uint64_t stayed = 0;
  for (const RelPath& f : files) {
    const fs::path src = under_replaced(f).to_path();
    const fs::path dest = f.to_path();
    auto at_dest = tree->stat(dest);
    const bool replaceable = overwrite && at_dest && at_dest->type != platform::FileType::Folder;
    // A file stays when a link lies on its way, when its destination is taken and may not be
    // replaced, or when the destination cannot be examined for a reason other than being absent.
    bool blocked = engine::links::first_link_on_path(*tree, {}, f).has_value() ||
                   (at_dest.has_value() && !replaceable) || (!at_dest && at_dest.error().os_code() != ENOENT);
    if (blocked) {
      ++stayed;
      continue;
    }
    if (replaceable) {
      CVX_TRY_CTX(tree->rename(src, dest), "moving {} back to {}", tree->full(src).string(),
                  tree->full(dest).string());
      continue;
    }
    if (dest.has_parent_path()) {
      CVX_TRY_CTX(tree->create_folders(dest.parent_path()), "creating {}",
                  tree->full(dest.parent_path()).string());
    }
    CVX_TRY_CTX(tree->rename_no_replace(src, dest), "moving {} back to {}", tree->full(src).string(),
                tree->full(dest).string());
  }
  // Files that stayed exist only in this folder, so it is removed only when there are none.
  if (stayed == 0) CVX_TRY(remove_replaced_folder(*tree));
  return stayed;
}

}  // namespace corvexia::engine::replace

// State-file paths, the atomic write, the journal's compact JSON form and the clean-up.
#include "session/journal.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "archive/stream_point.h"
#include "archive/stream_point_json.h"
#include "session/outputs.h"
#include "platform/platform.h"
#include "util/json_record.h"

namespace corvexia::journal {

namespace {

using ojson = nlohmann::ordered_json;
using util::json::path_text;

// Appends to the whole file name instead of replacing its extension, so "a.zip" with ".tmp" gives
// "a.zip.tmp" in the same folder.
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

std::string shown(const fs::path& path) { return path.string(); }

// The `stream` key is left out when the resume point holds no stream state; the other four keys
// are written every time.
ojson resume_json(const archive::Resume& r) {
  ojson j = ojson::object();
  j["unit"] = r.unit;
  j["written"] = r.written;
  j["bit"] = r.bit;
  j["crc"] = r.crc;
  if (r.stream) {
    ojson stream;
    archive::to_json(stream, *r.stream);
    j["stream"] = std::move(stream);
  }
  return j;
}

ojson strings_json(const std::vector<std::string>& list) {
  ojson j = ojson::array();
  for (const auto& s : list) j.push_back(s);
  return j;
}

// Stream states are compared by value behind their pointers, so two equal resume points held in
// separate objects still match. A state on one side only makes them differ.
bool same_resume(const std::optional<archive::Resume>& a, const std::optional<archive::Resume>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->unit != b->unit || a->written != b->written || a->bit != b->bit || a->crc != b->crc) return false;
  if ((a->stream == nullptr) != (b->stream == nullptr)) return false;
  return a->stream == nullptr || *a->stream == *b->stream;
}

}  // namespace

bool operator==(const Journal& a, const Journal& b) {
  return a.version == b.version && a.format == b.format && a.parts == b.parts &&
         a.tail_start == b.tail_start && a.tail_crc == b.tail_crc && a.output == b.output &&
         a.total_size == b.total_size && a.committed_len == b.committed_len && a.links == b.links &&
         same_resume(a.resume, b.resume) && a.done == b.done && a.restoring == b.restoring &&
         a.keep == b.keep && a.replace == b.replace && a.case_folders == b.case_folders &&
         a.case_beyond_ascii == b.case_beyond_ascii && a.folders == b.folders &&
         a.folders_left == b.folders_left;
}

// The tests run from the highest number down, because one journal can meet several of them and
// must get the highest that applies. A `replace` with empty `keep` and `both` gives 5, one name in
// either list gives 6, and a non-empty `case_folders` beside it gives 7. `done`, `restoring`,
// `case_beyond_ascii` and `folders_left` do not change the number.
uint32_t version_for(const Journal& journal) {
  if (journal.folders) return 8;
  if (!journal.case_folders.empty()) return 7;
  if (journal.replace && (!journal.replace->keep.empty() || !journal.replace->both.empty())) return 6;
  if (journal.replace) return 5;
  if (journal.keep) return 4;
  return 3;
}

// For "a.zip" the journal is "a.zip.corvexia" and the tail "a.zip.corvexia-tail", both beside the
// archive. The names hang on the first volume, so every caller must pass that same path to find
// the state again.
StatePaths derive_state_paths(const fs::path& first_volume) {
  return StatePaths{
      .archive = first_volume,
      .journal = with_suffix(first_volume, ".corvexia"),
      .tail = with_suffix(first_volume, ".corvexia-tail"),
      .folders = with_suffix(first_volume, ".corvexia-folders"),
  };
}

// The bytes go to a ".tmp" file beside the target, which then takes over the target's name, so the
// target never holds half-written content. An error before the rename leaves the old target in
// place; an error from the folder flush comes after it, when the new bytes already have the name.
Result<void> write_file_atomically(const fs::path& target, std::span<const std::byte> bytes, uint32_t mode) {
  const fs::path tmp = with_suffix(target, ".tmp");
  // A temporary file left by an interrupted write would make the creation below fail. ENOENT is
  // the usual case and no error.
  if (auto removed = platform::remove_file(tmp); !removed && removed.error().os_code() != ENOENT) {
    return fail(std::move(removed).error().context(fmt::format("removing {}", shown(tmp))));
  }
  // Never through a link: a name that exists again, link or not, makes the creation fail.
  platform::File file = CVX_TRY_CTX(platform::File::create_new(tmp, mode), "creating {}", shown(tmp));
  CVX_TRY(file.write_all_at(0, bytes));
  // The content must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  CVX_TRY(file.sync());
  file.close();
  CVX_TRY_CTX(platform::rename_replace(tmp, target), "replacing {}", shown(target));
  // The rename lasts only once its folder is flushed.
  CVX_TRY_CTX(platform::sync_folder(target.parent_path()), "replacing {}", shown(target));
  return {};
}

bool journal_exists(const StatePaths& paths) { return platform::exists(paths.journal); }

// Keys keep the order in which they are added here. Optional parts are left out when unset, except
// `resume`, which is then written as null.
Result<std::string> serialize_journal(const Journal& journal) {
  ojson j = ojson::object();
  // The number comes from the content, not from `journal.version`, so setting that field has no
  // effect on the file.
  j["version"] = version_for(journal);
  j["format"] = journal.format;
  ojson parts = ojson::array();
  for (const auto& part : journal.parts) parts.push_back(ojson::array({path_text(part.path), part.size}));
  j["parts"] = std::move(parts);
  j["tail_start"] = journal.tail_start;
  j["tail_crc"] = journal.tail_crc;
  j["output"] = path_text(journal.output);
  j["total_size"] = journal.total_size;
  j["committed_len"] = journal.committed_len;
  ojson links = ojson::array();
  for (const auto& link : journal.links) {
    ojson l = ojson::object();
    l["path"] = link.path;
    l["target"] = link.target;
    l["hard"] = link.hard;
    links.push_back(std::move(l));
  }
  j["links"] = std::move(links);
  j["resume"] = journal.resume ? resume_json(*journal.resume) : ojson(nullptr);
  if (journal.done) j["done"] = true;
  // An empty list is still written as `[]`: undo_restore tests whether `restoring` is present, not
  // whether it has ranges, and cuts the archive back to `committed_len` even when there is nothing
  // to patch.
  if (journal.restoring) {
    ojson ranges = ojson::array();
    for (const auto& range : *journal.restoring) {
      ojson bytes = ojson::array();
      // Each byte becomes a JSON number, so the bytes 0x50 0x4B at offset 0 are written as
      // [0,[80,75]].
      for (uint8_t b : range.bytes) bytes.push_back(b);
      ranges.push_back(ojson::array({range.offset, std::move(bytes)}));
    }
    j["restoring"] = std::move(ranges);
  }
  if (journal.keep) j["keep"] = true;
  if (journal.replace) {
    ojson r = ojson::object();
    r["moved"] = journal.replace->moved;
    // These two keys appear under the same conditions that make version_for answer at least 6, so
    // the two places must change together.
    if (!journal.replace->keep.empty()) r["keep"] = strings_json(journal.replace->keep);
    if (!journal.replace->both.empty()) r["both"] = strings_json(journal.replace->both);
    j["replace"] = std::move(r);
  }
  if (!journal.case_folders.empty()) j["case_folders"] = strings_json(journal.case_folders);
  if (journal.case_beyond_ascii) j["case_beyond_ascii"] = true;
  if (journal.folders) {
    ojson f = ojson::object();
    f["count"] = journal.folders->count;
    f["crc"] = journal.folders->crc;
    j["folders"] = std::move(f);
  }
  if (journal.folders_left) j["folders_left"] = true;
  return util::json::compact_text(j);
}

// The text is complete before any file is touched, so a journal that cannot be serialized leaves
// the one on disk as it was.
Result<void> write_journal(const Journal& journal, const StatePaths& paths) {
  const std::string text = CVX_TRY(serialize_journal(journal));
  return write_file_atomically(paths.journal, std::as_bytes(std::span(text)));
}

// The journal goes last: if an earlier removal fails or the run is interrupted, journal_exists
// still finds it. Files already gone count as removed, so the call can be repeated.
Result<void> delete_state_files(const StatePaths& paths) {
  outputs::remove_record(paths.archive);
  for (const fs::path* file : {&paths.folders, &paths.tail, &paths.journal}) {
    if (auto removed = platform::remove_file(*file); !removed && removed.error().os_code() != ENOENT) {
      return fail(std::move(removed).error().context(fmt::format("removing {}", shown(*file))));
    }
  }
  return {};
}

}  // namespace corvexia::journal

// State-file paths, the atomic write, the journal's compact JSON form and the clean-up.
#include "journal/journal.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "archive/stream_point.h"
#include "archive/stream_point_json.h"
#include "journal/outputs.h"
#include "platform/platform.h"
#include "util/crc32.h"
#include "util/format.h"
#include "util/json_record.h"

namespace corvexia::journal {

namespace {

using ojson = nlohmann::ordered_json;
using util::json::path_text;

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

std::string shown(const fs::path& path) { return path.string(); }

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

ojson link_json(const Link& link) {
  ojson l = ojson::object();
  l["path"] = link.path;
  l["target"] = link.target;
  l["hard"] = link.hard;
  return l;
}

ojson strings_json(const std::vector<std::string>& list) {
  ojson j = ojson::array();
  for (const auto& s : list) j.push_back(s);
  return j;
}

// The links file's records: one compact JSON object per link, each ended by a line feed, which
// compact JSON never holds otherwise.
Result<std::string> link_records(std::span<const Link> links) {
  std::string text;
  for (const Link& link : links) {
    text += CVX_TRY(util::json::compact_text(link_json(link)));
    text += '\n';
  }
  return text;
}

// The links file opened to be appended to: created anew when the journal relies on none (a file
// that a write the journal never recorded left is removed first), otherwise the regular file that
// holds the journal's records, never reached through a link.
Result<platform::File> open_links_file(const fs::path& path, const std::optional<LinksFile>& saved) {
  if (!saved) {
    if (auto removed = platform::remove_file(path); !removed && removed.error().os_code() != ENOENT) {
      return fail(std::move(removed).error().context(fmt::format("removing {}", shown(path))));
    }
    return CVX_TRY_CTX(platform::File::create_new(path), "creating {}", shown(path));
  }
  auto before = CVX_TRY_CTX(platform::stat_path(path, false), "opening {}", shown(path));
  if (before.type == platform::FileType::Regular) {
    platform::File file = CVX_TRY_CTX(platform::File::open_write(path), "opening {}", shown(path));
    const platform::FileInfo opened = CVX_TRY_CTX(file.info(), "opening {}", shown(path));
    if (opened.device == before.device && opened.inode == before.inode && opened.size >= saved->length) return file;
  }
  return failf("{} does not match its journal", shown(path));
}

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
         a.folders_left == b.folders_left && a.links_file == b.links_file;
}

uint32_t version_for(const Journal& journal) { return journal.links_file ? 9 : content_version(journal); }

uint32_t content_version(const Journal& journal) {
  if (journal.folders) return 8;
  if (!journal.case_folders.empty()) return 7;
  if (journal.replace && (!journal.replace->keep.empty() || !journal.replace->both.empty())) return 6;
  if (journal.replace) return 5;
  if (journal.keep) return 4;
  return 3;
}

StatePaths derive_state_paths(const fs::path& first_volume) { return derive_state_paths(first_volume, first_volume); }

StatePaths derive_state_paths(const fs::path& first_volume, const fs::path& base) {
  return StatePaths{
      .archive = first_volume,
      .journal = with_suffix(base, ".corvexia"),
      .tail = with_suffix(base, ".corvexia-tail"),
      .folders = with_suffix(base, ".corvexia-folders"),
      .links = with_suffix(base, ".corvexia-links"),
  };
}

fs::path temporary_path(const fs::path& target) { return with_suffix(target, ".tmp"); }

std::vector<fs::path> temporary_files(const StatePaths& paths) {
  return {temporary_path(paths.journal), temporary_path(paths.tail), temporary_path(paths.folders)};
}

Result<void> write_file_atomically(const fs::path& target, std::span<const std::byte> bytes, uint32_t mode) {
  const fs::path tmp = temporary_path(target);
  if (auto removed = platform::remove_file(tmp); !removed && removed.error().os_code() != ENOENT) {
    return fail(std::move(removed).error().context(fmt::format("removing {}", shown(tmp))));
  }
  // Never through a link: a name that exists again, link or not, makes the creation fail.
  platform::File file = CVX_TRY_CTX(platform::File::create_new(tmp, mode), "creating {}", shown(tmp));
  CVX_TRY(file.write_all_at(0, bytes));
  CVX_TRY(file.sync());
  file.close();
  CVX_TRY_CTX(platform::rename_replace(tmp, target), "replacing {}", shown(target));
  // The rename lasts only once its folder is flushed. Until then a crash may leave either content.
  if (auto flushed = platform::sync_folder(target.parent_path()); !flushed) {
    Error error = std::move(flushed).error().context(fmt::format("replacing {}", shown(target)));
    return fail(Error::make<RenameUnflushed>(std::move(error)));
  }
  return {};
}

bool journal_exists(const StatePaths& paths) { return platform::exists(paths.journal); }

Result<std::string> serialize_journal(const Journal& journal) {
  ojson j = ojson::object();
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
  // The links that the links file holds are not repeated here.
  const size_t in_file =
      journal.links_file ? static_cast<size_t>(std::min<uint64_t>(journal.links_file->count, journal.links.size())) : 0;
  for (size_t i = in_file; i < journal.links.size(); ++i) links.push_back(link_json(journal.links[i]));
  j["links"] = std::move(links);
  j["resume"] = journal.resume ? resume_json(*journal.resume) : ojson(nullptr);
  if (journal.done) j["done"] = true;
  if (journal.restoring) {
    ojson ranges = ojson::array();
    for (const auto& range : *journal.restoring) {
      ojson bytes = ojson::array();
      for (uint8_t b : range.bytes) bytes.push_back(b);
      ranges.push_back(ojson::array({range.offset, std::move(bytes)}));
    }
    j["restoring"] = std::move(ranges);
  }
  if (journal.keep) j["keep"] = true;
  if (journal.replace) {
    ojson r = ojson::object();
    r["moved"] = journal.replace->moved;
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
  if (journal.links_file) {
    ojson f = ojson::object();
    f["count"] = journal.links_file->count;
    f["length"] = journal.links_file->length;
    f["crc"] = journal.links_file->crc;
    j["links_file"] = std::move(f);
  }
  std::string text = CVX_TRY(util::json::compact_text(j));
  // Whatever is written must read back.
  if (text.size() > kJournalLimit) {
    return failf("the journal would take {}, more than the {} that can be read back, so it was not written",
                 util::format_size(text.size()), util::format_size(kJournalLimit));
  }
  return text;
}

Result<void> write_journal(const Journal& journal, const StatePaths& paths) {
  const std::string text = CVX_TRY(serialize_journal(journal));
  return write_file_atomically(paths.journal, std::as_bytes(std::span(text)));
}

Result<void> save_journal(Journal& journal, const StatePaths& paths) {
  const uint64_t count = journal.links_file ? journal.links_file->count : 0;
  if (journal.links.size() > count) {
    const std::string text = CVX_TRY(link_records(std::span(journal.links).subspan(static_cast<size_t>(count))));
    LinksFile saved = journal.links_file.value_or(LinksFile{});
    // Whatever is written must read back: stop before the file passes what is read.
    if (saved.length > kLinksLimit || text.size() > kLinksLimit - saved.length) {
      return failf(
          "the links in this archive need more than {} of records in {}, more than can be read back, so the "
          "extraction cannot go further. Nothing was cut or released for them; run restore to end the extraction",
          util::format_size(kLinksLimit), shown(paths.links));
    }
    const std::string shown_links = shown(paths.links);
    platform::File file = CVX_TRY(open_links_file(paths.links, journal.links_file));
    // Bytes after the recorded ones are from a write the journal never relied on.
    CVX_TRY_CTX(file.set_length(saved.length), "writing {}", shown_links);
    CVX_TRY_CTX(file.write_all_at(saved.length, std::as_bytes(std::span(text))), "writing {}", shown_links);
    CVX_TRY_CTX(file.sync(), "writing {}", shown_links);
    file.close();
    // A new file's name must last before the journal relies on it.
    if (!journal.links_file) {
      CVX_TRY_CTX(platform::sync_folder(paths.links.parent_path()), "creating {}", shown_links);
    }
    saved.count = journal.links.size();
    saved.length += text.size();
    saved.crc = util::crc32_update(saved.crc, std::as_bytes(std::span(text)));
    journal.links_file = saved;
    journal.version = version_for(journal);
  }
  return write_journal(journal, paths);
}

Result<std::vector<std::string>> delete_state_files(const StatePaths& paths) {
  // The journal goes first: it is what decides every later run, so an interruption here leaves
  // either a journal with everything it relies on, or no journal at all. The registry record
  // goes last, so that a journal never outlives the record of the folder it names.
  if (auto removed = platform::remove_file(paths.journal); !removed && removed.error().os_code() != ENOENT) {
    return fail(std::move(removed).error().context(fmt::format("removing {}", shown(paths.journal))));
  }
  platform::testing::reached(platform::testing::Step::JournalRemoved);
  // Without the journal nothing reads the other files again: one that cannot be removed is left
  // to a later run's clean-up, and the rest still go.
  std::vector<fs::path> files{paths.links, paths.tail, paths.folders};
  for (fs::path& tmp : temporary_files(paths)) files.push_back(std::move(tmp));
  std::vector<std::string> left;
  for (const fs::path& file : files) {
    if (auto removed = platform::remove_file(file); !removed && removed.error().os_code() != ENOENT) {
      left.push_back(fmt::format("{} could not be removed: {}. Nothing needs it any more, so it can be deleted",
                                 shown(file), removed.error().chain()));
    }
  }
  journal::outputs::remove_record(paths.archive);
  return left;
}

std::optional<int64_t> journal_written_at(const StatePaths& state) {
  auto info = platform::stat_path(state.journal, true);
  if (!info) return std::nullopt;
  return info->mtime_ns;
}

Error in_use_refusal(Error error) {
  if (const auto* held = error.find<storage::InUse>()) {
    return Error::fmt("{} is in use by another Corvexia run. Nothing was modified", held->path().string());
  }
  return error;
}

}  // namespace corvexia::journal

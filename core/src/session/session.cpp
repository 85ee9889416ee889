/*
 * Opens an archive as one of three kinds of session and prepares a new extraction. resolve_archive
 * settles the archive path and its state files, and open_session then follows the journal: without
 * one it builds a New session, with one it gives Finish when the journal is marked done or Resume
 * when entries remain. start_extraction takes the archive and folder of a New session and creates
 * the state files, so that a later open finds the journal. Its own checks come before that step,
 * so a refusal leaves no journal behind.
 */
#include "session/session.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "archive/space.h"
#include "archive/stream_point.h"
#include "engine/case_names.h"
#include "engine/engine.h"
#include "engine/leftovers.h"
#include "journal/folders.h"
#include "session/opening.h"
#include "journal/outputs.h"
#include "engine/plan.h"
#include "platform/platform.h"
#include "engine/replace.h"
#include "archive/sfv.h"
#include "util/paths.h"
#include "platform/paths.h"

namespace corvexia::session {

namespace {

using archive::Archive;
using archive::Entry;
using archive::EntryKind;
using archive::RelPath;
using archive::Unit;

// Has to be the name of the folder into which replaced files are moved, since check_path_lengths
// reserves room for it.
constexpr std::string_view kReplacedFolder = ".corvexia-replaced";

std::string shown(const fs::path& path) { return path.string(); }

using util::decomposed;

Result<fs::path> make_absolute(const fs::path& path) {
  if (path.empty()) return fail("cannot make an empty path absolute");
  return platform::absolute_path(path);
}

fs::path destination(const fs::path& output, const RelPath& path) { return output / path.to_path(); }

// Looks at the path itself, so a link is reported as a link and not as its target. A failure to
// look reads as nothing there.
std::optional<platform::FileInfo> lstat(const fs::path& path) {
  auto info = platform::stat_path(path, false);
  if (!info) return std::nullopt;
  return *info;
}

bool is_link(const platform::FileInfo& info) { return info.type == platform::FileType::Symlink; }
// A link to a folder does not count, since entries written through it would land somewhere else.
bool is_real_folder(const platform::FileInfo& info) { return info.type == platform::FileType::Folder; }

// The same folder or file by the rule of this system: equal bytes, or a spelling that differs
// only in case of one existing object (a case-sensitive file system keeps two such paths apart).
bool same_path(const fs::path& a, const fs::path& b) { return platform::same_file_path(a, b); }

// Passes an error through journal::in_use_refusal whatever its kind, and hands a value on
// unchanged.
template <class T>
Result<T> refuse_if_in_use(Result<T>&& result) {
  if (!result) return fail(journal::in_use_refusal(std::move(result).error()));
  return std::move(result);
}

std::vector<RelPath> parse_case_folders(const std::vector<std::string>& folders) {
  std::vector<RelPath> out;
  out.reserve(folders.size());
  for (const std::string& f : folders) out.push_back(RelPath::parse(f));
  return out;
}

// The test for empty is needed because all_of is true for an empty range.
bool ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Changes only A to Z and keeps the length, so a cut position found in the lowered text is valid
// in the original one.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Result<Session> open_with_journal(const fs::path& archive_path, const journal::StatePaths& state,
                                  std::optional<fs::path> output, bool extracting,
                                  std::optional<std::string> password,
                                  std::shared_ptr<archive::ReadProgress> progress) {
  // An existing journal decides the whole outcome, with no fallback to a new session. The presence
  // of the first part and the done mark then choose the result: a missing part is an error if the
  // archive was to be kept or the journal is unfinished, and leads to Finish otherwise; a part
  // that is there leads to Finish when done and to Resume when not.
  journal::ReadJournal read = CVX_TRY(journal::read_journal(state));
  // Taken before undo_restore runs, so that it is the time of the journal just read.
  const std::optional<int64_t> committed_at = journal_written_at(state);
  journal::Journal& j = read.journal;
  // The line below uses the first part without a further test, so a journal that names no parts
  // has to stop here.
  if (j.parts.empty()) return failf("{} is damaged", shown(state.journal));
  const fs::path first_part = j.parts.front().path;

  // The folders are loaded only for a run that will extract more entries; a finished journal or a
  // missing archive does not lead to Resume.
  if (extracting && !j.done && platform::exists(first_part)) {
    CVX_TRY(journal::folders::load_session_folders(j, state));
  }
  // Opening without extracting and without a named folder skips this check, so an archive can be
  // listed wherever its extraction was started.
  if (extracting || output) CVX_TRY(check_output_folder(j, archive_path, output, "extract"));
  if (extracting) {
    const std::vector<RelPath> case_folders = parse_case_folders(j.case_folders);
    CVX_TRY(engine::case_names::check_output_keeps_case(j.output, case_folders, j.case_beyond_ascii));
    // An extraction takes over from an interrupted restore, where a run that does not extract is
    // refused below. The folder checks come first, so their refusals return before this call.
    CVX_TRY(journal::undo_restore(j, state));
  } else if (j.restoring) {
    return fail(
        "a restore of this archive was interrupted. Run restore again to complete it, or run extract to resume "
        "the extraction");
  }

  if (!platform::exists(first_part)) {
    if (j.keep) {
      return failf(
          "{} was moved or deleted during an extraction that keeps it. Put it back to resume, or delete {} to "
          "discard the progress",
          shown(first_part), shown(state.journal));
    }
    // Finishing deletes the parts before the state files, so a journal whose archive is gone
    // only needs finishing once it records every entry as extracted. Otherwise the archive was
    // moved, and its saved tail is what reads it again.
    if (!j.done) return fail(engine::error_unfinished_archive_missing(first_part));
    return Session{Session::Finish{std::move(j), nullptr}};
  }
  if (j.done) {
    // Stays null when not extracting, so that looking at a finished archive takes no hold on its
    // parts.
    storage::StoragePtr held;
    if (extracting) held = CVX_TRY(hold_finished_parts(j));
    return Session{Session::Finish{std::move(j), std::move(held)}};
  }

  archive::ArchivePtr archive =
      CVX_TRY(reopen_archive(j, read.tail, extracting, password, std::move(progress)));
  archive->committed_at_ns = committed_at;
  // The output folder can have changed between runs, so links on the way are looked for on each
  // resume.
  CVX_TRY(engine::check_links_in_paths(*archive, j.output));
  return Session{Session::Resume{std::move(archive), std::move(j)}};
}

// The new session of an opened archive: its output folder and, when extracting, the checks of
// every destination.
Result<Session> new_session(archive::ArchivePtr archive, const fs::path& archive_path, std::optional<fs::path> output,
                            bool extracting) {
  fs::path folder;
  if (!output) {
    folder = derive_output_folder(archive_path);
    // The derived folder was not named by the user, so a link found there is refused; a folder
    // given by name may be a link.
    CVX_TRY(check_output_not_link(folder));
  } else {
    folder = CVX_TRY(make_absolute(*output));
  }
  if (extracting) {
    // Made only for an extraction, so an archive can still be opened for listing where it could
    // not be extracted.
    CVX_TRY(check_path_lengths(*archive, folder));
    CVX_TRY(engine::check_links_in_paths(*archive, folder));
    CVX_TRY(check_destinations(*archive, folder));
    CVX_TRY(engine::check_case_collisions(*archive, folder));
  }
  return Session{Session::New{std::move(archive), std::move(folder)}};
}

Result<Session> open_new(const fs::path& archive_path, std::optional<fs::path> output, bool extracting,
                         std::optional<std::string> password, std::shared_ptr<archive::ReadProgress> progress) {
  archive::ArchivePtr archive =
      CVX_TRY(engine::plan::open_and_check_entries(archive_path, extracting, std::move(password), std::move(progress)));
  return new_session(std::move(archive), archive_path, std::move(output), extracting);
}

}  // namespace

// --- session opening -------------------------------------------------------------------------

Result<ResolvedArchive> resolve_archive(const fs::path& argument) {
  // The state paths below derive from what first_volume_path returns, so arguments that it maps to
  // the same volume share one journal.
  auto absolute = make_absolute(storage::first_volume_path(argument));
  if (!absolute) return fail(std::move(absolute).error().context(fmt::format("resolving {}", shown(argument))));
  journal::StatePaths state = journal::derive_state_paths(*absolute);
  // Where the archive's folder cannot take the state files, they are kept in the user's state
  // folder, found again by the archive's path; a journal beside the archive always comes first.
  if (!platform::stat_path(state.journal, false)) {
    if (auto base = journal::outputs::state_base(*absolute)) {
      journal::StatePaths away = journal::derive_state_paths(*absolute, *base);
      // The second location wins when it already has a journal, even if the archive's folder can
      // be written again by now; otherwise that extraction would be lost from view. With no
      // journal in either place, it is chosen only when the archive's folder cannot be written.
      if (platform::stat_path(away.journal, false) || !platform::may_write_in(absolute->parent_path())) {
        state = std::move(away);
      }
    }
  }
  return ResolvedArchive{std::move(*absolute), std::move(state)};
}

Result<Session> open_session(const fs::path& archive_path, const journal::StatePaths& state,
                             std::optional<fs::path> output, bool extracting,
                             std::optional<std::string> password,
                             std::shared_ptr<archive::ReadProgress> progress) {
  // Probe files of runs that no longer run go whatever the journal says.
  archive::space::remove_stray_probes(archive_path.parent_path());
  // Any failure to examine the journal counts as its absence.
  if (platform::exists(state.journal)) {
    return refuse_if_in_use(
        open_with_journal(archive_path, state, std::move(output), extracting, std::move(password), std::move(progress)));
  }
  // State files without a journal belong to no extraction that could be resumed, so they are
  // cleared before a new session is made.
  remove_orphaned_state(state);
  return refuse_if_in_use(open_new(archive_path, std::move(output), extracting, std::move(password), std::move(progress)));
}

// All or nothing: one part that cannot be examined, is not a regular file or differs from the size
// its storage recorded makes the whole snapshot none. Links are not followed, so a part that is a
// link gives none as well.
std::optional<PartsSnapshot> snapshot_parts(const storage::Storage& storage) {
  PartsSnapshot snapshot;
  for (const storage::Part& part : storage.parts()) {
    auto info = platform::stat_path(part.path, false);
    if (!info || info->type != platform::FileType::Regular || info->size != part.size) return std::nullopt;
    // Device and inode tell a file put in the place of another, and the two times tell a rewrite
    // that kept the size.
    snapshot.files.push_back(PartsSnapshot::File{part.path, info->device, info->inode, info->size, info->mtime_ns,
                                                 info->ctime_ns});
  }
  return snapshot;
}

// Turns an archive already opened for reading into a New session without reading its entries
// again. An empty optional is not a failure but means that reuse is not possible; an error means
// that another run holds the archive or that a check of the destination refused.
Result<std::optional<Session>> reuse_for_extraction(archive::ArchivePtr archive, const PartsSnapshot& snapshot,
                                                    const fs::path& archive_path,
                                                    const journal::StatePaths& state,
                                                    std::optional<fs::path> output) {
  // An archive resumed part-way is not a new extraction. The test for an empty snapshot also has
  // to come before front() is used below.
  if (archive == nullptr || archive->resume || archive->storage == nullptr || snapshot.files.empty())
    return std::optional<Session>();
  if (platform::exists(state.journal) || snapshot.files.front().path != archive_path) return std::optional<Session>();
  // The set found again, opened for writing and locked: from here on no other run changes it,
  // so what it is now is what the extraction works on.
  auto reopened = storage::open_volumes(archive_path, true);
  if (!reopened) {
    if (reopened.error().has<storage::InUse>()) return fail(journal::in_use_refusal(std::move(reopened).error()));
    return std::optional<Session>();
  }
  const std::optional<PartsSnapshot> now = snapshot_parts(**reopened);
  // Equal snapshots show that the entries read earlier still describe these files; with a
  // difference the reuse is given up.
  if (!now || *now != snapshot) return std::optional<Session>();
  // Every change to the archive goes through its own storage, which is now the writable opening;
  // the format goes on reading through the read-only one, whose readers open their own handles.
  (*reopened)->set_progress(archive->storage->progress());
  archive->storage = std::move(*reopened);
  remove_orphaned_state(state);
  return std::optional<Session>(CVX_TRY(new_session(std::move(archive), archive_path, std::move(output), true)));
}

// Gives the opened parts, or null when they cannot be opened for a reason other than being in use.
// The null is stored in the Finish session as it is, so users of that session have to expect it.
Result<storage::StoragePtr> hold_finished_parts(const journal::Journal& journal) {
  // Finishing does not need the archive open: only another run holding it refuses here.
  auto opened = storage::open_recorded_parts(journal.parts, true);
  if (opened) return std::move(*opened);
  if (opened.error().has<storage::InUse>()) return fail(journal::in_use_refusal(std::move(opened).error()));
  return storage::StoragePtr();
}

// Deletes state files that no journal accounts for, and leaves them alone in doubt. The order
// matters: look for leftovers, take hold of the archive, look for the journal once more, and only
// then delete.
void remove_orphaned_state(const journal::StatePaths& state) {
  auto journal_absent = [&] {
    auto info = platform::stat_path(state.journal, false);
    // Only ENOENT proves that the journal is absent. A denied access or a read error may hide a
    // journal that still needs these files.
    return !info && info.error().os_code() == ENOENT;
  };
  if (!journal_absent()) return;
  // With the temporary files that a run stopped inside an atomic write left (the registry
  // record's is removed with the record).
  std::vector<fs::path> companions{state.tail, state.folders, state.links};
  for (fs::path& tmp : journal::temporary_files(state)) companions.push_back(std::move(tmp));
  const auto record = journal::outputs::record_path(state.archive);
  const bool any = journal::outputs::read_record(state.archive).has_value() ||
                   (record && platform::exists(journal::temporary_path(*record))) ||
                   std::ranges::any_of(companions, [](const fs::path& p) { return platform::exists(p); });
  // With nothing to remove, the archive is not opened at all.
  if (!any) return;
  // A run between its first state file and its first journal holds the archive: the files are
  // its own then, and stay.
  storage::StoragePtr held;
  if (auto archive = platform::stat_path(state.archive, true)) {
    // The file is opened as a single part of its present size, for the hold alone. If that fails
    // for whatever reason, the cleanup ends; if the archive itself is gone, there is nothing to
    // hold and the cleanup goes on.
    auto opened = storage::open_parts({storage::Part{state.archive, 0, archive->size}}, true);
    if (!opened) return;
    held = std::move(*opened);
  } else if (archive.error().os_code() != ENOENT) {
    return;
  }
  // Asked again under the hold, because another run may have written its first journal and ended
  // since the first test. Without this its state files would be deleted.
  if (!journal_absent()) return;
  // The hold lasts to the end of the function and so covers the deletions. A file that cannot be
  // removed is passed over.
  for (const fs::path& file : companions) (void)platform::remove_file(file);
  journal::outputs::remove_record(state.archive);
}

// Opens the parts the journal names and proves them against it: first their length, then the
// format and layout, then the unit that was stopped part-way. Cutting the archive comes last, so a
// refusal on the way leaves its length as it was.
Result<archive::ArchivePtr> reopen_archive(const journal::Journal& journal,
                                           std::shared_ptr<const storage::SavedTail> tail,
                                           bool extracting, const std::optional<std::string>& password,
                                           std::shared_ptr<archive::ReadProgress> progress) {
  storage::StoragePtr storage = CVX_TRY(refuse_if_in_use(storage::open_recorded_parts(journal.parts, extracting)));
  const fs::path first = storage::first_part_path(*storage);
  const uint64_t recorded = storage->joined_length();
  // A counter is made even when the caller wants none, so the lines below need no test for null.
  if (!progress) progress = std::make_shared<archive::ReadProgress>();
  progress->read.store(0);
  progress->total.store(recorded);
  storage->set_progress(std::move(progress));

  const uint64_t current = CVX_TRY(storage::check_parts(storage->parts()));
  if (journal.keep) {
    storage->set_keep_guard(true);
    // A kept archive is not cut, so a length above the recorded one counts as a change just as a
    // shorter one does.
    if (current != recorded) {
      return failf(
          "{} has changed since the extraction started. Put the original archive back to resume, or run restore "
          "to discard the progress",
          shown(first));
    }
  }
  // With committed_len 700 in an extraction in place, a current length of 700 resumes directly,
  // 900 is cut to 700 at the end of this function, and 650 is refused here because bytes still to
  // be read are gone.
  if (journal.committed_len > current) {
    return failf("{} is shorter than Corvexia left it and will not be modified", shown(first));
  }

  // The record holds a pointer into the journal, so the journal has to stay alive while the record
  // is used. The pointer is null when no file was stopped part-way.
  archive::JournalRecord record{journal.format, tail, journal.resume ? &*journal.resume : nullptr};
  archive::OpenedFormat opened = CVX_TRY(archive::open_format(storage, &record, password));
  archive::ArchivePtr archive = CVX_TRY(archive::check_layout(storage, std::move(opened), journal.committed_len));

  // Replaces whatever case record the opening produced, so that a resumed run goes by the facts in
  // the journal.
  archive->case_record = archive::CaseRecord{};
  archive->case_record.recorded_folders = parse_case_folders(journal.case_folders);
  archive->case_record.beyond_ascii = journal.case_beyond_ascii;
  // Files in the output folder count as this extraction's own if nothing had to be replaced or the
  // foreign files were already moved aside. While moved is false, a file found there may still be
  // someone else's.
  archive->own_files_present = !journal.replace || journal.replace->moved;

  if (journal.resume) {
    // The file stopped part-way has to be in the front unit, the next to be extracted. Any other
    // unit there means that the journal and the archive do not fit together.
    if (archive->units.empty() || archive->units.front().id != journal.resume->unit) {
      return failf(
          "the journal of {} records a partially extracted file that is not the next one in the archive. The "
          "archive will not be modified",
          shown(first));
    }
    archive->resume = *journal.resume;
  }

  // Only an archive proved to be the one the journal describes is cut: a previous run committed
  // its journal but stopped before shrinking the archive.
  if (!journal.keep && extracting && current > journal.committed_len) {
    // A run that only looks at the archive leaves the surplus in place; the next extraction cuts
    // it.
    CVX_TRY(storage::shrink_to(*storage, journal.committed_len));
  }
  return archive;
}

// A journal can travel with its archive to another computer, so the folder it names is accepted in
// two cases only: the caller names the same folder, or the record on this computer does. Otherwise
// the refusal asks for the folder by name, with command as the verb of the suggested command line.
Result<void> check_output_folder(const journal::Journal& journal, const fs::path& archive_path,
                                 const std::optional<fs::path>& output, std::string_view command) {
  // Matters only when no folder is given: it decides on the link check and on the wording of the
  // refusal.
  const bool is_default = same_path(derive_output_folder(archive_path), journal.output);
  if (output) {
    const fs::path given = CVX_TRY(make_absolute(*output));
    if (same_path(given, journal.output)) return {};
    return failf("this archive is already partially extracted to {}. Complete or restore that extraction first",
                 shown(journal.output));
  }
  auto record = journal::outputs::read_record(archive_path);
  // The same archive reached by another path (through a linked folder) is recorded under the
  // path its extraction started from.
  if (!record && !journal.parts.empty()) record = journal::outputs::read_record(journal.parts.front().path);
  if (record && same_path(record->second.output, journal.output)) {
    // The derived folder may have been replaced by a link since the extraction began, so it is
    // looked at again.
    if (is_default) CVX_TRY(check_output_not_link(journal.output));
    return {};
  }
  const std::string a = shown(archive_path);
  const std::string o = shown(journal.output);
  if (is_default) {
    return failf(
        "{} was partially extracted to {}, but this computer has no record of starting that extraction. If you "
        "started it, continue it by naming the folder again: corvexia {} \"{}\" -o \"{}\". Nothing was modified",
        a, o, command, a, o);
  }
  return failf(
      "{} was partially extracted to {}, a folder not chosen on this computer. If you started that extraction, "
      "continue it by naming the folder again: corvexia {} \"{}\" -o \"{}\". Nothing was modified",
      a, o, command, a, o);
}

// Needs an archive with a storage. The plural goes by the parts beyond the first: two parts read
// "(+1 more part)" and three read "(+2 more parts)".
std::string describe_archive(const archive::Archive& archive) {
  const std::string name = storage::first_part_path(*archive.storage).filename().string();
  const size_t parts = archive.storage->parts().size();
  if (parts == 2) return fmt::format("{} (+1 more part)", name);
  if (parts > 2) return fmt::format("{} (+{} more parts)", name, parts - 1);
  return name;
}

// --- output folder and destination checks --------------------------------------------------

fs::path derive_output_folder(const fs::path& archive_path) {
  // A volume number is removed first and an archive suffix second, so "photos.7z.001" becomes
  // "photos.7z" and then "photos". If nothing is removed, the folder would have the path of the
  // archive itself, so "data" becomes "data-extracted".
  const std::string name = archive_path.filename().string();
  std::string rest = name;
  bool removed = false;

  // A numeric volume suffix of three or more digits.
  if (size_t dot = rest.rfind('.'); dot != std::string::npos && rest.size() - dot - 1 >= 3 &&
                                    ascii_digits(std::string_view(rest).substr(dot + 1))) {
    // Only the digits are looked at, so "report.2024" becomes "report", while "report.01" keeps
    // its ending for having just two.
    rest.resize(dot);
    removed = true;
  }

  const std::string lowered = ascii_lower(rest);
  size_t cut = std::string::npos;
  if (auto split = storage::split_part_suffix(lowered)) {
    const std::string& after = split->second;
    // The second half has to be digits followed by ".rar", as in "01.rar". More than four
    // characters are required so that at least one digit stands before the suffix.
    if (after.size() > 4 && after.ends_with(".rar") && ascii_digits(std::string_view(after).substr(0, after.size() - 4))) {
      cut = split->first.size();
    }
  }
  if (cut == std::string::npos) {
    for (std::string_view suffix : {".zip", ".7z", ".tar.xz", ".txz", ".tar", ".tar.gz", ".tgz", ".rar", ".exe"}) {
      // At most one suffix is cut, and something has to be left before it, so a file named just
      // ".zip" keeps its name. The order of the list does not matter here: "a.tar.gz" does not end
      // with ".tar".
      if (lowered.size() > suffix.size() && lowered.ends_with(suffix)) {
        cut = lowered.size() - suffix.size();
        break;
      }
    }
  }
  if (cut != std::string::npos) {
    rest.resize(cut);
    removed = true;
  }

  // The name "...zip" would leave "..", which is the parent folder, so it becomes
  // "...zip-extracted" instead.
  const bool only_dots_and_spaces = std::ranges::all_of(rest, [](char c) { return c == '.' || c == ' '; });
  const std::string folder = (!removed || rest.empty() || only_dots_and_spaces) ? name + "-extracted" : rest;
  return archive_path.parent_path() / folder;
}

std::optional<std::string> folder_key(const fs::path& path) {
  // The key is the resolved parent folder in lower case, so two spellings of one folder through
  // links or case compare equal. A bare file name is taken to be in the current folder. If the
  // parent cannot be resolved there is no key, and check_own_files matches nothing against it.
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  auto canonical = platform::canonical_path(parent);
  if (!canonical) return std::nullopt;
  return util::lower_case(canonical->string());
}

Result<void> check_output_not_link(const fs::path& folder) {
  // A folder that does not exist yet passes, since it will be made as a real one.
  if (auto info = lstat(folder); info && is_link(*info)) {
    return failf(
        "{} is a link, so files extracted there would land somewhere else. Remove the link, or choose the "
        "destination folder. Nothing was modified",
        shown(folder));
  }
  return {};
}

namespace {

// Step one of the destination checks: no entry may land on a part of the archive or on one of
// the state files beside its first part.
Result<void> check_own_files(const archive::Archive& archive, const fs::path& canonical_output) {
  // Folder and name are both in lower case, so an entry "a.zip" is refused beside the archive
  // "A.ZIP" even where the file system would keep the two apart.
  struct Key {
    std::optional<std::string> folder;
    std::string name;
  };
  std::vector<Key> parts;
  for (const storage::Part& part : archive.storage->parts()) {
    parts.push_back({folder_key(part.path), util::lower_case(part.path.filename().string())});
  }
  std::optional<std::string> prefix;
  // State files are named after the first part: beside "set.zip", an entry whose name starts with
  // "set.zip.corvexia" is refused. The prefix is set only when the first part's folder is known,
  // which is what allows that folder to be dereferenced in the loop.
  if (!parts.empty() && !parts.front().name.empty() && parts.front().folder) {
    prefix = parts.front().name + ".corvexia";
  }
  for (const Unit& unit : archive.units) {
    for (const Entry& entry : unit.entries) {
      const fs::path dest = destination(canonical_output, entry.path);
      if (!dest.has_parent_path() || !dest.has_filename()) continue;
      // The caller resolves canonical_output just as folder_key resolves the folders of the parts.
      // With only one side resolved, the same folder reached through a link would not match.
      const std::string parent = util::lower_case(dest.parent_path().string());
      const std::string name = util::lower_case(dest.filename().string());
      bool own = std::ranges::any_of(parts, [&](const Key& k) { return k.folder && *k.folder == parent && k.name == name; });
      own = own || (prefix && *parts.front().folder == parent && name.starts_with(*prefix));
      if (own) {
        return failf("'{}' would be extracted onto {}, one of the archive's own files. Choose another destination. "
                     "Nothing was modified",
                     entry.path.str(), shown(dest));
      }
    }
  }
  return {};
}

}  // namespace

// Refuses what cannot be settled by replacing a file: the archive's own files, a work file already
// there, and a file where a folder is needed or the reverse. A plain file at an entry's
// destination is no refusal here; start_extraction deals with it through its replacement plan.
Result<void> check_destinations(const archive::Archive& archive, const fs::path& output) {
  // A folder that does not exist holds nothing to collide with.
  if (!platform::stat_path(output, true)) return {};
  if (auto canonical = platform::canonical_path(output)) CVX_TRY(check_own_files(archive, *canonical));

  std::unordered_set<RelPath, archive::RelPathHash> visited;
  for (const Unit& unit : archive.units) {
    for (const Entry& entry : unit.entries) {
      const fs::path dest = destination(output, entry.path);
      if (entry.kind.tag == EntryKind::File) {
        const fs::path work = engine::work_path(dest);
        if (lstat(work)) {
          return failf(
              "{} already exists. Corvexia first writes '{}' under that name and does not replace a file it did not "
              "create. Move it or choose another destination. Nothing was modified",
              shown(work), entry.path.str());
        }
      }
      if (auto info = lstat(dest)) {
        if (entry.kind.tag == EntryKind::Folder) {
          // An existing real folder is accepted, so an extraction can add to it. A link is refused
          // even if it leads to a folder.
          if (!is_real_folder(*info)) {
            return failf("{} is a file, but the archive requires a folder at that location", shown(dest));
          }
        } else if (is_real_folder(*info)) {
          return failf(
              "{} is a folder, but the archive has a file at that location. Move the folder or choose another "
              "destination",
              shown(dest));
        }
      }
      for (RelPath folder = entry.path.parent(); !folder.empty(); folder = folder.parent()) {
        // The parents of a folder seen before were walked at that time, so the climb can stop:
        // after "a/b/x", the entry "a/b/y" ends at "a/b" and "a" is not examined twice.
        if (!visited.insert(folder).second) break;
        const fs::path at = destination(output, folder);
        if (auto info = lstat(at); info && !is_real_folder(*info)) {
          return failf("{} is a file, but the archive requires a folder at that location", shown(at));
        }
      }
    }
  }
  return {};
}

// Searches from position and leaves it just past the entry returned, so repeated calls with the
// same variable go through the list once. With five entries and files existing for the second and
// fourth, the calls give the second with position 2, the fourth with position 4, and then null
// with position 5. Folder entries and real folders on disk are passed over. The result points into
// entries.
const archive::Entry* find_existing_destination(const fs::path& output, std::span<const archive::Entry> entries,
                                                size_t& position) {
  while (position < entries.size()) {
    const Entry& entry = entries[position++];
    if (entry.kind.tag == EntryKind::Folder) continue;
    if (auto info = lstat(destination(output, entry.path)); info && !is_real_folder(*info)) return &entry;
  }
  return nullptr;
}

Result<void> check_path_lengths(const archive::Archive& archive, const fs::path& output) {
  // The longest names the engine makes for an entry: its work file, and the place under the
  // replaced-files folder where an existing file at its destination is moved.
  const size_t base = output.native().size() + 1;
  // Each added 1 stands for a separator. With an output path of 9 bytes, base is 10 and
  // replaced_base is 10 + 18 + 1 = 29, so an entry path of 7 bytes needs 36 bytes under the
  // replaced-files folder.
  const size_t replaced_base = base + kReplacedFolder.size() + 1;
  for (const Unit& unit : archive.units) {
    for (const Entry& entry : unit.entries) {
      for (std::string_view name : entry.path.components) {
        // The limit is in bytes and for each component alone, so a name with multi-byte characters
        // reaches it with fewer characters, and a short path can still fail.
        if (name.size() > kMaxNameBytes) {
          return failf(
              "'{}' cannot be created at this location: the name is longer than this system allows. The archive "
              "was not modified",
              entry.path.str());
        }
      }
      const fs::path relative = entry.path.to_path();
      const size_t longest =
          std::max(base + engine::work_path(relative).native().size(), replaced_base + relative.native().size());
      if (longest > kMaxPathBytes) {
        return failf(
            "'{}' cannot be created in {}: the full path would be longer than this system allows. The archive was "
            "not modified. Extract to a folder with a shorter path",
            entry.path.str(), shown(output));
      }
    }
  }
  return {};
}

// --- leftover work files -----------------------------------------------------------------------

Result<void> replace_foreign_files(archive::Archive& archive, journal::Journal& journal,
                                   const journal::StatePaths& state, const std::vector<RelPath>& files, bool keep) {
  // Notes in the journal that files not made by this extraction stand in its way; the files
  // themselves are not moved here. An empty list returns without writing the journal.
  if (files.empty()) return {};
  // Without a record, the replaced-files folder is not this extraction's yet: the refusals of a
  // new extraction's plan apply.
  if (!journal.replace) CVX_TRY(engine::replace::plan_replacement(archive, journal.output));
  // A reference into the journal, not a copy, so the changes below are part of what is written at
  // the end.
  journal::Replace& record = journal.replace ? *journal.replace : journal.replace.emplace();
  if (keep) {
    for (const RelPath& file : files) {
      std::string path = file.str();
      // A path already listed is not added again, so repeated calls with the same files leave one
      // entry each.
      if (std::ranges::find(record.keep, path) == record.keep.end()) record.keep.push_back(std::move(path));
    }
  }
  // The run moves them aside before it extracts anything; the journal says so first, so that a
  // run stopped in between moves the rest next time.
  record.moved = false;
  return journal::write_journal(journal, state);
}

// --- start of a new extraction ---------------------------------------------------------------

namespace {

// A file time (100 ns since 1601) as seconds and nanoseconds since 1970.
journal::folders::FolderTime unix_time(archive::FileTime time) {
  // The wide type keeps the subtraction from overflowing for file times at either end of their
  // range.
  const __int128 ticks = static_cast<__int128>(time) - static_cast<__int128>(archive::kUnixEpochAsFileTime);
  __int128 seconds = ticks / 10000000;
  __int128 rest = ticks % 10000000;
  // Division rounds toward zero, so a time before 1970 has to borrow a second to keep its fraction
  // positive. One tick before 1970 gives seconds 0 and rest -1, which become seconds -1 and rest
  // 9999999, or 999999900 ns.
  if (rest < 0) {
    seconds -= 1;
    rest += 10000000;
  }
  return {static_cast<int64_t>(seconds), static_cast<uint32_t>(rest * 100)};
}

// Collects mode and time of the folders this extraction will create, one record for each path. It
// has to run before anything is extracted, because a folder's absence on disk is what marks it as
// the extraction's own.
std::vector<journal::folders::Folder> folder_records(const archive::Archive& archive, const fs::path& output) {
  std::vector<const Unit*> units;
  for (const Unit& unit : archive.units) units.push_back(&unit);
  // Goes by unit id, whatever order the archive holds its units in. This decides which entry wins
  // when a folder is listed twice.
  std::ranges::stable_sort(units, {}, [](const Unit* u) { return u->id; });

  std::vector<journal::folders::Folder> records;
  std::unordered_map<RelPath, size_t, archive::RelPathHash> position;
  // In an output folder still to be made, every folder is this extraction's.
  auto there = platform::stat_path(output, false);
  const bool output_missing = !there && there.error().os_code() == ENOENT;
  for (const Unit* unit : units) {
    for (const Entry& entry : unit->entries) {
      // A folder entry with neither mode nor time has nothing to record, and so does not overwrite
      // an earlier record of the same path.
      if (entry.kind.tag != EntryKind::Folder || (!entry.mode && !entry.modified)) continue;
      // Only folders this extraction creates are recorded; any answer but "not found" skips.
      if (!output_missing) {
        auto info = platform::stat_path(destination(output, entry.path), false);
        if (info || info.error().os_code() != ENOENT) continue;
      }
      journal::folders::Folder record{entry.path.str(), entry.mode, std::nullopt};
      if (entry.modified) {
        record.mtime = unix_time(*entry.modified);
        // File times go in steps of 100 ns and modified_ns adds the finer rest. As long as it is
        // below 100 the sum stays under one second: at most 999999900 + 99.
        record.mtime->nanoseconds += entry.modified_ns;
      }
      // A path listed again keeps its first place but takes the values of the later entry. The map
      // holds indexes because pointers would not survive the growth of records.
      if (auto [it, fresh] = position.try_emplace(entry.path, records.size()); fresh) {
        records.push_back(std::move(record));
      } else {
        records[it->second] = std::move(record);
      }
    }
  }
  return records;
}

// Stops at UINT64_MAX instead of wrapping around, so that very large entry sizes cannot add up to
// a small total.
uint64_t total_size(const archive::Archive& archive) {
  uint64_t total = 0;
  for (const Unit& unit : archive.units) {
    for (const Entry& entry : unit.entries) {
      if (__builtin_add_overflow(total, entry.size, &total)) return UINT64_MAX;
    }
  }
  return total;
}

}  // namespace

Result<journal::Journal> start_extraction(archive::Archive& archive, const journal::StatePaths& state,
                                          fs::path output, bool keep,
                                          const std::optional<ReplacePolicy>& policy) {
  // The folder is passed in anew and may have changed since the session was opened, so the names
  // are compared again here.
  CVX_TRY(engine::check_case_collisions(archive, output));
  const engine::replace::ReplacePlan plan = CVX_TRY(engine::replace::plan_replacement(archive, output));
  // Having a policy is itself the permission to replace, even if its lists are empty. Without one,
  // a single existing file refuses the extraction.
  if (!plan.empty() && !policy) {
    const std::string first = shown(destination(output, plan.front()));
    const size_t others = plan.size() - 1;
    // A plan of three files reads as the first path "and 2 other files already exist".
    const std::string what = others == 0 ? fmt::format("{} already exists", first)
                                         : fmt::format("{} and {} other {} already exist", first, others,
                                                       others == 1 ? "file" : "files");
    return failf(
        "{}. Existing files are only replaced when that is requested. Move the files or choose another "
        "destination. Nothing was modified",
        what);
  }

  if (keep) {
    archive.storage->set_keep_guard(true);
  } else {
    // These hazards concern an archive that is consumed while it is extracted, so keeping it skips
    // them, and the refusal points to that way out.
    if (std::optional<std::string> refusal = describe_in_place_hazard(archive)) {
      return failf("{}. It can be extracted while keeping the archive", *refusal);
    }
  }

  // Comes before the state files are created, so a failure leaves no journal behind.
  CVX_TRY(archive::sfv::verify_sfv(*archive.storage, [] { return false; }));

  std::optional<journal::Replace> replace;
  // With an empty plan there is no record even if a policy was given, and reopen_archive then
  // takes the files it finds as this extraction's own.
  if (policy && !plan.empty()) {
    // Paths in the policy that the plan does not contain are dropped, so the journal names only
    // files that are really in the way.
    auto in_plan = [&](const RelPath& path) { return std::ranges::find(plan, path) != plan.end(); };
    replace.emplace();
    for (const RelPath& path : policy->keep) {
      if (in_plan(path)) replace->keep.push_back(path.str());
    }
    for (const RelPath& path : policy->both) {
      if (in_plan(path)) replace->both.push_back(path.str());
    }
  }

  std::vector<journal::folders::Folder> folders = folder_records(archive, output);

  std::vector<std::string> case_folders;
  for (const auto& [folder, pair] : archive.case_record.pairs) case_folders.push_back(folder.str());
  // Sorting makes the journal's list independent of the order in which the pairs are walked.
  std::ranges::sort(case_folders);
  const bool beyond_ascii = archive.case_record.first_beyond_ascii.has_value() || archive.case_record.beyond_ascii;

  // From here on the archive has a journal, so the next open_session follows it instead of
  // starting anew.
  return journal::create_state_files(state, *archive.storage, output, std::move(case_folders), folders,
                                     std::move(replace), archive.format_name, archive.tail_start,
                                     total_size(archive), keep, beyond_ascii);
}

}  // namespace corvexia::session

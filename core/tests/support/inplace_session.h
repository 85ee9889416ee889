// A small stand-in for the session around an in-place run, for tests and the benchmark driver:
// the state files of a new extraction, reopening an archive from its journal (cutting it back to
// what the journal committed), and removing the files that an interrupted run left (as the
// session does).
#pragma once

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "archive/stream_point.h"
#include "engine/engine.h"
#include "journal/journal.h"
#include "engine/plan.h"
#include "platform/tree.h"
#include "session/session.h"
#include "util/crc32.h"
#include "engine/leftovers.h"

namespace corvexia::testing {

namespace fs = std::filesystem;

// A new extraction: opens and checks the archive, saves its tail and writes the first journal.
inline Result<engine::RunParams> start_inplace(const fs::path& first_volume, const fs::path& output,
                                               bool keep) {
  engine::RunParams p;
  p.paths = journal::derive_state_paths(platform::absolute_path(first_volume));
  p.archive = CVX_TRY(engine::plan::open_and_check_entries(p.paths.archive, !keep, std::nullopt, nullptr));
  CVX_TRY(engine::check_case_collisions(*p.archive, output));
  archive::Archive& a = *p.archive;
  journal::Journal& j = p.journal;
  j.format = a.format_name;
  j.parts = storage::part_records(*a.storage);
  j.tail_start = a.tail_start;
  j.output = platform::absolute_path(output);
  j.committed_len = a.length;
  j.keep = keep;
  for (const auto& unit : a.units) {
    for (const auto& entry : unit.entries) j.total_size += entry.size;
  }
  for (const auto& [folder, pair] : a.case_record.pairs) j.case_folders.push_back(folder.str());
  j.case_beyond_ascii = a.case_record.first_beyond_ascii.has_value();
  std::vector<std::byte> tail(static_cast<size_t>(a.length - a.tail_start));
  auto reader = storage::reader_at(*a.storage);
  CVX_TRY(reader.seek_to(a.tail_start));
  if (CVX_TRY(reader.read_full(tail)) != tail.size()) return fail("the archive's tail cannot be read");
  j.tail_crc = util::crc32(tail);
  CVX_TRY(journal::write_file_atomically(p.paths.tail, tail));
  CVX_TRY(journal::write_journal(j, p.paths));
  return p;
}

// An extraction that a journal records: the archive reopened up to committed_len.
inline Result<engine::RunParams> resume_inplace(const journal::StatePaths& paths) {
  engine::RunParams p;
  p.paths = paths;
  auto read = CVX_TRY(journal::read_journal(paths));
  const std::optional<int64_t> committed_at = journal::journal_written_at(paths);
  p.journal = std::move(read.journal);
  const journal::Journal& j = p.journal;
  auto storage = CVX_TRY(storage::open_recorded_parts(j.parts, !j.keep));
  const uint64_t length = CVX_TRY(storage::check_parts(storage->parts()));
  if (length < j.committed_len) {
    return failf("{} is shorter than Corvexia left it and will not be modified", paths.archive.string());
  }
  // A run that wrote its journal but stopped before cutting the archive.
  if (length > j.committed_len && !j.keep) CVX_TRY(storage::shrink_to(*storage, j.committed_len));
  archive::JournalRecord record{j.format, read.tail, j.resume ? &*j.resume : nullptr};
  auto opened = CVX_TRY(archive::open_format(storage, &record, std::nullopt));
  p.archive = CVX_TRY(archive::check_layout(storage, std::move(opened), j.committed_len));
  p.archive->resume = j.resume;
  for (const auto& f : j.case_folders) p.archive->case_record.recorded_folders.push_back(archive::RelPath::parse(f));
  p.archive->case_record.beyond_ascii = j.case_beyond_ascii;
  p.archive->own_files_present = !(j.replace && !j.replace->moved);
  p.archive->committed_at_ns = committed_at;
  CVX_TRY(engine::remove_stale_parts(*p.archive, j.output));
  return p;
}

// When the journal records every unit as extracted (a run stopped while finishing, perhaps after
// the archive was deleted), finishes from the journal alone; none when there is nothing to finish.
inline std::optional<Result<std::vector<std::string>>> finish_if_done(const fs::path& first_volume) {
  auto paths = journal::derive_state_paths(platform::absolute_path(first_volume));
  if (!journal::journal_exists(paths)) return std::nullopt;
  // Finishing needs the journal alone: the tail file may already be deleted.
  auto bytes = platform::read_file(paths.journal, journal::kJournalLimit);
  if (!bytes) return std::nullopt;
  auto j = journal::parse_journal(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                  paths.journal);
  if (!j || !j->done || !journal::validate_journal(*j, paths) || !journal::load_links(*j, paths)) return std::nullopt;
  return engine::finish_extraction(*j, paths);
}

// Starts or resumes the extraction of the archive into output.
inline Result<engine::RunParams> open_inplace(const fs::path& first_volume, const fs::path& output,
                                              bool keep) {
  auto paths = journal::derive_state_paths(platform::absolute_path(first_volume));
  if (journal::journal_exists(paths)) return resume_inplace(paths);
  return start_inplace(first_volume, output, keep);
}

}  // namespace corvexia::testing

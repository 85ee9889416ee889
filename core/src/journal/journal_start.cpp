// The first state files of a new extraction.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "journal/folders.h"
#include "journal/journal.h"
#include "journal/outputs.h"
#include "platform/platform.h"
#include "util/crc32.h"
#include "util/format.h"

namespace corvexia::journal {

namespace {
std::string shown(const fs::path& path) { return path.string(); }
}  // namespace

Result<Journal> create_state_files(const StatePaths& paths, const storage::Storage& storage,
                                   const fs::path& output, std::vector<std::string> case_folders,
                                   const std::vector<journal::folders::Folder>& folders,
                                   std::optional<Replace> replace, std::string format,
                                   uint64_t tail_start, uint64_t total_size, bool keep,
                                   bool case_beyond_ascii) {
  const uint64_t length = storage.joined_length();
  if (tail_start > length) return failf("the tail of {} starts past its end", shown(paths.archive));
  CVX_TRY(archive::check_tail_limit(length, tail_start));
  std::vector<std::byte> tail(static_cast<size_t>(length - tail_start));
  {
    storage::StorageReader reader = storage::reader_at(storage);
    CVX_TRY(reader.seek_to(tail_start));
    const size_t got = CVX_TRY(reader.read_full(tail));
    if (got != tail.size()) return failf("{} ended before its recorded length", shown(paths.archive));
  }

  Journal journal;
  journal.format = std::move(format);
  journal.parts = storage::part_records(storage);
  journal.tail_start = tail_start;
  journal.tail_crc = util::crc32(tail);
  journal.output = output;
  journal.total_size = total_size;
  journal.committed_len = length;
  journal.keep = keep;
  journal.replace = std::move(replace);
  journal.case_folders = std::move(case_folders);
  journal.case_beyond_ascii = case_beyond_ascii;

  // Everything is encoded before the first write.
  std::string folders_text;
  if (!folders.empty()) {
    folders_text = CVX_TRY(journal::folders::serialize_folders(folders));
    // Whatever is written must read back.
    if (folders_text.size() > journal::folders::kFoldersLimit) {
      return failf("the archive's folders would take {} to record, more than the {} that can be read back. Nothing "
                   "was modified",
                   util::format_size(folders_text.size()), util::format_size(journal::folders::kFoldersLimit));
    }
    journal.folders = journal::folders::fingerprint(folders_text, folders.size());
  }
  journal.version = version_for(journal);
  const std::string journal_text = CVX_TRY(serialize_journal(journal));

  // State files kept away from the archive go to a folder of the user's own.
  if (const fs::path folder = paths.journal.parent_path(); folder != paths.archive.parent_path()) {
    CVX_TRY_CTX(journal::outputs::create_private_folder(folder), "creating {}", shown(folder));
  }
  CVX_TRY(write_file_atomically(paths.tail, std::span<const std::byte>(tail)));
  if (!folders.empty()) CVX_TRY(write_file_atomically(paths.folders, std::as_bytes(std::span(folders_text))));
  // The record goes right before the journal that relies on it, so that an interruption leaves a
  // record without a journal only for that instant; a run that finds one removes it.
  journal::outputs::write_record(paths.archive, output);
  platform::testing::reached(platform::testing::Step::RecordWritten);
  CVX_TRY(write_file_atomically(paths.journal, std::as_bytes(std::span(journal_text))));
  platform::testing::reached(platform::testing::Step::JournalStarted);
  return journal;
}

}  // namespace corvexia::journal

// The in-place extraction engine: units are taken from the archive's end, written through work
// files, committed to the journal in batches and cut from the archive behind them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "archive/archive.h"
#include "journal/journal.h"
#include "platform/tree.h"
#include "util/error.h"

namespace corvexia::engine {

namespace fs = std::filesystem;

// Set by a front end to ask the run to stop at its next check; the engine only reads it.
using PauseFlag = std::atomic<bool>;
// Receives the entry bytes just written; called from several threads at once.
using BytesWritten = std::function<void(uint64_t)>;
// Receives the archive bytes the extraction still holds; called on the run's thread.
using ArchiveSize = std::function<void(uint64_t)>;

// The engine's sizes and counts in one place, so that tests can run with small ones.
struct Tuning {
  uint64_t batch_budget = 2147483648ULL;     // a batch's budget when that much is free
  uint64_t batch_units = 512;                // units in one batch at most
  uint64_t buffer_size = 1048576;            // one read of entry data at most
  uint64_t large_entry = 536870912ULL;       // a unit this large may take the large-entry route
  uint64_t point_spacing = 268435456ULL;     // bytes between resume points inside an entry
  uint64_t symlink_target_limit = 65536;     // a longer link target is cut here
  uint64_t case_folder_limit = 1000;         // folders with names that differ only in case
  uint64_t volume_flush_files = 8;           // a batch with this many files at least ...
  uint64_t volume_flush_average = 4194304;   // ... of this size at most on average flushes its volume
  uint64_t decode_ahead = 8388608;           // decoded bytes a unit's decoding thread may hold ahead of its writer
  uint64_t writeback_start = 1048576;        // flushed by volume, a file this large starts its writeback when finished
  bool overlap_batches = true;               // a batch is settled while the next one is extracted
  uint64_t waiting_batches = 8;              // batches extracted while a group is settled, settled together next
};

struct RunParams {
  archive::ArchivePtr archive;
  journal::Journal journal;
  journal::StatePaths paths;
  const PauseFlag* pause = nullptr;
  BytesWritten on_written;
  ArchiveSize on_archive_size;
  uint64_t reserve = 0;
  Tuning tuning;
};

struct Finished {
  std::vector<std::string> warnings;
};
struct Paused {
  // Bytes extracted since the last resume point, which a resumed run extracts again (0 when the
  // pause saved a point of its own).
  uint64_t again = 0;
};
struct Failed {
  Error error;
  // The run stopped before the journal recorded anything extracted, and took back what it had
  // done: its files, the files it moved aside, its state files. Nothing is left to resume.
  bool undone = false;
};
using RunOutcome = std::variant<Finished, Paused, Failed>;

// Extracts the archive in place (or keeping it), commits after every batch, and finishes.
RunOutcome run_extraction(RunParams params);

// --- writing one entry ---------------------------------------------------------------------

// The pause seen while an entry's data was written: its own kind of error, never a system
// interruption.
class PauseSignal final : public ErrorNode {
 public:
  explicit PauseSignal(uint64_t again = 0) : again(again) {}
  // Bytes extracted since the last resume point, extracted again when the run resumes.
  uint64_t again = 0;
  std::string text() const override { return "interrupted"; }
  std::string debug() const override { return "PauseSignal"; }
};
Error pause_signal();
// Whether a pause signal is anywhere in the error's chain.
bool is_interrupted(const Error& error);

// Suffix of a file while it is written.
inline constexpr std::string_view kWorkSuffix = ".corvexia-part";
// The longest work name, in bytes: the longest file name of the system.
inline constexpr size_t kMaxWorkNameBytes = 255;
// The work name of a destination: the suffix appended to its last component. A name too long to
// take the suffix (over 241 bytes) is cut instead, at a character, to make room for "~", 16 hex
// digits of a hash of the whole name and the suffix: every work name ends with the suffix, and
// each destination has exactly one.
fs::path work_path(const fs::path& destination);

// What the writers of one batch share: the run's output folders and how the batch is made
// durable. Flushed by volume, every finished file waits under its work name (a large one with
// its writeback started, so that the volume's flush does not find it all still to write); complete() flushes every volume the batch wrote to and only then moves the files into
// place, so that a destination never names a file whose data may not have reached the disk.
class BatchFiles {
 public:
  // `volume` (for a volume flush) must have been opened on the output root before the batch
  // writes anything.
  BatchFiles(platform::Folders& folders, platform::OutputFlush how, platform::File volume = {});

  platform::Folders& folders() const { return folders_; }
  platform::OutputFlush how() const { return how_; }
  // With a volume flush: notes the volume of a work file just created (rel in the output tree),
  // before anything is written to it. The first file of the batch on a volume other than the
  // output root's opens a handle there, so that complete() flushes that volume too and reports
  // its writeback errors. Any thread.
  Result<void> cover(const platform::File& file, const fs::path& rel);
  // A written and timed work file whose flush is left to complete(); any thread.
  void finished(fs::path work, fs::path destination);
  // Several of them (work name, destination) at once.
  void finished(std::vector<std::pair<fs::path, fs::path>> moves);
  // With a volume flush: flushes every volume the batch wrote to, moves the finished files into
  // place and flushes those volumes again, so that their names and folders last too. Nothing with
  // per-file flushes.
  Result<void> complete();
  // complete() in two steps, so that the flush of one batch's files also makes the names of the
  // batch before last: place() flushes the volumes of this batch and those of `before` that this
  // one does not write to, then moves the files into place; their names and new folders last
  // once flush_volumes() or the next batch's place() has flushed the volumes again.
  Result<void> place(const BatchFiles* before = nullptr);
  Result<void> flush_volumes() const;
  // Takes over the finished files and volumes of a later batch made durable the same way (how()),
  // once nothing writes through either: both are then placed and flushed as one. A volume both
  // wrote to keeps this batch's handle, the one opened first.
  void absorb(BatchFiles&& later);
  // Whether complete() leaves the batch's folders flushed: those on the volumes it flushes.
  bool flushes_folders() const { return how_ == platform::OutputFlush::Volume; }
  // Whether complete() flushes the volume `device` (platform::volume_of).
  bool flushes_volume(uint64_t device) const;

 private:
  struct Volume {
    std::optional<uint64_t> device;  // none when it could not be read
    platform::File handle;
    fs::path folder;  // where the handle was opened, in the output tree
  };

  Result<void> flush(const Volume& volume) const;

  platform::Folders& folders_;
  platform::OutputFlush how_;
  mutable std::mutex mutex_;
  std::vector<Volume> volumes_;  // the output root's first
  std::vector<std::pair<fs::path, fs::path>> moves_;
  // Folders whose volume is known to be covered; looked at side by side by the writers.
  mutable std::shared_mutex covered_mutex_;
  std::unordered_set<std::string> covered_folders_;
};

// How the batch of `units` is made durable: by one volume flush when the kernel reports writeback
// errors through it and the batch holds many files that are small on average, otherwise file by
// file.
platform::OutputFlush choose_output_flush(std::span<const archive::Unit> units, const Tuning& tuning);

// The state of the entry handler; one per extractor.
class EntryWriter {
 public:
  // Without a batch the writer keeps folder handles of its own and flushes every file.
  EntryWriter(const platform::Tree& output, const PauseFlag* pause, const BytesWritten* on_written,
              const Tuning& tuning, BatchFiles* batch = nullptr);

  // The EntryHandler: a file is written under its work name, checked, timed, flushed and
  // renamed into place; a folder is created; a link is recorded.
  Result<void> write_entry(const archive::Entry& entry, archive::EntryReader& reader);
  archive::EntryHandler handler();
  // Moves the links met so far out, leaving the list empty.
  std::vector<journal::Link> take_links();

 private:
  Result<void> write_file(const archive::Entry& entry, archive::EntryReader& reader);

  // Not filled with zeros: a writer is made for every piece of a batch.
  std::unique_ptr<std::byte[]> buffer_data_;
  std::span<std::byte> buffer_;
  std::vector<journal::Link> links_;
  std::optional<platform::Folders> own_folders_;
  platform::Folders* folders_ = nullptr;
  BatchFiles* batch_;
  const PauseFlag* pause_;
  const BytesWritten* on_written_;
  uint64_t symlink_limit_;
  uint64_t writeback_start_;
};

// Creates a work file (rel under the output tree) new, never opening an existing one. Whatever
// `mode` (the entry's) says, the work file can be read and written by its owner, so that a later
// run can reopen it to continue; the entry gets `mode` from apply_file_mode once it is written.
Result<platform::File> create_output_file(const platform::Tree& output, const fs::path& rel,
                                          uint32_t mode = 0666);
Result<platform::File> create_output_file(platform::Folders& output, const fs::path& rel, uint32_t mode = 0666);
// The permission bits of a work file for an entry of `mode`.
inline uint32_t work_file_mode(uint32_t mode) { return mode | 0600; }
// Gives a written work file its entry's `mode` (less the umask) where that differs from the work
// file's own; before the file is flushed, so that the mode lasts with its data.
Result<void> apply_file_mode(const platform::File& file, uint32_t mode);

// Renames a finished work file to its destination rel. The destinations were checked before the
// run, so anything there now is not this extraction's: it is never replaced, and the work file
// stays.
Result<void> move_into_place(const platform::Tree& output, const fs::path& work, const fs::path& rel);
Result<void> move_into_place(platform::Folders& output, const fs::path& work, const fs::path& rel);
// The permission bits a file gets from the mode an archive records: mode & 0777 less the umask.
uint32_t file_mode(const std::optional<uint32_t>& recorded);
// Windows file time to nanoseconds since 1970.
int64_t file_time_to_unix_ns(archive::FileTime time);
// The modification time of an entry that has one, in nanoseconds since 1970.
int64_t modified_unix_ns(const archive::Entry& entry);
Error error_link_target_not_utf8(const std::string& path);
Error with_extracting_context(Error error, const std::string& path);

// --- batches and commits -------------------------------------------------------------------

using UnitOutcome = Result<std::vector<journal::Link>>;

struct BatchInput {
  std::span<const archive::Unit> units;
  const archive::ArchiveFormat* format = nullptr;
  const platform::Tree* output = nullptr;
  const PauseFlag* pause = nullptr;
  const BytesWritten* on_written = nullptr;
  BatchFiles* batch = nullptr;
  uint32_t threads = 1;
  Tuning tuning;
};

// One outcome per unit, in unit order; every unit is attempted.
std::vector<UnitOutcome> run_batch_parallel(const BatchInput& input);
// Units from the last to the first; the first error stops the batch.
Result<std::vector<journal::Link>> run_batch_serial(const BatchInput& input);
// The batch's links, a pause (error with is_interrupted) or the first real failure in unit order.
Result<std::vector<journal::Link>> gather_outcomes(std::vector<UnitOutcome> outcomes);
// Thread budget of every extractor of a parallel batch of n units.
uint32_t thread_budget(size_t units);
// Whether a unit of a parallel batch of n units is decoded on a thread of its own while its
// entries are written: a unit of several entries, when the batch leaves a processor for it.
bool decodes_ahead(const archive::Unit& unit, size_t units);

// Places the batch's files (when a batch is given, with BatchFiles::place(before)), rechecks them
// and flushes their folders that no volume flush of the batch covers: once the batch's volumes
// are flushed again (BatchFiles::flush_volumes, or the next batch's settling), the journal may
// rely on them. Reads the archive only, so it may run on a thread of its own while the next
// batch is extracted; `resuming` when the journal holds a resume point (its files are not
// rechecked).
Result<void> settle_batch(const archive::Archive& archive, bool resuming, size_t first, size_t end,
                          const platform::Tree& output, BatchFiles* batch, const BatchFiles* before = nullptr);
// Records the commit of the units before `end` in the journal and cuts the archive; only once
// settle_batch succeeded for them and their volumes were flushed since.
Result<void> record_commit(RunParams& params, size_t end, std::vector<journal::Link> links);
// settle_batch, the batch's volumes flushed, then record_commit.
Result<void> commit_batch(RunParams& params, size_t first, size_t end,
                          std::vector<journal::Link> links, const platform::Tree& output,
                          BatchFiles* batch = nullptr);

// --- routes and sizes ------------------------------------------------------------------------

// An entry's size rounded up to 4096; sums saturate.
uint64_t rounded_size(uint64_t size);
uint64_t rounded_unit_size(const archive::Unit& unit);
// The span of a unit that the large-entry route could decode itself, or none.
std::optional<archive::RawSpan> direct_span_route(archive::Archive& archive, size_t i,
                                                  bool same_volume, const Tuning& tuning = {});

// --- finishing -----------------------------------------------------------------------------

// Finishes from the journal alone: links, replaced files, folders, the recorded parts and the
// state files. A journal that does not record every entry as extracted is refused unchanged.
Result<std::vector<std::string>> finish_extraction(journal::Journal& journal,
                                                   const journal::StatePaths& paths);
// The refusal for an unfinished extraction whose archive (its first part) is gone: the entries
// not yet extracted exist nowhere else.
Error error_unfinished_archive_missing(const fs::path& first_part);
Error error_archive_in_use();

// --- names that differ only in case ----------------------------------------------------------

// Refuses when the archive has names that differ only in case and the output folder does not
// keep them apart.
Result<void> check_case_collisions(const archive::Archive& archive, const fs::path& output,
                                   const Tuning& tuning = {});

}  // namespace corvexia::engine

// Writing one entry: a file through its work name, a folder at once, a link only recorded.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "engine/engine.h"
#include "util/utf8.h"

namespace corvexia::engine {

using archive::Entry;
using archive::EntryKind;

namespace {


}  // namespace

// A pause travels up the same path as a failure, so the writing loops need no second way out;
// callers tell the two apart with is_interrupted.
Error pause_signal() { return Error::make<PauseSignal>(); }

bool is_interrupted(const Error& error) { return error.has<PauseSignal>(); }

// The name is measured in bytes, suffix included. The result stays in the destination's own
// folder, so the later move is a rename within one folder.
fs::path work_path(const fs::path& destination) {
  const std::string name = destination.filename().string();
  if (name.size() + kWorkSuffix.size() <= kMaxWorkNameBytes) {
    fs::path out = destination;
    out += std::string(kWorkSuffix);
    return out;
  }
  // The start of the name, cut before a character, and a hash of the whole name, so that two
  // long names that begin alike keep apart.
  uint64_t hash = 0xcbf29ce484222325ULL;  // 64-bit FNV-1a
  // Without the cast, a char above 0x7F would be sign-extended where char is signed, and the same
  // name would hash differently there.
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  const std::string tag = fmt::format("~{:016x}", hash);
  // The tag is 17 bytes, '~' and 16 hex digits, so start, tag and suffix together come to at most
  // kMaxWorkNameBytes. The name is longer than keep here, so name[keep] below is inside it.
  size_t keep = kMaxWorkNameBytes - kWorkSuffix.size() - tag.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return destination.parent_path() / (name.substr(0, keep) + tag + std::string(kWorkSuffix));
}

// Only the permission bits are kept: 0100644 gives 0644, and 04755 gives 0755 without its
// set-user-ID bit. With nothing recorded, 0666 is narrowed by the umask later, to 0644 under 022.
uint32_t file_mode(const std::optional<uint32_t>& recorded) {
  return recorded ? (*recorded & 0777) : 0666;
}

int64_t file_time_to_unix_ns(archive::FileTime time) {
  // 100-nanosecond ticks since 1601; times before 1970 come out negative.
  int64_t ticks = static_cast<int64_t>(time - archive::kUnixEpochAsFileTime);
  // The smaller time is taken from the larger and the sign set afterwards: one tick before 1970
  // gives -1 tick, thus -100 ns, and 10,000,000 ticks after it give 1,000,000,000 ns.
  if (time < archive::kUnixEpochAsFileTime) {
    ticks = -static_cast<int64_t>(archive::kUnixEpochAsFileTime - time);
  }
  return ticks * 100;
}

// The entry must have a modified time, which write_file tests first. modified_ns is added on top
// of the 100 ns ticks.
int64_t modified_unix_ns(const archive::Entry& entry) {
  return file_time_to_unix_ns(*entry.modified) + entry.modified_ns;
}

Error error_link_target_not_utf8(const std::string& path) {
  return Error::msg("the link target is not valid UTF-8").context(fmt::format("extracting '{}'", path));
}

Error with_extracting_context(Error error, const std::string& path) {
  return std::move(error).context(fmt::format("extracting '{}'", path));
}

namespace {

Error error_not_created_here(const fs::path& full) {
  return Error::fmt(
      "{} already exists, and Corvexia does not replace a file it did not create. Move it, then "
      "run the extraction again",
      full.string());
}

}  // namespace

// The file is made with work_file_mode's permissions, and apply_file_mode gives it the final ones
// after the last write. A name already taken is an error of its own, which tells the user what to
// move.
Result<platform::File> create_output_file(platform::Folders& output, const fs::path& rel, uint32_t mode) {
  auto file = output.create_new_file(rel, work_file_mode(mode));
  if (file) return file;
  fs::path full = output.tree().full(rel);
  if (file.error().os_code() == EEXIST) return fail(error_not_created_here(full));
  return fail(std::move(file).error().context(fmt::format("creating {}", full.string())));
}

// The Folders made here lives for one call, so nothing it holds is reused by the next; callers
// with many files pass their own.
Result<platform::File> create_output_file(const platform::Tree& output, const fs::path& rel,
                                          uint32_t mode) {
  platform::Folders folders(output);
  return create_output_file(folders, rel, mode);
}

// Both modes are compared as the umask leaves them, the first being what creation asked for. When
// they agree, the system call is saved. The umask is applied by hand because setting permissions
// explicitly does not apply it.
Result<void> apply_file_mode(const platform::File& file, uint32_t mode) {
  const uint32_t umask = platform::process_umask();
  if ((work_file_mode(mode) & ~umask) == (mode & ~umask)) return {};
  return with_context(platform::set_permissions(file, mode & ~umask), "setting the file's permissions");
}

// Gives a finished work file its final name without replacing what is there. A name that is taken
// gives the same error as in create_output_file, whichever branch finds it.
Result<void> move_into_place(platform::Folders& output, const fs::path& work, const fs::path& rel) {
  auto moved = output.rename_no_replace(work, rel);
  // A file system without an exclusive rename: the destination is tested just before.
  if (!moved && moved.error().os_code() == EINVAL) {
    auto there = output.stat(rel);
    if (there) return fail(error_not_created_here(output.tree().full(rel)));
    // Only ENOENT shows that the name is free; after another error the plain rename could replace
    // a file.
    if (there.error().os_code() != ENOENT) return fail(std::move(there).error());
    moved = output.rename(work, rel);
  }
  if (!moved && moved.error().os_code() == EEXIST) return fail(error_not_created_here(output.tree().full(rel)));
  return moved;
}

Result<void> move_into_place(const platform::Tree& output, const fs::path& work, const fs::path& rel) {
  platform::Folders folders(output);
  return move_into_place(folders, work, rel);
}

// The handle is open only for a batch flushed by volume, and its empty folder stands for the
// output root. If its device can't be read it stays unset: cover then never matches it, and place
// flushes it on its own.
BatchFiles::BatchFiles(platform::Folders& folders, platform::OutputFlush how, platform::File volume)
    : folders_(folders), how_(how) {
  if (!volume.is_open()) return;
  std::optional<uint64_t> device;
  if (auto info = volume.info()) device = platform::volume_of(*info, folders.tree().root());
  volumes_.push_back(Volume{device, std::move(volume), fs::path()});
}

// Makes sure the volume that holds the file is among those flushed for this batch. It must run
// after the file is created, since the device is read from it, and before its first byte is
// written.
Result<void> BatchFiles::cover(const platform::File& file, const fs::path& rel) {
  if (how_ != platform::OutputFlush::Volume) return {};
  const fs::path folder = rel.parent_path();
  {
    // The files of a folder share its volume: it is looked at once.
    std::shared_lock lock(covered_mutex_);
    if (covered_folders_.contains(folder.native())) return {};
  }
  const platform::FileInfo info = CVX_TRY(file.info());
  const uint64_t device = platform::volume_of(info, folders_.tree().full(rel));
  // Two threads may both miss the folder above; this lock makes the second one find the volume the
  // first has added. mutex_ is taken before covered_mutex_, the order absorb follows too.
  std::lock_guard lock(mutex_);
  for (const Volume& volume : volumes_) {
    if (volume.device == device) {
      std::lock_guard covered(covered_mutex_);
      covered_folders_.insert(folder.native());
      return {};
    }
  }
  // Opened before the file is written, so that the volume's flush reports its writeback errors.
  platform::File handle =
      CVX_TRY_CTX(folders_.tree().open_for_sync(folder), "opening {}", folders_.tree().full(folder).string());
  volumes_.push_back(Volume{device, std::move(handle), folder});
  std::lock_guard covered(covered_mutex_);
  covered_folders_.insert(folder.native());
  return {};
}

bool BatchFiles::flushes_volume(uint64_t device) const {
  if (how_ != platform::OutputFlush::Volume) return false;
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(volumes_, [&](const Volume& volume) { return volume.device == device; });
}

// Only queues the rename: the file keeps its work name until place runs. Writers on several
// threads may call this at once.
void BatchFiles::finished(fs::path work, fs::path destination) {
  std::lock_guard lock(mutex_);
  moves_.emplace_back(std::move(work), std::move(destination));
}

void BatchFiles::finished(std::vector<std::pair<fs::path, fs::path>> moves) {
  std::lock_guard lock(mutex_);
  moves_.insert(moves_.end(), std::make_move_iterator(moves.begin()), std::make_move_iterator(moves.end()));
}

Result<void> BatchFiles::flush(const Volume& volume) const {
  const fs::path full = folders_.tree().full(volume.folder);
  CVX_TRY_CTX(platform::flush_volume(volume.handle, full), "flushing the files written to {}", full.string());
  return {};
}

// Stops at the first volume that fails. volumes_ is read without the lock, so no writer may still
// be calling cover on this batch.
Result<void> BatchFiles::flush_volumes() const {
  if (how_ != platform::OutputFlush::Volume) return {};
  for (const Volume& volume : volumes_) CVX_TRY(flush(volume));
  return {};
}

// Data is flushed before the renames, so that a final name does not outlast a crash without its
// contents. The renames themselves are not yet flushed; that falls to complete, or to the next
// group, which passes this one as before. With EachFile, moves_ has nothing to place, as
// write_file renames at once.
Result<void> BatchFiles::place(const BatchFiles* before) {
  if (before != nullptr && before->how_ == platform::OutputFlush::Volume) {
    for (const Volume& volume : before->volumes_) {
      // A volume both groups use is flushed once, by flush_volumes below. If before used volumes 1
      // and 2 and this group uses 2, only 1 is flushed here. An unknown device can't be matched,
      // so it is flushed too.
      if (!volume.device || !flushes_volume(*volume.device)) CVX_TRY(before->flush(volume));
    }
  }
  if (how_ != platform::OutputFlush::Volume) return {};
  CVX_TRY(flush_volumes());
  // The renames go side by side; of those that fail, the first in the batch's order is told.
  std::vector<std::optional<Error>> failures(moves_.size());
  // Each index writes only its own slot in failures, so the tasks need no lock.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, moves_.size(), 64), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t k = range.begin(); k != range.end(); ++k) {
      const auto& [work, destination] = moves_[k];
      if (auto moved = move_into_place(folders_, work, destination); !moved)
        failures[k] = with_extracting_context(std::move(moved).error(), destination.string());
    }
  });
  // Renames that succeeded stay in place even when another failed.
  for (auto& failure : failures) {
    if (failure) return fail(std::move(*failure));
  }
  moves_.clear();
  return {};
}

// Takes over the files of a batch that comes after this one, so that one place call settles both.
// Their moves go behind the present ones, which keeps the batch order that place reports failures
// in.
void BatchFiles::absorb(BatchFiles&& later) {
  if (later.how_ != how_ || &later.folders_ != &folders_) {
    fmt::print(stderr, "only batches made durable alike are placed together\n");
    std::abort();
  }
  std::scoped_lock lock(mutex_, later.mutex_);
  moves_.insert(moves_.end(), std::make_move_iterator(later.moves_.begin()),
                std::make_move_iterator(later.moves_.end()));
  later.moves_.clear();
  // For a volume both have, this batch's own handle is kept and the later one dropped. Volumes
  // with an unknown device can't be compared and are all kept.
  for (Volume& volume : later.volumes_) {
    const bool known = volume.device && std::ranges::any_of(volumes_, [&](const Volume& v) { return v.device == volume.device; });
    if (!known) volumes_.push_back(std::move(volume));
  }
  later.volumes_.clear();
  std::scoped_lock covered(covered_mutex_, later.covered_mutex_);
  covered_folders_.merge(later.covered_folders_);
}

// Settles a batch by itself, with no later group whose flush would cover its renames.
Result<void> BatchFiles::complete() {
  CVX_TRY(place());
  // The renames and new folders last once the volumes are flushed again, which is one flush a
  // volume where flushing every folder of the batch would be many.
  return flush_volumes();
}

// One flush of the volume pays off for many small files. If volume_flush_files were 100 and
// volume_flush_average 65536, 200 files of 10 MiB in all average 52428 bytes and give Volume,
// while 50 such files give EachFile.
platform::OutputFlush choose_output_flush(std::span<const archive::Unit> units, const Tuning& tuning) {
  if (auto forced = platform::testing::forced_output_flush()) return *forced;
  if (!platform::volume_flush_reports_errors()) return platform::OutputFlush::EachFile;
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (const auto& unit : units) {
    for (const auto& entry : unit.entries) {
      if (entry.kind.tag != EntryKind::File) continue;
      ++files;
      // A sum that would wrap stays at the maximum, so huge sizes can't pass for a small average.
      bytes = bytes + entry.size < bytes ? UINT64_MAX : bytes + entry.size;
    }
  }
  // The minimum of 1 also keeps the division below from dividing by zero when the units hold no
  // files.
  if (files < std::max<uint64_t>(tuning.volume_flush_files, 1)) return platform::OutputFlush::EachFile;
  return bytes / files <= tuning.volume_flush_average ? platform::OutputFlush::Volume : platform::OutputFlush::EachFile;
}

// With a batch, the writer shares the batch's folders, so the batch must outlive it. Without one,
// folders_ points into the writer's own member, so the object must stay where it was built.
EntryWriter::EntryWriter(const platform::Tree& output, const PauseFlag* pause,
                         const BytesWritten* on_written, const Tuning& tuning, BatchFiles* batch)
    : buffer_data_(std::make_unique_for_overwrite<std::byte[]>(tuning.buffer_size)),
      buffer_(buffer_data_.get(), tuning.buffer_size), batch_(batch), pause_(pause), on_written_(on_written),
      symlink_limit_(tuning.symlink_target_limit), writeback_start_(tuning.writeback_start) {
  if (batch == nullptr) own_folders_.emplace(output);
  folders_ = batch != nullptr ? &batch->folders() : &*own_folders_;
}

// The handler holds this, so it must not be called after the writer is gone.
archive::EntryHandler EntryWriter::handler() {
  return [this](const Entry& entry, archive::EntryReader& reader) { return write_entry(entry, reader); };
}

// Hands the links over and leaves the list empty, so a second call returns only those recorded
// since.
std::vector<journal::Link> EntryWriter::take_links() { return std::exchange(links_, {}); }

Result<void> EntryWriter::write_entry(const Entry& entry, archive::EntryReader& reader) {
  const std::string shown = entry.path.str();
  auto with_context = [&](Result<void> r) -> Result<void> {
    if (!r) return fail(with_extracting_context(std::move(r).error(), shown));
    return {};
  };
  switch (entry.kind.tag) {
    case EntryKind::Folder:
      return with_context(folders_->create(entry.path.to_path()));
    case EntryKind::HardLink:
      links_.push_back(journal::Link{shown, entry.kind.target.str(), true});
      return {};
    case EntryKind::Symlink: {
      std::string target;
      for (;;) {
        auto n = reader.read(buffer_);
        if (!n) return with_context(fail(std::move(n).error()));
        if (*n == 0) break;
        // With a limit of 10 and 8 bytes held, a read of 5 adds 2. At the limit it adds 0, and the
        // inner min keeps the subtraction from wrapping; reading still goes on to the entry's end.
        size_t keep = std::min<uint64_t>(*n, symlink_limit_ - std::min<uint64_t>(target.size(), symlink_limit_));
        target.append(reinterpret_cast<const char*>(buffer_.data()), keep);
      }
      if (auto bad = util::invalid_utf8_at(target)) {
        return with_context(failf("invalid utf-8 sequence from index {}", *bad));
      }
      links_.push_back(journal::Link{shown, std::move(target), false});
      return {};
    }
    case EntryKind::File:
      return with_context(write_file(entry, reader));
  }
  return {};
}

// Writes under the work name and gives the final name only to a complete file. Flushed by volume,
// the file is handed to the batch to be placed later; otherwise it is flushed and renamed here.
Result<void> EntryWriter::write_file(const Entry& entry, archive::EntryReader& reader) {
  const fs::path dest = entry.path.to_path();
  if (dest.has_parent_path()) CVX_TRY(folders_->create(dest.parent_path()));
  const fs::path work = work_path(dest);
  platform::File file = CVX_TRY(create_output_file(*folders_, work, file_mode(entry.mode)));
  const bool by_volume = batch_ != nullptr && batch_->how() == platform::OutputFlush::Volume;
  if (by_volume) {
    if (auto covered = batch_->cover(file, work); !covered) {
      file.close();
      (void)folders_->remove_file(work);
      return covered;
    }
  }

  // A lambda, so that each failure inside, a pause included, comes out at one place, where the
  // unfinished work file is closed and removed.
  auto body = [&]() -> Result<void> {
    uint64_t total = 0;
    for (;;) {
      if (pause_ != nullptr && pause_->load(std::memory_order_relaxed)) return fail(pause_signal());
      size_t n = CVX_TRY(reader.read(buffer_));
      if (n == 0) break;
      total += n;
      // Tested before the write, so the file never grows past the recorded size.
      if (total > entry.size) return fail("it is larger than the archive records");
      // total already counts this read: reads of 4096 and 100 bytes go to offsets 0 and 4096.
      CVX_TRY(platform::write_output(file, total - n, std::span<const std::byte>(buffer_.data(), n)));
      if (on_written_ != nullptr && *on_written_) (*on_written_)(n);
    }
    if (total != entry.size) return fail("it is smaller than the archive records");
    // Set after the last write, which would change the time again, and before the flush, so that
    // the flush covers it.
    if (entry.modified) CVX_TRY(platform::set_modified_time(file, modified_unix_ns(entry)));
    CVX_TRY(apply_file_mode(file, file_mode(entry.mode)));
    if (!by_volume) return platform::flush_output_file(file);
    // Starting a large file's writeback now leaves less for the volume flush to wait for; that
    // flush is still what makes the file last.
    if (entry.size >= writeback_start_) return platform::start_writeback(file);
    return {};
  };
  if (auto done = body(); !done) {
    file.close();
    (void)folders_->remove_file(work);
    return done;
  }
  file.close();
  if (by_volume) {
    batch_->finished(work, dest);
    return {};
  }
  return move_into_place(*folders_, work, dest);
}

}  // namespace corvexia::engine

// The compressed-tar route: a tar inside one gzip or xz stream is stepped through from its start
// (or from the journal's resume point), every file is written through its work name, resume
// points are recorded at the stream's checkpoints once enough has been written since the last
// one, and the compressed bytes behind each recorded point are given back to the volume.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "archive/compressed_tar.h"
#include "archive/stream_point.h"
#include "archive/tar/tar_header.h"
#include "engine/engine_internal.h"
#include "engine/write_pool.h"
#include "archive/space.h"
#include "util/format.h"
#include "util/utf8.h"

namespace corvexia::engine {

using archive::Entry;
using archive::EntryKind;
using archive::TarEvent;

namespace {

uint64_t minus_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The file being written: its entry, its paths under the output folder and its open work file.
struct CurrentFile {
  Entry entry;
  fs::path destination;
  fs::path work;
  platform::File file;
  uint64_t written = 0;
  // Whether the journal's point lies inside this file, so that its work file must outlive a
  // stop.
  bool recorded = false;
};

// Bytes of small files held for the pool's writers at most.
constexpr size_t kPoolBytes = 67108864;
// Small files go to the pool in groups of about this many bytes or files, so that handing them
// over costs little beside writing them.
constexpr size_t kGroupBytes = 1048576;
constexpr size_t kGroupFiles = 64;

// Memory for the bytes of small files: a group of files shares one block, which comes back once
// the pool has written the group and is handed out again. Gathering a file then costs the
// stream's thread no allocation and no fresh pages.
class ByteBlocks {
 public:
  struct Block {
    std::unique_ptr<std::byte[]> data;
    size_t capacity = 0;
    size_t used = 0;
  };
  // Shared by the files the block holds; the last of them gives it back.
  using Ref = std::shared_ptr<Block>;

  // A block with room for `size` bytes at least.
  Ref take(size_t size) {
    std::unique_ptr<Block> block;
    if (size <= kGroupBytes) {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        block = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!block) {
      block = std::make_unique<Block>();
      block->capacity = std::max(size, kGroupBytes);
      block->data = std::make_unique_for_overwrite<std::byte[]>(block->capacity);
    }
    block->used = 0;
    return Ref(block.release(), [this](Block* given) { give_back(std::unique_ptr<Block>(given)); });
  }

 private:
  void give_back(std::unique_ptr<Block> block) {
    if (block->capacity != kGroupBytes) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < kPoolBytes / kGroupBytes + 2) free_.push_back(std::move(block));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Block>> free_;
};

// A small file gathered in memory until its end, then written whole by the pool.
struct PendingFile {
  Entry entry;
  fs::path destination;
  fs::path work;
  ByteBlocks::Ref block;  // holds its bytes
  std::byte* data = nullptr;
  size_t length = 0;
  bool checked = false;  // whether the data it came from has passed its check
  bool folder = false;   // a folder to make at destination, not a file

  std::span<const std::byte> bytes() const { return {data, length}; }
};
// Flushed by volume, the volume is written back early after this many bytes of output, each file
// counting as some bytes more for its metadata.
constexpr uint64_t kEarlyWriteback = 33554432;
constexpr uint64_t kFileWeight = 16384;

// A file written whole and flushed, waiting under its work name for the check of the compressed
// data it came from.
struct UncheckedFile {
  std::string shown;
  fs::path destination;
  fs::path work;
};

class CompressedTarRoute {
 public:
  CompressedTarRoute(RunContext& run, size_t i)
      : run_(run), params_(run.params), archive_(*run.params.archive), tuning_(run.params.tuning), i_(i) {}

  Result<size_t> run() {
    auto ran = steps();
    if (!ran) {
      // The pool's writers end before anything they wrote is looked at.
      group_.clear();
      if (pool_) (void)pool_->drain();
      pending_.reset();
      drop_current_file();
      drop_unchecked_files();
      return fail(std::move(ran).error());
    }
    return i_ + 1;
  }

 private:
  Result<void> steps() {
    archive::ResumableStream& resumable = *archive_.format->resumable();
    const archive::Unit& unit = archive_.units[i_];
    const archive::Resume* point =
        archive_.resume && archive_.resume->unit == unit.id ? &*archive_.resume : nullptr;
    stream_ = CVX_TRY(resumable.open_at_point(point));

    // Releasing needs the output on the archive's volume (never the case when the archive is
    // kept); only then is the volume probed.
    const archive::VolumeProbe probe = run_.same_volume ? archive_.volume_probe() : archive::VolumeProbe{};
    release_ = probe.releases_inside;
    granularity_ = probe.granularity;
    remaining_ = resumable.figures().file_space;
    CVX_TRY(space_error(params_, "the archive", remaining_, release_, granularity_));
    // Small files are flushed together: each one waits under its work name, and the volume is
    // flushed once before they are put in place at the next point (or at the end), as a batch of
    // whole units is.
    const platform::OutputFlush how =
        choose_output_flush(std::span<const archive::Unit>(archive_.units).subspan(i_, 1), tuning_);
    platform::File volume;
    if (how == platform::OutputFlush::Volume) {
      volume = CVX_TRY_CTX(platform::open_volume(run_.output), "opening {}", run_.output.root().string());
    }
    batch_ = std::make_unique<BatchFiles>(*run_.folders, how, std::move(volume));
    // Flushed by volume, small files need no flush of their own, so they are written on the
    // pool's threads while the stream is decoded.
    if (by_volume()) {
      pool_ = std::make_unique<WritePool>(write_pool_threads(), kPoolBytes);
      if (auto own = platform::open_volume(run_.output))
        early_ = std::make_unique<EarlyWriteback>(std::move(*own), kEarlyWriteback);
    }
    if (point != nullptr) CVX_TRY(continue_point_file(*point));

    for (;;) {
      if (params_.pause != nullptr && params_.pause->load()) {
        const uint64_t again = CVX_TRY(save_pause_point());
        return fail(Error::make<PauseSignal>(again));
      }
      if (pool_ && pool_->failed()) return drain_pool();
      auto next = stream_->next_event(tuning_.buffer_size);
      if (!next) return fail(stream_failure(std::move(next).error()));
      TarEvent& event = *next;
      // Files that ended in bytes not yet checked reach their names once the check has passed.
      if (!unchecked_.empty() && stream_->data_checked()) CVX_TRY(place_checked_files());
      switch (event.kind) {
        case TarEvent::Entry:
          CVX_TRY(on_entry(event));
          break;
        case TarEvent::Data:
          CVX_TRY(on_data(event.data));
          break;
        case TarEvent::Skipped:
          return fail("the tar stream passed over a file's data it was asked for");
        case TarEvent::FileEnd:
          CVX_TRY(on_file_end());
          break;
        case TarEvent::Checkpoint:
          if (since_point_ >= tuning_.point_spacing) {
            CVX_TRY(record_point());
          } else {
            offer_point();
          }
          break;
        case TarEvent::End:
          if (current_ || pending_) return fail("the tar stream ended inside a file");
          CVX_TRY(drain_pool());
          // The batch's commit flushes its volumes before the journal relies on anything.
          CVX_TRY(sync_touched_folders(true));
          return commit_batch(params_, i_, i_ + 1, std::exchange(pending_links_, {}), run_.output, batch_.get());
      }
    }
  }

  // A point inside a file: the stream goes on with the rest of that file's data, so its work file
  // is reopened and cut back to the bytes the point records.
  Result<void> continue_point_file(const archive::Resume& point) {
    if (!point.stream || point.stream->at.tag != archive::TarAt::File) return {};
    const archive::TarAt& at = point.stream->at;
    auto path = archive::safe_relative_path(at.path, archive::Separators::Slash);
    if (!path) return fail("the journal's resume point is inconsistent; the archive will not be modified");
    Entry entry;
    entry.path = std::move(*path);
    entry.kind = EntryKind::file();
    entry.size = at.size;
    entry.mode = at.mode;
    if (at.mtime) entry.modified = tar::file_time_from_unix(*at.mtime);
    return open_file(std::move(entry), point.written, true);
  }

  Result<void> open_file(Entry entry, uint64_t written, bool continued) {
    const std::string shown = entry.path.str();
    const fs::path destination = entry.path.to_path();
    const fs::path work = work_path(destination);
    auto opened = [&]() -> Result<platform::File> {
      if (destination.has_parent_path()) CVX_TRY(run_.folders->create(destination.parent_path()));
      platform::File file = CVX_TRY(continued ? reopen_partial(run_.output, destination, work, written,
                                                                file_mode(entry.mode))
                                               : create_output_file(*run_.folders, work, file_mode(entry.mode)));
      // A volume mounted inside the output gets its own flush, opened before the file is written.
      if (auto covered = batch_->cover(file, work); !covered) {
        file.close();
        if (!continued) (void)run_.output.remove_file(work);
        return fail(std::move(covered).error());
      }
      return file;
    }();
    if (!opened) return fail(with_extracting_context(std::move(opened).error(), shown));
    current_ = CurrentFile{std::move(entry), destination, work, std::move(*opened), written, continued};
    return {};
  }

  Result<void> on_entry(TarEvent& event) {
    Entry& entry = event.entry;
    const std::string shown = entry.path.str();
    ++entries_seen_;
    switch (entry.kind.tag) {
      case EntryKind::File: {
        if (current_) current_->file.close();
        current_.reset();
        if (!pool_ || entry.size >= tuning_.writeback_start) return open_file(std::move(entry), 0, false);
        const auto size = static_cast<size_t>(entry.size);
        // A group keeps to its block: a file it has no room for begins the next group.
        if (block_ && block_->capacity - block_->used < size) {
          submit_group();
          block_.reset();
        }
        if (!block_) block_ = blocks_.take(size);
        std::byte* data = block_->data.get() + block_->used;
        block_->used += size;
        fs::path destination = entry.path.to_path();
        fs::path work = work_path(destination);
        pending_ = PendingFile{std::move(entry), std::move(destination), std::move(work), block_, data};
        return {};
      }
      case EntryKind::Folder: {
        fs::path folder = entry.path.to_path();
        touch(folder);
        if (pool_) {
          // Made by the pool's writers among the files around it, so that making many folders
          // does not hold the stream up; whatever needs it made drains the pool first.
          PendingFile item{std::move(entry), std::move(folder), {}, {}};
          item.folder = true;
          add_to_group(std::move(item));
          return {};
        }
        if (auto made = run_.folders->create(folder); !made) {
          return fail(with_extracting_context(std::move(made).error(), shown));
        }
        return {};
      }
      case EntryKind::Symlink: {
        std::string target;
        if (event.inline_data) {
          target.assign(reinterpret_cast<const char*>(event.inline_data->data()), event.inline_data->size());
        }
        if (!util::valid_utf8(target)) return fail(error_link_target_not_utf8(shown));
        pending_links_.push_back(journal::Link{shown, std::move(target), false});
        return {};
      }
      case EntryKind::HardLink:
        pending_links_.push_back(journal::Link{shown, entry.kind.target.str(), true});
        return {};
    }
    return {};
  }

  Result<void> on_data(std::span<const std::byte> data) {
    const uint64_t n = data.size();
    if (early_) early_->wrote(n);
    if (pending_) {
      if (pending_->length + n > pending_->entry.size)
        return fail(with_extracting_context(Error::msg("it is larger than the archive records"),
                                            pending_->entry.path.str()));
      if (n > 0) std::memcpy(pending_->data + pending_->length, data.data(), n);
      pending_->length += n;
    } else {
      if (!current_) return fail("the tar stream holds data outside a file");
      if (auto wrote = platform::write_output(current_->file, current_->written, data); !wrote) {
        return fail(with_extracting_context(std::move(wrote).error(), current_->entry.path.str()));
      }
      current_->written += n;
    }
    if (params_.on_written) params_.on_written(n);
    remaining_ = minus_floor(remaining_, n);
    since_point_ += n;
    if (release_ && since_point_ >= tuning_.point_spacing && since_point_ - last_check_ >= tuning_.buffer_size) {
      const uint64_t available = CVX_TRY(available_space(params_));
      last_check_ = since_point_;
      if (available < kPointlessFreeMinimum) {
        return failf(
            "not enough disk space to continue: the compressed data has no resume point in the last {}, so its "
            "space cannot be released yet. {} more is required (the remainder of the archive). {}",
            util::format_size(since_point_), util::format_size(remaining_), kProgressSaved);
      }
    }
    return {};
  }

  Result<void> on_file_end() {
    if (early_) early_->wrote(kFileWeight);
    if (pending_) return submit_pending();
    if (!current_) return fail("the tar stream ends a file it never began");
    CurrentFile& file = *current_;
    const std::string shown = file.entry.path.str();
    auto finished = [&]() -> Result<void> {
      if (file.written != file.entry.size) return fail("it is smaller than the archive records");
      if (file.entry.modified) {
        CVX_TRY(platform::set_modified_time(file.file, file_time_to_unix_ns(*file.entry.modified)));
      }
      CVX_TRY(apply_file_mode(file.file, file_mode(file.entry.mode)));
      if (!by_volume()) {
        CVX_TRY(platform::flush_output_file(file.file));
      } else if (file.entry.size >= tuning_.writeback_start) {
        CVX_TRY(platform::start_writeback(file.file));
      }
      file.file.close();
      if (!stream_->data_checked()) return {};
      return put_in_place(file.work, file.destination);
    }();
    if (!finished) return fail(with_extracting_context(std::move(finished).error(), shown));
    note_finished(shown, file.destination, file.work, stream_->data_checked(), file.entry.size);
    current_.reset();
    return {};
  }

  // A finished file's bookkeeping: its folders to flush, or its wait for the check; whether a
  // pause must remove it; the tar padding after it.
  void note_finished(const std::string& shown, const fs::path& destination, const fs::path& work, bool checked,
                     uint64_t size) {
    if (checked) {
      touch(destination);
    } else {
      unchecked_.push_back(UncheckedFile{shown, destination, work});
    }
    if (offer_ && destination != offer_file_) after_offer_.push_back(UncheckedFile{shown, destination, work});
    const uint64_t padding = rounded_size(size) - size;
    remaining_ = minus_floor(remaining_, padding);
    since_point_ += padding;
  }

  // A small file's end: the pool writes it whole under its work name, with the group of files it
  // joins. Its bookkeeping is done here at once; everything that needs the file on disk (the
  // batch's renames, a pause's removals, a point) drains the pool first.
  Result<void> submit_pending() {
    PendingFile file = std::move(*pending_);
    pending_.reset();
    const std::string shown = file.entry.path.str();
    if (file.length != file.entry.size)
      return fail(with_extracting_context(Error::msg("it is smaller than the archive records"), shown));
    file.checked = stream_->data_checked();
    note_finished(shown, file.destination, file.work, file.checked, file.entry.size);
    add_to_group(std::move(file));
    return {};
  }

  // Joins the group of files (or folders) for the pool, which it is handed once large enough.
  void add_to_group(PendingFile file) {
    group_bytes_ += file.length + 512;
    group_.push_back(std::move(file));
    if (group_.size() >= kGroupFiles || group_bytes_ >= kGroupBytes) submit_group();
  }

  // Hands the group to the pool with its block, which the next group does not share (but for a
  // small file still being gathered in it).
  void submit_group() {
    if (group_.empty()) return;
    const size_t held = std::max(group_bytes_, block_ ? block_->capacity : 0);
    block_.reset();
    // What the stream's thread allocated for the group it also frees, once written: freed on the
    // writers, it would make them wait on each other and on the stream for the allocator.
    std::vector<PendingFile> retired;
    {
      std::lock_guard lock(retired_mutex_);
      retired.swap(retired_);
    }
    retired.clear();
    pool_->submit(
        [this, group = std::move(group_)]() mutable -> Result<void> {
          std::vector<std::pair<fs::path, fs::path>> moves;
          auto written = [&]() -> Result<void> {
            for (PendingFile& file : group) {
              if (file.folder) {
                if (auto made = run_.folders->create(file.destination); !made)
                  return fail(with_extracting_context(std::move(made).error(), file.entry.path.str()));
                continue;
              }
              if (auto wrote = write_whole(file); !wrote)
                return fail(with_extracting_context(std::move(wrote).error(), file.entry.path.str()));
              file.block.reset();  // its bytes are written
              if (file.checked) moves.emplace_back(std::move(file.work), std::move(file.destination));
            }
            return {};
          }();
          if (!moves.empty()) batch_->finished(std::move(moves));
          std::lock_guard lock(retired_mutex_);
          retired_.insert(retired_.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
          return written;
        },
        held);
    group_.clear();
    group_.reserve(kGroupFiles);
    group_bytes_ = 0;
  }

  // Every small file finished so far is on disk (or the first failure to write one).
  Result<void> drain_pool() {
    if (!pool_) return {};
    submit_group();
    return pool_->drain();
  }

  // On a pool thread: creates the work file new, writes it, gives it its time and mode and closes
  // it; on a failure the work file goes.
  Result<void> write_whole(const PendingFile& file) const {
    const fs::path& work = file.work;
    if (file.destination.has_parent_path()) CVX_TRY(run_.folders->create(file.destination.parent_path()));
    platform::File out = CVX_TRY(create_output_file(*run_.folders, work, file_mode(file.entry.mode)));
    auto body = [&]() -> Result<void> {
      CVX_TRY(batch_->cover(out, work));
      if (file.length > 0) CVX_TRY(platform::write_output(out, 0, file.bytes()));
      if (file.entry.modified) CVX_TRY(platform::set_modified_time(out, file_time_to_unix_ns(*file.entry.modified)));
      return apply_file_mode(out, file_mode(file.entry.mode));
    }();
    out.close();
    if (!body) (void)run_.folders->remove_file(work);
    return body;
  }

  // A small file the stream is inside when a point is made becomes an open work file holding
  // what it has so far, so that the point can name it as any other file.
  Result<void> open_pending() {
    if (!pending_) return {};
    PendingFile file = std::move(*pending_);
    pending_.reset();
    CVX_TRY(open_file(std::move(file.entry), 0, false));
    if (file.length > 0) {
      if (auto wrote = platform::write_output(current_->file, 0, file.bytes()); !wrote)
        return fail(with_extracting_context(std::move(wrote).error(), current_->entry.path.str()));
    }
    current_->written = file.length;
    return {};
  }

  // Everything a point needs is on disk before the journal names it, and the compressed bytes
  // behind it are given back only after that.
  Result<void> record_point() {
    // A point follows only checked data, so every file before it can be in place.
    if (!stream_->data_checked()) return fail("the compressed stream offers a resume point inside unchecked data");
    CVX_TRY(drain_pool());
    CVX_TRY(open_pending());
    CVX_TRY(place_checked_files());
    CVX_TRY(batch_->complete());
    archive::Resume point = CVX_TRY(stream_->save_point());
    if (current_) {
      CVX_TRY_CTX(current_->file.sync(), "flushing the extracted file to disk");
      touch(current_->work);
    }
    // The batch's volume flush above came after every name made since the last point.
    CVX_TRY(sync_touched_folders(true));
    CVX_TRY(commit_point(std::move(point), pending_links_.size()));
    CVX_TRY(space_error(params_, "the archive", remaining_, release_, granularity_));
    since_point_ = 0;
    last_check_ = 0;
    return {};
  }

  // Names the point in the journal with the first `links` pending links, and only then gives
  // back the compressed bytes before it.
  Result<void> commit_point(archive::Resume point, size_t links) {
    const fs::path point_file = point.stream && point.stream->at.tag == archive::TarAt::File
                                    ? archive::safe_relative_path(point.stream->at.path, archive::Separators::Slash)
                                          .value_or(archive::RelPath())
                                          .to_path()
                                    : fs::path();
    journal::Journal& journal = params_.journal;
    point.unit = archive_.units[i_].id;
    journal.links.insert(journal.links.end(), std::make_move_iterator(pending_links_.begin()),
                         std::make_move_iterator(pending_links_.begin() + static_cast<std::ptrdiff_t>(links)));
    pending_links_.clear();
    offer_.reset();
    after_offer_.clear();
    journal.resume = point;
    auto saved = journal::save_journal(journal, params_.paths);
    // A write that failed after its rename may have left either journal on disk: nothing the new
    // point relies on may go, so it counts as recorded.
    if (!saved && !journal::may_have_replaced(saved.error())) return saved;
    archive_.resume = point;
    // The file the point lies in now continues from it: a stop keeps its work file.
    if (current_ && current_->destination == point_file) current_->recorded = true;
    CVX_TRY(std::move(saved));

    const uint64_t point_byte = point.bit / 8;
    if (release_) {
      const bool released = CVX_TRY_CTX(storage::release_range(*archive_.storage, release_start_, point_byte),
                                         "freeing extracted archive bytes");
      if (!released) {
        release_ = false;
      } else {
        release_start_ = minus_floor(point_byte, granularity_);
        if (params_.on_archive_size) params_.on_archive_size(minus_floor(archive_.length, point_byte));
      }
    }
    return {};
  }

  // Remembers where the stream offers a point, so that a pause can save it: what it needs
  // (the file it lies in, the links before it) is made durable only then.
  void offer_point() {
    auto point = stream_->save_point();
    if (!point || !stream_->data_checked()) {
      offer_.reset();
      return;
    }
    offer_ = std::move(*point);
    offer_links_ = pending_links_.size();
    offer_file_ = current_ ? current_->destination : pending_ ? pending_->destination : fs::path();
    after_offer_.clear();
  }

  // At a pause, the last point the stream offered since the last recorded one is recorded: the
  // files before it are put in place and flushed, the file it lies in is flushed, and the files
  // finished after it are removed, since the next run writes them again. What a resumed run
  // extracts again: 0 with such a point, else the bytes written since the last recorded one.
  Result<uint64_t> save_pause_point() {
    if (!offer_) return since_point_;
    CVX_TRY(drain_pool());
    // A small file the point lies in is still in memory; one begun after it is let go.
    if (pending_ && pending_->destination == offer_file_) CVX_TRY(open_pending());
    pending_.reset();
    CVX_TRY(batch_->complete());
    for (const UncheckedFile& file : after_offer_) {
      (void)run_.output.remove_file(file.destination);
      (void)run_.output.remove_file(file.work);
      touch(file.destination);
    }
    after_offer_.clear();
    unchecked_.clear();
    if (current_ && current_->destination == offer_file_) {
      CVX_TRY_CTX(current_->file.sync(), "flushing the extracted file to disk");
      touch(current_->work);
      current_->recorded = true;
    }
    CVX_TRY(sync_touched_folders());
    archive::Resume point = std::move(*offer_);
    CVX_TRY(commit_point(std::move(point), offer_links_));
    return uint64_t{0};
  }

  // The folders on rel's way are flushed at the next point, so that the names made in them
  // (rel itself and any folder created for it) last.
  void touch(const fs::path& rel) {
    for (fs::path up = rel.parent_path();; up = up.parent_path()) {
      if (!touched_.insert(up).second || up.empty()) break;
    }
  }

  // With `volume_flushed`, the batch's volume flush covers every change to the touched folders
  // (it ran after them, or runs before the journal is next written), so only a folder on a volume
  // it does not flush is flushed here.
  Result<void> sync_touched_folders(bool volume_flushed = false) {
    for (const fs::path& folder : touched_) {
      if (volume_flushed && by_volume()) {
        auto info = run_.folders->stat(folder);
        if (!info) return fail(std::move(info).error().context(fmt::format("flushing {}", run_.output.full(folder).string())));
        if (batch_->flushes_volume(platform::volume_of(*info, run_.output.full(folder)))) continue;
      }
      CVX_TRY_CTX(run_.output.sync_folder(folder), "flushing {}", run_.output.full(folder).string());
    }
    touched_.clear();
    return {};
  }

  bool by_volume() const { return batch_ && batch_->how() == platform::OutputFlush::Volume; }

  // A finished file whose data passed its check: renamed now, or with a volume flush left to the
  // batch, which renames it once the volume is flushed.
  Result<void> put_in_place(const fs::path& work, const fs::path& destination) {
    if (!by_volume()) return move_into_place(*run_.folders, work, destination);
    batch_->finished(work, destination);
    return {};
  }

  Result<void> place_checked_files() {
    for (const UncheckedFile& file : unchecked_) {
      if (auto moved = put_in_place(file.work, file.destination); !moved)
        return fail(with_extracting_context(std::move(moved).error(), file.shown));
      touch(file.destination);
    }
    unchecked_.clear();
    return {};
  }

  // Files whose data never passed its check are written again by the next run, if any.
  void drop_unchecked_files() {
    for (const UncheckedFile& file : unchecked_) (void)run_.output.remove_file(file.work);
    unchecked_.clear();
  }

  // A stream that fails after the archive was checked at opening has changed or is damaged where
  // a read gives different bytes now: running again stops at the same place. What is lost is
  // named, and what is in place is complete. A failure to read is passed on as it is.
  Error stream_failure(Error error) {
    if (error.has<OsError>() || error.has<Unsupported>() || is_interrupted(error)) return error;
    std::vector<std::string> lost;
    for (const UncheckedFile& file : unchecked_) lost.push_back(file.shown);
    if (current_) lost.push_back(current_->entry.path.str());
    if (pending_) lost.push_back(pending_->entry.path.str());
    const auto& entries = archive_.units[i_].entries;
    const size_t total_lost = lost.size() + (entries_seen_ < entries.size() ? entries.size() - entries_seen_ : 0);
    for (size_t k = entries_seen_; k < entries.size() && lost.size() < 3; ++k) lost.push_back(entries[k].path.str());
    std::string named;
    const size_t shown = std::min<size_t>(lost.size(), 3);
    for (size_t k = 0; k < shown; ++k) {
      if (k > 0) named += k + 1 == shown && total_lost == shown ? " and " : ", ";
      named += "'" + lost[k] + "'";
    }
    if (total_lost > shown)
      named += fmt::format(" and {} more {}", total_lost - shown, total_lost - shown == 1 ? "entry" : "entries");
    std::string text =
        total_lost == 0
            ? std::string("the archive is damaged after its last entry; the files extracted are complete")
            : fmt::format("the archive is damaged, so {} cannot be extracted; the files already extracted are complete",
                          named);
    return damaged(std::move(error)).context(std::move(text));
  }

  // On a stop the file being written is closed unflushed. Its work file stays only when the
  // journal's point lies inside it; one begun after the point holds nothing recorded, and the
  // next run writes it again from its start.
  void drop_current_file() {
    if (!current_) return;
    current_->file.close();
    if (!current_->recorded) (void)run_.output.remove_file(current_->work);
    current_.reset();
  }

  RunContext& run_;
  RunParams& params_;
  archive::Archive& archive_;
  const Tuning& tuning_;
  const size_t i_;

  // First, so that every block it hands out comes back before it goes.
  ByteBlocks blocks_;
  std::unique_ptr<archive::TarStream> stream_;
  std::optional<CurrentFile> current_;
  std::optional<PendingFile> pending_;
  std::vector<PendingFile> group_;  // small files finished, not yet handed to the pool
  std::mutex retired_mutex_;
  std::vector<PendingFile> retired_;  // written by the pool, to be freed on the stream's thread
  ByteBlocks::Ref block_;           // the group's block, while it has room
  size_t group_bytes_ = 0;
  std::vector<journal::Link> pending_links_;
  std::vector<UncheckedFile> unchecked_;
  std::unique_ptr<BatchFiles> batch_;
  // The last point the stream offered since the last recorded one, the pending links before it,
  // the file it lies in (empty when none) and the files finished after it.
  std::optional<archive::Resume> offer_;
  size_t offer_links_ = 0;
  fs::path offer_file_;
  std::vector<UncheckedFile> after_offer_;
  size_t entries_seen_ = 0;  // entries the stream has begun, of the unit's list
  std::set<fs::path> touched_;
  uint64_t remaining_ = 0;
  uint64_t since_point_ = 0;
  uint64_t last_check_ = 0;
  bool release_ = false;
  uint64_t release_start_ = 0;
  uint64_t granularity_ = 0;
  // Last, so that its writers end before anything they use goes.
  std::unique_ptr<WritePool> pool_;
  std::unique_ptr<EarlyWriteback> early_;
};

}  // namespace

Result<size_t> run_compressed_tar(RunContext& run, size_t i) { return CompressedTarRoute(run, i).run(); }

}  // namespace corvexia::engine

/*
 * Presents the files of an archive set as one stream, in which each part covers the range from its
 * start for its size. Opening settles which handles the set holds: a writable set keeps one slot
 * per part and locks part 0, a read-only set holds part 0 alone. Readers share the part list and
 * the counters but open files of their own, and they fill what is gone from disk with zeros.
 * Writing goes the other way: it measures the files first, then changes them only through the
 * handles held since opening.
 */
#include "archive/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvexia::storage {

Storage::Storage(std::vector<Part> parts, platform::File part0, bool writable)
    : Storage(std::move(parts), std::vector<platform::File>(1), writable) {
  files_.front() = std::move(part0);
}

Storage::Storage(std::vector<Part> parts, std::vector<platform::File> files, bool writable)
    : parts_(std::make_shared<const std::vector<Part>>(std::move(parts))),
      progress_(std::make_shared<ReadProgress>()),
      files_(std::move(files)),
      writable_(writable) {
  // part0() takes the front element unconditionally, so one slot must exist even when it is
  // closed.
  if (files_.empty()) files_.emplace_back();
}

// A read-only set answers null even for part 0, whose handle is open, so code that asks here for a
// handle to write through cannot get a read handle.
const platform::File* Storage::held_part(size_t i) const {
  if (!writable_ || i >= files_.size() || !files_[i].is_open()) return nullptr;
  return &files_[i];
}

void Storage::close_part(size_t i) {
  if (i < files_.size()) files_[i].close();
}

uint64_t Storage::joined_length() const {
  if (parts_->empty()) return 0;
  return parts_->back().start + parts_->back().size;
}

// The pointer is copied under the mutex because set_progress may replace it from another thread. A
// reader keeps the counters it was made with, so a replacement reaches only readers made
// afterwards.
std::shared_ptr<ReadProgress> Storage::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void Storage::set_progress(std::shared_ptr<ReadProgress> progress) {
  std::lock_guard lock(progress_mutex_);
  progress_ = std::move(progress);
}

Result<void> Storage::check_not_kept() const {
  if (keep_guard()) {
    return failf("refusing to modify {}: this extraction keeps the archive",
                 parts_->empty() ? std::string() : parts_->front().path.string());
  }
  return {};
}

}  // namespace corvexia::storage

// ---------------------------------------------------------------------------------------------

namespace corvexia::storage {

namespace {

Error in_use(const fs::path& path) { return Error::make<InUse>(path); }

// Index of the last part whose start is not above pos (parts start at 0, so one always is).
size_t part_holding(const std::vector<Part>& parts, uint64_t pos) {
  // upper_bound finds the first start above pos, and the part before it holds pos. With starts 0,
  // 100 and 250, position 99 gives index 0 and position 100 gives index 1.
  auto it = std::upper_bound(parts.begin(), parts.end(), pos,
                             [](uint64_t p, const Part& part) { return p < part.start; });
  return it == parts.begin() ? 0 : static_cast<size_t>(it - parts.begin() - 1);
}

bool is_write_refusal(int code) { return code == EROFS || code == EACCES || code == EPERM; }

// A set that may not be written, opened for reading and locked as a writable one would be.
Result<StoragePtr> open_read_only_locked(std::vector<Part> parts, Error refusal) {
  const fs::path& first = parts.front().path;
  platform::File part0 = CVX_TRY_CTX(platform::File::open_read(first), "opening {}", first.string());
  // The lock is tried on the read handle, which then moves into the storage and keeps the lock for
  // the storage's lifetime. EWOULDBLOCK means another run holds it and becomes InUse, which
  // callers can tell from other failures.
  if (auto locked = part0.try_lock_reading(); !locked) {
    if (locked.error().os_code() == EWOULDBLOCK) return fail(in_use(first));
    return fail(std::move(locked).error().context(fmt::format("opening {}", first.string())));
  }
  auto storage = std::make_shared<Storage>(std::move(parts), std::move(part0), false);
  storage->set_write_refusal(std::move(refusal));
  return storage;
}

}  // namespace

Result<StoragePtr> open_parts(std::vector<Part> parts, bool writable) {
  if (parts.empty()) return fail("an archive needs at least one part");
  if (writable) {
    // All parts are tested for links before the first one is opened. A failed stat is passed over
    // here, since opening the part reports its own error.
    for (const Part& part : parts) {
      auto info = platform::stat_path(part.path, false);
      if (info && info->type == platform::FileType::Symlink) {
        return failf(
            "{} is a link. Corvexia changes the archive file itself, so open the file the link "
            "points to instead. Nothing was modified",
            part.path.string());
      }
    }
  }
  const fs::path& first = parts.front().path;
  std::vector<platform::File> files;
  platform::File part0;
  if (writable) {
    auto opened = platform::File::open_write_no_link(first);
    // Only a refusal on the first part leads to the read-only fallback; the same refusal on a
    // later part fails the whole opening.
    if (!opened && is_write_refusal(opened.error().os_code())) {
      return open_read_only_locked(std::move(parts), std::move(opened).error());
    }
    if (!opened) {
      if (opened.error().os_code() == EWOULDBLOCK) return fail(in_use(first));
      return fail(std::move(opened).error().context(
          fmt::format("opening {} for reading and writing", first.string())));
    }
    part0 = std::move(*opened);
    // No other run may change the archive while this one holds it; the lock lives as long as
    // the handle.
    if (auto locked = part0.try_lock_exclusive(); !locked) {
      if (locked.error().os_code() == EWOULDBLOCK) return fail(in_use(first));
      return fail(std::move(locked).error().context(
          fmt::format("opening {} for reading and writing", first.string())));
    }
    // Every later change reaches a part through the handle taken now, never through its path
    // again: a link or another file put there since is not the archive's.
    platform::allow_open_files(parts.size());
    files.push_back(std::move(part0));
    for (size_t i = 1; i < parts.size(); ++i) {
      // A missing later part gets a closed handle instead of being left out, because held_part
      // looks handles up by part index and the two lists must stay in step.
      auto later = platform::File::open_write_no_link(parts[i].path);
      if (!later && later.error().os_code() != ENOENT) {
        return fail(std::move(later).error().context(
            fmt::format("opening {} for reading and writing", parts[i].path.string())));
      }
      files.push_back(later ? std::move(*later) : platform::File());  // none for a part already deleted
    }
  } else {
    // Only part 0 is opened and no lock is taken; a reader opens each part by path when it gets
    // there.
    files.push_back(CVX_TRY_CTX(platform::File::open_read(first), "opening {}", first.string()));
  }
  return std::make_shared<Storage>(std::move(parts), std::move(files), writable);
}

Result<StoragePtr> open_recorded_parts(const std::vector<PartRecord>& records, bool writable) {
  std::vector<Part> parts;
  parts.reserve(records.size());
  uint64_t start = 0;
  for (const PartRecord& r : records) {
    // The test runs before the addition so that start cannot wrap. Recorded sizes 100 and 50 give
    // starts 0 and 100.
    if (r.size > UINT64_MAX - start) {
      return failf("the recorded parts of {} are longer than any archive can be",
                   records.front().path.string());
    }
    parts.push_back(Part{r.path, start, r.size});
    start += r.size;
  }
  return open_parts(std::move(parts), writable);
}

std::vector<PartRecord> part_records(const Storage& storage) {
  std::vector<PartRecord> out;
  out.reserve(storage.parts().size());
  for (const Part& p : storage.parts()) out.push_back(PartRecord{p.path, p.size});
  return out;
}

fs::path first_part_path(const Storage& storage) {
  return storage.parts().empty() ? fs::path() : storage.parts().front().path;
}

// A part that cannot be opened or examined is passed over, so no result means only that no
// readable part showed a second link.
std::optional<fs::path> find_linked_part(const std::vector<Part>& parts) {
  for (const Part& part : parts) {
    auto file = platform::File::open_read(part.path);
    if (!file) continue;
    auto info = file->info();
    if (info && info->link_count > 1) return part.path;
  }
  return std::nullopt;
}

// Accepts the shape that shrinking from the end leaves: full parts, then at most one shortened
// part, after which nothing counts. With recorded sizes 100, 100 and 100 and files of 100 and 40
// bytes, the answer is 140 and the third part is not looked at. An empty list gives 0.
Result<uint64_t> check_parts(const std::vector<Part>& parts) {
  if (parts.empty()) return 0;
  const Part& first = parts.front();
  auto info0 = CVX_TRY_CTX(platform::stat_path(first.path, true), "reading {}", first.path.string());
  if (info0.size > first.size) {
    return failf("{} has grown since extraction started and will not be modified",
                 first.path.string());
  }
  if (first.start != 0) {
    return failf("{} is missing a piece before {}", first.path.string(), first.path.string());
  }
  if (info0.size < first.size) return info0.size;
  uint64_t length = info0.size;
  for (size_t i = 1; i < parts.size(); ++i) {
    const Part& part = parts[i];
    auto info = platform::stat_path(part.path, true);
    if (!info) {
      if (info.error().os_code() == ENOENT) return length;
      return fail(std::move(info).error().context(fmt::format("reading {}", part.path.string())));
    }
    if (info->size > part.size) {
      return failf("{} has grown since extraction started and will not be modified",
                   part.path.string());
    }
    // An emptied file ends the set just as a missing one does.
    if (info->size == 0) return length;
    // The recorded start must equal the bytes counted so far; otherwise the joined offsets would
    // not match what lies on disk.
    if (part.start != length) {
      return failf("{} is missing a piece before {}", first.path.string(), part.path.string());
    }
    length += info->size;
    if (info->size < part.size) return length;
  }
  return length;
}

StorageReader reader_at(const Storage& storage, std::shared_ptr<const SavedTail> tail) {
  return StorageReader(storage.shared_parts(), storage.progress(), std::move(tail));
}

StorageReader::StorageReader(std::shared_ptr<const std::vector<Part>> parts,
                             std::shared_ptr<ReadProgress> progress,
                             std::shared_ptr<const SavedTail> tail)
    : parts_(std::move(parts)), progress_(std::move(progress)), tail_(std::move(tail)) {
  // The end comes from the recorded sizes and not from the files, so it stays the same while the
  // archive is being shrunk.
  if (parts_ && !parts_->empty()) end_ = parts_->back().start + parts_->back().size;
}

// Sources are tried in order: the saved tail, then zeros for a gap between parts, then the part's
// file. One call serves from one source only, so a short count is normal and read_full exists to
// loop over it.
Result<size_t> StorageReader::read(std::span<std::byte> buf) {
  // Cancellation is tested before the end of the stream, so a cancelled reader fails even where it
  // would otherwise return 0.
  if (progress_ && progress_->cancelled.load(std::memory_order_relaxed))
    return fail(Error::make<archive::ReadCancelled>());
  if (position_ >= end_ || buf.empty()) return 0;
  // Every successful path that returns bytes goes through here, zeros included, so the position
  // and the shared counter move together.
  auto counted = [&](size_t n) {
    position_ += n;
    if (progress_) progress_->read.fetch_add(n, std::memory_order_relaxed);
    return n;
  };
  // With a tail of 100 bytes at offset 900, position 950 gives at = 50 and leaves up to 50 bytes
  // to copy.
  if (tail_ && position_ >= tail_->offset) {
    uint64_t at = position_ - tail_->offset;
    // A tail shorter than the stream holds nothing here; the parts answer instead, so a read
    // inside the stream never reports its end.
    if (at < tail_->bytes.size()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), tail_->bytes.size() - at));
      std::memcpy(buf.data(), tail_->bytes.data() + at, n);
      return counted(n);
    }
  }
  const std::vector<Part>& parts = *parts_;
  size_t index = part_holding(parts, position_);
  const Part& part = parts[index];
  uint64_t limit = std::min(end_, part.start + part.size);
  if (limit <= position_) {
    // A gap between parts that do not join up: nothing is there, so it reads as zeros up to
    // the next part.
    uint64_t next = index + 1 < parts.size() ? parts[index + 1].start : end_;
    // The next start lies above the position because part_holding chose the last start not above
    // it, so the gap is at least one byte and the read makes progress.
    size_t gap = static_cast<size_t>(std::min<uint64_t>(buf.size(), next - position_));
    std::memset(buf.data(), 0, gap);
    return counted(gap);
  }
  // Stop where the tail begins, so its bytes come from the tail and never from a part that
  // may already be gone.
  if (tail_ && tail_->offset > position_) limit = std::min(limit, tail_->offset);
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - position_));
  auto zeros = [&] {
    std::memset(buf.data(), 0, want);
    return counted(want);
  };
  // One open file is kept between reads, which makes sequential reading within a part cheap. The
  // index is cleared before the new file is opened, so a failed opening cannot leave it naming a
  // closed handle.
  if (cached_index_ != index) {
    cached_.close();
    cached_index_.reset();
    auto opened = platform::File::open_read(part.path);
    if (!opened) return zeros();  // a volume already deleted
    cached_ = std::move(*opened);
    cached_index_ = index;
  }
  auto got = cached_.read_at(position_ - part.start, buf.first(want));
  if (!got) {
    if (got.error().os_code() == EPIPE) return zeros();
    return fail(std::move(got).error());
  }
  if (*got == 0) return zeros();  // a part already cut short
  return counted(*got);
}

Result<size_t> StorageReader::read_full(std::span<std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = CVX_TRY(read(buf.subspan(done)));
    // The span passed to read is never empty here, so 0 can only mean the end of the stream.
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<uint64_t> StorageReader::seek(SeekFrom from, int64_t amount) {
  // The sum is formed in 128 bits so that neither a large base nor a negative amount wraps. From
  // an end of 100, an amount of -120 gives -20 and is refused. A target beyond the end is
  // accepted, and the next read there returns 0.
  __int128 base = 0;
  switch (from) {
    case SeekFrom::Start: base = 0; break;
    case SeekFrom::End: base = end_; break;
    case SeekFrom::Current: base = position_; break;
  }
  __int128 target = base + amount;
  if (target < 0 || target > static_cast<__int128>(UINT64_MAX)) {
    return fail(Error::os(EINVAL, "bad seek"));
  }
  position_ = static_cast<uint64_t>(target);
  return position_;
}

Result<uint64_t> StorageReader::seek_to(uint64_t position) {
  position_ = position;
  return position_;
}

Result<const platform::File*> part_for_writing(const Storage& storage, size_t i) {
  if (const platform::File* file = storage.held_part(i)) return file;
  return fail(Error::os(ENOENT));
}

// The guard and the measured length are checked before the first byte is written, so a refusal
// there leaves the files untouched. After that the bytes are split at part boundaries and written
// in stream order.
Result<void> write_at(Storage& storage, uint64_t offset, std::span<const std::byte> bytes) {
  CVX_TRY(storage.check_not_kept());
  const std::vector<Part>& parts = storage.parts();
  uint64_t current = CVX_TRY(check_parts(parts));
  if (current < offset) {
    return failf("{} is shorter than expected; refusing to write past its end",
                 parts.front().path.string());
  }
  // Finds the last part that still begins inside the current length; it receives whatever is
  // appended. When the current length is 0 this stays part 0.
  size_t last = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].start < current) last = i;
  }
  uint64_t pos = offset;
  while (!bytes.empty()) {
    // Take three parts of 100 bytes cut to 140, so last is 1. Twenty bytes at 90 become ten at the
    // end of part 0 and ten at the start of part 1. Twenty bytes at 140 go to part 1 at its own
    // offset 40.
    size_t index = pos >= current ? last : std::min(part_holding(parts, pos), last);
    const Part& part = parts[index];
    size_t len = bytes.size();
    if (index != last) {
      len = static_cast<size_t>(std::min<uint64_t>(len, part.start + part.size - pos));
    }
    // An empty piece would not move pos, and the loop would never end.
    if (len == 0) {
      return failf("{} is missing a piece before {}", parts.front().path.string(),
                   part.path.string());
    }
    auto piece = bytes.first(len);
    // Each piece is flushed before the next one begins, so when a later piece fails, the earlier
    // ones have already been flushed.
    auto write_piece = [&](const platform::File& file) -> Result<void> {
      CVX_TRY(file.write_all_at(pos - part.start, piece));
      return file.sync();
    };
    if (index == 0) {
      CVX_TRY_CTX(write_piece(storage.part0()), "writing to {}", part.path.string());
    } else {
      const platform::File* file = CVX_TRY_CTX(part_for_writing(storage, index), "writing to {}", part.path.string());
      CVX_TRY_CTX(write_piece(*file), "writing to {}", part.path.string());
    }
    pos += len;
    bytes = bytes.subspan(len);
  }
  return {};
}

}  // namespace corvexia::storage

// The large-entry route: one big stored or Deflate file decoded by the engine itself, with
// resume points inside it. At every point the work file is flushed, the journal records the
// point, and only then are the archive's bytes behind the point released, so the disk never has
// to hold the whole file and the whole compressed entry at once.
#include <algorithm>
#include <cerrno>

#include "archive/resumable.h"
#include "engine/engine_internal.h"
#include "archive/space.h"
#include "engine/space_plan.h"
#include "util/crc32.h"
#include "util/format.h"

namespace corvexia::engine {

namespace {

Error error_no_point(uint64_t since_point, uint64_t remaining) {
  return Error::fmt(
      "not enough disk space to continue: the compressed data of this entry has no resume point in "
      "the last {}, so its archive space cannot be released yet. {} more is required (the remainder "
      "of this file). {}",
      util::format_size(since_point), util::format_size(remaining), kProgressSaved);
}

// Reads exactly buf.size() bytes at offset; a file that ends first is an error.
Result<void> read_exact_at(const platform::File& file, uint64_t offset, std::span<std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    const size_t n = CVX_TRY(file.read_at(offset + done, buf.subspan(done)));
    if (n == 0) return fail("the extracted file ends before its saved progress");
    done += n;
  }
  return {};
}

// Where decoding stands inside the entry.
struct Position {
  uint64_t written = 0;
  uint64_t bit = 0;
  uint32_t crc = 0;
};

class LargeEntry {
 public:
  LargeEntry(RunContext& run, size_t i, const archive::RawSpan& span)
      : run_(run),
        params_(run.params),
        archive_(*run.params.archive),
        unit_(archive_.units[i]),
        entry_(unit_.entries.front()),
        span_(span),
        dest_(entry_.path.to_path()),
        work_(work_path(dest_)),
        what_(fmt::format("'{}'", entry_.path.str())) {}

  // The work file written up to the entry's end and renamed into place; a pause comes back as
  // an error that is_interrupted recognises.
  Result<void> extract() {
    Position at = start_position();
    if (at.written > entry_.size) {
      return fail(with_extracting_context(Error::msg("the journal's resume point lies beyond the file's end"),
                                          entry_.path.str()));
    }
    const bool fresh = at.written == 0;
    if (dest_.has_parent_path()) {
      if (auto made = run_.output.create_folders(dest_.parent_path()); !made) {
        return fail(with_extracting_context(std::move(made).error(), entry_.path.str()));
      }
    }
    auto file = reopen_partial(run_.output, dest_, work_, at.written, file_mode(entry_.mode));
    if (!file) return fail(with_extracting_context(std::move(file).error(), entry_.path.str()));
    file_ = std::move(*file);

    auto done = decode(at);
    if (done) return {};
    file_.close();
    // A work file that no recorded point relies on would only be in the next run's way.
    if (fresh && !params_.journal.resume) (void)run_.output.remove_file(work_);
    if (is_interrupted(done.error())) return done;
    return fail(with_extracting_context(std::move(done).error(), entry_.path.str()));
  }

 private:
  Position start_position() const {
    if (archive_.resume && archive_.resume->unit == unit_.id) {
      return {archive_.resume->written, archive_.resume->bit, archive_.resume->crc};
    }
    return {0, span_.offset * 8, 0};
  }

  // The last (up to 32 KiB) bytes before the point, which Deflate data may refer back to.
  Result<std::vector<std::byte>> window(uint64_t written) const {
    if (span_.method != archive::RawSpanMethod::Deflate || written == 0) return std::vector<std::byte>{};
    std::vector<std::byte> bytes(static_cast<size_t>(std::min<uint64_t>(written, resumable::kWindowSize)));
    CVX_TRY_CTX(read_exact_at(file_, written - bytes.size(), bytes), "reading the extracted file's last bytes");
    return bytes;
  }

  Result<void> decode(Position at) {
    const Tuning& tuning = params_.tuning;
    const auto history = CVX_TRY(window(at.written));
    auto reader = CVX_TRY(resumable::open_span(storage::reader_at(*archive_.storage), span_, at.bit, history));
    util::Crc32 crc(at.crc);
    const archive::VolumeProbe probe = archive_.volume_probe();
    release_ = probe.releases_inside && !params_.journal.keep;
    granularity_ = probe.granularity;
    CVX_TRY(space_error(params_, what_, entry_.size - at.written, release_, granularity_));

    std::vector<std::byte> buffer(static_cast<size_t>(std::max<uint64_t>(tuning.buffer_size, 1)));
    uint64_t written = at.written;
    uint64_t since_point = 0;
    for (;;) {
      // Bytes after the last point are cut off when the next run reopens the work file.
      if (params_.pause != nullptr && params_.pause->load(std::memory_order_relaxed)) return fail(pause_signal());
      const size_t n = CVX_TRY(reader.read(buffer));
      if (n == 0) break;
      written += n;
      if (written > entry_.size) return fail("it is larger than the archive records");
      const auto chunk = std::span<const std::byte>(buffer.data(), n);
      CVX_TRY(platform::write_output(file_, written - n, chunk));
      crc.update(chunk);
      if (params_.on_written) params_.on_written(n);

      since_point += n;
      if (since_point < tuning.point_spacing || written == entry_.size) continue;
      const std::optional<uint64_t> bit = reader.point_bit();
      if (!bit) {
        // Inside a Deflate block: go on while the disk can take more.
        if (CVX_TRY(available_space(params_)) >= kPointlessFreeMinimum) continue;
        return fail(error_no_point(since_point, entry_.size - written));
      }
      CVX_TRY(record_point({written, *bit, crc.value()}));
      since_point = 0;
    }
    if (written != entry_.size) return fail("it is smaller than the archive records");
    if (span_.crc && *span_.crc != crc.value()) return fail("its data is damaged (CRC mismatch)");
    if (entry_.modified) CVX_TRY(platform::set_modified_time(file_, modified_unix_ns(entry_)));
    CVX_TRY(apply_file_mode(file_, file_mode(entry_.mode)));
    CVX_TRY_CTX(file_.sync(), "flushing the extracted file to disk");
    file_.close();
    CVX_TRY(move_into_place(run_.output, work_, dest_));
    return {};
  }

  // Flush, then journal, then release: whatever the journal records is on disk, and nothing a
  // recorded point still needs is released.
  Result<void> record_point(const Position& at) {
    CVX_TRY_CTX(file_.sync(), "flushing the extracted file to disk");
    if (!folders_flushed_) {
      // The work file's name (and any folder made for it) must outlast a crash before the
      // journal sends a later run looking for it.
      for (fs::path folder = dest_.parent_path();; folder = folder.parent_path()) {
        CVX_TRY_CTX(run_.output.sync_folder(folder), "flushing {}", run_.output.full(folder).string());
        if (folder.empty()) break;
      }
      folders_flushed_ = true;
    }
    journal::Journal& journal = params_.journal;
    std::optional<archive::Resume> point = archive::Resume{unit_.id, at.written, at.bit, at.crc, nullptr};
    journal.resume.swap(point);
    auto saved = journal::write_journal(journal, params_.paths);
    if (!saved && !journal::may_have_replaced(saved.error())) {
      journal.resume.swap(point);  // the journal on disk keeps the older point
      return saved;
    }
    // After a write that failed past its rename either journal may be on disk: the new point is
    // kept, so that its work file stays for whichever one the next run reads.
    archive_.resume = journal.resume;
    CVX_TRY(std::move(saved));
    if (release_) {
      // Each release covers the whole range from the data's start, so one that a stop skipped
      // is made good by the next.
      const bool released = CVX_TRY_CTX(storage::release_range(*archive_.storage, span_.offset, at.bit / 8),
                                        "freeing extracted archive bytes");
      if (!released) release_ = false;
    }
    return space_error(params_, what_, entry_.size - at.written, release_, granularity_);
  }

  RunContext& run_;
  RunParams& params_;
  archive::Archive& archive_;
  const archive::Unit& unit_;
  const archive::Entry& entry_;
  const archive::RawSpan span_;
  const fs::path dest_;
  const fs::path work_;
  const std::string what_;
  platform::File file_;
  bool release_ = false;
  bool folders_flushed_ = false;
  uint64_t granularity_ = archive::space::kProbeSize;
};

}  // namespace

Result<void> space_error(const RunParams& params, const std::string& what, uint64_t need, bool release,
                         uint64_t granularity) {
  const uint64_t available = CVX_TRY(available_space(params));
  uint64_t n = rounded_size(need);
  // One stretch between points: the spacing, the chunk that crosses it, and a release block
  // at either end that cannot be given back whole.
  if (release) n = std::min(n, point_allowance(params.tuning, granularity));
  if (n <= available) return {};
  return fail(Error::fmt(
      "not enough disk space to continue: the next part of {} requires {} and {} is available ({} "
      "reserved).\n{} more is required. {}",
      what, util::format_size(n), util::format_size(available), util::format_size(params.reserve),
      util::format_size(n - available), kProgressSaved));
}

Result<platform::File> reopen_partial(const platform::Tree& output, const fs::path& dest, const fs::path& work,
                                      uint64_t written, uint32_t mode) {
  const std::string work_shown = output.full(work).string();
  auto missing = [&] {
    return Error::fmt(
        "{} is missing, and the archive data it was extracted from is already released, so this file cannot be "
        "completed",
        work_shown);
  };
  auto work_info = output.stat(work);
  if (!work_info && work_info.error().os_code() == ENOENT) {
    if (!output.stat(dest)) {
      if (written == 0) return create_output_file(output, work, mode);
      return fail(missing());
    }
    // A run that stopped between renaming the finished file into place and committing it.
    CVX_TRY_CTX(output.rename(dest, work), "reopening {}", output.full(dest).string());
  }
  // A point may lie at a file's very first byte, so a kept work file of 0 bytes is reused too.
  auto file = output.open_regular_write(work);
  if (!file && file.error().os_code() == EACCES) {
    // A finished file moved back to its work name already has its entry's mode, which may not
    // let its owner write: it gets the work file's mode again.
    CVX_TRY_CTX(output.set_permissions(work, work_file_mode(mode) & ~platform::process_umask()), "reopening {}",
                work_shown);
    file = output.open_regular_write(work);
  }
  if (!file) {
    if (file.error().os_code() == ENOENT) return fail(missing());
    return fail(std::move(file).error().context(fmt::format("reopening {}", work_shown)));
  }
  const uint64_t length = CVX_TRY_CTX(file->length(), "reopening {}", work_shown);
  // With nothing written, only an empty work file is taken over; anything else is not ours to cut.
  if (written == 0 && length != 0) {
    file->close();
    return create_output_file(output, work, mode);
  }
  if (length < written) {
    return failf("{} is shorter than when its progress was saved; the extraction cannot continue", work_shown);
  }
  CVX_TRY(file->set_length(written));
  return file;
}

Result<bool> run_large_entry(RunContext& run, size_t i, const archive::RawSpan& span) {
  LargeEntry large(run, i, span);
  CVX_TRY(large.extract());
  CVX_TRY(commit_batch(run.params, i, i + 1, {}, run.output));
  return true;
}

}  // namespace corvexia::engine

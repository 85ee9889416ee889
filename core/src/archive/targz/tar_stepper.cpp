/*
 * Turns decompressed tar bytes into a run of events (entry, data, file end, checkpoint, end) and
 * builds archive listing and extraction on top of it. TarStepper moves between Boundary, File,
 * Skip and End, drawing bytes from a subclass through fill or pass_over and counting those
 * consumed in tar_pos_. When a Checkpoint comes out, position gives the state to save, and restore
 * puts it into a new stepper before its first event. collect_tar_entries runs through the events
 * for entries and space figures, while extract_stream hands entries to a handler through two small
 * readers that share the stream's progress.
 */
#include "archive/targz/tar_stepper.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

#include "archive/tar/tar_header.h"

namespace corvexia::targz {

namespace {

// True for an empty span as well, which next_event relies on: a stream that stops at a boundary
// with nothing collected counts as a normal end.
bool all_zero(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// Rounds up to whole 4096-byte units: 0 stays 0, 1 gives 4096 and 4097 gives 8192. A size too
// large to round gives the highest value instead of wrapping to a small one.
uint64_t round_4096(uint64_t size) {
  if (size > std::numeric_limits<uint64_t>::max() - 4095) return std::numeric_limits<uint64_t>::max();
  return (size + 4095) / 4096 * 4096;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

archive::TarEvent event(archive::TarEvent::Kind kind) {
  archive::TarEvent e;
  e.kind = kind;
  return e;
}

}  // namespace

// The buffer is allocated once at full size; fill overwrites it in place, and Data events point
// into it.
TarStepper::TarStepper() : fill_(kFillSize) {}

// Loops until there is something to report. State changes that need no bytes are settled first,
// then an empty buffer is refilled, and then the current state consumes what is available. The
// span in a Data event is valid only until a later call refills the buffer.
Result<archive::TarEvent> TarStepper::next_event(uint64_t max) {
  using archive::TarEvent;
  // With a max of 0 the File state would hand out empty Data events without ever moving on.
  max = std::max<uint64_t>(max, 1);
  for (;;) {
    // Checked before any refill, so an empty file still gives Entry and then FileEnd, and a file's
    // end is reported without needing more input.
    if (state_ == State::File && data_left_ == 0) {
      state_ = State::Skip;
      skip_left_ = padding_;
      return event(TarEvent::FileEnd);
    }
    if (state_ == State::Skip && skip_left_ == 0) {
      state_ = State::Boundary;
      collected_.clear();
      continue;
    }
    if (state_ == State::Boundary && !collected_.empty()) {
      // Records collected so far may already be complete (or the end record).
      auto scan = CVX_TRY(tar::scan_header_records(collected_));
      if (std::holds_alternative<tar::EndRecord>(scan)) {
        collected_.clear();
        state_ = State::End;
        continue;
      }
      if (std::holds_alternative<tar::RecordsComplete>(scan)) {
        auto header = CVX_TRY(tar::parse_header_records(collected_, &globals_));
        // The records are fully parsed by now. Clearing them also lets a Checkpoint follow, since
        // none is reported while records are held.
        collected_.clear();
        if (header.type == 'S') {
          return fail(unsupported(
              Error::fmt("'{}' is a sparse file, which is not supported", tar::lossy_utf8(header.own_name))));
        }
        auto item = CVX_TRY(tar::make_item(header));
        auto rounded = tar::round_block(header.size);
        if (!rounded) return fail("reading the tar headers: an entry size is invalid");
        // A skipped entry gives no event, but its data and padding still have to be passed to
        // reach the next header.
        if (!item) {
          state_ = State::Skip;
          skip_left_ = *rounded;
          continue;
        }
        TarEvent e = event(TarEvent::Entry);
        if (item->entry.kind.tag == archive::EntryKind::File) {
          state_ = State::File;
          path_ = item->entry.path;
          size_ = item->entry.size;
          mode_ = item->entry.mode;
          mtime_ = item->entry.modified;
          data_start_ = tar_pos_;
          data_left_ = header.size;
          // File data is padded to whole 512-byte blocks: a size of 700 rounds to 1024, leaving
          // 324 bytes to skip after FileEnd.
          padding_ = *rounded - header.size;
        } else {
          state_ = State::Skip;
          skip_left_ = *rounded;
          e.inline_data = std::move(item->inline_data);
        }
        e.entry = std::move(item->entry);
        return e;
      }
    }
    if (fill_pos_ == fill_len_) {
      // The source's point lies at the end of the last fill, so it is reported only once the
      // buffer is used up, and once at most. With half-collected header records it is dropped,
      // because position does not carry those bytes and a resume there would lose them.
      const bool flag = std::exchange(point_flag_, false);
      if (flag && !(state_ == State::Boundary && !collected_.empty())) return event(TarEvent::Checkpoint);
      if (skip_data_ && (state_ == State::File || state_ == State::Skip)) {
        // The bytes passed over come off whichever count is running, and tar_pos_ moves with them,
        // so offsets match those of a full read. Inside a file the caller is told through Skipped;
        // padding and skipped entries pass silently.
        uint64_t& left = state_ == State::File ? data_left_ : skip_left_;
        const uint64_t k = CVX_TRY(pass_over(left));
        if (k > 0) {
          left -= k;
          tar_pos_ += k;
          point_flag_ = point_after_fill();
          if (state_ == State::Skip) continue;
          TarEvent e = event(TarEvent::Skipped);
          e.skipped = k;
          return e;
        }
      }
      fill_pos_ = 0;
      fill_len_ = CVX_TRY(fill(fill_));
      if (fill_len_ == 0) {
        // The stream may end without a full end record: nothing, zeros or only global headers
        // after the last entry will do. Ending inside file data, padding or an entry's headers is
        // an error.
        if ((state_ == State::Boundary && (all_zero(collected_) || tar::only_global_headers(collected_))) ||
            state_ == State::End)
          return event(TarEvent::End);
        return fail("the tar archive inside the compressed stream ends early");
      }
      point_flag_ = point_after_fill();
    }
    const size_t avail = fill_len_ - fill_pos_;
    const std::byte* here = fill_.data() + fill_pos_;
    switch (state_) {
      case State::Boundary: {
        auto scan = CVX_TRY(tar::scan_header_records(collected_));
        // Takes no more than the scan asks for, so file data never lands in collected_. A header
        // split across two fills is completed on a later pass.
        const size_t k = std::min(std::get<tar::NeedMore>(scan).bytes, avail);
        collected_.insert(collected_.end(), here, here + k);
        fill_pos_ += k;
        tar_pos_ += k;
        continue;
      }
      case State::File: {
        // Limited by the buffer, the file and the caller, so a chunk never reaches into the
        // padding or exceeds the caller's buffer.
        const size_t k = static_cast<size_t>(std::min<uint64_t>({avail, data_left_, max}));
        TarEvent e = event(TarEvent::Data);
        e.data = std::span<const std::byte>(here, k);
        data_left_ -= k;
        fill_pos_ += k;
        tar_pos_ += k;
        return e;
      }
      case State::Skip: {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(avail, skip_left_));
        skip_left_ -= k;
        fill_pos_ += k;
        tar_pos_ += k;
        continue;
      }
      case State::End: {
        // After the end record the stream is still read to its end, and only zero bytes are
        // accepted there.
        if (!all_zero(std::span(here, avail)))
          return failf(
              "data follows the end of the tar archive inside the compressed stream, at offset {}; extraction refused",
              tar_pos_);
        fill_pos_ += avail;
        tar_pos_ += avail;
        continue;
      }
    }
  }
}

// Matches the source's own position only right after a Checkpoint, when the buffer is used up; at
// other times the decoder is ahead of tar_pos_.
TarStepper::Position TarStepper::position() const {
  Position p;
  p.tar_pos = tar_pos_;
  p.globals = tar::pax_globals_text(globals_);
  switch (state_) {
    case State::Boundary:
      p.at = archive::TarAt::boundary();
      break;
    case State::File:
      p.at.tag = archive::TarAt::File;
      p.at.path = path_.str();
      p.at.size = size_;
      p.at.mode = mode_;
      if (mtime_) p.at.mtime = tar::unix_from_file_time(*mtime_);
      p.at.data_start = data_start_;
      p.written = tar_pos_ - data_start_;
      break;
    case State::Skip:
      p.at = archive::TarAt::skip(skip_left_);
      break;
    case State::End:
      p.at = archive::TarAt::end();
      break;
  }
  return p;
}

// Expects a new stepper, as the fill buffer and its positions are not reset here. The source must
// deliver its next byte from tar_pos.
Result<void> TarStepper::restore(const archive::TarAt& at, uint64_t written, uint64_t tar_pos,
                                 std::string_view globals) {
  auto parsed = tar::parse_pax_globals(globals);
  if (!parsed) return fail("the journal's resume point is inconsistent; the archive will not be modified");
  globals_ = std::move(*parsed);
  switch (at.tag) {
    case archive::TarAt::Boundary:
      state_ = State::Boundary;
      collected_.clear();
      break;
    case archive::TarAt::Skip:
      state_ = State::Skip;
      skip_left_ = at.left;
      break;
    case archive::TarAt::End:
      state_ = State::End;
      break;
    case archive::TarAt::File: {
      auto path = archive::safe_relative_path(at.path, archive::Separators::Slash);
      // The three numbers must agree: with data starting at 1536 and 2000 bytes written, tar_pos
      // has to be 3536. The path must also come through the path rules unchanged, so a saved name
      // that they would alter is refused.
      const bool consistent = at.data_start <= tar_pos && written == tar_pos - at.data_start && written <= at.size &&
                              path && path->str() == at.path;
      if (!consistent) return fail("the journal's resume point is inconsistent; the archive will not be modified");
      state_ = State::File;
      path_ = std::move(*path);
      size_ = at.size;
      mode_ = at.mode;
      mtime_ = at.mtime ? tar::file_time_from_unix(*at.mtime) : std::nullopt;
      data_start_ = at.data_start;
      data_left_ = at.size - written;
      padding_ = *tar::round_block(at.size) - at.size;
      break;
    }
  }
  tar_pos_ = tar_pos;
  return {};
}

// Asks for at most buf.size() bytes, so the copy always fits. Once FileEnd is seen, done_ keeps
// later reads from taking events that belong to the next entry. Skipped counts as an error here,
// so the stream must not be skipping file data.
Result<size_t> StreamEntryReader::read(std::span<std::byte> buf) {
  if (buf.empty() || done_) return 0;
  for (;;) {
    auto ev = CVX_TRY(stream_.next_event(buf.size()));
    switch (ev.kind) {
      case archive::TarEvent::Data:
        std::memcpy(buf.data(), ev.data.data(), ev.data.size());
        return ev.data.size();
      case archive::TarEvent::FileEnd:
        done_ = true;
        return 0;
      case archive::TarEvent::Checkpoint:
        continue;
      default:
        return fail("the tar entry ended unexpectedly");
    }
  }
}

Result<size_t> BytesReader::read(std::span<std::byte> buf) {
  const size_t n = std::min(buf.size(), bytes_.size());
  if (n == 0) return size_t{0};  // an empty span may have no storage at all
  std::memcpy(buf.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

}  // namespace corvexia::targz

namespace corvexia::archive {

// Lists entries without extracting them, and works out the space figures in the same pass. With a
// point, the listing starts there and compressed offsets are measured from it.
Result<CollectedEntries> collect_tar_entries(const StreamOpener& open, const Resume* point) {
  const uint64_t start = point ? point->bit / 8 : 0;
  auto stream = CVX_TRY(open(point));
  stream->skip_file_data();
  CollectedEntries out;
  StreamFigures& f = out.figures;
  // The entries gather in a deque, which grows without copying what it holds, and move into an
  // exact vector at the end.
  std::deque<Entry> entries;
  EntryListBudget budget;
  bool any_hard_link = false;
  uint64_t file_size = 0;
  // A stream resumed inside a file reports that file's FileEnd without an Entry before it, so its
  // size comes from the point.
  if (point && point->stream && point->stream->at.tag == TarAt::File) file_size = point->stream->at.size;
  uint64_t space_at_checkpoint = 0;
  for (;;) {
    auto ev = CVX_TRY(stream->next_event(std::numeric_limits<uint64_t>::max()));
    if (ev.kind == TarEvent::Entry) {
      if (ev.entry.kind.tag == EntryKind::File) file_size = ev.entry.size;
      any_hard_link = any_hard_link || ev.entry.kind.tag == EntryKind::HardLink;
      CVX_TRY(budget.add(ev.entry));
      entries.push_back(std::move(ev.entry));
    } else if (ev.kind == TarEvent::Data || ev.kind == TarEvent::Skipped) {
      f.file_space = targz::saturating_add(f.file_space, ev.data.size() + ev.skipped);
    } else if (ev.kind == TarEvent::FileEnd) {
      // Adds the unused rest of the file's last 4096-byte unit: a file of 5000 bytes adds 3192,
      // for 8192 in all.
      f.file_space = targz::saturating_add(f.file_space, targz::round_4096(file_size) - file_size);
    } else if (ev.kind == TarEvent::Checkpoint) {
      const auto offset = stream->point_offset();
      const uint64_t compressed = offset && *offset > start ? *offset - start : 0;
      // The peak is how far file space runs ahead of the compressed bytes used: 10000 bytes of
      // files at compressed offset 6000, starting from 0, give 4000. The signed 128-bit type
      // allows negative differences.
      f.peak = std::max<__int128>(f.peak, static_cast<__int128>(f.file_space) - compressed);
      f.max_gap = std::max(f.max_gap, f.file_space - space_at_checkpoint);
      space_at_checkpoint = f.file_space;
    } else {
      break;
    }
  }
  // The stretch after the last checkpoint counts as a gap too; without any checkpoint it is the
  // whole stream.
  f.max_gap = std::max(f.max_gap, f.file_space - space_at_checkpoint);
  out.entries.reserve(entries.size());
  while (!entries.empty()) {
    out.entries.push_back(std::move(entries.front()));
    entries.pop_front();
  }
  if (any_hard_link) {
    // Pointers are taken only now that the vector has its final size, since growth would
    // invalidate them. This must come before the sum below, which uses the sizes given to hard
    // links.
    std::vector<Entry*> all;
    all.reserve(out.entries.size());
    for (Entry& e : out.entries) all.push_back(&e);
    tar::size_hard_links(all);
  }
  for (const Entry& e : out.entries) {
    if (e.kind.tag != EntryKind::File) f.other_space = targz::saturating_add(f.other_space, targz::round_4096(e.size));
  }
  return out;
}

Result<void> extract_stream(const ResumableStream& resumable, const Resume* point, const EntryHandler& handler) {
  auto stream = CVX_TRY(resumable.open_at_point(point));
  std::vector<std::byte> drain(4096);
  for (;;) {
    auto ev = CVX_TRY(stream->next_event(targz::kFillSize));
    if (ev.kind == TarEvent::End) return {};
    if (ev.kind != TarEvent::Entry) continue;
    if (ev.entry.kind.tag == EntryKind::File) {
      targz::StreamEntryReader reader(*stream);
      CVX_TRY(handler(ev.entry, reader));
      // Reads whatever the handler left of the file, so the next event belongs to what follows it.
      // If the handler read to the end, this stops at once.
      while (CVX_TRY(reader.read(drain)) > 0) {
      }
    } else {
      std::span<const std::byte> bytes;
      if (ev.inline_data) bytes = *ev.inline_data;
      targz::BytesReader reader(bytes);
      CVX_TRY(handler(ev.entry, reader));
    }
  }
}

namespace {

// Keeps a reference and a plain pointer, so the stream and the point must outlive it. The unit
// passed to extract is ignored: each call runs the whole stream from the point.
class StreamExtractor final : public Extractor {
 public:
  StreamExtractor(const ResumableStream& stream, const Resume* point) : stream_(stream), point_(point) {}
  Result<void> extract(const Unit&, const EntryHandler& handler) override { return extract_stream(stream_, point_, handler); }

 private:
  const ResumableStream& stream_;
  const Resume* point_;
};

}  // namespace

std::unique_ptr<Extractor> make_stream_extractor(const ResumableStream& stream, const Resume* point) {
  return std::make_unique<StreamExtractor>(stream, point);
}

}  // namespace corvexia::archive

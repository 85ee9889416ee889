// TAR.GZ: a tar inside one gzip stream of one or more members. The whole archive is one unit,
// decoded from the stream's start or from a resume point saved at a Deflate block boundary or
// between members.
#include "archive/targz/targz.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "archive/readers.h"
#include "archive/targz/tar_stepper.h"
#include "archive/resumable.h"
#include "platform/platform.h"

namespace corvexia::targz {

namespace {

// A gzip stream decoded on a thread of its own, a few MiB ahead of the tar stepping. Every read
// of the reader there becomes a piece, with what the reader said right after it: whether a point
// may follow, the point's offset and (when points are wanted) the point itself. Handed out piece
// by piece, the stream reports the same points at the same bytes as the reader would, and a
// failure to decode comes out where it happened, after every byte before it.
class GzipAhead {
 public:
  GzipAhead(resumable::GzipReader reader, bool points) : reader_(std::move(reader)), points_(points) {
    thread_ = std::jthread([this] { produce(); });
  }
  ~GzipAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_ = {};  // joins
  }
  GzipAhead(const GzipAhead&) = delete;
  GzipAhead& operator=(const GzipAhead&) = delete;

  // As GzipReader::read: bytes of the current piece, 0 once the stream is over.
  Result<size_t> read(std::span<std::byte> buf) {
    if (buf.empty()) return size_t{0};
    if (failure_) return fail(*failure_);
    if (over_) return size_t{0};
    if (current_ == nullptr || left_ == 0) CVX_TRY(next_piece());
    if (current_ == nullptr) return size_t{0};
    const size_t n = std::min(buf.size(), left_);
    std::memcpy(buf.data(), run_->data.get() + current_->start + (current_->size - left_), n);
    left_ -= n;
    return n;
  }
  bool at_point() const { return current_ != nullptr && left_ == 0 && current_->at_point; }
  std::optional<uint64_t> point_offset() const {
    return current_ != nullptr && left_ == 0 ? current_->point_offset : std::nullopt;
  }
  // The point after the last piece handed out whole.
  Result<std::optional<resumable::DeflatePoint>> point() const {
    if (!at_point()) return std::optional<resumable::DeflatePoint>();
    if (current_->point_error) return fail(*current_->point_error);
    if (!current_->point) return std::optional<resumable::DeflatePoint>();
    return std::optional<resumable::DeflatePoint>(*current_->point);
  }

 private:
  static constexpr size_t kRunBytes = 1048576;
  static constexpr size_t kLeastRoom = 65536;
  static constexpr size_t kRunsAhead = 8;

  struct Piece {
    size_t start = 0;
    size_t size = 0;
    bool at_point = false;
    std::optional<uint64_t> point_offset;
    std::optional<resumable::DeflatePoint> point;
    std::optional<Error> point_error;
    std::optional<Error> error;  // the read failed here
    bool end = false;            // the stream is over
  };
  // Consecutive pieces in one buffer.
  struct Run {
    std::unique_ptr<std::byte[]> data;
    std::vector<Piece> pieces;
    size_t used = 0;
    size_t handed = 0;  // pieces handed out
  };

  Result<void> next_piece() {
    for (;;) {
      if (run_ && run_->handed < run_->pieces.size()) {
        const Piece& piece = run_->pieces[run_->handed++];
        if (piece.error) {
          current_ = nullptr;
          failure_ = piece.error;
          return fail(*piece.error);
        }
        if (piece.end) {
          current_ = nullptr;
          over_ = true;
          return {};
        }
        current_ = &piece;
        left_ = piece.size;
        return {};
      }
      // The run handed out goes back for the next one.
      std::unique_lock lock(mutex_);
      if (run_) {
        run_->pieces.clear();
        run_->used = 0;
        run_->handed = 0;
        free_.push_back(std::move(*run_));
        run_.reset();
        current_ = nullptr;
        changed_.notify_all();
      }
      changed_.wait(lock, [&] { return !ready_.empty(); });
      run_ = std::move(ready_.front());
      ready_.pop_front();
      changed_.notify_all();
    }
  }

  void produce() {
    for (;;) {
      Run run;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || ready_.size() < kRunsAhead; });
        if (stopping_) return;
        if (!free_.empty()) {
          run = std::move(free_.back());
          free_.pop_back();
        }
      }
      if (!run.data) run.data = std::make_unique_for_overwrite<std::byte[]>(kRunBytes);
      bool over = false;
      while (!over && run.used + kLeastRoom <= kRunBytes) {
        Piece piece;
        piece.start = run.used;
        auto n = reader_.read(std::span(run.data.get() + run.used, kRunBytes - run.used));
        if (!n) {
          piece.error = std::move(n).error();
          over = true;
        } else if (*n == 0) {
          piece.end = true;
          over = true;
        } else {
          piece.size = *n;
          run.used += *n;
          piece.at_point = reader_.at_point();
          piece.point_offset = reader_.point_offset();
          if (piece.at_point && points_) {
            auto taken = resumable::take_point(reader_);
            if (!taken) {
              piece.point_error = std::move(taken).error();
            } else {
              piece.point = std::move(*taken);
            }
          }
        }
        run.pieces.push_back(std::move(piece));
      }
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        ready_.push_back(std::move(run));
      }
      changed_.notify_all();
      if (over) return;
    }
  }

  resumable::GzipReader reader_;  // the decoding thread's alone
  const bool points_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a run is ready or given back, or the stream stops
  std::deque<Run> ready_;            // decoded, not yet taken
  std::vector<Run> free_;
  bool stopping_ = false;
  // The reading side's alone: the run being handed out, and the piece in it.
  std::optional<Run> run_;
  const Piece* current_ = nullptr;
  size_t left_ = 0;
  bool over_ = false;
  std::optional<Error> failure_;
  std::jthread thread_;  // last, so that it ends before the rest goes
};

class GzipTarStream final : public TarStepper {
 public:
  explicit GzipTarStream(resumable::GzipReader reader) : reader_(std::move(reader)) {}

  Result<archive::Resume> save_point() override {
    const Position pos = position();
    auto point = ahead_ ? CVX_TRY(ahead_->point()) : CVX_TRY(resumable::take_point(reader_));
    if (!point) return fail("the compressed stream cannot be resumed here");
    auto sp = std::make_shared<archive::StreamPoint>();
    sp->kind = archive::StreamKind::Gzip;
    sp->member_start = point->member_start;
    sp->member_crc = point->member_crc;
    sp->member_len = point->member_len;
    sp->window = std::move(point->window);
    sp->tar_pos = pos.tar_pos;
    sp->at = pos.at;
    sp->tar_globals = pos.globals;
    archive::Resume r;
    r.written = pos.written;
    r.bit = point->bit;
    r.stream = std::move(sp);
    return r;
  }

  std::optional<uint64_t> point_offset() const override {
    return ahead_ ? ahead_->point_offset() : reader_.point_offset();
  }

  using TarStepper::restore;

 protected:
  Result<size_t> fill(std::span<std::byte> buf) override {
    // The decoding moves to a thread of its own at the first read, where another processor can
    // take it; the points are kept only for a reader that may save them.
    if (!ahead_ && !started_) {
      started_ = true;
      if (platform::logical_processors() > 1)
        ahead_ = std::make_unique<GzipAhead>(std::move(reader_), !skips_file_data());
    }
    return ahead_ ? ahead_->read(buf) : reader_.read(buf);
  }
  bool point_after_fill() const override { return ahead_ ? ahead_->at_point() : reader_.at_point(); }

 private:
  resumable::GzipReader reader_;
  bool started_ = false;
  std::unique_ptr<GzipAhead> ahead_;
};

class TarGzFormat final : public archive::ArchiveFormat, public archive::ResumableStream {
 public:
  TarGzFormat(storage::StoragePtr storage, std::optional<archive::Resume> resume)
      : storage_(std::move(storage)), resume_(std::move(resume)) {}

  Result<std::unique_ptr<archive::Extractor>> make_extractor(uint32_t) const override;
  archive::ResumableStream* resumable() override { return this; }

  const archive::StreamFigures& figures() const override { return figures_; }
  Result<std::unique_ptr<archive::TarStream>> open_at_point(const archive::Resume* point) const override {
    auto s = CVX_TRY(open_stream(storage_, point));
    return std::unique_ptr<archive::TarStream>(std::move(s));
  }

  const archive::Resume* resume() const { return resume_ ? &*resume_ : nullptr; }
  archive::StreamFigures figures_;

 private:
  storage::StoragePtr storage_;
  std::optional<archive::Resume> resume_;
};

Result<std::unique_ptr<archive::Extractor>> TarGzFormat::make_extractor(uint32_t) const {
  return archive::make_stream_extractor(*this, resume());
}

resumable::DeflatePoint stream_start() {
  resumable::DeflatePoint p;
  p.member_start = true;
  return p;
}

}  // namespace

Result<std::unique_ptr<archive::TarStream>> open_stream(const storage::StoragePtr& storage,
                                                        const archive::Resume* point) {
  const uint64_t end = storage->joined_length();
  if (!point) {
    auto reader = CVX_TRY(resumable::resume_gzip(storage::reader_at(*storage), end, stream_start()));
    return std::unique_ptr<archive::TarStream>(new GzipTarStream(std::move(reader)));
  }
  if (!point->stream) return fail("the journal's resume point does not belong to a compressed tar");
  const archive::StreamPoint& sp = *point->stream;
  if (sp.kind == archive::StreamKind::Xz)
    return failf("the journal's resume point belongs to {}, not this archive's compressed stream", "an xz block of");
  resumable::DeflatePoint dp;
  dp.bit = point->bit;
  dp.window = sp.window;
  dp.member_start = sp.member_start;
  dp.member_crc = sp.member_crc;
  dp.member_len = sp.member_len;
  auto reader = CVX_TRY(resumable::resume_gzip(storage::reader_at(*storage), end, dp));
  auto stream = std::make_unique<GzipTarStream>(std::move(reader));
  CVX_TRY(stream->restore(sp.at, point->written, sp.tar_pos, sp.tar_globals));
  return std::unique_ptr<archive::TarStream>(std::move(stream));
}

Result<archive::OpenedFormat> open_tar_gz(const storage::StoragePtr& storage, const archive::Resume* resume) {
  std::optional<archive::Resume> copy;
  if (resume) copy = *resume;
  const uint64_t length = storage->joined_length();
  if (auto progress = storage->progress()) {
    progress->read = 0;
    const uint64_t skipped = resume ? resume->bit / 8 : 0;
    progress->total = length > skipped ? length - skipped : 0;
  }
  auto format = std::make_unique<TarGzFormat>(storage, std::move(copy));
  auto opener = [&](const archive::Resume* p) { return format->open_at_point(p); };
  auto collected = archive::collect_tar_entries(opener, format->resume());
  if (!collected) {
    // Storage errors, the entry list's limit and a cancelled reading pass through as they are;
    // decoding and format errors prove the damage, entries of a kind that cannot be extracted do not.
    Error err = std::move(collected).error();
    if (err.has<OsError>() || err.has<archive::TooManyEntries>() || err.has<archive::ReadCancelled>())
      return fail(std::move(err));
    if (!err.has<Unsupported>()) err = damaged(std::move(err));
    return fail(std::move(err)
                    .context(fmt::format("checking {} (nothing was changed)",
                                         storage::first_part_path(*storage).filename().string())));
  }
  format->figures_ = collected->figures;
  archive::OpenedFormat out;
  archive::Unit unit;
  unit.entries = std::move(collected->entries);
  out.units.push_back(std::move(unit));
  out.format_name = "tar.gz";
  out.format = std::move(format);
  out.tail_start = length;
  return out;
}

Result<std::vector<std::byte>> peek_gzip_start(const storage::StoragePtr& storage, size_t n) {
  auto reader = CVX_TRY(resumable::resume_gzip(storage::reader_at(*storage), storage->joined_length(), stream_start()));
  std::vector<std::byte> out(n);
  size_t got = 0;
  while (got < n) {
    size_t k = CVX_TRY(reader.read(std::span(out).subspan(got)));
    if (k == 0) break;
    got += k;
  }
  out.resize(got);
  return out;
}

std::string serialize_hex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

Result<uint8_t> parse_hex_byte(std::string_view pair) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int hi = pair.size() == 2 ? digit(pair[0]) : -1;
  const int lo = pair.size() == 2 ? digit(pair[1]) : -1;
  if (hi < 0 || lo < 0) return fail("invalid digit found in string");
  return static_cast<uint8_t>(hi * 16 + lo);
}

Result<std::vector<std::byte>> deserialize_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail("odd-length hex string");
  std::vector<std::byte> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) out.push_back(std::byte{CVX_TRY(parse_hex_byte(text.substr(i, 2)))});
  return out;
}

}  // namespace corvexia::targz

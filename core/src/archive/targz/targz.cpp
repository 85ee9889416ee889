// TAR.GZ: a tar inside one gzip stream of one or more members. The whole archive is one unit,
// decoded from the stream's start or from a resume point saved at a Deflate block boundary or
// between members.
#include "archive/targz/targz.h"

#include "archive/readers.h"
#include "archive/targz/tar_stepper.h"
#include "archive/resumable.h"

namespace corvexia::targz {

namespace {

class GzipTarStream final : public TarStepper {
 public:
  explicit GzipTarStream(resumable::GzipReader reader) : reader_(std::move(reader)) {}

  Result<archive::Resume> save_point() override {
    const Position pos = position();
    auto point = CVX_TRY(resumable::take_point(reader_));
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

  std::optional<uint64_t> point_offset() const override { return reader_.point_offset(); }

  using TarStepper::restore;

 protected:
  Result<size_t> fill(std::span<std::byte> buf) override { return reader_.read(buf); }
  bool point_after_fill() const override { return reader_.at_point(); }

 private:
  resumable::GzipReader reader_;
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

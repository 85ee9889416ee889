// TAR.XZ: a tar inside one xz stream, read through the container reader and decoded block by
// block. Resume points lie at the start of a block whose predecessor passed its check.
#include "archive/xz/tarxz.h"

#include <algorithm>
#include <cctype>

#include "archive/readers.h"
#include "archive/tar/tar_header.h"
#include "archive/targz/tar_stepper.h"
#include "platform/platform.h"

namespace corvexia::tarxz {

namespace {

// Joins the tar walking of TarStepper to the xz block decoder: the stepper asks for bytes through
// fill, and this class tells it where between blocks a resume point may lie.
class XzTarStream final : public targz::TarStepper {
 public:
  explicit XzTarStream(xz::XzBlockDecoder decoder) : decoder_(std::move(decoder)) {}

  // Combines the stepper's tar position with the decoder's current block, from which decoding
  // would continue. This fits only between blocks, which is what point_after_fill checks.
  Result<archive::Resume> save_point() override {
    const Position pos = position();
    const auto& blocks = decoder_.blocks();
    // Once the last block is behind the decoder there is no block left to name, so no point can be
    // made.
    if (decoder_.block() >= blocks.size()) return fail("the stream has no block a resume point could follow");
    auto sp = std::make_shared<archive::StreamPoint>();
    sp->kind = archive::StreamKind::Xz;
    sp->block = decoder_.block();
    sp->tar_pos = pos.tar_pos;
    sp->at = pos.at;
    sp->tar_globals = pos.globals;
    archive::Resume r;
    r.written = pos.written;
    // Resume positions are kept in bits, so the block's byte offset is multiplied by 8: byte 4096
    // is stored as 32768. open divides by 8 again to compare.
    r.bit = blocks[decoder_.block()].start * 8;
    r.stream = std::move(sp);
    return r;
  }

  std::optional<uint64_t> point_offset() const override {
    if (decoder_.done() || decoder_.block() >= decoder_.blocks().size()) return std::nullopt;
    return decoder_.blocks()[decoder_.block()].start;
  }

  using TarStepper::restore;

  // The file data is read through, never passed over: the opening scan thereby decodes every
  // block and checks it before the archive is changed in any way.
  void skip_file_data() override {}

  bool data_checked() const override { return decoder_.handed_out_checked(); }

 protected:
  Result<size_t> fill(std::span<std::byte> buf) override { return decoder_.decode(buf); }
  // Inside a block the decoder's state is not part of the resume point, and after the end nothing
  // is left to resume.
  bool point_after_fill() const override { return !decoder_.in_block() && !decoder_.done(); }

 private:
  xz::XzBlockDecoder decoder_;
};

// Whether the first stream's data starts as a tar does; read only for a file whose name does not
// say it holds one (.tar.xz, .txz, or a numbered piece of one).
Result<bool> holds_tar(const storage::StoragePtr& storage, const xz::XzStream& stream) {
  std::string name = storage::first_part_path(*storage).filename().string();
  // The cast matters because tolower is undefined for negative values, which bytes outside ASCII
  // can be where char is signed.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view suffix : {".tar.xz", ".txz"}) {
    // The second test accepts a suffix followed by another dot, so "a.tar.xz.001" is taken as a
    // tar without decoding anything.
    if (name.ends_with(suffix) || name.find(std::string(suffix) + ".") != std::string::npos) return true;
  }
  xz::XzBlockDecoder decoder(storage, stream.blocks, stream.check, 0);
  std::vector<std::byte> head(tar::kBlock);
  size_t got = 0;
  // One decode call may return less than asked, so reading goes on until a tar block is full or
  // the data ends. A short head is still judged, on just the bytes that arrived.
  while (got < head.size()) {
    const size_t n = CVX_TRY(decoder.decode(std::span(head).subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return tar::starts_like_tar(std::span(head).first(got));
}

}  // namespace

TarXzFormat::TarXzFormat(storage::StoragePtr storage, std::vector<xz::XzStream> streams,
                         std::optional<archive::Resume> resume)
    : storage_(std::move(storage)), streams_(std::move(streams)), resume_(std::move(resume)),
      decode_threads_(platform::logical_processors()) {
  for (const auto& s : streams_) uncompressed_total_ += s.uncompressed_total;
}

// The thread count passed in is ignored: the decoders that open makes use decode_threads_, set
// from the logical processors.
Result<std::unique_ptr<archive::Extractor>> TarXzFormat::make_extractor(uint32_t) const {
  return archive::make_stream_extractor(*this, resume());
}

// Gives the reason why the archive cannot be freed while it is extracted, or none when it can.
// Freeing needs a later block to resume from and a CRC32 or CRC64 check that proves a block before
// its bytes go, so each lacking condition has its own message.
std::optional<std::string> TarXzFormat::in_place_refusal() const {
  if (streams_.empty()) return std::nullopt;
  const xz::XzStream& s = streams_.front();
  const bool checked = s.check.kind == xz::CheckKind::Crc32 || s.check.kind == xz::CheckKind::Crc64;
  const bool one_block = s.blocks.size() <= 1;
  if (checked) {
    if (one_block)
      return "the archive's whole tar is inside one xz block, so nothing of the archive can be freed as it is extracted";
    return std::nullopt;
  }
  if (one_block)
    return "the archive's whole tar is inside one xz block and its blocks carry no check, so nothing of it can be freed "
           "as it is extracted";
  return "the archive's xz blocks carry no check, so damage inside them could not be detected before the bytes behind "
         "are freed";
}

Result<std::unique_ptr<archive::TarStream>> TarXzFormat::open_at_point(const archive::Resume* point) const {
  return open(point, nullptr);
}

Result<std::unique_ptr<archive::TarStream>> TarXzFormat::open_keeping(const archive::Resume* point, uint64_t limit) {
  // Blocks kept by an earlier opening are dropped first, so that they cannot serve a later stream
  // if this call keeps nothing.
  kept_.reset();
  if (!streams_.empty() && limit > 0) {
    const xz::CheckKind check = streams_.front().check.kind;
    // A limit of 0, or a check other than CRC32 and CRC64, leaves kept_ null, and later openings
    // then decode each block again.
    if (check == xz::CheckKind::Crc32 || check == xz::CheckKind::Crc64) kept_ = std::make_shared<xz::KeptBlocks>(limit);
  }
  // The format and the stream share the kept blocks, so they outlive the scan and open_at_point
  // can use them afterwards.
  return open(point, kept_);
}

Result<std::unique_ptr<archive::TarStream>> TarXzFormat::open(const archive::Resume* point,
                                                              std::shared_ptr<xz::KeptBlocks> keep) const {
  if (streams_.empty()) return fail("the archive holds no xz stream");
  const xz::XzStream& s = streams_.front();
  // Builds a decoder starting at the given block. During open_keeping it fills the kept blocks,
  // and in later openings it draws on them; the two roles are never set on the same decoder.
  auto decoder = [&](uint64_t first) {
    xz::XzBlockDecoder d(storage_, s.blocks, s.check, first, decode_threads_);
    d.count_blocks(blocks_begun_);
    if (keep) {
      d.keep_blocks(keep);
    } else if (kept_) {
      d.use_kept(*kept_);
    }
    return d;
  };
  if (!point) return std::unique_ptr<archive::TarStream>(new XzTarStream(decoder(0)));
  if (!point->stream) return fail("the journal's resume point does not belong to a compressed tar");
  const archive::StreamPoint& sp = *point->stream;
  if (sp.kind == archive::StreamKind::Gzip)
    return failf("the journal's resume point belongs to {} tar, not this archive's", "a gzip member of a");
  // The range is tested before the block is looked up below, since the index comes from the
  // journal. The message counts blocks from 1.
  if (sp.block >= s.blocks.size())
    return failf("the journal's resume point names block {}, which the archive's xz stream does not hold",
                 sp.block + 1);
  const xz::XzBlock& b = s.blocks[sp.block];
  // The saved offset must match the start of the named block, so a point that does not fit this
  // archive's layout is refused before anything is decoded.
  if (!b.header_read || b.start != point->bit / 8)
    return fail("the journal's resume point is inconsistent; the archive will not be modified");
  // Bytes already written make sense only when the point lies inside a file's data.
  if (sp.at.tag != archive::TarAt::File && point->written != 0)
    return fail("the journal's resume point claims a file is open where none is; the archive will not be modified");
  auto stream = std::make_unique<XzTarStream>(decoder(sp.block));
  // The decoder already stands at the saved block; restore puts the tar side at the matching
  // position, so both must come from the same resume point.
  CVX_TRY(stream->restore(sp.at, point->written, sp.tar_pos, sp.tar_globals));
  return std::unique_ptr<archive::TarStream>(std::move(stream));
}

namespace {
constexpr uint64_t kNoForcedLimit = UINT64_MAX;
std::atomic<uint64_t> forced_keep_limit{kNoForcedLimit};
}  // namespace

uint64_t keep_limit() {
  // A forced limit wins, even one of 0, which turns keeping off. Otherwise the limit is an eighth
  // of the physical memory, capped at 536870912, a cap reached once the memory is 4294967296 or
  // more.
  const uint64_t forced = forced_keep_limit.load();
  if (forced != kNoForcedLimit) return forced;
  return std::min<uint64_t>(platform::physical_memory() / 8, 536870912);
}

namespace testing {
// Passing no value brings back the computed limit. UINT64_MAX has the same effect, as it is the
// marker for "not forced".
void force_keep_limit(std::optional<uint64_t> limit) { forced_keep_limit.store(limit.value_or(kNoForcedLimit)); }
}  // namespace testing

}  // namespace corvexia::tarxz

namespace corvexia::xz {

// Reads the block structure, confirms that a tar is inside, then scans the tar through the decoder
// to list its entries. Whatever fails on the way is sorted into damage or other causes at the end.
Result<archive::OpenedFormat> read_xz_structure(const storage::StoragePtr& storage, const archive::Resume* resume) {
  const uint64_t length = storage->joined_length();
  const uint64_t resume_offset = resume ? resume->bit / 8 : 0;
  if (auto progress = storage->progress()) {
    progress->read = 0;
    // When resuming, progress counts just the part behind the resume point, and an offset beyond
    // the end gives 0 instead of wrapping.
    progress->total = length > resume_offset ? length - resume_offset : 0;
  }
  // The steps run inside a lambda so that each early return reaches the same error handling below.
  auto open = [&]() -> Result<archive::OpenedFormat> {
    auto reader = storage::reader_at(*storage);
    auto streams = with_context(read_streams(reader, length, resume_offset), "reading the xz stream's structure");
    if (!streams) return fail(std::move(streams).error());
    CVX_TRY(check_support(*streams));
    // The probe decodes from block 0, so it is skipped on a resume, which may start at a later
    // block.
    if (!resume && !streams->empty() && !CVX_TRY(tarxz::holds_tar(storage, streams->front()))) {
      return fail(unsupported(Error::msg(
          "this is an xz-compressed file that does not contain a tar archive. Only compressed tar archives "
          "(.tar.xz) can be extracted")));
    }
    std::optional<archive::Resume> copy;
    if (resume) copy = *resume;
    // The format is made before the scan because open_keeping stores the kept blocks in it, and
    // the extraction later runs on this same object.
    auto format = std::make_unique<tarxz::TarXzFormat>(storage, std::move(*streams), std::move(copy));
    // The scan reads every remaining block through its check (decoded ahead on the pool where
    // the blocks allow), so a damaged block refuses the archive before anything is changed. The
    // first blocks it decodes stay in memory for the extraction, which starts with them.
    auto opener = [&](const archive::Resume* p) { return format->open_keeping(p, tarxz::keep_limit()); };
    auto collected = CVX_TRY(archive::collect_tar_entries(opener, format->resume()));
    // The figures are set while format still owns the object, which is moved into the result
    // further down.
    format->set_figures(collected.figures);
    archive::OpenedFormat out;
    // The whole tar is one unit, since its entries share one compressed stream and are decoded in
    // order.
    archive::Unit unit;
    unit.entries = std::move(collected.entries);
    out.units.push_back(std::move(unit));
    out.format_name = "tar.xz";
    out.format = std::move(format);
    out.tail_start = length;
    return out;
  };
  auto result = open();
  if (!result) {
    // Storage errors, the entry list's limit and a cancelled reading pass through as they are;
    // decoding and format errors prove the damage.
    Error err = std::move(result).error();
    if (err.has<OsError>() || err.has<archive::TooManyEntries>() || err.has<archive::ReadCancelled>())
      return fail(std::move(err));
    // An unsupported feature says nothing about the data, so it gets the context but not the
    // damage mark.
    if (!err.has<Unsupported>()) err = damaged(std::move(err));
    return fail(std::move(err).context(
        fmt::format("checking {} (nothing was changed)", storage::first_part_path(*storage).string())));
  }
  return result;
}

}  // namespace corvexia::xz

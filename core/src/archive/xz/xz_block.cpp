#include "archive/xz/xz_block.h"

#include <lzma.h>

#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>

#include "codec/bcj_riscv.h"
#include "codec/crc64.h"
#include "util/crc32.h"

namespace corvexia::xz {

namespace {

constexpr size_t kInputSize = 262144;

std::string lzma_message(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    case LZMA_PROG_ERROR: return "programming error";
    default: return fmt::format("error {}", static_cast<int>(rc));
  }
}

}  // namespace

XzCheck XzCheck::from_id(uint8_t id) {
  XzCheck c;
  c.id = id;
  if (id == 0) {
    c.kind = CheckKind::None;
    c.size = 0;
  } else if (id == 1) {
    c.kind = CheckKind::Crc32;
    c.size = 4;
  } else if (id == 4) {
    c.kind = CheckKind::Crc64;
    c.size = 8;
  } else if (id == 10) {
    c.kind = CheckKind::Sha256;
    c.size = 32;
  } else {
    c.kind = CheckKind::Unknown;
    c.size = id <= 3 ? 4 : id <= 6 ? 8 : id <= 9 ? 16 : id <= 12 ? 32 : 64;
  }
  return c;
}

bool KeptBlocks::wanted_locked(uint64_t block, uint64_t size) const {
  if (stopped_) return false;
  if (!blocks_.empty() && blocks_.back().block + 1 != block) return false;
  return size <= limit_ - held_;
}

bool KeptBlocks::wanted(uint64_t block, uint64_t size) const {
  std::lock_guard lock(mutex_);
  return wanted_locked(block, size);
}

bool KeptBlocks::keep(uint64_t block, std::vector<std::byte>& bytes) {
  std::lock_guard lock(mutex_);
  if (!wanted_locked(block, bytes.size())) {
    stopped_ = true;
    return false;
  }
  held_ += bytes.size();
  blocks_.push_back(KeptBlock{block, std::move(bytes)});
  bytes = {};
  return true;
}

void KeptBlocks::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

std::deque<KeptBlock> KeptBlocks::take(uint64_t first) {
  std::deque<KeptBlock> out;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    while (!blocks_.empty() && blocks_.front().block < first) blocks_.pop_front();
    if (!blocks_.empty() && blocks_.front().block == first) out = std::move(blocks_);
    blocks_.clear();
    held_ = 0;
  }
  return out;
}

size_t KeptBlocks::count() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

uint64_t KeptBlocks::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

struct XzBlockDecoder::Chain {
  lzma_stream strm = LZMA_STREAM_INIT;
  std::optional<storage::StorageReader> reader;
  uint64_t remaining = 0;  // compressed bytes not yet read
  uint32_t crc32 = 0;
  uint64_t crc64 = 0;
  bool ended = false;  // the filter chain reported its end
  uint64_t raw_left = 0;  // bytes the liblzma chain has still to produce
  // liblzma has no RISC-V branch filter: when it is the block's first filter (the last stage
  // of decoding), it runs here over the chain's output. `staged` holds that output from
  // `given`: bytes before `final_end` are converted, the rest wait for the bytes after them.
  std::optional<codec::RiscvDecoder> riscv;
  std::vector<std::byte> staged;
  size_t given = 0;
  size_t final_end = 0;
  ~Chain() { lzma_end(&strm); }
};

// The blocks decoded ahead: a window of the next blocks in order, each decoded by whichever
// thread takes it first (a pool thread, or the reader when it gets there before any) and
// published slice by slice. A reader that passes over blocks drops them from the window, and a
// dropped block's decoding stops at its next slice (until then its bytes outlast the window).
struct XzBlockDecoder::Ahead {
  enum State : int { Waiting, Running, Ready };
  struct Slot {
    uint64_t block = 0;
    uint64_t size = 0;
    std::atomic<int> state{Waiting};  // Waiting: not begun, or paused by the reader
    std::atomic<bool> dropped{false};
    // Bytes of `bytes` decoded so far; the block's last ones only once its check has passed.
    std::atomic<uint64_t> decoded{0};
    std::vector<std::byte> bytes;             // sized before its first byte is decoded
    std::unique_ptr<XzBlockDecoder> decoder;  // the block's own decoder once begun
    std::optional<Error> error;               // why the block stopped short, once Ready
  };

  storage::StoragePtr storage;
  std::shared_ptr<const std::vector<XzBlock>> blocks;
  XzCheck check;
  std::shared_ptr<std::atomic<uint64_t>> begun;
  size_t width = 1;
  uint64_t next = 0;   // the next block to put in the window
  uint64_t given = 0;  // bytes of the current block handed out or passed over
  std::atomic<bool> early{false};
  std::deque<std::shared_ptr<Slot>> window;
  // Buffers of blocks handed out, for the next blocks (a fresh one costs a page fault a page).
  std::vector<std::vector<std::byte>> spare;
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<bool> cancelled{false};
  tbb::task_group group;

  ~Ahead() {
    cancelled.store(true, std::memory_order_relaxed);
    group.wait();
  }

  bool stopped(const Slot& slot) const {
    return cancelled.load(std::memory_order_relaxed) || slot.dropped.load(std::memory_order_relaxed);
  }

  // Decodes the slot's block up to `until` bytes, or whole, when nobody else is decoding it. Only
  // the reader stops short: the block is then paused, and a pool thread carries it on.
  void run(const std::shared_ptr<Slot>& slot, uint64_t until = UINT64_MAX) {
    int expected = Waiting;
    if (!slot->state.compare_exchange_strong(expected, Running)) return;
    Result<bool> finished = false;
    try {
      finished = advance(*slot, until);
    } catch (const std::bad_alloc&) {
      finished = failf("out of memory decoding the archive's block {}", slot->block + 1);
    }
    const bool paused = finished && !*finished;
    if (!paused) slot->decoder.reset();
    {
      std::lock_guard lock(mutex);
      if (!finished) slot->error = std::move(finished).error();
      slot->state.store(paused ? Waiting : Ready);
      ready.notify_all();
    }
    if (paused) group.run([this, slot] { run(slot); });
  }

  // Whether the block is decoded whole and checked (false: paused at `until`).
  Result<bool> advance(Slot& slot, uint64_t until) {
    if (stopped(slot)) return fail("the decoding was stopped");
    if (!slot.decoder) {
      {
        std::lock_guard lock(mutex);
        if (!spare.empty()) {
          slot.bytes = std::move(spare.back());
          spare.pop_back();
        }
      }
      slot.bytes.resize(static_cast<size_t>(slot.size));
      std::unique_ptr<XzBlockDecoder> decoder(new XzBlockDecoder(storage, blocks, check, slot.block));
      decoder->begun_ = begun;
      CVX_TRY(decoder->start_block());
      slot.decoder = std::move(decoder);
    }
    XzBlockDecoder& d = *slot.decoder;
    uint64_t at = slot.decoded.load(std::memory_order_relaxed);
    while (d.chain_) {
      if (at >= until) return false;
      if (stopped(slot)) return fail("the decoding was stopped");
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kAheadSlice, slot.size - at));
      at += CVX_TRY(d.step(std::span(slot.bytes).subspan(static_cast<size_t>(at), n)));
      if (early.load(std::memory_order_relaxed)) {
        std::lock_guard lock(mutex);
        slot.decoded.store(at, std::memory_order_release);
        ready.notify_all();
      } else {
        slot.decoded.store(at, std::memory_order_release);
      }
    }
    return true;
  }

  void fill() {
    while (window.size() < width && next < blocks->size()) {
      auto slot = std::make_shared<Slot>();
      slot->block = next;
      slot->size = (*blocks)[next].uncompressed_size;
      ++next;
      window.push_back(slot);
      group.run([this, slot] { run(slot); });
    }
  }

  // The slots of the blocks before `block` leave the window, and their decoding stops.
  void drop_before(uint64_t block) {
    while (!window.empty() && window.front()->block < block) {
      window.front()->dropped.store(true, std::memory_order_relaxed);
      window.pop_front();
    }
    next = std::max(next, block);
  }

  // The window filled from `block` on. A reader that comes back to a block it dropped (it passed
  // over less than it said it would) starts the window again there.
  void start_at(uint64_t block) {
    if (window.empty() ? next != block : window.front()->block != block) {
      drop_before(UINT64_MAX);
      next = block;
    }
    fill();
  }

  // The bytes of the front slot decoded so far, once it holds `need` of them (the whole block,
  // checked, when `need` is its size); worked on here when no other thread has it.
  Result<uint64_t> front(uint64_t need) {
    const std::shared_ptr<Slot> slot = window.front();
    run(slot, early.load(std::memory_order_relaxed) ? need : UINT64_MAX);
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return slot->state.load() == Ready || (need < slot->size && slot->decoded.load() >= need); });
    const uint64_t decoded = slot->decoded.load(std::memory_order_acquire);
    // A failed block stays failed: every later read reports it again.
    if (slot->error && (decoded < need || need == slot->size)) return fail(*slot->error);
    return decoded;
  }
};

XzBlockDecoder::XzBlockDecoder(storage::StoragePtr storage, std::vector<XzBlock> blocks, XzCheck check,
                               uint64_t first_block, uint32_t threads)
    : XzBlockDecoder(std::move(storage), std::make_shared<const std::vector<XzBlock>>(std::move(blocks)), check,
                     first_block) {
  if (threads < 2 || blocks_->size() < block_ + 2) return;
  uint64_t largest = 0;
  for (uint64_t k = block_; k < blocks_->size(); ++k) {
    const XzBlock& b = (*blocks_)[k];
    if (!b.header_read) return;
    largest = std::max(largest, b.uncompressed_size);
  }
  if (largest > kAheadBlockLimit) return;
  const uint64_t width = std::min<uint64_t>(2ULL * threads, kAheadBudget / std::max<uint64_t>(largest, 1));
  if (width < 2) return;
  auto ahead = std::make_unique<Ahead>();
  ahead->storage = storage_;
  ahead->blocks = blocks_;
  ahead->check = check_;
  ahead->width = static_cast<size_t>(width);
  ahead->next = block_;
  ahead_ = std::move(ahead);
}

XzBlockDecoder::XzBlockDecoder(storage::StoragePtr storage, std::shared_ptr<const std::vector<XzBlock>> blocks,
                               XzCheck check, uint64_t first_block)
    : storage_(std::move(storage)), blocks_(std::move(blocks)), check_(check), block_(first_block) {
  done_ = block_ >= blocks_->size();
}
XzBlockDecoder::~XzBlockDecoder() = default;
XzBlockDecoder::XzBlockDecoder(XzBlockDecoder&&) noexcept = default;
XzBlockDecoder& XzBlockDecoder::operator=(XzBlockDecoder&&) noexcept = default;

bool XzBlockDecoder::in_block() const {
  return chain_ != nullptr || (ahead_ && ahead_->given > 0) || taken_given_ > 0;
}

bool XzBlockDecoder::handed_out_checked() const {
  // Blocks taken from a reading before were checked whole by it.
  if (ahead_) return !ahead_->early.load(std::memory_order_relaxed) || ahead_->given == 0;
  return chain_ == nullptr;
}

Result<void> XzBlockDecoder::start_block() {
  const XzBlock& b = (*blocks_)[block_];
  if (!b.header_read)
    return fail("the journal's resume point names a block this archive no longer holds whole, and will not be modified");
  if (begun_) begun_->fetch_add(1, std::memory_order_relaxed);
  const uint64_t cap = std::clamp<uint64_t>(b.uncompressed_size, 4096, 0xFFFFFFFF);
  lzma_options_lzma lzma{};
  lzma_options_delta delta[LZMA_FILTERS_MAX]{};
  lzma_options_bcj bcj[LZMA_FILTERS_MAX]{};
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  if (b.filters.size() > LZMA_FILTERS_MAX) return fail("a block of the archive uses an xz filter that is not supported");
  size_t n = 0;
  std::optional<codec::RiscvDecoder> riscv;
  for (size_t k = 0; k < b.filters.size(); ++k) {
    const XzFilter& f = b.filters[k];
    if (f.id == kFilterRiscV) {
      // Only as the last stage of decoding, which is where the encoder puts a branch filter.
      if (k != 0) return fail("a block of the archive uses an xz filter that is not supported");
      riscv.emplace(f.value);
      continue;
    }
    switch (f.kind) {
      case FilterKind::Lzma2: {
        if (f.value > kMaxDictionary)
          return fail("a block of the archive names an LZMA2 dictionary beyond 1 GiB, which is not supported");
        const uint64_t dict = std::min<uint64_t>(f.value, cap);
        lzma.dict_size = static_cast<uint32_t>((dict + 15) / 16 * 16);
        lzma.preset_dict = nullptr;
        filters[n] = {LZMA_FILTER_LZMA2, &lzma};
        break;
      }
      case FilterKind::Delta:
        delta[n].type = LZMA_DELTA_TYPE_BYTE;
        delta[n].dist = f.value;
        filters[n] = {LZMA_FILTER_DELTA, &delta[n]};
        break;
      case FilterKind::Bcj:
        if (f.id < 0x04 || f.id > 0x0B) return failf("{:#x} is not a BCJ filter architecture, and it parses as one", f.id);
        bcj[n].start_offset = f.value;
        filters[n] = {static_cast<lzma_vli>(f.id), &bcj[n]};
        break;
      case FilterKind::Unknown:
        return fail("a block of the archive uses an xz filter that is not supported");
    }
    ++n;
  }
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  auto chain = std::make_unique<Chain>();
  lzma_ret rc = lzma_raw_decoder(&chain->strm, filters);
  if (rc != LZMA_OK) return failf("{}", lzma_message(rc));
  chain->reader.emplace(storage::reader_at(*storage_));
  CVX_TRY(chain->reader->seek_to(b.data_start));
  chain->remaining = b.compressed_size;
  chain->raw_left = b.uncompressed_size;
  chain->riscv = std::move(riscv);
  if (input_.empty()) input_.resize(kInputSize);
  chain_ = std::move(chain);
  left_ = b.uncompressed_size;
  return {};
}

Result<void> XzBlockDecoder::finish_block() {
  Chain& c = *chain_;
  const uint64_t number = block_ + 1;
  // The filter chain must end exactly here, having used exactly the block's compressed bytes.
  while (!c.ended) {
    if (c.strm.avail_in == 0 && c.remaining > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(input_.size(), c.remaining));
      const size_t got = CVX_TRY(c.reader->read(std::span(input_).first(want)));
      if (got == 0) return fail(Error::msg("the archive is shorter than its blocks say"));
      c.remaining -= got;
      c.strm.next_in = reinterpret_cast<const uint8_t*>(input_.data());
      c.strm.avail_in = got;
    }
    uint8_t extra = 0;
    c.strm.next_out = &extra;
    c.strm.avail_out = 1;
    const lzma_ret rc = lzma_code(&c.strm, LZMA_RUN);
    if (c.strm.avail_out == 0)
      return failf("the archive's block {} decodes more bytes than its container says; it is damaged", number);
    if (rc == LZMA_STREAM_END) {
      c.ended = true;
    } else if (rc != LZMA_OK || (c.strm.avail_in == 0 && c.remaining == 0)) {
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return failf("{}", lzma_message(rc));
      return failf("the archive's block {} does not end where its container says; it is damaged", number);
    }
  }
  if (c.strm.avail_in != 0 || c.remaining != 0)
    return failf("the archive's block {} does not end where its container says; it is damaged", number);
  const XzBlock& b = (*blocks_)[block_];
  // The block padding (0 to 3 bytes) and the check field follow the compressed data.
  const uint64_t padding_start = b.data_start + b.compressed_size;
  const size_t padding = static_cast<size_t>(b.check_pos - padding_start);
  const bool verified = check_.kind == CheckKind::Crc32 || check_.kind == CheckKind::Crc64;
  const size_t check_size = check_.kind == CheckKind::Crc32 ? 4 : check_.kind == CheckKind::Crc64 ? 8 : 0;
  std::byte tail[3 + 8];
  auto reader = storage::reader_at(*storage_);
  auto read = [&]() -> Result<void> {
    CVX_TRY(reader.seek_to(padding_start));
    const size_t got = CVX_TRY(reader.read_full(std::span(tail, padding + check_size)));
    if (got < padding + check_size) return fail("unexpected end of file");
    return {};
  };
  if (auto r = read(); !r)
    return fail(std::move(r).error().context(fmt::format("reading the check of the archive's block {}", number)));
  for (size_t i = 0; i < padding; ++i)
    if (tail[i] != std::byte{0}) return failf("the archive's block {} has padding that is not null; it is damaged", number);
  if (verified) {
    std::byte computed[8];
    const uint64_t value = check_.kind == CheckKind::Crc32 ? c.crc32 : c.crc64;
    for (size_t i = 0; i < check_size; ++i) computed[i] = static_cast<std::byte>(value >> (8 * i));
    if (std::memcmp(tail + padding, computed, check_size) != 0)
      return failf("the archive's block {} fails its {} check; it is damaged", number,
                   check_.kind == CheckKind::Crc32 ? "CRC-32" : "CRC-64");
  } else if (check_.kind != CheckKind::None) {
    return fail("the archive's blocks are checked with a kind Corvexia does not verify, which is not supported");
  }
  chain_.reset();
  ++block_;
  done_ = block_ >= blocks_->size();
  return {};
}

// Raw bytes of the liblzma chain into buf; at least one unless the chain owes none.
Result<size_t> XzBlockDecoder::pull(std::span<std::byte> buf) {
  Chain& c = *chain_;
  const uint64_t number = block_ + 1;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), c.raw_left));
  size_t produced = 0;
  while (want > 0 && produced == 0) {
    if (c.ended)
      return failf("the archive's block {} decodes {} bytes short of what its container says; it is damaged", number,
                   c.raw_left);
    if (c.strm.avail_in == 0 && c.remaining > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(input_.size(), c.remaining));
      auto got = c.reader->read(std::span(input_).first(n));
      if (!got) return fail(std::move(got).error().context(fmt::format("decoding the archive's block {}", number)));
      if (*got == 0)
        return fail(Error::msg("the archive is shorter than its blocks say")
                        .context(fmt::format("decoding the archive's block {}", number)));
      c.remaining -= *got;
      c.strm.next_in = reinterpret_cast<const uint8_t*>(input_.data());
      c.strm.avail_in = *got;
    }
    c.strm.next_out = reinterpret_cast<uint8_t*>(buf.data());
    c.strm.avail_out = want;
    const lzma_ret rc = lzma_code(&c.strm, LZMA_RUN);
    produced = want - c.strm.avail_out;
    if (rc == LZMA_STREAM_END) {
      c.ended = true;
    } else if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
      return fail(Error::msg(lzma_message(rc)).context(fmt::format("decoding the archive's block {}", number)));
    }
    // The codec reports no progress only when it needs input that the block does not hold.
    if (produced == 0 && !c.ended && (rc == LZMA_BUF_ERROR || (c.strm.avail_in == 0 && c.remaining == 0)))
      return failf("the archive's block {} decodes {} bytes short of what its container says; it is damaged", number,
                   c.raw_left);
  }
  c.raw_left -= produced;
  return produced;
}

// The chain's output after the RISC-V stage: converted bytes are handed out as soon as they are
// final; the last few wait for the bytes after them, or for the end of the block.
Result<size_t> XzBlockDecoder::pull_riscv(std::span<std::byte> buf) {
  Chain& c = *chain_;
  while (c.given == c.final_end && c.raw_left > 0) {
    // Keep the unconverted rest at the front and append fresh output behind it.
    c.staged.erase(c.staged.begin(), c.staged.begin() + static_cast<std::ptrdiff_t>(c.given));
    c.given = c.final_end = 0;
    const size_t kept = c.staged.size();
    c.staged.resize(kept + kInputSize);
    const size_t got = CVX_TRY(pull(std::span(c.staged).subspan(kept)));
    c.staged.resize(kept + got);
    c.final_end = c.riscv->convert(c.staged);
    // At the end of the block the unconverted rest is final as it is.
    if (c.raw_left == 0) c.final_end = c.staged.size();
  }
  const size_t n = std::min(buf.size(), c.final_end - c.given);
  std::memcpy(buf.data(), c.staged.data() + c.given, n);
  c.given += n;
  return n;
}

Result<size_t> XzBlockDecoder::step(std::span<std::byte> buf) {
  Chain& c = *chain_;
  const auto room = buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left_)));
  const size_t produced = CVX_TRY(c.riscv ? pull_riscv(room) : pull(room));
  if (produced > 0) {
    auto out = std::span<const std::byte>(buf.data(), produced);
    if (check_.kind == CheckKind::Crc32) c.crc32 = util::crc32_update(c.crc32, out);
    if (check_.kind == CheckKind::Crc64) c.crc64 = codec::crc64_update(c.crc64, out);
    left_ -= produced;
  }
  if (left_ == 0) CVX_TRY(finish_block());
  return produced;
}

Result<size_t> XzBlockDecoder::decode_ahead(std::span<std::byte> buf) {
  Ahead& a = *ahead_;
  for (;;) {
    if (block_ >= blocks_->size()) {
      done_ = true;
      return 0;
    }
    a.start_at(block_);
    const std::shared_ptr<Ahead::Slot> slot = a.window.front();
    const uint64_t need = a.early.load(std::memory_order_relaxed) ? std::min(a.given + 1, slot->size) : slot->size;
    const uint64_t decoded = CVX_TRY(a.front(need));
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), decoded - a.given));
    if (n > 0) std::memcpy(buf.data(), slot->bytes.data() + a.given, n);
    a.given += n;
    if (a.given == slot->size) {
      // Handed out whole, so its check has passed.
      if (!keep_ || !keep_->keep(block_, slot->bytes)) {
        std::lock_guard lock(a.mutex);
        // The window and the spare buffers together hold at most `width` blocks.
        if (a.spare.size() + a.window.size() <= a.width) a.spare.push_back(std::move(slot->bytes));
      }
      a.window.pop_front();
      a.given = 0;
      ++block_;
      done_ = block_ >= blocks_->size();
    }
    if (n > 0) return n;
    // An empty block: go on with the next one.
  }
}

const std::vector<uint64_t>& XzBlockDecoder::ends() {
  if (ends_.size() != blocks_->size()) {
    ends_.clear();
    uint64_t end = 0;
    for (const XzBlock& b : *blocks_) ends_.push_back(end += b.uncompressed_size);
  }
  return ends_;
}

uint64_t XzBlockDecoder::block_after(uint64_t at) {
  const std::vector<uint64_t>& e = ends();
  auto k = static_cast<uint64_t>(std::upper_bound(e.begin(), e.end(), at) - e.begin());
  while (k > block_ + 1 && (*blocks_)[k - 1].uncompressed_size == 0) --k;
  return k;
}

Result<uint64_t> XzBlockDecoder::pass_over(uint64_t n) {
  // A block passed over in part is not handed out whole, nor is any after it kept.
  if (keep_) keep_->stop();
  keeping_block_ = false;
  while (at_kept()) {
    const uint64_t rest = taken_.front().bytes.size() - taken_given_;
    if (n < rest) {
      taken_given_ += n;
      return n;
    }
    taken_.pop_front();
    taken_given_ = 0;
    ++block_;
    done_ = block_ >= blocks_->size();
    if (rest > 0) return rest;
  }
  if (ahead_) return pass_over_ahead(n);
  while (block_ < blocks_->size()) {
    const uint64_t rest = chain_ ? left_ : (*blocks_)[block_].uncompressed_size;
    if (n >= rest) {
      // The rest of the block is not needed: it is left undecoded, and unchecked.
      if (!chain_) count_unread(block_);
      chain_.reset();
      ++block_;
      done_ = block_ >= blocks_->size();
      if (rest > 0) return rest;
      continue;
    }
    if (!chain_) CVX_TRY(start_block());
    std::vector<std::byte> dropped(static_cast<size_t>(std::min<uint64_t>(n, kInputSize)));
    for (uint64_t left = n; left > 0;) {
      left -= CVX_TRY(step(std::span(dropped).first(static_cast<size_t>(std::min<uint64_t>(left, dropped.size())))));
    }
    return n;
  }
  done_ = true;
  return 0;
}

Result<uint64_t> XzBlockDecoder::pass_over_ahead(uint64_t n) {
  Ahead& a = *ahead_;
  while (block_ < blocks_->size()) {
    const uint64_t size = (*blocks_)[block_].uncompressed_size;
    const uint64_t rest = size - a.given;
    if (n >= rest) {
      // Every block before the one that holds the first byte wanted leaves the window now, begun
      // or not, and is never decoded.
      const uint64_t here = ends()[block_] - rest;
      const uint64_t target = n > UINT64_MAX - here ? UINT64_MAX : here + n;
      const bool front = !a.window.empty() && a.window.front()->block == block_;
      if (!front || (a.window.front()->state.load() == Ahead::Waiting && a.window.front()->decoded.load() == 0))
        count_unread(block_);
      a.drop_before(std::max(block_after(target), block_ + 1));
      a.given = 0;
      ++block_;
      done_ = block_ >= blocks_->size();
      if (rest > 0) return rest;
      continue;
    }
    a.start_at(block_);
    CVX_TRY(a.front(a.given + n));
    a.given += n;
    return n;
  }
  done_ = true;
  return 0;
}

void XzBlockDecoder::count_unread(uint64_t block) const {
  // The storage's read counters show how far a reading has come; a block passed over counts as
  // read (roughly: one a thread has begun ahead counts what it read).
  if (auto progress = storage_->progress()) {
    const XzBlock& b = (*blocks_)[block];
    if (b.header_read) progress->read.fetch_add(b.check_pos + check_.size - b.start, std::memory_order_relaxed);
  }
}

void XzBlockDecoder::read_blocks_early(bool on) {
  if (ahead_) ahead_->early.store(on);
}

void XzBlockDecoder::count_blocks(std::shared_ptr<std::atomic<uint64_t>> counter) {
  if (ahead_) ahead_->begun = counter;
  begun_ = std::move(counter);
}

void XzBlockDecoder::keep_blocks(std::shared_ptr<KeptBlocks> kept) { keep_ = std::move(kept); }

void XzBlockDecoder::use_kept(KeptBlocks& kept) {
  taken_ = kept.take(block_);
  taken_given_ = 0;
  // Decoding ahead begins after the blocks taken.
  if (ahead_ && !taken_.empty()) ahead_->next = taken_.back().block + 1;
}

Result<size_t> XzBlockDecoder::decode_kept(std::span<std::byte> buf) {
  // The blocks after the ones taken are decoded ahead meanwhile.
  if (ahead_) ahead_->fill();
  while (at_kept()) {
    KeptBlock& k = taken_.front();
    const size_t n = std::min<size_t>(buf.size(), k.bytes.size() - taken_given_);
    if (n > 0) std::memcpy(buf.data(), k.bytes.data() + taken_given_, n);
    taken_given_ += n;
    if (taken_given_ == k.bytes.size()) {
      taken_.pop_front();  // its memory goes now
      taken_given_ = 0;
      ++block_;
      done_ = block_ >= blocks_->size();
    }
    if (n > 0) return n;
    // An empty block: go on with the next one.
  }
  return size_t{0};
}

Result<size_t> XzBlockDecoder::decode(std::span<std::byte> buf) {
  if (at_kept()) {
    const size_t n = CVX_TRY(decode_kept(buf));
    if (n > 0) return n;
  }
  if (ahead_) return decode_ahead(buf);
  for (;;) {
    if (!chain_) {
      if (block_ >= blocks_->size()) {
        done_ = true;
        return 0;
      }
      CVX_TRY(start_block());
      // The block's bytes are gathered as they come out, and kept once its check has passed.
      const uint64_t size = (*blocks_)[block_].uncompressed_size;
      keeping_block_ = keep_ && keep_->wanted(block_, size);
      if (keeping_block_) {
        keeping_.clear();
        keeping_.reserve(static_cast<size_t>(size));
      } else if (keep_) {
        keep_->stop();
      }
    }
    const uint64_t block = block_;
    const size_t produced = CVX_TRY(step(buf));
    if (keeping_block_) {
      keeping_.insert(keeping_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(produced));
      if (block_ != block) {
        keeping_block_ = false;
        keep_->keep(block, keeping_);
      }
    }
    if (produced > 0 || chain_) return produced;
    // An empty block: go on with the next one.
  }
}

}  // namespace corvexia::xz

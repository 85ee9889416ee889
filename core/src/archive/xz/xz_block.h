// The blocks of one xz stream as the container reader found them, and the decoder that turns
// them into decompressed bytes block after block (starting at any block), through each block's
// own filter chain, verifying a block's CRC-32 or CRC-64 before it hands out the block's last
// bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "archive/storage.h"
#include "util/error.h"

namespace corvexia::xz {

enum class CheckKind : uint8_t { None, Crc32, Crc64, Sha256, Unknown };

// The integrity check a stream applies to each of its blocks.
struct XzCheck {
  CheckKind kind = CheckKind::None;
  uint8_t id = 0;
  uint8_t size = 0;  // bytes of a block's check field
  static XzCheck from_id(uint8_t id);
  bool operator==(const XzCheck&) const = default;
};

enum class FilterKind : uint8_t { Lzma2, Delta, Bcj, Unknown };

struct XzFilter {
  FilterKind kind = FilterKind::Unknown;
  uint32_t value = 0;  // LZMA2: dictionary size; delta: distance; BCJ: start offset
  uint64_t id = 0;     // the filter ID as stored
  bool operator==(const XzFilter&) const = default;
};

inline constexpr uint64_t kFilterLzma2 = 0x21;
inline constexpr uint64_t kFilterDelta = 0x03;
inline constexpr uint64_t kFilterRiscV = 0x0B;
inline constexpr uint32_t kMaxDictionary = 0x40000000;  // 1 GiB

struct XzBlock {
  std::vector<XzFilter> filters;  // header order; empty when the header was not read
  uint64_t start = 0;             // offset of the block header
  uint64_t header_size = 0;
  uint64_t data_start = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t check_pos = 0;
  uint64_t unpadded_size = 0;
  bool header_read = false;
  bool operator==(const XzBlock&) const = default;
};

// A block decoded whole whose check has passed, and its decompressed bytes.
struct KeptBlock {
  uint64_t block = 0;
  std::vector<std::byte> bytes;
};

// Blocks one reading of a stream decoded and checked, kept for the next reading that starts at or
// before them so that it need not decode them again: consecutive blocks from the first one kept,
// up to a number of bytes. Shared between threads.
class KeptBlocks {
 public:
  explicit KeptBlocks(uint64_t limit) : limit_(limit) {}
  // Whether a block of `size` bytes would be kept (it follows the blocks kept so far, and fits).
  bool wanted(uint64_t block, uint64_t size) const;
  // Keeps the block, taking its bytes, when it is wanted; once a block is not kept, none after it
  // is. Only a block decoded whole whose check has passed may be given.
  bool keep(uint64_t block, std::vector<std::byte>& bytes);
  // No block is kept from now on.
  void stop();
  // Takes the blocks kept from `first` on (none unless the blocks kept reach it); the ones before
  // it are released. Nothing is kept here any more.
  std::deque<KeptBlock> take(uint64_t first);
  size_t count() const;
  uint64_t held() const;  // bytes

 private:
  bool wanted_locked(uint64_t block, uint64_t size) const;
  mutable std::mutex mutex_;
  uint64_t limit_;
  uint64_t held_ = 0;
  bool stopped_ = false;
  std::deque<KeptBlock> blocks_;
};

// Decodes a stream's blocks from a starting block on. One read never returns bytes of two blocks,
// and the last bytes of a block only after its check has passed. With more than one thread, the
// blocks ahead are decoded on the thread pool, a few per thread at most, and handed out in order
// once their checks have passed; a stream whose blocks are too large for that is decoded on the
// caller's thread alone. A reader that needs only some of the bytes passes over the others:
// blocks it passes over whole are never decoded (nor checked), and the one it stops in is decoded
// from its start up to there.
class XzBlockDecoder {
 public:
  XzBlockDecoder(storage::StoragePtr storage, std::vector<XzBlock> blocks, XzCheck check, uint64_t first_block,
                 uint32_t threads = 1);
  ~XzBlockDecoder();
  XzBlockDecoder(XzBlockDecoder&&) noexcept;
  XzBlockDecoder& operator=(XzBlockDecoder&&) noexcept;

  // Decompressed bytes placed at the start of buf (at least one byte long); 0 when every block
  // has been decoded.
  Result<size_t> decode(std::span<std::byte> buf);
  // Passes over up to n decompressed bytes without handing them out, never past the end of the
  // current block; the blocks that lie wholly inside the n bytes are dropped from the decoding
  // ahead. The bytes passed over; 0 when every block has been decoded.
  Result<uint64_t> pass_over(uint64_t n);
  // Whether a block decoded ahead may be read while it is being decoded (its last bytes still
  // only once checked) rather than only whole. For a reader that stops early in a block.
  void read_blocks_early(bool on);
  // Counts every block whose decoding begins, on this thread or ahead, in `counter`.
  void count_blocks(std::shared_ptr<std::atomic<uint64_t>> counter);
  // Gives every block this decoder hands out whole, its check passed, to `kept` (which keeps what
  // it wants of them) for a later reading.
  void keep_blocks(std::shared_ptr<KeptBlocks> kept);
  // Takes the blocks `kept` holds from this decoder's first block on: those are handed out from
  // memory rather than decoded again, and each is released once handed out.
  void use_kept(KeptBlocks& kept);

  bool in_block() const;       // a block is being decoded (its chain is active)
  // Whether every byte handed out so far has passed its block's check. Decoded on the caller's
  // thread, a block's first bytes come out before its check; decoded ahead, a block is handed
  // out only once checked (unless read early).
  bool handed_out_checked() const;
  uint64_t block() const { return block_; }  // current block, or the next one between blocks
  bool done() const { return done_; }
  const std::vector<XzBlock>& blocks() const { return *blocks_; }
  // Whether blocks are decoded ahead on other threads.
  bool decodes_ahead() const { return ahead_ != nullptr; }

 private:
  struct Chain;
  struct Ahead;
  XzBlockDecoder(storage::StoragePtr storage, std::shared_ptr<const std::vector<XzBlock>> blocks, XzCheck check,
                 uint64_t first_block);
  Result<size_t> decode_ahead(std::span<std::byte> buf);
  Result<uint64_t> pass_over_ahead(uint64_t n);
  // The first block that ends past the decompressed offset `at` (the blocks' count when none
  // does), not counting the empty blocks just before it.
  uint64_t block_after(uint64_t at);
  const std::vector<uint64_t>& ends();
  // Counts the stored bytes of a block passed over as read.
  void count_unread(uint64_t block) const;
  // Decodes into buf from the current block's chain; finishes the block when its last byte is out.
  Result<size_t> step(std::span<std::byte> buf);
  Result<void> start_block();
  Result<void> finish_block();
  Result<size_t> pull(std::span<std::byte> buf);
  Result<size_t> pull_riscv(std::span<std::byte> buf);
  bool at_kept() const { return !taken_.empty() && taken_.front().block == block_; }
  Result<size_t> decode_kept(std::span<std::byte> buf);

  storage::StoragePtr storage_;
  std::shared_ptr<const std::vector<XzBlock>> blocks_;
  XzCheck check_;
  uint64_t block_ = 0;
  uint64_t left_ = 0;
  bool done_ = false;
  std::unique_ptr<Chain> chain_;
  std::vector<std::byte> input_;
  std::unique_ptr<Ahead> ahead_;
  std::vector<uint64_t> ends_;  // decompressed offset of each block's end, once needed
  std::shared_ptr<std::atomic<uint64_t>> begun_;
  std::shared_ptr<KeptBlocks> keep_;  // where blocks handed out whole go
  std::vector<std::byte> keeping_;    // decoded on this thread: the current block's bytes so far
  bool keeping_block_ = false;        // whether keeping_ gathers the current block
  std::deque<KeptBlock> taken_;       // blocks a reading before kept, from the current one on
  uint64_t taken_given_ = 0;          // bytes of the front one handed out
};

// Blocks larger than this are never decoded ahead; the blocks in flight hold at most
// kAheadBudget bytes and at most two blocks per thread.
inline constexpr uint64_t kAheadBlockLimit = 268435456;  // 256 MiB
inline constexpr uint64_t kAheadBudget = 536870912;      // 512 MiB
// A block decoded ahead is published in slices of this many bytes.
inline constexpr size_t kAheadSlice = 262144;

}  // namespace corvexia::xz

// The TAR.XZ format object: the streams the container reader found, the figures of the opening
// scan, and its compressed-tar view.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/compressed_tar.h"
#include "archive/xz/xz_container.h"

namespace corvexia::tarxz {

class TarXzFormat final : public archive::ArchiveFormat, public archive::ResumableStream {
 public:
  TarXzFormat(storage::StoragePtr storage, std::vector<xz::XzStream> streams, std::optional<archive::Resume> resume);

  Result<std::unique_ptr<archive::Extractor>> make_extractor(uint32_t threads) const override;
  archive::ResumableStream* resumable() override { return this; }
  std::optional<std::string> in_place_refusal() const override;

  const archive::StreamFigures& figures() const override { return figures_; }
  // Opens the stream at the point or its start; the blocks the opening kept from there on are
  // handed out from memory (once: the next opening decodes them again).
  Result<std::unique_ptr<archive::TarStream>> open_at_point(const archive::Resume* point) const override;
  // Opens the stream as open_at_point does, keeping the first blocks it hands out whole (their
  // checks passed), up to `limit` bytes of them, for the next opening, which is then spared
  // decoding them again. Blocks without a check are not kept.
  Result<std::unique_ptr<archive::TarStream>> open_keeping(const archive::Resume* point, uint64_t limit);
  // The blocks kept for the next opening, and their bytes.
  size_t kept_blocks() const { return kept_ ? kept_->count() : 0; }
  uint64_t kept_bytes() const { return kept_ ? kept_->held() : 0; }

  const archive::Resume* resume() const { return resume_ ? &*resume_ : nullptr; }
  const std::vector<xz::XzStream>& streams() const { return streams_; }
  uint64_t uncompressed_total() const { return uncompressed_total_; }
  void set_figures(const archive::StreamFigures& figures) { figures_ = figures; }
  // Threads that decode the stream's blocks (every logical processor unless set).
  void set_decode_threads(uint32_t threads) { decode_threads_ = threads; }
  // Blocks whose decoding has begun, in whole or in part, through the streams opened so far.
  uint64_t blocks_begun() const { return blocks_begun_->load(); }

 private:
  storage::StoragePtr storage_;
  std::vector<xz::XzStream> streams_;
  std::optional<archive::Resume> resume_;
  uint64_t uncompressed_total_ = 0;
  archive::StreamFigures figures_;
  uint32_t decode_threads_ = 1;
  std::shared_ptr<std::atomic<uint64_t>> blocks_begun_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<xz::KeptBlocks> kept_;

  Result<std::unique_ptr<archive::TarStream>> open(const archive::Resume* point,
                                                   std::shared_ptr<xz::KeptBlocks> keep) const;
};

// Bytes of decoded blocks the opening scan keeps for the extraction that follows it: an eighth of
// the physical memory, at most 512 MiB.
uint64_t keep_limit();

namespace testing {
// Makes keep_limit() return `limit` (none: the machine's figure again).
void force_keep_limit(std::optional<uint64_t> limit);
}  // namespace testing

}  // namespace corvexia::tarxz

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
  Result<std::unique_ptr<archive::TarStream>> open_at_point(const archive::Resume* point) const override;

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
};

}  // namespace corvexia::tarxz

// The tar stepping that runs on top of a compressed stream's decompressed bytes: header records
// are collected and turned into entries, file data is handed out in chunks straight from the fill
// buffer, and a Checkpoint is reported where the source says a resume point may follow a fill.
// Used unchanged for gzip and xz; only the source of bytes and the point rule differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "archive/compressed_tar.h"
#include "archive/tar/tar_header.h"

namespace corvexia::targz {

inline constexpr size_t kFillSize = 1048576;

class TarStepper : public archive::TarStream {
 public:
  Result<archive::TarEvent> next_event(uint64_t max) override;
  void skip_file_data() override { skip_data_ = true; }

 protected:
  TarStepper();
  // Up to buf.size() decompressed bytes; 0 at the end of the stream.
  virtual Result<size_t> fill(std::span<std::byte> buf) = 0;
  // Asked after each fill of at least one byte: whether a resume point may follow it.
  virtual bool point_after_fill() const = 0;
  // Passes over up to n decompressed bytes without reading them, stopping where a resume point
  // may follow (point_after_fill is asked after it as after a fill); the bytes passed over. 0 when
  // the source cannot pass over bytes: they are then filled and dropped.
  virtual Result<uint64_t> pass_over(uint64_t) { return uint64_t{0}; }
  bool skips_file_data() const { return skip_data_; }

  struct Position {
    archive::TarAt at;
    uint64_t written = 0;  // bytes of the current file before the point (inside a file)
    uint64_t tar_pos = 0;
    std::string globals;   // the pax global records in force (StreamPoint::tar_globals)
  };
  Position position() const;
  // Rebuilds the stepping state of a saved point; refuses an inconsistent one.
  Result<void> restore(const archive::TarAt& at, uint64_t written, uint64_t tar_pos, std::string_view globals = {});

 private:
  enum class State { Boundary, File, Skip, End };
  State state_ = State::Boundary;
  std::vector<std::byte> collected_;  // Boundary: header records collected so far
  tar::PaxGlobals globals_;           // pax global records met so far
  // File
  archive::RelPath path_;
  uint64_t size_ = 0;
  std::optional<uint32_t> mode_;
  std::optional<archive::FileTime> mtime_;
  uint64_t data_start_ = 0;
  uint64_t data_left_ = 0;
  uint64_t padding_ = 0;
  // Skip
  uint64_t skip_left_ = 0;

  uint64_t tar_pos_ = 0;
  std::vector<std::byte> fill_;
  size_t fill_pos_ = 0;
  size_t fill_len_ = 0;
  bool point_flag_ = false;
  bool skip_data_ = false;
};

// A reader of the current file's data, as the extraction loop hands it to an EntryHandler.
class StreamEntryReader final : public archive::EntryReader {
 public:
  explicit StreamEntryReader(archive::TarStream& stream) : stream_(stream) {}
  Result<size_t> read(std::span<std::byte> buf) override;

 private:
  archive::TarStream& stream_;
  bool done_ = false;
};

// A reader over bytes held in memory (a symbolic link's target, or nothing).
class BytesReader final : public archive::EntryReader {
 public:
  explicit BytesReader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  Result<size_t> read(std::span<std::byte> buf) override;

 private:
  std::span<const std::byte> bytes_;
};

}  // namespace corvexia::targz

// A synthesized single-volume, unencrypted RAR archive of the same generation that holds some
// files of a set: signature, main header, the files' re-encoded headers with their data read
// lazily from the set (merged across volumes, decrypted), and an end header. The decoder reads
// this stream instead of the set's volumes.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "archive/rar/rar_internal.h"

namespace corvexia::rar {

class RewrappedArchive {
 public:
  // files: indices into format.files, non-folder, in set order. For a listing (headers only)
  // no data is read while building.
  static Result<std::unique_ptr<RewrappedArchive>> build(const RarFormat& format, std::vector<size_t> files,
                                                         bool listing = false);

  // The stream's bytes at pos (one read, never across a segment boundary); 0 at the end.
  Result<size_t> read_at(uint64_t pos, std::span<uint8_t> buf);
  uint64_t length() const { return length_; }
  // A file's data as served (decrypted), and its length; the file must be one of files().
  Result<void> read_data(size_t file, uint64_t off, std::span<uint8_t> out) { return read_plain(file, off, out); }
  uint64_t data_length(size_t file) const;
  const std::vector<size_t>& files() const { return files_; }

  // Reads of the stream, as libarchive drives them.
  uint64_t position = 0;
  Bytes buffer;

 private:
  struct Segment {
    uint64_t start = 0;
    uint64_t length = 0;
    Bytes bytes;        // a header
    int64_t file = -1;  // or the data of this file
  };
  RewrappedArchive(const RarFormat& format, std::unique_ptr<ByteSource> source)
      : format_(format), source_(std::move(source)) {}
  void add_bytes(Bytes bytes);
  void add_data(size_t file, uint64_t length);
  Result<void> read_source(uint64_t pos, std::span<uint8_t> out);
  Result<void> read_packed(const RarFile& f, uint64_t off, std::span<uint8_t> out);
  Result<void> read_plain(size_t file, uint64_t off, std::span<uint8_t> out);
  Result<void> read_plain_rar3(const RarFile& f, uint64_t off, std::span<uint8_t> out);
  Result<uint64_t> rar5_compressed_end(size_t file, uint64_t packed);

  const RarFormat& format_;
  std::unique_ptr<ByteSource> source_;
  std::vector<size_t> files_;
  std::vector<Segment> segments_;
  std::map<std::pair<crypt::Salt16, uint8_t>, crypt::Key32> keys5_;
  uint64_t length_ = 0;
};

// Pieces of the re-wrap, visible to tests.
Bytes rar4_file_header(const RarFile& f, uint64_t packed);
Bytes rar5_file_header(const RarFile& f, uint64_t packed, bool drop_checksums);

}  // namespace corvexia::rar

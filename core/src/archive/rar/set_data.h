// The plain data of some files of a set, as the decoders read it: each file's packed data merged
// across its volumes and decrypted where it is encrypted.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "archive/rar/rar_internal.h"

namespace corvexia::rar {

class SetData {
 public:
  // files: indices into format.files, non-folder, in set order.
  static Result<std::unique_ptr<SetData>> build(const RarFormat& format, std::vector<size_t> files);

  // A file's data as served (decrypted); the file must be one of files().
  Result<void> read_data(size_t file, uint64_t off, std::span<uint8_t> out) { return read_plain(file, off, out); }
  uint64_t data_length(size_t file) const;
  const std::vector<size_t>& files() const { return files_; }

 private:
  SetData(const RarFormat& format, std::unique_ptr<ByteSource> source) : format_(format), source_(std::move(source)) {}
  Result<void> read_source(uint64_t pos, std::span<uint8_t> out);
  Result<void> read_packed(const RarFile& f, uint64_t off, std::span<uint8_t> out);
  Result<void> read_plain(size_t file, uint64_t off, std::span<uint8_t> out);
  Result<void> read_plain_rar3(const RarFile& f, uint64_t off, std::span<uint8_t> out);
  Result<void> read_plain_rar20(size_t file, uint64_t off, std::span<uint8_t> out);
  Result<void> read_plain_rar15(size_t file, uint64_t off, std::span<uint8_t> out);
  Result<uint64_t> rar5_compressed_end(size_t file, uint64_t packed);

  const RarFormat& format_;
  std::unique_ptr<ByteSource> source_;
  std::vector<size_t> files_;
  std::map<size_t, uint64_t> lengths_;
  std::map<std::pair<crypt::Salt16, uint8_t>, crypt::Key32> keys5_;
  // The old ciphers keyed with the password, and per file how far its key stream has been followed.
  template <class Keys>
  struct ChainPoint {
    uint64_t offset = 0;  // the next byte of ciphertext
    Keys keys{};
  };
  std::optional<crypt::Rar20Cipher> rar20_;
  std::map<size_t, ChainPoint<crypt::Rar20Cipher::Keys>> rar20_points_;
  std::optional<crypt::Rar15Cipher> rar15_;
  std::map<size_t, ChainPoint<crypt::Rar15Cipher::Keys>> rar15_points_;
};

}  // namespace corvexia::rar

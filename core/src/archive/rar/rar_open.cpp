// Opening a RAR set from its storage.
#include "archive/rar/rar_internal.h"
#include "archive/readers.h"

namespace corvexia::rar {

namespace {

// Positioned reads through a storage reader of its own.
class StorageSource final : public ByteSource {
 public:
  explicit StorageSource(storage::StorageReader reader) : reader_(std::move(reader)) {}
  Result<size_t> read_at(uint64_t pos, std::span<uint8_t> buf) override {
    CVX_TRY(reader_.seek_to(pos));
    return reader_.read(std::as_writable_bytes(buf));
  }

 private:
  storage::StorageReader reader_;
};

}  // namespace

Result<archive::OpenedFormat> open_rar_set(const storage::StoragePtr& storage, bool resumed,
                                           const std::optional<std::string>& password) {
  uint64_t length = CVX_TRY_CTX(storage::check_parts(storage->parts()), "reading the volumes");
  std::weak_ptr<storage::Storage> weak = storage;
  SourceFactory factory = [weak]() -> Result<std::unique_ptr<ByteSource>> {
    auto s = weak.lock();
    if (!s) return fail("the archive is closed");
    return std::unique_ptr<ByteSource>(new StorageSource(storage::reader_at(*s)));
  };
  return assemble_rar_set(storage->parts(), length, std::move(factory), resumed, password, storage);
}

}  // namespace corvexia::rar

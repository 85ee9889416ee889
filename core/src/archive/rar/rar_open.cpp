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

// A file cut into numbered pieces (name.001, name.002, ...) is one stream of bytes: its pieces are
// not the volumes of a RAR set, so together they count as one volume.
std::vector<storage::Part> rar_volumes(const std::vector<storage::Part>& parts) {
  if (parts.size() < 2 || !storage::parse_numbered_name(parts.front().path)) return parts;
  storage::Part whole = parts.front();
  whole.size = parts.back().start + parts.back().size - whole.start;
  return {whole};
}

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
  return assemble_rar_set(rar_volumes(storage->parts()), length, std::move(factory), resumed, password, storage);
}

}  // namespace corvexia::rar

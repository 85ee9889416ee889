// Plain TAR: every entry is a unit of its own, read straight from the archive at its offset.
#include <algorithm>

#include "archive/readers.h"
#include "archive/tar/tar_header.h"
#include "archive/targz/tar_stepper.h"

namespace corvexia::tar {

namespace {

// A row holds what extraction needs beside the entry. open_tar pushes rows and units together, so
// unit.index is the row's position; a skipped entry gets neither.
struct TarRow {
  std::optional<std::vector<std::byte>> inline_data;  // a symbolic link's target
  uint64_t data_offset = 0;
  // The size from the header, without the padding up to the next block.
  uint64_t data_length = 0;
};

// Reads [offset, offset + length) of the archive.
class StoredReader final : public archive::EntryReader {
 public:
  StoredReader(storage::StorageReader& reader, uint64_t offset, uint64_t length)
      : reader_(reader), next_(offset), left_(length) {}
  // Advances by the bytes really read. A result of 0 means that the entry's data is used up or buf
  // is empty; an archive that ends early is an error, so it cannot pass for a normal end.
  Result<size_t> read(std::span<std::byte> buf) override {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    if (n == 0) return 0;
    // The position is kept here and set before each read, so it does not matter where earlier
    // reads left the extractor's reader.
    CVX_TRY_CTX(reader_.seek_to(next_), "reading the archive");
    const size_t got = CVX_TRY_CTX(reader_.read_full(buf.first(n)), "reading the archive");
    if (got == 0) return fail("the archive ends inside the entry's data");
    next_ += got;
    left_ -= got;
    return got;
  }

 private:
  storage::StorageReader& reader_;
  uint64_t next_;
  uint64_t left_;
};

// Declared ahead because the two classes need each other: the format creates extractors, and an
// extractor looks up its rows in the format.
class TarFormat;

class TarExtractor final : public archive::Extractor {
 public:
  TarExtractor(const TarFormat& format, storage::StorageReader reader) : format_(format), reader_(std::move(reader)) {}
  Result<void> extract(const archive::Unit& unit, const archive::EntryHandler& handler) override;

 private:
  // Held by reference, so the format must outlive its extractors.
  const TarFormat& format_;
  storage::StorageReader reader_;
};

class TarFormat final : public archive::ArchiveFormat {
 public:
  TarFormat(storage::StoragePtr storage, std::vector<TarRow> rows) : storage_(std::move(storage)), rows_(std::move(rows)) {}

  Result<std::unique_ptr<archive::Extractor>> make_extractor(uint32_t) const override {
    return std::unique_ptr<archive::Extractor>(new TarExtractor(*this, storage::reader_at(*storage_)));
  }

  // A file's data lies in the archive unchanged, so its span can be given as Stored. Other kinds
  // and an index out of range give an empty optional, not an error.
  Result<std::optional<archive::RawSpan>> raw_span(const archive::Unit& unit) const override {
    if (unit.index >= rows_.size() || unit.entries.size() != 1 ||
        unit.entries[0].kind.tag != archive::EntryKind::File)
      return std::optional<archive::RawSpan>();
    const TarRow& row = rows_[unit.index];
    archive::RawSpan span;
    span.offset = row.data_offset;
    span.length = row.data_length;
    span.method = archive::RawSpanMethod::Stored;
    return std::optional<archive::RawSpan>(span);
  }

  const std::vector<TarRow>& rows() const { return rows_; }

 private:
  storage::StoragePtr storage_;
  std::vector<TarRow> rows_;
};

Result<void> TarExtractor::extract(const archive::Unit& unit, const archive::EntryHandler& handler) {
  if (unit.index >= format_.rows().size() || unit.entries.empty())
    return fail("the unit does not belong to this archive");
  const TarRow& row = format_.rows()[unit.index];
  const archive::Entry& entry = unit.entries[0];
  if (row.inline_data) {
    targz::BytesReader reader(*row.inline_data);
    return handler(entry, reader);
  }
  if (entry.kind.tag == archive::EntryKind::File) {
    StoredReader reader(reader_, row.data_offset, row.data_length);
    return handler(entry, reader);
  }
  // Folders and hard links have no data to hand over, so the handler gets an empty reader.
  targz::BytesReader reader({});
  return handler(entry, reader);
}

}  // namespace

// Alternates scanning and reading until the records of one entry are complete. For a long-name
// record with 20 bytes of data the scan asks for 512 bytes, then 512 of padded data, then 512 for
// the next header.
Result<std::optional<std::vector<std::byte>>> read_header_records(storage::StorageReader& reader) {
  std::vector<std::byte> collected;
  for (;;) {
    auto scan = CVX_TRY(scan_header_records(collected));
    if (std::holds_alternative<EndRecord>(scan)) return std::optional<std::vector<std::byte>>();
    if (std::holds_alternative<RecordsComplete>(scan)) return std::optional(std::move(collected));
    const size_t need = std::get<NeedMore>(scan).bytes;
    const size_t have = collected.size();
    collected.resize(have + need);
    const size_t got = CVX_TRY_CTX(reader.read_full(std::span(collected).subspan(have)), "reading the tar headers");
    if (got < need) {
      // The archive ends without its end-of-archive records (perhaps after global headers).
      if (got == 0 && (have == 0 || only_global_headers(std::span(collected).first(have))))
        return std::optional<std::vector<std::byte>>();
      return fail("reading the tar headers: an entry is incomplete");
    }
  }
}

Result<archive::OpenedFormat> open_tar(const storage::StoragePtr& storage,
                                       std::shared_ptr<const storage::SavedTail> tail) {
  auto reader = storage::reader_at(*storage, tail);
  std::vector<TarRow> rows;
  archive::OpenedFormat out;
  archive::EntryListBudget budget;
  bool any_hard_link = false;
  uint64_t p = 0;
  PaxGlobals globals;
  for (;;) {
    CVX_TRY_CTX(reader.seek_to(p), "reading the tar headers");
    auto records = CVX_TRY(read_header_records(reader));
    if (!records) break;
    auto header = CVX_TRY(parse_header_records(*records, &globals));
    const uint64_t data_offset = p + records->size();
    auto rounded = round_block(header.size);
    if (!rounded || *rounded > UINT64_MAX - data_offset)
      return fail("reading the tar headers: an entry size is invalid");
    const uint64_t id = p;
    // Moves on before the entry can be skipped below. With p = 0, one header block and a size of
    // 700, the data starts at 512 and the next header is at 512 + 1024 = 1536.
    p = data_offset + *rounded;
    auto item = CVX_TRY(make_item(header));
    if (!item) continue;
    // Each entry is a unit of its own with a row beside it, and a symbolic link keeps its target.
    const uint64_t inline_bytes = item->inline_data ? item->inline_data->capacity() : 0;
    // Charged before the unit and row are stored, so a huge list is refused while it grows.
    CVX_TRY(budget.add(sizeof(archive::Unit) + sizeof(TarRow) + inline_bytes + archive::entry_footprint(item->entry)));
    any_hard_link = any_hard_link || item->entry.kind.tag == archive::EntryKind::HardLink;
    archive::Unit unit;
    unit.id = id;
    unit.index = rows.size();
    unit.entries.push_back(std::move(item->entry));
    rows.push_back(TarRow{std::move(item->inline_data), data_offset, header.size});
    out.units.push_back(std::move(unit));
  }
  // Done after the walk, when all entries are known and out.units no longer grows; growth could
  // move the entries these pointers refer to.
  if (any_hard_link) {
    std::vector<archive::Entry*> all;
    all.reserve(out.units.size());
    for (auto& u : out.units) all.push_back(&u.entries[0]);
    size_hard_links(all);
  }
  out.format_name = "tar";
  out.format = std::make_unique<TarFormat>(storage, std::move(rows));
  // Without a saved tail this is where the walk stopped: the start of the closing records,
  // including global headers that no entry follows.
  out.tail_start = tail ? tail->offset : p;
  return out;
}

}  // namespace corvexia::tar

// A compressed tar reopened at a resume point, as a journal would give it: the input is a
// 16-byte point description, the window bytes, then the archive. Built for tar.gz (a gzip point
// at a bit offset with its Deflate window) and tar.xz (a block index).
#include <cstring>

#include "archive/stream_point.h"
#include "fuzz_support.h"

using namespace corvexia;

namespace {
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const uint8_t* head = data;
  size_t window = std::min<size_t>(le(head + 4, 2) % 32769, size - 16);
  std::span<const uint8_t> archive_bytes(data + 16 + window, size - 16 - window);
  auto point = std::make_shared<archive::StreamPoint>();
  point->kind = FUZZ_XZ ? archive::StreamKind::Xz : archive::StreamKind::Gzip;
  point->member_start = head[6] & 1;
  point->tar_pos = le(head + 7, 3) * 512;
  switch ((head[6] >> 1) & 3) {
    case 0: point->at = archive::TarAt::boundary(); break;
    case 1: point->at = archive::TarAt::end(); break;
    case 2: point->at = archive::TarAt::skip(le(head + 12, 4)); break;
    default:
      point->at.tag = archive::TarAt::File;
      point->at.path = "a/b.txt";
      point->at.size = le(head + 12, 4);
      point->at.data_start = point->tar_pos;
  }
  if (FUZZ_XZ) {
    point->block = le(head + 10, 2);
  } else {
    point->window.assign(reinterpret_cast<const std::byte*>(data + 16),
                         reinterpret_cast<const std::byte*>(data + 16 + window));
    point->member_len = le(head + 10, 2);
  }
  archive::Resume resume;
  resume.bit = le(head, 4) % (archive_bytes.size() * 8 + 1);
  resume.stream = point;
  auto storage = fuzz::storage_of(archive_bytes, FUZZ_XZ ? "x.tar.xz" : "x.tar.gz");
  if (!storage) fuzz::violated("opening the scratch file", storage.error().chain());
  archive::JournalRecord journal{FUZZ_XZ ? "tar.xz" : "tar.gz", nullptr, &resume};
  auto opened = archive::open_format(*storage, &journal, std::nullopt);
  if (!opened) return 0;
  for (const auto& u : opened->units) {
    for (const auto& e : u.entries) fuzz::check_entry_path(e.path, true);
  }
  fuzz::drain(*opened);
  return 0;
}

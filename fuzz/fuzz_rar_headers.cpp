// The RAR 1.5-4.x and RAR 5 header readers over one volume held in memory, read as the first
// volume and again as a later one (whose first header may continue a file), then merged.
#include "archive/rar/rar_internal.h"
#include "fuzz_support.h"

using namespace corvexia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rar::MemorySource source(rar::Bytes(data, data + size));
  for (uint64_t index : {uint64_t(0), uint64_t(1)}) {
    rar::RarHeaders headers;
    // The present length differs from the recorded one when the volume was cut by a release.
    rar::RarVolume volume{&source, 0, size, index == 0 ? size : size / 2};
    auto r = rar::read_rar_volume_headers(volume, index, std::nullopt, headers);
    if (!r) continue;
    auto files = rar::merge_headers(headers.headers, index == 1);
    if (!files) continue;
    if (!rar::refuse_unsupported(*files)) continue;
    for (const rar::RarFile& f : *files) {
      auto entry = rar::header_to_entry(f);
      if (entry) fuzz::check_entry_path(entry->path);
    }
  }
  return 0;
}

// A RAR set held in memory, assembled and decoded behind the decoding thread. The input is cut
// into volumes before every later RAR signature, so a seed of concatenated volumes is a set.
#include <algorithm>
#include <string_view>

#include "archive/rar/rar_internal.h"
#include "fuzz_support.h"

using namespace corvexia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<rar::Bytes>(data, data + size);
  constexpr std::string_view kSignature("Rar!\x1a\x07", 6);
  std::vector<storage::Part> parts;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (parts.size() < 16) {
    size_t next = text.find(kSignature, start + 1);
    if (next == std::string_view::npos) next = size;
    parts.push_back({"set.part" + std::to_string(parts.size() + 1) + ".rar", start, next - start});
    if (next == size) break;
    start = next;
  }
  parts.back().size = size - parts.back().start;
  rar::SourceFactory factory = [bytes]() -> Result<std::unique_ptr<rar::ByteSource>> {
    return std::unique_ptr<rar::ByteSource>(new rar::MemorySource(*bytes));
  };
  auto opened = rar::assemble_rar_set(parts, size, factory, false, std::nullopt, nullptr);
  if (!opened) return 0;
  for (const auto& u : opened->units) {
    for (const auto& e : u.entries) fuzz::check_entry_path(e.path);
  }
  fuzz::drain(*opened);
  return 0;
}

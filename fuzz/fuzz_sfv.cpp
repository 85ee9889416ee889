// SFV list parsing.
#include "fuzz_support.h"
#include "archive/sfv.h"

using namespace corvexia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Names are read as UTF-8 with replacement characters, so only the line count bounds them.
  auto entries = archive::sfv::parse_sfv(text);
  if (entries.size() > size) fuzz::violated("more sfv entries than bytes", std::to_string(entries.size()));
  return 0;
}

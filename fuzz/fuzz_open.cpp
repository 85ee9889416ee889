// open_format over the input saved as a file named FUZZ_FILE_NAME (detection reads the name),
// then every unit decoded and the layout checked. Built once per format.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvexia::fuzz::open_and_drain({data, size}, FUZZ_FILE_NAME);
  return 0;
}

// The journal's JSON (with its resume record and stream point) read back, and what reads back
// written again and read to the same journal.
#include <nlohmann/json.hpp>

#include "archive/stream_point_json.h"
#include "fuzz_support.h"
#include "journal/journal.h"

using namespace corvexia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto journal = journal::parse_journal(text, "/data/a.zip.corvexia");
  if (journal) {
    auto again = journal::serialize_journal(*journal);
    if (again) {
      auto reread = journal::parse_journal(*again, "/data/a.zip.corvexia");
      if (!reread) fuzz::violated("a written journal does not read back", reread.error().chain());
      auto third = journal::serialize_journal(*reread);
      if (!third || *third != *again) fuzz::violated("a written journal reads back different", *again);
    }
  }
  auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!json.is_discarded()) (void)archive::read_stream_point(json);
  return 0;
}

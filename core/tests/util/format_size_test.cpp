/*
 * Checks size texts in steps of 1000, with one decimal from KB up and TB as the last unit: 999999
 * bytes are 999.999 KB, which rounds to 1000.0 KB.
 */
#include <gtest/gtest.h>

#include "util/format.h"

namespace corvexia::util {
namespace {

TEST(FormatSize, Table) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1536000, "1.5 MB"},
      {999999, "1000.0 KB"},  // the unit changes before rounding only
      {1000000000, "1.0 GB"},
      {2000000000000ULL, "2.0 TB"},
      {2000000000000000ULL, "2000.0 TB"},
      {UINT64_MAX, "18446744.1 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace corvexia::util

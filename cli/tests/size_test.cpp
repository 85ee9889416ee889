/*
 * Checks how a size typed by the user becomes a byte count or an error message. Two tables drive
 * the tests: one pairs accepted texts with exact byte counts, the other pairs refused texts with
 * the full message. Each row runs as its own test through parse_size, which returns either the
 * value or the error text. Units are decimal, so K is 1000, and their letters may be in either
 * case.
 */
#include "size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace corvexia::cli {
namespace {

struct Accepted {
  std::string text;
  uint64_t bytes;
};

// GoogleTest finds this overload through the namespace of the type and uses it to show the text of
// a failing row instead of its raw bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SizeAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(SizeAccepted, GivesByteCount) {
  auto got = parse_size(GetParam().text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SizeAccepted,
    ::testing::Values(
        Accepted{"2GB", 2000000000ull}, Accepted{"10GB", 10000000000ull}, Accepted{"500MB", 500000000ull},
        Accepted{"10", 10}, Accepted{"0", 0}, Accepted{"7B", 7}, Accepted{"7b", 7}, Accepted{"3K", 3000},
        Accepted{"3kb", 3000}, Accepted{"3M", 3000000}, Accepted{"3mB", 3000000}, Accepted{"3g", 3000000000ull},
        Accepted{"3T", 3000000000000ull}, Accepted{"3Tb", 3000000000000ull}, Accepted{"1.5 gb", 1500000000ull},
        Accepted{" 1.5GB ", 1500000000ull}, Accepted{"\t1.5GB\n", 1500000000ull}, Accepted{"1.5Gb", 1500000000ull},
        Accepted{"0.5k", 500}, Accepted{".5GB", 500000000ull}, Accepted{"5.", 5}, Accepted{"2.5B", 2},
        Accepted{"0.9", 0}, Accepted{"1.005KB", 1004},
        Accepted{"20000000TB", UINT64_MAX}, Accepted{"18446744TB", 18446744000000000000ull},
        Accepted{"18446744073709551616", UINT64_MAX},
        Accepted{"99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
                 "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
                 "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
                 "999999999999999999999999999999999999999999999",
                 UINT64_MAX},
        Accepted{"2\u00a0GB", 2000000000ull}, Accepted{"\u30002GB\u2003", 2000000000ull},
        Accepted{"2 \u202f GB", 2000000000ull}));

struct Refused {
  std::string text;
  std::string message;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SizeRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(SizeRefused, GivesMessage) {
  auto got = parse_size(GetParam().text);
  // If a text is accepted by mistake, the value it produced is printed.
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error(), GetParam().message);
}

// The first ending follows a quote that the row has already closed, while the second brings the
// closing quote itself.
const std::string kNotASize = " is not a valid size, such as 500MB or 2GB";
const std::string kUnknownUnit = "'. Use B, KB, MB, GB or TB";

// The first message applies when no valid number starts the text, as with a sign, a lone dot or
// 1.2.3. The second applies when a number was read but the rest is no unit: 1e3 is 1 followed by
// "e3", and 1,5GB is 1 followed by ",5GB". Outer blanks are trimmed before the text is quoted.
INSTANTIATE_TEST_SUITE_P(
    Table, SizeRefused,
    ::testing::Values(Refused{"", "''" + kNotASize}, Refused{"   ", "''" + kNotASize},
                      Refused{"GB", "'GB'" + kNotASize}, Refused{"-1GB", "'-1GB'" + kNotASize},
                      Refused{".", "'.'" + kNotASize}, Refused{" 1.2.3GB ", "'1.2.3GB'" + kNotASize},
                      Refused{"+5", "'+5'" + kNotASize}, Refused{"x1e3", "'x1e3'" + kNotASize},
                      Refused{"1e3", "unknown unit in '1e3" + kUnknownUnit},
                      Refused{"5XB", "unknown unit in '5XB" + kUnknownUnit},
                      Refused{" 10 GiB", "unknown unit in '10 GiB" + kUnknownUnit},
                      Refused{"1,5GB", "unknown unit in '1,5GB" + kUnknownUnit},
                      Refused{"5 B B", "unknown unit in '5 B B" + kUnknownUnit},
                      Refused{"5BB", "unknown unit in '5BB" + kUnknownUnit},
                      Refused{"5KiB", "unknown unit in '5KiB" + kUnknownUnit},
                      // Only ASCII letters are folded: a dotless capital I is no unit.
                      Refused{"5\u0130", "unknown unit in '5\u0130" + kUnknownUnit}));

}  // namespace
}  // namespace corvexia::cli

/*
 * Checks which names the rules of an output system refuse and which reason they give. A table
 * drives the Windows rules and loops drive the rules of other systems; the last test covers the
 * choice between them, made by a flag in name_problem_for and by the system the tests are built
 * for in name_problem.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "archive/names.h"

namespace corvexia::archive::names {
namespace {

constexpr const char* kReserved = "it is a reserved device name on Windows";
constexpr const char* kTrailing = "Windows removes a trailing dot or space from names";
constexpr const char* kCharacter = "it contains a character that Windows does not allow in names";
constexpr const char* kTooLong = "the name is longer than Windows allows";

// Builds names of an exact number of characters; the byte length is n times the length of the
// piece.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct NameCase {
  std::string name;
  std::optional<std::string> reason;
};

TEST(WindowsNameRules, Table) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  // A reserved name is compared without case, up to the first dot and without white space before
  // it: "CON .txt" is tested as "CON". Only the whole stem counts, so "CONSOLE" and "COM10" pass.
  // The length limit is 241 UTF-16 units, not bytes: 120 astral characters and an "a" make 241,
  // and 121 of them make 242. Separators are not judged here, so "a/b" passes.
  const std::vector<NameCase> cases = {
      {"con", kReserved},
      {"Con.txt", kReserved},
      {"nul.tar.gz", kReserved},
      {"CON .txt", kReserved},
      {"aux.c", kReserved},
      {"lpt9", kReserved},
      {"COM1\xE2\x80\x83.x", kReserved},  // an em space (White_Space) before the dot
      {"CON.", kReserved},               // the reserved rule comes first
      {"CONSOLE", std::nullopt},
      {"COM10", std::nullopt},
      {"COM0", std::nullopt},
      {"LPT0", std::nullopt},
      {"COM\xC2\xB9", std::nullopt},  // superscript one
      {"xCON", std::nullopt},
      {"CON_1", std::nullopt},
      {".con", std::nullopt},
      {"name.", kTrailing},
      {"name ", kTrailing},
      {".", kTrailing},
      {"..", kTrailing},
      {"a\tb", kCharacter},
      {"a:b", kCharacter},
      {"a|b", kCharacter},
      {"a\"b", kCharacter},
      {"a*b", kCharacter},
      {"a<b>", kCharacter},
      {"a?", kCharacter},
      {"a\\b", std::nullopt},
      {"a/b", std::nullopt},
      {repeat("a", 241), std::nullopt},
      {repeat("a", 242), kTooLong},
      {repeat("\xC3\xA9", 241), std::nullopt},  // 241 BMP characters, 482 bytes
      {repeat("\xC3\xA9", 242), kTooLong},
      {repeat(astral, 120) + "a", std::nullopt},  // 241 units
      {repeat(astral, 121), kTooLong},            // 242 units
      {"", std::nullopt},
      {"\xFF\xFE", std::nullopt},  // invalid UTF-8 counts as replacement characters
  };
  for (const auto& c : cases) {
    auto got = windows_name_problem(c.name);
    // An absent reason and a text are compared in one step; the view is copied to a string only
    // when there is one.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.reason)
        << "name: " << c.name;
  }
}

// A name's length is checked only where it is created, so that listing an archive never refuses it.
TEST(PosixNameRules, ForbiddenBytesButNoLength) {
  for (size_t n : {241, 242, 255, 300}) EXPECT_EQ(posix_name_problem(repeat("a", n)), std::nullopt) << n;
  EXPECT_EQ(posix_name_problem(repeat("\xE6\xBC\xA2", 85)), std::nullopt);  // 85 CJK characters, 255 bytes
  EXPECT_TRUE(posix_name_problem(std::string("a\0b", 3)).has_value());
  EXPECT_TRUE(posix_name_problem("a/b").has_value());
  // Names that only Windows refuses are fine here.
  for (const char* name : {"aux.c", "a:b", "name.", "a|b", "con"}) {
    EXPECT_EQ(posix_name_problem(name), std::nullopt) << name;
  }
}

TEST(NameRules, ChoosesTheRulesOfTheOutput) {
  // The same name under both flags: true applies the Windows rules, false those of other systems.
  EXPECT_EQ(name_problem_for("aux.c", true), std::optional<std::string_view>(kReserved));
  EXPECT_EQ(name_problem_for("aux.c", false), std::nullopt);
#ifndef _WIN32
  EXPECT_EQ(name_problem("a:b"), std::nullopt);
  // 242 units is too long for Windows, so this would differ if name_problem used those rules here.
  EXPECT_EQ(name_problem(repeat("a", 242)), name_problem_for(repeat("a", 242), false));
#endif
}

}  // namespace
}  // namespace corvexia::archive::names

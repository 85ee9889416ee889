/*
 * Pins down the JSON record readers by their exact error texts as well as their values. parse
 * keeps a document as written, repeated keys included; the scalar, record, tuple and sequence
 * readers then check a parsed value, and to_nlohmann and compact_text deal with nlohmann's types.
 * Refusing a repeated key is thus left to the record reader and the conversion. Small helpers
 * bring results to one string or result type, so that tables of cases can drive the tests.
 */
#include "util/json_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>

namespace corvexia::util::json {
namespace {

// Discards the value but keeps the error, so that readers of different types fit the one function
// type in the case table.
template <class T>
Result<void> drop(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

// Gives "(parsed)" in place of an error, so one string comparison covers success and failure
// alike.
std::string error_of(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("(parsed)") : v.error().chain();
}

TEST(JsonRecord, ParseKeepsRepeatedKeysInDocumentOrder) {
  auto v = parse(R"( {"b":1,"a":[true,null,-2,1.5],"b":"x"} )");
  ASSERT_TRUE(v) << v.error().chain();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "b");
  EXPECT_EQ(describe(o[1].second.as_array()[2]), "integer `-2`");
  EXPECT_EQ(describe(o[1].second.as_array()[3]), "floating point `1.5`");
  EXPECT_EQ(describe(o[2].second), "string \"x\"");
}

TEST(JsonRecord, ParseRefusesTrailingTextDeepNestingAndInvalidUtf8) {
  EXPECT_TRUE(error_of("{} x").starts_with("trailing characters")) << error_of("{} x");
  EXPECT_TRUE(error_of("[1] [2]").starts_with("trailing characters"));
  EXPECT_NE(error_of(""), "(parsed)");
  EXPECT_NE(error_of("\"\xff\""), "(parsed)");
  EXPECT_EQ(error_of("\"\xff\"").find('\xff'), std::string::npos);  // the bad byte is not echoed
  // One bracket more than kMaxDepth fails at that bracket, and exactly kMaxDepth parses. The
  // column is written out, so a new kMaxDepth needs a new text here.
  EXPECT_EQ(error_of(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')),
            "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(error_of(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')), "(parsed)");
  // A number beyond 64 bits is read as floating point, so a u64 reader refuses it by type.
  auto big = parse("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_float());
  EXPECT_EQ(read_u64(*parse("18446744073709551615")).value(), UINT64_MAX);
}

// An integer out of range is an "invalid value", while the wrong kind of JSON value is an "invalid
// type": for a u64, -1 is the first and 1.5 the second.
TEST(JsonRecord, ScalarReadersNameWhatTheyExpect) {
  struct Case {
    const char* text;
    std::function<Result<void>(const Value&)> read;
    const char* error;
  };
  auto u8 = [](const Value& v) -> Result<void> { return drop(read_u8(v)); };
  auto u32 = [](const Value& v) -> Result<void> { return drop(read_u32(v)); };
  auto u64 = [](const Value& v) -> Result<void> { return drop(read_u64(v)); };
  auto i64 = [](const Value& v) -> Result<void> { return drop(read_i64(v)); };
  auto boolean = [](const Value& v) -> Result<void> { return drop(read_bool(v)); };
  auto string = [](const Value& v) -> Result<void> { return drop(read_string(v)); };
  auto path = [](const Value& v) -> Result<void> { return drop(read_path(v)); };
  const Case cases[] = {
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"1.5", u64, "invalid type: floating point `1.5`, expected u64"},
      {"\"7\"", u64, "invalid type: string \"7\", expected u64"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"1", boolean, "invalid type: integer `1`, expected a boolean"},
      {"null", string, "invalid type: null, expected a string"},
      {"[]", path, "invalid type: sequence, expected path string"},
      {"{}", path, "invalid type: map, expected path string"},
      {"true", path, "invalid type: boolean `true`, expected path string"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = c.read(*v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain(), c.error) << c.text;
  }
  EXPECT_EQ(read_u32(*parse("4294967295")).value(), 4294967295u);
  EXPECT_EQ(read_i64(*parse("-9223372036854775808")).value(), INT64_MIN);
}

// A record of three fields: a, b required; c optional.
struct Abc {
  // The 99 shows that c was absent: when the reader stores nothing, it stays in place.
  uint64_t a = 0, b = 0, c = 99;
};

Result<Abc> read_abc(std::string_view text, Presence c_presence = Presence::Optional) {
  const std::array<Field, 3> fields{{{"a"}, {"b"}, {"c", c_presence}}};
  auto v = CVX_TRY(parse(text));
  Abc out;
  // The index is the field's place in the table, not in the document, so "b" gives 1 even where it
  // comes first. The inner CVX_TRY returns from the lambda, the outer one from read_abc.
  CVX_TRY(read_record(v, {"struct Abc", fields}, [&](size_t i, const Value& f) -> Result<void> {
    (i == 0 ? out.a : i == 1 ? out.b : out.c) = CVX_TRY(read_u64(f));
    return {};
  }));
  return out;
}

TEST(JsonRecord, RecordsFromObjectsAndArrays) {
  // The unknown key zz is passed over, and the repeated key inside it does no harm.
  auto r = read_abc(R"({"zz":{"q":1,"q":2},"b":2,"a":1})");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->a, 1u);
  EXPECT_EQ(r->b, 2u);
  EXPECT_EQ(r->c, 99u);
  r = read_abc("[1,2,3]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->c, 3u);
  EXPECT_TRUE(read_abc("[1,2]"));

  struct Case {
    const char* text;
    Presence c;
    const char* error;
  };
  // Optional lets c be absent from both forms, ObjectOptional only from an object: [1,2] fails
  // with it here, while {"a":1,"b":2} passes at the end. Where several fields are missing, as in
  // {"c":1}, the first in the table is named.
  const Case cases[] = {
      {R"({"a":1,"a":2,"b":3})", Presence::Optional, "duplicate field `a`"},
      {R"({"c":1})", Presence::Optional, "missing field `a`"},
      {R"({"a":1})", Presence::Optional, "missing field `b`"},
      {"[1]", Presence::Optional, "invalid length 1, expected struct Abc with 3 elements"},
      {"[1,2]", Presence::ObjectOptional, "invalid length 2, expected struct Abc with 3 elements"},
      {"[1,2,3,4]", Presence::Optional, "trailing characters"},
      {"null", Presence::Optional, "invalid type: null, expected struct Abc"},
      {"\"x\"", Presence::Optional, "invalid type: string \"x\", expected struct Abc"},
      // Errors come in document order: the bad value before the later duplicate.
      {R"({"a":"x","a":1})", Presence::Optional, "invalid type: string \"x\", expected u64"},
  };
  for (const auto& c : cases) {
    auto bad = read_abc(c.text, c.c);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().chain(), c.error) << c.text;
  }
  EXPECT_TRUE(read_abc(R"({"a":1,"b":2})", Presence::ObjectOptional));
}

TEST(JsonRecord, TuplesAndSequences) {
  auto t = [](const char* text) {
    auto v = parse(text);
    auto r = read_tuple(*v, 2, "a tuple of size 2");
    return r ? std::string("ok") : r.error().chain();
  };
  EXPECT_EQ(t("[1,2]"), "ok");
  EXPECT_EQ(t("[1]"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(t("[1,2,3]"), "trailing characters");
  EXPECT_EQ(t("{}"), "invalid type: map, expected a tuple of size 2");
  // null does not count as an empty sequence. The callback accepts any element, so the refusal
  // comes from read_sequence itself.
  auto s = read_sequence(*parse("null"), [](const Value&) -> Result<void> { return {}; });
  EXPECT_EQ(s.error().chain(), "invalid type: null, expected a sequence");
}

TEST(JsonRecord, ConversionRefusesRepeatedKeysAnywhere) {
  auto ok = to_nlohmann(*parse(R"({"a":[{"b":1}],"c":null})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"a":[{"b":1}],"c":null})");
  // The repeat sits in an object inside an array, so the check has to reach nested values.
  auto dup = to_nlohmann(*parse(R"({"a":[{"b":1,"b":2}]})"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().chain(), "duplicate field `b`");
}

TEST(JsonRecord, CompactTextEscapesAndRefusesInvalidUtf8) {
  // ordered_json keeps z before a, where the plain json type would sort them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["z"] = std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9");
  j["a"] = nlohmann::ordered_json::array({UINT64_MAX, false, nullptr});
  EXPECT_EQ(compact_text(j).value(),
            "{\"z\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\",\"a\":[18446744073709551615,false,null]}");
  j["bad"] = std::string("a\xff");
  auto bad = compact_text(j);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace corvexia::util::json

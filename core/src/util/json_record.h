// Strict reading of records from JSON, and the compact JSON text the state files are written in.
//
// Text is parsed into a Value tree whose objects keep their members in document order with
// repeated keys intact, so a record reader can refuse a key given twice while a key it does not
// know is skipped whatever its value holds. Records are read by field tables: an object (keys in
// any order) or an array of the field values in table order. The error texts are the journal's:
// "duplicate field `{}`", "missing field `{}`", "invalid type: {}, expected {}",
// "invalid value: {}, expected {}", "invalid length {}, expected {}", "trailing characters".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace corvexia::util::json {

namespace fs = std::filesystem;

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // document order, repeated keys kept

class Value {
 public:
  Value() = default;
  explicit Value(bool b) : v_(b) {}
  explicit Value(uint64_t u) : v_(u) {}
  explicit Value(int64_t i) : v_(i) {}
  explicit Value(double d) : v_(d) {}
  explicit Value(std::string s) : v_(std::make_unique<std::string>(std::move(s))) {}
  explicit Value(Array a) : v_(std::make_unique<Array>(std::move(a))) {}
  explicit Value(Object o) : v_(std::make_unique<Object>(std::move(o))) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_unsigned() const { return std::holds_alternative<uint64_t>(v_); }
  // A negative integer (non-negative ones are unsigned).
  bool is_signed() const { return std::holds_alternative<int64_t>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::unique_ptr<std::string>>(v_); }
  bool is_array() const { return std::holds_alternative<std::unique_ptr<Array>>(v_); }
  bool is_object() const { return std::holds_alternative<std::unique_ptr<Object>>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(v_); }
  int64_t as_signed() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return *std::get<std::unique_ptr<std::string>>(v_); }
  const Array& as_array() const { return *std::get<std::unique_ptr<Array>>(v_); }
  const Object& as_object() const { return *std::get<std::unique_ptr<Object>>(v_); }
  Array& as_array() { return *std::get<std::unique_ptr<Array>>(v_); }
  Object& as_object() { return *std::get<std::unique_ptr<Object>>(v_); }

 private:
  // Small (16 bytes), so that a long array of numbers stays compact in memory.
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::unique_ptr<std::string>,
               std::unique_ptr<Array>, std::unique_ptr<Object>>
      v_;
};

// Deepest nesting of arrays and objects that parse accepts.
inline constexpr size_t kMaxDepth = 128;

// One JSON value with optional whitespace around it and nothing else. Strings must be valid
// UTF-8. Integers beyond the 64-bit ranges are read as floating point. A text that is not such
// a value fails with the reason and " at line {} column {}" where reading stopped.
Result<Value> parse(std::string_view text);

// Where reading stood, relative to a value, when an error about it arose: at its first
// character, just past that character, at its end, or at the end of the key it is given under.
enum class Spot : uint8_t { Start, AfterStart, End, KeyEnd };

// An error about one value of a parsed tree. The tree keeps no positions: with_position reads
// the text again, only when the error is reported, to find where the value lies.
class ValueError final : public MessageError {
 public:
  ValueError(std::string text, const Value* value, Spot spot)
      : MessageError(std::move(text)), value_(value), spot_(spot) {}
  const Value* value() const { return value_; }
  Spot spot() const { return spot_; }

 private:
  const Value* value_;
  Spot spot_;
};

// The error, shown with its whole chain, as an error about value.
Error at_value(const Error& error, const Value& value, Spot spot);
// An error about a value of root, which was parsed from text, gets " at line {} column {}" of
// where reading stood; any other error is returned as it is.
Error with_position(Error error, const Value& root, std::string_view text);

// How a value is named in type and value errors: "null", "boolean `true`", "integer `7`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error trailing_characters();

// Scalars, each named in errors as the record tables name them.
Result<uint64_t> read_u64(const Value& value);
Result<uint32_t> read_u32(const Value& value);
Result<uint8_t> read_u8(const Value& value);
Result<int64_t> read_i64(const Value& value);
Result<bool> read_bool(const Value& value);
Result<std::string> read_string(const Value& value);  // "a string"
Result<fs::path> read_path(const Value& value);       // "path string"

// Calls each(element) for every element of an array ("a sequence").
Result<void> read_sequence(const Value& value, const std::function<Result<void>(const Value&)>& each);
// The n elements of a fixed-size array, named `expected` (for example "a tuple of size 2").
Result<std::span<const Value>> read_tuple(const Value& value, size_t n, std::string_view expected);

enum class Presence : uint8_t {
  Required,        // must be given, in either form
  Optional,        // may be left out of an object, and off the end of an array
  ObjectOptional,  // may be left out of an object; an array must still hold it
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

struct Record {
  std::string_view name;  // as errors name it: "struct Resume", "struct variant TarAt::File"
  std::span<const Field> fields;
};

// Reads a record given as an object or as an array of its field values in order, calling
// read(field index, value) for every field present, in document order. In an object, unknown
// keys are skipped, a repeated known key is refused when it is met, and after the object the
// first absent required field is named. An array must hold every field up to the last one
// that is not Optional ("invalid length {}, expected {} with {} elements" naming the index of
// the first one missing) and at most one value per field. Absent fields are not reported: the
// caller keeps its defaults.
Result<void> read_record(const Value& value, const Record& record,
                         const std::function<Result<void>(size_t, const Value&)>& read);

// The same value as an nlohmann tree, for readers written against that library; a key repeated
// anywhere inside is refused.
Result<nlohmann::ordered_json> to_nlohmann(const Value& value);

// The text every state file that holds a path refuses to write when a path is not valid UTF-8.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// Compact JSON text (no whitespace, keys in insertion order, escapes as JSON requires with
// lower-case hexadecimal, every other character as its UTF-8 bytes). A string that is not
// valid UTF-8 fails with kInvalidPathText.
Result<std::string> compact_text(const nlohmann::ordered_json& json);

// A path's text as it goes into JSON (its native bytes; validity is checked when written).
inline std::string path_text(const fs::path& path) { return path.native(); }

}  // namespace corvexia::util::json

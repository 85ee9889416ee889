/*
 * Turns JSON text into a Value tree, then checks parts of that tree and hands them out as typed
 * results. parse drives nlohmann's event parser, whose events TreeBuilder assembles on an explicit
 * stack. The read functions walk the tree and fail with a ValueError holding a pointer to the
 * value at fault and a Spot. with_position later turns that pointer into a document-order index
 * through index_of, and PlaceFinder scans the text again to turn the index into byte offsets. The
 * same tree object and text must therefore still exist, unmoved and unchanged, when an error gets
 * its position.
 */
#include "util/json_record.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

namespace corvexia::util::json {

namespace {

// " at line {} column {}" of a byte offset into text: lines count from 1, columns count the
// bytes before the offset on its line.
std::string position_text(std::string_view text, size_t offset) {
  // An offset past the end counts as the end of the text, which keeps substr in range.
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t newline = before.rfind('\n');
  const size_t column = newline == std::string_view::npos ? offset : offset - newline - 1;
  return fmt::format(" at line {} column {}", line, column);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Just past the bracket that opens one level deeper than kMaxDepth, outside strings.
size_t too_deep_at(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The offset is one past the bracket, so the column counts the bracket too.
      if (++depth > kMaxDepth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// Builds a Value tree from the parser's events without recursion; nesting is bounded.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(std::string_view text) : text_(text) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(json::number_integer_t i) {
    // Zero arriving as a signed integer, as from "-0", is stored unsigned. This keeps the rule
    // that a signed Value is negative, on which read_unsigned relies when it refuses signed
    // values.
    return i >= 0 ? add(Value(static_cast<uint64_t>(i))) : add(Value(static_cast<int64_t>(i)));
  }
  bool number_unsigned(json::number_unsigned_t u) { return add(Value(static_cast<uint64_t>(u))); }
  bool number_float(json::number_float_t d, const json::string_t&) {
    return add(Value(static_cast<double>(d)));
  }
  bool string(json::string_t& s) { return add(Value(std::move(s))); }
  bool binary(json::binary_t&) { return add(Value()); }  // JSON text never holds binary

  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool key(json::string_t& k) {
    // The key waits in the object's own frame until add stores its value. A nested container gets
    // a frame above this one, so its keys cannot overwrite the waiting key.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The first error wins, so a later report cannot replace the depth error set by open.
    if (error) return false;
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..." keeps
    // only its reason; the position is written the way every reading error gives it.
    static const std::regex kPrefix(
        R"(^\[json\.exception\.[a-z_]+\.[0-9]+\] (parse error( at line [0-9]+, column [0-9]+)?: )?)");
    what = std::regex_replace(what, kPrefix, "", std::regex_constants::format_first_only);
    // The echo of the input that follows can hold any bytes; the position says enough.
    if (auto pos = what.find("; last read: "); pos != std::string::npos) what.erase(pos);
    // Once the root is complete, only text after it can make the parser fail: "1 x" gives
    // "trailing characters" whatever reason the parser had.
    if (done) what = "trailing characters";
    error = Error::msg(what + position_text(text_, position));
    return false;
  }

  // Set at most once; parse looks at it before it looks at root.
  std::optional<Error> error;
  Value root;
  // True once root holds a complete value. A null root alone could not tell the text "null" from a
  // text with no value.
  bool done = false;

 private:
  // A view used only to work out error positions; the text must outlive the builder.
  std::string_view text_;
  struct Frame {
    Value value;
    std::string key;
  };

  bool open(Value container) {
    // The stack size is the number of containers now open, so this refuses the next one before it
    // is pushed. The limit also bounds the recursive functions that walk the tree later.
    if (stack_.size() >= kMaxDepth) {
      error = Error::msg("recursion limit exceeded" + position_text(text_, too_deep_at(text_)));
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    // The container is moved out before its frame is popped, since popping destroys what the frame
    // holds. It then joins its parent, or becomes the root, through add like a scalar.
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(v));
  }

  bool add(Value v) {
    // No open container means that this value is the whole document.
    if (stack_.empty()) {
      root = std::move(v);
      done = true;
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.as_array().push_back(std::move(v));
    } else {
      // Members are appended without looking for an equal key, which leaves repeated keys for
      // read_record and to_nlohmann to refuse.
      top.value.as_object().emplace_back(std::move(top.key), std::move(v));
      // A moved-from string has an unspecified value, so it is cleared before the next member.
      top.key.clear();
    }
    return true;
  }

  // The open containers, outermost first; the last one receives the next value.
  std::vector<Frame> stack_;
};

// A string as a debugging view shows it: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Bytes are taken as unsigned so that those of multi-byte UTF-8 characters are not negative:
  // they fail the test for control characters and are copied as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  std::string t = fmt::format("{}", d);
  // Keeps a whole number recognisable as floating point: 2.0 prints as "2" and becomes "2.0",
  // while "1e+30" and "1.5" stay as they are. Infinities and NaN get no suffix.
  if (std::isfinite(d) && t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

// Tells a number out of range from a value of the wrong type. With max 255, both 256 and -1 are
// invalid values, while 1.0 is an invalid type because a floating point value is not converted
// even when it is whole.
Result<uint64_t> read_unsigned(const Value& value, uint64_t max, std::string_view expected) {
  if (value.is_unsigned()) {
    if (value.as_unsigned() > max) return fail(invalid_value(value, expected));
    return value.as_unsigned();
  }
  if (value.is_signed()) return fail(invalid_value(value, expected));
  return fail(invalid_type(value, expected));
}

std::string length_text(const Record& record) {
  return fmt::format("{} with {} element{}", record.name, record.fields.size(),
                     record.fields.size() == 1 ? "" : "s");
}

}  // namespace

Result<Value> parse(std::string_view text) {
  TreeBuilder builder(text);
  // The final true makes the parser insist on the end of input after the value, which is what
  // reports trailing characters.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  // The builder's own error comes first, as it holds the reason and position; the next check
  // covers a parser that stops without one.
  if (builder.error) return fail(*builder.error);
  if (!ok || !builder.done) return fail("unexpected end of input" + position_text(text, text.size()));
  // A Value owns its contents through unique_ptr and cannot be copied, so the tree is moved out of
  // the builder.
  return std::move(builder.root);
}

namespace {

// Where one value lies in the text it was parsed from.
struct Place {
  // Byte offsets into the text, with end just past the value's last byte.
  size_t start = 0;
  size_t end = 0;
  size_t key_end = 0;  // for an object's member, the end of its key
};

// The place of a value in document order (the root is 0), read from text that parse accepted.
class PlaceFinder {
 public:
  // The index must come from index_of on the tree of this same text, as both count a container
  // before its contents and leave keys out. In {"a":[1,2],"b":3} the object is 0, the array 1, its
  // elements 2 and 3, and the last number 4.
  PlaceFinder(std::string_view text, size_t target) : text_(text), target_(target) {}

  // Good for one call, since the position and count are not reset.
  std::optional<Place> find() {
    value(0);
    return found_;
  }

 private:
  void spaces() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  void string() {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }
  // True once the target's place is known.
  bool value(size_t key_end) {
    spaces();
    // Returning true at the end of the text makes the outer calls stop as well. found_ stays
    // empty, and the caller sees that no place was found.
    if (pos_ >= text_.size()) return true;
    // The index is taken before the contents are visited, because they advance count_ further.
    const size_t index = count_++;
    const size_t start = pos_;
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      spaces();
      // An empty container needs its own case: otherwise value would take the closing bracket for
      // an element and count it, shifting each later index.
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
      } else {
        while (pos_ < text_.size()) {
          size_t member_key_end = 0;
          if (c == '{') {
            spaces();
            string();
            member_key_end = pos_;
            spaces();
            ++pos_;  // the colon
          }
          if (value(member_key_end)) return true;
          spaces();
          // Consumes one byte, either the closing bracket, which ends the loop, or the comma
          // before the next element.
          if (pos_ >= text_.size() || text_[pos_++] == close) break;  // else a comma
        }
      }
    } else if (c == '"') {
      string();
    } else {
      // A number, true, false or null has no closing mark, so it runs up to whitespace, a comma or
      // a closing bracket.
      while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != ']' &&
             text_[pos_] != '}')
        ++pos_;
    }
    // Compared only after the contents are passed, since the end of a container is not known
    // earlier.
    if (index != target_) return false;
    found_ = Place{start, std::min(pos_, text_.size()), key_end};
    return true;
  }

  std::string_view text_;
  size_t target_;
  size_t pos_ = 0;
  size_t count_ = 0;
  std::optional<Place> found_;
};

// The index of target among the values of root in document order.
bool index_of(const Value& value, const Value* target, size_t& index) {
  // Compares addresses, not contents, so equal values elsewhere in the tree do not match. When it
  // returns true, index is the number of values before the target.
  if (&value == target) return true;
  ++index;
  if (value.is_array()) {
    for (const Value& element : value.as_array()) {
      if (index_of(element, target, index)) return true;
    }
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      if (index_of(member.second, target, index)) return true;
    }
  }
  return false;
}

}  // namespace

Error at_value(const Error& error, const Value& value, Spot spot) {
  // Flattens the error's chain into one text. The value is kept as a pointer, so the tree has to
  // outlive any use of it.
  return Error::make<ValueError>(error.chain(), &value, spot);
}

Error with_position(Error error, const Value& root, std::string_view text) {
  const auto* located = dynamic_cast<const ValueError*>(&error.node());
  // Errors that are not about a value, or are about a value outside root, pass through unchanged.
  if (located == nullptr) return error;
  size_t index = 0;
  if (!index_of(root, located->value(), index)) return error;
  const std::optional<Place> place = PlaceFinder(text, index).find();
  if (!place) return error;
  size_t offset = place->end;
  switch (located->spot()) {
    case Spot::Start: offset = place->start; break;
    case Spot::AfterStart: offset = place->start + 1; break;
    case Spot::End: offset = place->end; break;
    // Only an object's member has a key end: the second key in {"a":1,"a":2} ends at offset 10,
    // which gives column 10.
    case Spot::KeyEnd: offset = place->key_end; break;
  }
  return Error::msg(located->text() + position_text(text, offset));
}

std::string describe(const Value& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return fmt::format("boolean `{}`", value.as_bool());
  if (value.is_unsigned()) return fmt::format("integer `{}`", value.as_unsigned());
  if (value.is_signed()) return fmt::format("integer `{}`", value.as_signed());
  if (value.is_float()) return fmt::format("floating point `{}`", float_text(value.as_float()));
  if (value.is_string()) return "string " + debug_quoted(value.as_string());
  if (value.is_array()) return "sequence";
  return "map";
}

// A reader meets a wrong scalar once it has read it, a wrong array or object at its bracket.
Error invalid_type(const Value& found, std::string_view expected) {
  return Error::make<ValueError>(fmt::format("invalid type: {}, expected {}", describe(found), expected), &found,
                                 found.is_array() || found.is_object() ? Spot::Start : Spot::End);
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error::make<ValueError>(fmt::format("invalid value: {}, expected {}", describe(found), expected), &found,
                                 Spot::End);
}

// Like the three functions below, this makes an error that knows no value. Callers here wrap it
// with at_value, without which with_position could add no position.
Error invalid_length(size_t length, std::string_view expected) {
  return Error::fmt("invalid length {}, expected {}", length, expected);
}

Error missing_field(std::string_view name) { return Error::fmt("missing field `{}`", name); }
Error duplicate_field(std::string_view name) { return Error::fmt("duplicate field `{}`", name); }
Error trailing_characters() { return Error::msg("trailing characters"); }

Result<uint64_t> read_u64(const Value& value) {
  return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<uint32_t> read_u32(const Value& value) {
  // The limit is checked before the cast, so no high bits are lost.
  return static_cast<uint32_t>(CVX_TRY(read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32")));
}

Result<uint8_t> read_u8(const Value& value) {
  return static_cast<uint8_t>(CVX_TRY(read_unsigned(value, 255, "u8")));
}

Result<int64_t> read_i64(const Value& value) {
  if (value.is_signed()) return value.as_signed();
  if (value.is_unsigned()) {
    // Non-negative integers are stored unsigned and can exceed the signed range:
    // 9223372036854775807 is accepted, one more is refused.
    if (value.as_unsigned() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(invalid_value(value, "i64"));
    }
    return static_cast<int64_t>(value.as_unsigned());
  }
  return fail(invalid_type(value, "i64"));
}

Result<bool> read_bool(const Value& value) {
  if (!value.is_bool()) return fail(invalid_type(value, "a boolean"));
  return value.as_bool();
}

Result<std::string> read_string(const Value& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.as_string();
}

Result<fs::path> read_path(const Value& value) {
  if (!value.is_string()) return fail(invalid_type(value, "path string"));
  return fs::path(value.as_string());
}

Result<void> read_sequence(const Value& value, const std::function<Result<void>(const Value&)>& each) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  for (const Value& element : value.as_array()) CVX_TRY(each(element));
  return {};
}

// The span points into value's own array, so it is valid only while value lives.
Result<std::span<const Value>> read_tuple(const Value& value, size_t n, std::string_view expected) {
  if (!value.is_array()) return fail(invalid_type(value, expected));
  const Array& items = value.as_array();
  if (items.size() < n) return fail(at_value(invalid_length(items.size(), expected), value, Spot::End));
  // The error is about the first surplus element: for [1,2,3] with n = 2 that is the 3 at offset
  // 5, and the spot just past its first character gives column 6.
  if (items.size() > n) return fail(at_value(trailing_characters(), items[n], Spot::AfterStart));
  return std::span<const Value>(items);
}

// read may already have run for some fields when a later one fails, so a caller has to expect a
// partly filled result on error.
Result<void> read_record(const Value& value, const Record& record,
                         const std::function<Result<void>(size_t, const Value&)>& read) {
  const auto& fields = record.fields;
  if (value.is_array()) {
    const Array& items = value.as_array();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        CVX_TRY(read(i, items[i]));
      } else if (fields[i].presence != Presence::Optional) {
        // The length reported is the index of the missing field, not the array's size. With a
        // Required, an Optional and an ObjectOptional field, an array of one passes index 1 and
        // fails at index 2 with "invalid length 2".
        return fail(at_value(invalid_length(i, length_text(record)), value, Spot::End));
      }
    }
    // Checked after the fields are read, so an error within a known field is reported before
    // surplus elements are.
    if (items.size() > fields.size()) {
      return fail(at_value(trailing_characters(), items[fields.size()], Spot::AfterStart));
    }
    return {};
  }
  if (!value.is_object()) return fail(invalid_type(value, record.name));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : value.as_object()) {
    size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) continue;  // a key this record does not know
    // Tested before read is called, so read never sees the same field twice.
    if (seen[i]) return fail(at_value(duplicate_field(key), member, Spot::KeyEnd));
    // Being present is what counts: a member whose value is null is marked too, and read decides
    // whether to accept it.
    seen[i] = true;
    CVX_TRY(read(i, member));
  }
  // Fields are checked in table order, so with several missing the first in the table is named,
  // whatever the order of the keys.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) {
      return fail(at_value(missing_field(fields[i].name), value, Spot::End));
    }
  }
  return {};
}

Result<nlohmann::ordered_json> to_nlohmann(const Value& value) {
  using oj = nlohmann::ordered_json;
  if (value.is_null()) return oj(nullptr);
  if (value.is_bool()) return oj(value.as_bool());
  if (value.is_unsigned()) return oj(value.as_unsigned());
  if (value.is_signed()) return oj(value.as_signed());
  if (value.is_float()) return oj(value.as_float());
  if (value.is_string()) return oj(value.as_string());
  // Nesting is bounded by parse, so the recursion is too.
  if (value.is_array()) {
    oj out = oj::array();
    for (const Value& v : value.as_array()) out.push_back(CVX_TRY(to_nlohmann(v)));
    return out;
  }
  oj out = oj::object();
  for (const auto& [key, member] : value.as_object()) {
    // Assigning through out[key] would silently replace the earlier value, so a repeat is refused
    // first. The recursion applies this at each depth, including to keys that read_record would
    // skip.
    if (out.contains(key)) return fail(at_value(duplicate_field(key), member, Spot::KeyEnd));
    out[key] = CVX_TRY(to_nlohmann(member));
  }
  return out;
}

Result<std::string> compact_text(const nlohmann::ordered_json& json) {
  try {
    // The arguments ask for no indentation and for non-ASCII characters unescaped. The strict
    // handler throws on invalid UTF-8, which the catch turns into a failed Result.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return fail(std::string(kInvalidPathText));
  }
}

}  // namespace corvexia::util::json

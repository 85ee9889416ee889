// The JSON form of a StreamPoint inside the journal's Resume record. Works with nlohmann::json
// and nlohmann::ordered_json (the journal keeps its keys in order, so it uses the latter).
//
// Written: `kind` only for an xz point ("xz"); `member_start`, `member_crc`, `member_len` and
// `window` (lower-case hexadecimal) always; `block` only when not 0; `tar_pos` and `at` always;
// `globals` (hexadecimal) only when pax global records are in force.
// `at` is "boundary", "end", {"file":{path,size,mode,mtime,data_start}} or {"skip":{"left":n}}.
// Read: objects or arrays of the fields in order, with the defaults and refusal texts of the
// journal's records.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "archive/stream_point.h"
#include "archive/targz/targz.h"
#include "util/error.h"

namespace corvexia::archive {

namespace stream_point_json {

// How a JSON value is named in a type error ("invalid type: {}, expected {}").
template <class Json>
std::string describe(const Json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return fmt::format("boolean `{}`", j.template get<bool>());
  if (j.is_number_unsigned()) return fmt::format("integer `{}`", j.template get<uint64_t>());
  if (j.is_number_integer()) return fmt::format("integer `{}`", j.template get<int64_t>());
  if (j.is_number_float()) return fmt::format("floating point `{}`", j.template get<double>());
  if (j.is_string()) return fmt::format("string \"{}\"", j.template get<std::string>());
  if (j.is_array()) return "sequence";
  return "map";
}

inline Error type_error(const std::string& found, std::string_view expected) {
  return Error::fmt("invalid type: {}, expected {}", found, expected);
}

// An unsigned integer of at most max, named `expected` in errors.
template <class Json>
Result<uint64_t> read_unsigned(const Json& j, uint64_t max, std::string_view expected) {
  if (j.is_number_unsigned()) {
    const auto v = j.template get<uint64_t>();
    if (v > max) return fail(Error::fmt("invalid value: integer `{}`, expected {}", v, expected));
    return v;
  }
  if (j.is_number_integer()) return fail(Error::fmt("invalid value: integer `{}`, expected {}", j.template get<int64_t>(), expected));
  return fail(type_error(describe(j), expected));
}

template <class Json>
Result<int64_t> read_signed(const Json& j) {
  if (j.is_number_unsigned()) {
    const auto v = j.template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(Error::fmt("invalid value: integer `{}`, expected i64", v));
    return static_cast<int64_t>(v);
  }
  if (j.is_number_integer()) return j.template get<int64_t>();
  return fail(type_error(describe(j), "i64"));
}

template <class Json>
Result<std::string> read_string(const Json& j) {
  if (!j.is_string()) return fail(type_error(describe(j), "a string"));
  return j.template get<std::string>();
}

// The fields of a record given as an object or an array: one slot per field, in order. Missing
// required fields are refused as the journal's records refuse them.
template <class Json>
Result<std::vector<const Json*>> record_fields(const Json& j, const std::vector<std::string>& names,
                                               const std::vector<size_t>& required, std::string_view record,
                                               std::string_view expected_count) {
  std::vector<const Json*> slots(names.size(), nullptr);
  if (j.is_object()) {
    for (size_t i = 0; i < names.size(); ++i)
      if (auto it = j.find(names[i]); it != j.end()) slots[i] = &*it;
    for (size_t r : required)
      if (!slots[r]) return fail(Error::fmt("missing field `{}`", names[r]));
    return slots;
  }
  if (j.is_array()) {
    if (j.size() > names.size()) return fail("trailing characters");
    for (size_t i = 0; i < j.size(); ++i) slots[i] = &j[i];
    for (size_t r : required)
      if (r >= j.size()) return fail(Error::fmt("invalid length {}, expected {}", r, expected_count));
    return slots;
  }
  return fail(type_error(describe(j), record));
}

template <class Json>
Result<TarAt> read_tar_at(const Json& j) {
  static const char* kVariants = "expected one of `boundary`, `file`, `skip`, `end`";
  if (j.is_string()) {
    const auto name = j.template get<std::string>();
    if (name == "boundary") return TarAt::boundary();
    if (name == "end") return TarAt::end();
    if (name == "file" || name == "skip") return fail(type_error("unit variant", "struct variant"));
    return fail(Error::fmt("unknown variant `{}`, {}", name, kVariants));
  }
  if (!j.is_object() || j.size() != 1) return fail("expected value");
  // Through an iterator that outlives the names: items() hands out a temporary proxy.
  const auto it = j.begin();
  const std::string& name = it.key();
  const auto& value = it.value();
  if (name == "boundary" || name == "end") {
    if (!value.is_null()) return fail(type_error(describe(value), "unit variant"));
    return name == "end" ? TarAt::end() : TarAt::boundary();
  }
  if (name == "file") {
    if (!value.is_object() && !value.is_array())
      return fail(type_error(describe(value), "struct variant TarAt::File"));
    auto f = CVX_TRY(record_fields(value, {"path", "size", "mode", "mtime", "data_start"}, {0, 1, 4},
                                   "struct variant TarAt::File", "struct variant TarAt::File with 5 elements"));
    TarAt at;
    at.tag = TarAt::File;
    at.path = CVX_TRY(read_string(*f[0]));
    at.size = CVX_TRY(read_unsigned(*f[1], UINT64_MAX, "u64"));
    if (f[2] && !f[2]->is_null()) at.mode = static_cast<uint32_t>(CVX_TRY(read_unsigned(*f[2], UINT32_MAX, "u32")));
    if (f[3] && !f[3]->is_null()) at.mtime = CVX_TRY(read_signed(*f[3]));
    at.data_start = CVX_TRY(read_unsigned(*f[4], UINT64_MAX, "u64"));
    return at;
  }
  if (name == "skip") {
    if (!value.is_object() && !value.is_array())
      return fail(type_error(describe(value), "struct variant TarAt::Skip"));
    auto f = CVX_TRY(record_fields(value, {"left"}, {0}, "struct variant TarAt::Skip",
                                   "struct variant TarAt::Skip with 1 element"));
    return TarAt::skip(CVX_TRY(read_unsigned(*f[0], UINT64_MAX, "u64")));
  }
  return fail(Error::fmt("unknown variant `{}`, {}", name, kVariants));
}

template <class Json>
Result<StreamKind> read_kind(const Json& j) {
  std::string name;
  if (j.is_string()) {
    name = j.template get<std::string>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    name = j.begin().key();
  } else {
    return fail("expected value");
  }
  if (name == "gzip") return StreamKind::Gzip;
  if (name == "xz") return StreamKind::Xz;
  return fail(Error::fmt("unknown variant `{}`, expected `gzip` or `xz`", name));
}

}  // namespace stream_point_json

template <class Json>
Json tar_at_to_json(const TarAt& at) {
  switch (at.tag) {
    case TarAt::Boundary: return Json("boundary");
    case TarAt::End: return Json("end");
    case TarAt::Skip: {
      Json inner = Json::object();
      inner["left"] = at.left;
      Json j = Json::object();
      j["skip"] = std::move(inner);
      return j;
    }
    case TarAt::File: break;
  }
  Json inner = Json::object();
  inner["path"] = at.path;
  inner["size"] = at.size;
  inner["mode"] = at.mode ? Json(*at.mode) : Json(nullptr);
  inner["mtime"] = at.mtime ? Json(*at.mtime) : Json(nullptr);
  inner["data_start"] = at.data_start;
  Json j = Json::object();
  j["file"] = std::move(inner);
  return j;
}

template <class Json>
void to_json(Json& j, const StreamPoint& p) {
  j = Json::object();
  if (p.kind == StreamKind::Xz) j["kind"] = "xz";
  j["member_start"] = p.member_start;
  j["member_crc"] = p.member_crc;
  j["member_len"] = p.member_len;
  j["window"] = targz::serialize_hex(p.window);
  if (p.block != 0) j["block"] = p.block;
  j["tar_pos"] = p.tar_pos;
  j["at"] = tar_at_to_json<Json>(p.at);
  // Record text need not be UTF-8, so it is kept as hexadecimal.
  if (!p.tar_globals.empty()) j["globals"] = targz::serialize_hex(std::as_bytes(std::span(p.tar_globals)));
}

// Reads a StreamPoint from its JSON value; errors carry the journal's texts.
template <class Json>
Result<StreamPoint> read_stream_point(const Json& j) {
  using namespace stream_point_json;
  auto f = CVX_TRY(record_fields(j, {"kind", "member_start", "member_crc", "member_len", "window", "block", "tar_pos", "at",
                                     "globals"},
                                 {6, 7}, "struct StreamPoint", "struct StreamPoint with 8 elements"));
  StreamPoint p;
  if (f[0]) p.kind = CVX_TRY(read_kind(*f[0]));
  if (f[1]) {
    if (!f[1]->is_boolean()) return fail(type_error(describe(*f[1]), "a boolean"));
    p.member_start = f[1]->template get<bool>();
  }
  if (f[2]) p.member_crc = static_cast<uint32_t>(CVX_TRY(read_unsigned(*f[2], UINT32_MAX, "u32")));
  if (f[3]) p.member_len = CVX_TRY(read_unsigned(*f[3], UINT64_MAX, "u64"));
  if (f[4]) p.window = CVX_TRY(targz::deserialize_hex(CVX_TRY(read_string(*f[4]))));
  if (f[5]) p.block = CVX_TRY(read_unsigned(*f[5], UINT64_MAX, "u64"));
  p.tar_pos = CVX_TRY(read_unsigned(*f[6], UINT64_MAX, "u64"));
  p.at = CVX_TRY(read_tar_at(*f[7]));
  if (f[8]) {
    const auto bytes = CVX_TRY(targz::deserialize_hex(CVX_TRY(read_string(*f[8]))));
    p.tar_globals.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return p;
}

}  // namespace corvexia::archive

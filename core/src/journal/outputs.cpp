/*
 * Finds the user's state folder from the environment and keeps there a small JSON record for an
 * archive, under a name made from a checksum of the archive's path. Writing turns the two paths
 * into text, creates the folders and replaces the file atomically. Because different paths can
 * share a checksum, reading and removal compare the archive named inside a record with the one
 * asked about before they use or delete it. Failures in looking up, writing or removing a record
 * end the work quietly, so an extraction does not depend on them.
 */
#include "journal/outputs.h"

#include <array>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "journal/journal.h"
#include "platform/platform.h"
#include "util/crc32.h"
#include "util/json_record.h"
#include "util/paths.h"
#include "platform/paths.h"

namespace corvexia::journal::outputs {

namespace {

namespace js = util::json;

// 1048576 bytes; it bounds the reads of both a record and its temporary file.
constexpr uint64_t kRecordLimit = 1 << 20;
constexpr uint32_t kFolderMode = 0700;
constexpr uint32_t kRecordMode = 0600;

std::optional<fs::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty or relative value counts as unset, so a relative XDG_STATE_HOME falls back to HOME.
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> corvexia_state_folder() {
  std::optional<fs::path> state = absolute_from_env("XDG_STATE_HOME");
  if (!state) {
    auto home = absolute_from_env("HOME");
    if (!home) return std::nullopt;
    state = *home / ".local" / "state";
  }
  return *state / "corvexia";
}

std::string path_key(const fs::path& archive) {
  // The path is hashed as it is spelled, without normalising it. The width of 8 keeps leading
  // zeros: a checksum of 0x1a gives "0000001a".
  return fmt::format("{:08x}", util::crc32(std::as_bytes(std::span(archive.native()))));
}

}  // namespace

Result<void> create_private_folder(const fs::path& folder) {
  // This ends the recursion, and it leaves the mode of a folder that already exists as it is.
  if (platform::exists(folder)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) CVX_TRY(create_private_folder(parent));
  // Another run may create the folder between the check above and this call, so finding it there
  // now counts as success.
  if (auto made = platform::create_folder(folder, kFolderMode); !made && made.error().os_code() != EEXIST) {
    return made;
  }
  return {};
}

std::optional<fs::path> registry_folder() {
  auto state = corvexia_state_folder();
  if (!state) return std::nullopt;
  return *state / "outputs";
}

std::optional<fs::path> state_base(const fs::path& archive) {
  auto state = corvexia_state_folder();
  if (!state) return std::nullopt;
  return *state / "journals" / path_key(archive);
}

std::optional<fs::path> record_path(const fs::path& archive) {
  auto folder = registry_folder();
  if (!folder) return std::nullopt;
  return *folder / (path_key(archive) + ".json");
}

Result<std::string> serialize_record(const Record& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["archive"] = js::path_text(record.archive);
  j["output"] = js::path_text(record.output);
  return js::compact_text(j);
}

Result<Record> parse_record(std::string_view text) {
  static constexpr std::array<js::Field, 2> kFields{{{"archive"}, {"output"}}};
  const js::Value tree = CVX_TRY(js::parse(text));
  Record record;
  CVX_TRY(js::read_record(tree, {"struct Record", kFields}, [&](size_t i, const js::Value& f) -> Result<void> {
    (i == 0 ? record.archive : record.output) = CVX_TRY(js::read_path(f));
    return {};
  }));
  return record;
}

std::optional<std::pair<fs::path, Record>> read_record(const fs::path& archive) {
  auto path = record_path(archive);
  if (!path) return std::nullopt;
  auto bytes = platform::read_file(*path, kRecordLimit);
  if (!bytes) return std::nullopt;
  auto record = parse_record(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record) return std::nullopt;
  // Another archive whose path has the same CRC-32 owns this file.
  if (!platform::same_file_path(record->archive, archive)) return std::nullopt;
  return std::pair{std::move(*path), std::move(*record)};
}

void write_record(const fs::path& archive, const fs::path& output) {
  auto path = record_path(archive);
  if (!path) return;
  // The text is made before any folder, so a path that cannot be encoded leaves nothing behind.
  auto text = serialize_record(Record{archive, output});
  if (!text) return;
  if (!create_private_folder(path->parent_path())) return;
  (void)journal::write_file_atomically(*path, std::as_bytes(std::span(*text)), kRecordMode);
}

void remove_record(const fs::path& archive) {
  if (auto found = read_record(archive)) (void)platform::remove_file(found->first);
  // Goes on even when no record was found, since a write interrupted before its rename leaves only
  // the temporary file.
  auto path = record_path(archive);
  if (!path) return;
  // Only the archive's own: another archive whose path has the same CRC-32 may be writing it.
  const fs::path tmp = journal::temporary_path(*path);
  auto bytes = platform::read_file(tmp, kRecordLimit);
  if (!bytes) return;
  // An empty file names no archive and is removed. One with partial text does not parse, so its
  // owner is unknown and it stays.
  if (!bytes->empty()) {
    auto record = parse_record(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!record || !platform::same_file_path(record->archive, archive)) return;
  }
  (void)platform::remove_file(tmp);
}

}  // namespace corvexia::journal::outputs

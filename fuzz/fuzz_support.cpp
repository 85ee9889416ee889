/*
 * Puts a fuzzer's bytes into a scratch file, opens it as an archive and reads it through, aborting
 * by violated() as soon as a checked property fails. open_and_drain runs the whole path:
 * storage_of writes the file, open_format parses it, check_entry_path tests the names and drain
 * decodes the units. check_layout comes last because it takes the opened archive by move. An input
 * that the reader refuses, or a unit that fails to extract, is a normal outcome and does not
 * abort.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <fstream>
#include <vector>

namespace corvexia::fuzz {

namespace {

// The process id in the name keeps fuzzers running side by side apart. Removal uses the error_code
// overload so that a failure cannot throw out of the destructor.
struct Scratch {
  fs::path dir;
  Scratch() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("corvexia-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

const fs::path& scratch() {
  static Scratch s;
  return s.dir;
}

Result<storage::StoragePtr> storage_of(std::span<const uint8_t> data, const std::string& name) {
  fs::path path = scratch() / name;
  {
    // The inner block closes the stream, which flushes it, before open_parts opens the same path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) violated("scratch file", path.string());
  }
  return storage::open_parts({storage::Part{path, 0, data.size()}}, false);
}

void check_entry_path(const archive::RelPath& path, bool backslash_is_a_character) {
  if (path.empty()) violated("entry path", "empty");
  // The lengths are given because a plain literal would end at its NUL; this way a NUL in a name
  // counts as a separator too.
  const std::string_view separators =
      backslash_is_a_character ? std::string_view("/\0", 2) : std::string_view("/\\\0", 3);
  for (std::string_view c : path.components) {
    if (c.empty() || c == "." || c == ".." || c.find_first_of(separators) != std::string_view::npos) {
      violated("entry path", path.str());
    }
  }
  const std::string_view first = path.components.front();
  if (first.size() >= 2 && first[1] == ':' &&
      ((first[0] >= 'a' && first[0] <= 'z') || (first[0] >= 'A' && first[0] <= 'Z'))) {
    violated("entry path starts with a drive", path.str());
  }
}

void drain(const archive::OpenedFormat& opened) {
  if (!opened.format) return;
  auto extractor = opened.format->make_extractor(1);
  if (!extractor) return;
  uint64_t budget = kDecodeBudget;
  std::vector<std::byte> buf(1 << 16);
  for (const archive::Unit& unit : opened.units) {
    if (unit.entries.size() == 1 && !unit.encrypted) (void)opened.format->raw_span(unit);
    size_t handed = 0;
    bool cut = false;
    auto r = (*extractor)->extract(unit, [&](const archive::Entry& e, archive::EntryReader& reader) -> Result<void> {
      if (handed >= unit.entries.size() || !(unit.entries[handed].path == e.path)) {
        violated("entry handed over out of order", e.path.str());
      }
      ++handed;
      uint64_t n = 0;
      while (true) {
        // Running out of budget and a reader's error both end the callback with an error, but cut
        // stops the draining, while a reader's error lets the next unit be tried.
        if (budget == 0) {
          cut = true;
          return fail("decode budget spent");
        }
        // Capping the request at what is left means budget -= k cannot wrap below zero: with 100
        // bytes left, want is 100, not 65536.
        size_t want = size_t(std::min<uint64_t>(buf.size(), budget));
        size_t k = CVX_TRY(reader.read(std::span(buf.data(), want)));
        if (k == 0) break;
        if (k > want) violated("read returned more than asked", e.path.str());
        n += k;
        budget -= k;
      }
      if (e.kind.tag == archive::EntryKind::File && n != e.size) {
        violated("entry data length differs from its declared size",
                 e.path.str() + ": " + std::to_string(n) + " != " + std::to_string(e.size));
      }
      return {};
    });
    if (cut) return;
    if (r && handed != unit.entries.size()) violated("unit extracted without handing over every entry", "");
    if (!r) {
      // The next unit gets a fresh extractor, as a retry after a failed unit would.
      auto fresh = opened.format->make_extractor(1);
      if (!fresh) return;
      extractor = std::move(fresh);
    }
  }
}

void open_and_drain(std::span<const uint8_t> data, const std::string& name) {
  auto storage = storage_of(data, name);
  if (!storage) violated("opening the scratch file", storage.error().chain());
  auto opened = archive::open_format(*storage, nullptr, std::nullopt);
  if (!opened) {
    (void)opened.error().chain();
    return;
  }
  const bool tar = opened->format_name.starts_with("tar");
  for (const archive::Unit& u : opened->units) {
    for (const archive::Entry& e : u.entries) {
      check_entry_path(e.path, tar);
      // A hard link's target names another entry, so it has to pass the same check.
      if (e.kind.tag == archive::EntryKind::HardLink) check_entry_path(e.kind.target, tar);
    }
  }
  drain(*opened);
  uint64_t length = (*storage)->joined_length();
  auto archive = archive::check_layout(*storage, std::move(*opened), length);
  if (archive) (void)(*archive)->units.size();
}

}  // namespace corvexia::fuzz

/*
 * Builds archives in memory and plays the decoder for them, so a test can choose the entries, the
 * data and the failures without real archive bytes. Chained FakeArchive calls fill one FakeConfig.
 * opened() copies that config into a FakeFormat, whose extractors find a unit by its index and
 * hand the handler one reader per entry. Calls that change a unit or an entry act on the last one
 * added, so their order matters. The copies share one FakeStats with the builder, and it is the
 * only state guarded by atomics and a mutex.
 */
#include "support/fake_format.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace corvexia::testing {

using archive::Entry;
using archive::EntryKind;

// Returns a copy taken under the lock, so the caller can go through it while extractors are still
// recording.
std::vector<uint32_t> FakeStats::threads_requested() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::vector<uint64_t> FakeStats::units_extracted() const {
  std::lock_guard lock(mutex_);
  return units_;
}

void FakeStats::record_extractor(uint32_t threads) {
  // The counter goes up before the list grows and outside the lock, so a concurrent look can find
  // it one ahead of threads_.
  extractors_made.fetch_add(1);
  std::lock_guard lock(mutex_);
  threads_.push_back(threads);
}

void FakeStats::record_unit(uint64_t id) {
  std::lock_guard lock(mutex_);
  units_.push_back(id);
}

// Only the low 11 bits of the product reach the result, so the pattern repeats every 2048 bytes.
// Offsets 0, 1, 2 and 3 give 0, 16, 32 and 49. It depends on the offset alone, which lets
// data_of() rebuild what a reader gave.
std::byte fake_pattern_byte(uint64_t offset) { return std::byte(static_cast<uint8_t>((offset * 131) >> 3)); }

namespace {

class FakeReader final : public archive::EntryReader {
 public:
  FakeReader(const FakeEntry& entry, bool garbled, FakeStats& stats)
      : entry_(entry), garbled_(garbled), stats_(stats) {}

  // Hands out bytes up to the smaller of produced and fail_after, and only the call after that
  // reports how the entry ends. With produced 10, fail_after 4 and a buffer of 8, the first call
  // returns 4 bytes and the second fails. A fail_after equal to produced still fails, after all
  // the data; a larger one has no effect.
  Result<size_t> read(std::span<std::byte> buf) override {
    uint64_t end = entry_.produced;
    if (entry_.fail_after && *entry_.fail_after < end) end = *entry_.fail_after;
    if (position_ >= end) {
      if (entry_.fail_after && position_ >= *entry_.fail_after) {
        return failf("decoding '{}': the data is damaged", entry_.entry.path.str());
      }
      // Wrong-password garbage is noticed only here, by a caller that reads on to the end. Folders
      // and links end normally even when garbled, and an empty buffer gets 0 instead of the error.
      if (garbled_ && entry_.entry.kind.tag == EntryKind::File && !buf.empty()) {
        return failf("'{}' fails its CRC check", entry_.entry.path.str());
      }
      return size_t{0};
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - position_));
    for (size_t i = 0; i < n; ++i) {
      uint64_t at = position_ + i;
      // Explicit bytes run out before the pattern does: if short_data() sets produced above their
      // count, the rest is pattern, still taken at the absolute offset.
      std::byte b = entry_.bytes && at < entry_.bytes->size() ? (*entry_.bytes)[at] : fake_pattern_byte(at);
      buf[i] = garbled_ ? ~b : b;
    }
    position_ += n;
    stats_.bytes_decoded.fetch_add(n);
    return n;
  }

 private:
  // Refers into the config that the extractor holds, so a reader must not outlive the extract()
  // call that made it.
  const FakeEntry& entry_;
  bool garbled_;
  FakeStats& stats_;
  uint64_t position_ = 0;
};

class FakeExtractor final : public archive::Extractor {
 public:
  explicit FakeExtractor(std::shared_ptr<const FakeConfig> config) : config_(std::move(config)) {}

  Result<void> extract(const archive::Unit& unit, const archive::EntryHandler& handler) override {
    // Recorded before any check, so units that fail on a bad index or a password are listed too.
    config_->stats->record_unit(unit.id);
    if (unit.index >= config_->units.size()) return failf("no unit with index {}", unit.index);
    // Looked up by index, not by place in the archive: archive() reorders the units but leaves
    // each index as unit() set it.
    const FakeUnit& fake = config_->units[unit.index];
    bool garbled = false;
    if (fake.unit.encrypted) {
      // A missing password fails at once under either WrongPasswordBehaviour; that setting matters
      // only when a password was given and differs.
      if (!config_->password) return fail(Error::make<PasswordNeeded>());
      if (*config_->password != config_->correct_password) {
        if (config_->wrong_password == WrongPasswordBehaviour::MarkerAtStart) {
          return fail(Error::make<WrongPassword>());
        }
        garbled = true;
      }
    }
    for (const FakeEntry& entry : fake.entries) {
      FakeReader reader(entry, garbled, *config_->stats);
      CVX_TRY(handler(entry.entry, reader));
    }
    return {};
  }

 private:
  std::shared_ptr<const FakeConfig> config_;
};

}  // namespace

Result<std::unique_ptr<archive::Extractor>> FakeFormat::make_extractor(uint32_t threads) const {
  // A configured error returns before the recording, so failed attempts do not show in the stats.
  if (config_->extractor_error) return fail(*config_->extractor_error);
  config_->stats->record_extractor(threads);
  return std::make_unique<FakeExtractor>(config_);
}

Result<std::optional<archive::RawSpan>> FakeFormat::raw_span(const archive::Unit& unit) const {
  // An unknown index means no raw span here, while extract() treats it as an error.
  if (unit.index >= config_->units.size()) return std::nullopt;
  return config_->units[unit.index].raw_span;
}

Result<void> FakeFormat::verify_password() const {
  // Counts each call, whatever its outcome. The check compares the two passwords without looking
  // at whether any unit is encrypted or how a wrong password shows during extraction.
  config_->stats->password_checks.fetch_add(1);
  if (!config_->password) return fail(Error::make<PasswordNeeded>());
  if (*config_->password != config_->correct_password) return fail(Error::make<WrongPassword>());
  return {};
}

// --- builder ---------------------------------------------------------------------------------

FakeArchive::FakeArchive() : config_(std::make_shared<FakeConfig>()) {}

FakeArchive& FakeArchive::unit(uint64_t id) {
  FakeUnit u;
  u.unit.id = id;
  // The size before the push is the position the unit is about to take, which keeps units[index]
  // valid for the format.
  u.unit.index = config_->units.size();
  config_->units.push_back(std::move(u));
  return *this;
}

// Starts a unit with id 0 if there is none, so entries can be added without calling unit(). The
// reference lasts only until the next unit is pushed.
FakeUnit& FakeArchive::current() {
  if (config_->units.empty()) unit(0);
  return config_->units.back();
}

FakeEntry& FakeArchive::last_entry() {
  FakeUnit& u = current();
  // Only the current unit is searched: after a new unit() call, the entry setters throw until that
  // unit has an entry, even if earlier units have some.
  if (u.entries.empty()) throw std::logic_error("the fake unit has no entry yet");
  return u.entries.back();
}

FakeArchive& FakeArchive::encrypted(bool value) {
  current().unit.encrypted = value;
  return *this;
}

FakeArchive& FakeArchive::add(Entry entry, std::optional<std::vector<std::byte>> bytes) {
  FakeUnit& u = current();
  FakeEntry e;
  // Has to be read before entry and bytes are moved from below. Without explicit bytes the reader
  // yields as much as the entry declares.
  e.produced = bytes ? bytes->size() : entry.size;
  e.entry = std::move(entry);
  e.bytes = std::move(bytes);
  u.entries.push_back(std::move(e));
  return *this;
}

namespace {
Entry make_entry(std::string_view path, EntryKind kind, uint64_t size) {
  Entry e;
  e.path = archive::RelPath::parse(path);
  e.kind = std::move(kind);
  e.size = size;
  return e;
}

std::vector<std::byte> to_bytes(std::string_view text) {
  std::vector<std::byte> out(text.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  return out;
}
}  // namespace

FakeArchive& FakeArchive::file(std::string_view path, uint64_t size) {
  return add(make_entry(path, EntryKind::file(), size), std::nullopt);
}

FakeArchive& FakeArchive::file(std::string_view path, std::string_view content) {
  return add(make_entry(path, EntryKind::file(), content.size()), to_bytes(content));
}

FakeArchive& FakeArchive::folder(std::string_view path) {
  return add(make_entry(path, EntryKind::folder(), 0), std::vector<std::byte>{});
}

FakeArchive& FakeArchive::symlink(std::string_view path, std::string_view target) {
  return add(make_entry(path, EntryKind::symlink(), target.size()), to_bytes(target));
}

FakeArchive& FakeArchive::hard_link(std::string_view path, std::string_view target, uint64_t size) {
  // The empty vector makes the reader yield nothing, while the entry still declares size, which
  // data_end() counts.
  return add(make_entry(path, EntryKind::hard_link(archive::RelPath::parse(target)), size),
             std::vector<std::byte>{});
}

FakeArchive& FakeArchive::short_data(uint64_t produced) {
  // Changes only what the reader yields. The entry keeps its declared size, and that mismatch is
  // what makes the data short.
  last_entry().produced = produced;
  return *this;
}

FakeArchive& FakeArchive::decode_error_after(uint64_t after) {
  last_entry().fail_after = after;
  return *this;
}

FakeArchive& FakeArchive::modified(archive::FileTime time) {
  last_entry().entry.modified = time;
  return *this;
}

FakeArchive& FakeArchive::mode(uint32_t mode) {
  last_entry().entry.mode = mode;
  return *this;
}

FakeArchive& FakeArchive::raw_span(archive::RawSpan span) {
  current().raw_span = span;
  return *this;
}

FakeArchive& FakeArchive::password(std::optional<std::string> given, std::string correct) {
  config_->password = std::move(given);
  config_->correct_password = std::move(correct);
  return *this;
}

FakeArchive& FakeArchive::wrong_password(WrongPasswordBehaviour behaviour) {
  config_->wrong_password = behaviour;
  return *this;
}

FakeArchive& FakeArchive::serial(bool value) {
  config_->serial = value;
  return *this;
}

FakeArchive& FakeArchive::check_kind(archive::PasswordCheck kind) {
  config_->check = kind;
  return *this;
}

FakeArchive& FakeArchive::refusal(std::string text) {
  config_->refusal = std::move(text);
  return *this;
}

FakeArchive& FakeArchive::extractor_error(Error error) {
  config_->extractor_error = std::move(error);
  return *this;
}

FakeArchive& FakeArchive::length(uint64_t length) {
  length_ = length;
  return *this;
}

FakeArchive& FakeArchive::tail_start(uint64_t offset) {
  tail_start_ = offset;
  return *this;
}

FakeArchive& FakeArchive::format_name(std::string name) {
  format_name_ = std::move(name);
  return *this;
}

// Takes the furthest end over all units, from declared sizes and not from produced. A unit at 100
// with a 50-byte file ends at 150; one whose sizes add up to 0 still counts as one byte and ends
// at 101. With no units the result is 0.
uint64_t FakeArchive::data_end() const {
  uint64_t end = 0;
  for (const FakeUnit& u : config_->units) {
    uint64_t e = u.unit.id;
    for (const FakeEntry& entry : u.entries) e += entry.entry.size;
    end = std::max(end, e == u.unit.id ? e + 1 : e);
  }
  return end;
}

std::vector<std::byte> FakeArchive::data_of(std::string_view path) const {
  const archive::RelPath wanted = archive::RelPath::parse(path);
  for (const FakeUnit& u : config_->units) {
    for (const FakeEntry& e : u.entries) {
      if (e.entry.path != wanted) continue;
      // Stops where the reader would stop, so the result also fits entries with short data or a
      // decode error.
      uint64_t end = e.fail_after ? std::min(e.produced, *e.fail_after) : e.produced;
      std::vector<std::byte> out(static_cast<size_t>(end));
      for (uint64_t i = 0; i < end; ++i) {
        out[i] = e.bytes && i < e.bytes->size() ? (*e.bytes)[i] : fake_pattern_byte(i);
      }
      return out;
    }
  }
  return {};
}

storage::StoragePtr FakeArchive::storage() const {
  std::vector<storage::Part> parts{{"fake-archive", 0, length_.value_or(data_end())}};
  return std::make_shared<storage::Storage>(std::move(parts), platform::File{}, false);
}

archive::OpenedFormat FakeArchive::opened() const {
  archive::OpenedFormat out;
  // Each unit is taken by value, because its parts are moved out below and the builder must stay
  // usable for further calls.
  for (FakeUnit u : config_->units) {
    u.unit.entries.clear();
    for (const FakeEntry& e : u.entries) u.unit.entries.push_back(e.entry);
    out.units.push_back(std::move(u.unit));
  }
  out.format_name = format_name_;
  // The format gets its own copy of the config, so later builder calls do not reach it. The copy
  // holds the same stats pointer, so stats() still sees what its extractors do.
  out.format = std::make_unique<FakeFormat>(std::make_shared<const FakeConfig>(*config_));
  out.tail_start = tail_start_.value_or(data_end());
  return out;
}

archive::ArchivePtr FakeArchive::archive() const {
  archive::OpenedFormat o = opened();
  auto a = std::make_unique<archive::Archive>();
  // Highest id first, with equal ids left in the order they were added. Units added at 0 and 100
  // come out with indexes 1 and 0, which still lead to the right FakeUnit.
  std::ranges::stable_sort(o.units, std::ranges::greater{}, &archive::Unit::id);
  a->units = std::move(o.units);
  a->storage = storage();
  a->format_name = std::move(o.format_name);
  a->format = std::move(o.format);
  a->tail_start = o.tail_start;
  a->length = a->storage->joined_length();
  return a;
}

}  // namespace corvexia::testing

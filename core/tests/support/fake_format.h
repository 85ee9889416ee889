// An in-memory archive format for tests of everything that works through ArchiveFormat:
// units and entries described with a builder, data generated or given, and failures injected
// per entry (decode errors, short data, missing or wrong passwords).
//
//   FakeArchive fake;
//   fake.unit(0).file("a.txt", "hello").unit(100).encrypted().file("big.bin", 5'000'000);
//   fake.password("secret");
//   auto archive = fake.archive();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"

namespace corvexia::testing {

// What an encrypted unit does when the password given at open is not the right one.
enum class WrongPasswordBehaviour {
  ChecksumAtEnd,  // the data decodes as garbage and each entry fails its CRC at its end
  MarkerAtStart,  // the extractor fails with WrongPassword before handing over any entry
};

struct FakeEntry {
  archive::Entry entry;
  std::optional<std::vector<std::byte>> bytes;  // the data; a generated pattern when absent
  uint64_t produced = 0;                        // bytes the reader yields (below size: short data)
  std::optional<uint64_t> fail_after;           // a decode error after this many bytes
};

struct FakeUnit {
  archive::Unit unit;
  std::vector<FakeEntry> entries;
  std::optional<archive::RawSpan> raw_span;
};

// Counters that the fake fills while it is used; shared by every extractor of one fake.
struct FakeStats {
  std::atomic<uint64_t> bytes_decoded{0};
  std::atomic<uint64_t> extractors_made{0};
  std::atomic<uint64_t> password_checks{0};

  std::vector<uint32_t> threads_requested() const;
  // Unit ids in the order their extraction began.
  std::vector<uint64_t> units_extracted() const;

  void record_extractor(uint32_t threads);
  void record_unit(uint64_t id);

 private:
  mutable std::mutex mutex_;
  std::vector<uint32_t> threads_;
  std::vector<uint64_t> units_;
};

struct FakeConfig {
  std::vector<FakeUnit> units;  // position = Unit::index
  std::optional<std::string> password;
  std::string correct_password = "secret";
  WrongPasswordBehaviour wrong_password = WrongPasswordBehaviour::ChecksumAtEnd;
  bool serial = false;
  archive::PasswordCheck check = archive::PasswordCheck::Probe;
  std::optional<std::string> refusal;
  std::optional<Error> extractor_error;
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
};

class FakeFormat final : public archive::ArchiveFormat {
 public:
  explicit FakeFormat(std::shared_ptr<const FakeConfig> config) : config_(std::move(config)) {}

  Result<std::unique_ptr<archive::Extractor>> make_extractor(uint32_t threads) const override;
  Result<std::optional<archive::RawSpan>> raw_span(const archive::Unit& unit) const override;
  bool decodes_serially() const override { return config_->serial; }
  std::optional<std::string> in_place_refusal() const override { return config_->refusal; }
  archive::PasswordCheck password_check_kind() const override { return config_->check; }
  Result<void> verify_password() const override;

 private:
  std::shared_ptr<const FakeConfig> config_;
};

// The generated data of an entry without explicit bytes: byte k is fake_pattern_byte(k).
std::byte fake_pattern_byte(uint64_t offset);

class FakeArchive {
 public:
  FakeArchive();

  // Begins a new unit whose bytes start at archive offset id.
  FakeArchive& unit(uint64_t id);
  // Marks the current unit encrypted.
  FakeArchive& encrypted(bool value = true);
  // Entries of the current unit, in decoding order.
  FakeArchive& file(std::string_view path, uint64_t size);       // generated data
  FakeArchive& file(std::string_view path, std::string_view content);
  FakeArchive& folder(std::string_view path);
  FakeArchive& symlink(std::string_view path, std::string_view target);
  FakeArchive& hard_link(std::string_view path, std::string_view target, uint64_t size = 0);
  // Failures of the last entry added: its reader yields only `produced` bytes and then the end,
  // or fails with a decode error after `after` bytes.
  FakeArchive& short_data(uint64_t produced);
  FakeArchive& decode_error_after(uint64_t after);
  // Sets the modification time or mode of the last entry added.
  FakeArchive& modified(archive::FileTime time);
  FakeArchive& mode(uint32_t mode);
  // The raw span the format gives for the current unit.
  FakeArchive& raw_span(archive::RawSpan span);

  // The password given at open (none: no password) and the one that decodes the data.
  FakeArchive& password(std::optional<std::string> given, std::string correct = "secret");
  FakeArchive& wrong_password(WrongPasswordBehaviour behaviour);
  FakeArchive& serial(bool value = true);
  FakeArchive& check_kind(archive::PasswordCheck kind);
  FakeArchive& refusal(std::string text);
  FakeArchive& extractor_error(Error error);

  // The joined length of the fake storage (default: the end of the last unit's data).
  FakeArchive& length(uint64_t length);
  // Where the tail begins (default: the end of the last unit's data).
  FakeArchive& tail_start(uint64_t offset);
  FakeArchive& format_name(std::string name);

  const std::shared_ptr<FakeStats>& stats() const { return config_->stats; }
  // The bytes the first entry with this path yields when decoded with the right password
  // (empty when there is no such entry).
  std::vector<std::byte> data_of(std::string_view path) const;
  uint64_t data_end() const;

  // A storage of one part named "fake-archive" that is never opened, of the set length.
  storage::StoragePtr storage() const;
  // The units in the order they were added, as a reader would give them.
  archive::OpenedFormat opened() const;
  // The Archive assembled without the layout checks (units sorted, last data first).
  archive::ArchivePtr archive() const;

 private:
  FakeUnit& current();
  FakeEntry& last_entry();
  FakeArchive& add(archive::Entry entry, std::optional<std::vector<std::byte>> bytes);

  std::shared_ptr<FakeConfig> config_;
  std::optional<uint64_t> length_;
  std::optional<uint64_t> tail_start_;
  std::string format_name_ = "zip";
};

}  // namespace corvexia::testing

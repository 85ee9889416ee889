// Proving an archive's password and verifying that every entry decodes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "util/error.h"

namespace corvexia::archive::verify {

// The most a password probe decodes from one unit under PasswordCheck::Probe.
inline constexpr uint64_t kProbeLimit = 0x4000000;
// The buffer that probes and verification read entry data into.
inline constexpr size_t kReadBuffer = 1048576;

// kReadBuffer bytes left unset: the system provides its pages only as reads fill them, so a
// reader that hands over less at a time never makes it touch the rest.
class ReadBuffer {
 public:
  std::span<std::byte> bytes() { return {data_.get(), kReadBuffer}; }

 private:
  std::unique_ptr<std::byte[]> data_ = std::make_unique_for_overwrite<std::byte[]>(kReadBuffer);
};
// How many failing units a verification error lists.
inline constexpr size_t kListedFailures = 10;

// Proves the password the archive was opened with. Succeeds at once when no unit is encrypted.
// A missing password comes back as PasswordNeeded; a failed proof as WrongPassword.
Result<void> check_password(const archive::Archive& archive);

// The encrypted unit that is cheapest to decode and its total size: units with data before
// empty ones, then the smaller total, then the earlier unit. None when nothing is encrypted.
std::optional<std::pair<const archive::Unit*, uint64_t>> pick_probe_unit(
    std::span<const archive::Unit> units);

// Shared by every entry of the probed unit.
struct ProbeState {
  ReadBuffer buffer;
  uint64_t remaining = kProbeLimit;  // bytes still to decode
};

// Reads the entry's data, counting it against the state; fails with ProbeDone once the limit
// is reached.
Result<void> probe_entry(ProbeState& state, const archive::Entry& entry, archive::EntryReader& reader);

bool is_probe_done(const Error& error);
bool is_password_needed(const Error& error);

// Called with the count of every successful read of entry data; from several threads at once.
using ProgressCallback = std::function<void(uint64_t)>;

struct VerifyState {
  ReadBuffer buffer;
  const ProgressCallback* progress = nullptr;
};

// Decodes every entry without writing anything. Fails with "N damaged:" and the first ten
// failing units, or with the error that kept the serial extractor from being made.
Result<void> verify_entries(const archive::Archive& archive, const ProgressCallback& progress);

// Reads one entry to its end and checks a file's length against the recorded size.
Result<void> verify_entry(VerifyState& state, const archive::Entry& entry, archive::EntryReader& reader);

// Verifies a contiguous run of units with one extractor; the messages of the failing units in
// unit order.
std::vector<std::string> verify_units_parallel(const archive::ArchiveFormat& format, uint32_t threads,
                                               const ProgressCallback& progress,
                                               std::span<const archive::Unit> units);

// Decoder threads each extractor may use when `units` units are decoded at once on
// `processors` logical processors: max(1, processors / units).
uint32_t threads_per_extractor(unsigned processors, size_t units);

}  // namespace corvexia::archive::verify

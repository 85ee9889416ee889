/*
 * Decodes entries into memory and drops the bytes, either to prove a password or to find units
 * that do not decode. For a password, the cheapest encrypted unit is decoded until a byte limit is
 * hit, and reaching that limit travels back through the extractor as a ProbeDone error that counts
 * as success. For verification, units go through one extractor or through several in parallel, and
 * a failing unit does not stop the others. Their errors are then joined into a single result.
 */
#include "archive/verify.h"

#include <algorithm>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "platform/platform.h"

namespace corvexia::archive::verify {

using archive::Entry;
using archive::EntryReader;
using archive::Unit;

std::optional<std::pair<const Unit*, uint64_t>> pick_probe_unit(std::span<const Unit> units) {
  std::optional<std::pair<const Unit*, uint64_t>> best;
  for (const Unit& unit : units) {
    if (!unit.encrypted) continue;
    uint64_t total = 0;
    for (const Entry& entry : unit.entries) {
      // Saturates on overflow, since a wrapped sum would make a huge unit look like the cheapest
      // one.
      if (__builtin_add_overflow(total, entry.size, &total)) total = std::numeric_limits<uint64_t>::max();
    }
    // False sorts before true, so units with data come first. Totals 0, 500 and 200 give the keys
    // (true, 0), (false, 500) and (false, 200), and 200 wins. The strict comparison keeps the
    // earlier unit on a tie.
    auto key = [](uint64_t t) { return std::pair{t == 0, t}; };
    if (!best || key(total) < key(best->second)) best = std::pair{&unit, total};
  }
  return best;
}

Result<void> probe_entry(ProbeState& state, const Entry&, EntryReader& reader) {
  for (;;) {
    size_t n = CVX_TRY(reader.read(state.buffer.bytes()));
    if (n == 0) return {};
    // Returning success here would only end this entry, so the limit is reported as an error to
    // stop the whole unit. With full reads of 1048576 bytes, the 64th read uses up kProbeLimit.
    if (n >= state.remaining) {
      state.remaining = 0;
      return fail(Error::make<ProbeDone>());
    }
    state.remaining -= n;
  }
}

bool is_probe_done(const Error& error) { return error.has<ProbeDone>(); }

bool is_password_needed(const Error& error) { return error.has<PasswordNeeded>(); }

Result<void> check_password(const archive::Archive& archive) {
  auto picked = pick_probe_unit(archive.units);
  if (!picked) return {};

  uint64_t limit = kProbeLimit;
  // Formats of the Headers kind prove the password themselves, so no entry data is decoded for
  // them.
  switch (archive.format->password_check_kind()) {
    case archive::PasswordCheck::Headers:
      return archive.format->verify_password();
    case archive::PasswordCheck::Probe:
      limit = kProbeLimit;
      break;
    case archive::PasswordCheck::ProbeUnlimited:
      limit = std::numeric_limits<uint64_t>::max();
      break;
  }

  auto extractor = CVX_TRY(archive.format->make_extractor(1));
  ProbeState state;
  state.remaining = limit;
  // The state lives outside the handler, so the limit covers the unit's entries together and does
  // not start again with each one.
  auto done = extractor->extract(*picked->first, [&](const Entry& entry, EntryReader& reader) {
    return probe_entry(state, entry, reader);
  });
  // Success means the unit ended before the limit, and ProbeDone that enough of it decoded. A
  // missing password keeps its own error so callers can tell it apart; other errors become
  // WrongPassword.
  if (done || is_probe_done(done.error())) return {};
  if (is_password_needed(done.error())) return fail(std::move(done).error());
  return fail(Error::make<WrongPassword>());
}

Result<void> verify_entry(VerifyState& state, const Entry& entry, EntryReader& reader) {
  uint64_t total = 0;
  for (;;) {
    auto n = reader.read(state.buffer.bytes());
    if (!n) return fail(std::move(n).error().context(fmt::format("'{}'", entry.path.str())));
    if (*n == 0) break;
    total += *n;
    // Both the pointer and the function it points to may be empty, and calling an empty
    // std::function throws.
    if (state.progress && *state.progress) (*state.progress)(*n);
  }
  if (entry.kind.tag == archive::EntryKind::File && total != entry.size) {
    return failf("'{}' is shorter than the archive records", entry.path.str());
  }
  return {};
}

namespace {

// Decodes the units in the given order with one extractor, collecting the failing units'
// errors.
void verify_units_with(archive::Extractor& extractor, VerifyState& state,
                       std::span<const Unit> units, bool backwards, std::vector<Error>& out) {
  auto handler = [&](const Entry& entry, EntryReader& reader) { return verify_entry(state, entry, reader); };
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& unit = backwards ? units[units.size() - 1 - i] : units[i];
    // Each unit adds at most one error, so the size of the list is the number of failing units.
    if (auto r = extractor.extract(unit, handler); !r) out.push_back(std::move(r).error());
  }
}

std::vector<Error> verify_units_errors(const archive::ArchiveFormat& format, uint32_t threads,
                                       const ProgressCallback& progress, std::span<const Unit> units) {
  std::vector<Error> errors;
  auto extractor = format.make_extractor(threads);
  if (!extractor) {
    // Without an extractor none of the run's units can be decoded, so each one gets a copy of the
    // error and the failure count stays right.
    errors.assign(units.size(), extractor.error());
    return errors;
  }
  VerifyState state;
  state.progress = &progress;
  verify_units_with(**extractor, state, units, false, errors);
  return errors;
}

}  // namespace

std::vector<std::string> verify_units_parallel(const archive::ArchiveFormat& format, uint32_t threads,
                                               const ProgressCallback& progress,
                                               std::span<const Unit> units) {
  std::vector<std::string> messages;
  for (const Error& e : verify_units_errors(format, threads, progress, units)) messages.push_back(e.chain());
  return messages;
}

uint32_t threads_per_extractor(unsigned processors, size_t units) {
  // Zero counts are raised to 1, which also avoids dividing by zero. 16 processors and 5 units
  // give 3 threads each; 4 processors and 10 units give 0, raised to 1.
  size_t p = processors == 0 ? 1 : processors;
  size_t u = units == 0 ? 1 : units;
  return static_cast<uint32_t>(std::max<size_t>(1, p / u));
}

Result<void> verify_entries(const archive::Archive& archive, const ProgressCallback& progress) {
  std::vector<Error> errors;
  const std::vector<Unit>& units = archive.units;

  if (archive.format->decodes_serially()) {
    auto extractor = CVX_TRY(archive.format->make_extractor(1));
    VerifyState state;
    state.progress = &progress;
    // The archive holds its last data first; a serial decoder takes the archive in its own order.
    verify_units_with(*extractor, state, units, true, errors);
  } else if (!units.empty()) {
    const uint32_t threads = threads_per_extractor(platform::logical_processors(), units.size());
    // Each piece writes the errors of its units at the slot of its first unit, so joining the
    // slots in order gives the errors in unit order.
    std::vector<std::vector<Error>> slots(units.size());
    // Pieces do not overlap, so each writes a slot of its own and needs no lock. A piece may hold
    // several adjacent units, which then share one extractor and one read buffer.
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, units.size(), 1),
        [&](const tbb::blocked_range<size_t>& piece) {
          std::span<const Unit> run(units.data() + piece.begin(), piece.size());
          slots[piece.begin()] = verify_units_errors(*archive.format, threads, progress, run);
        },
        tbb::auto_partitioner());
    for (auto& slot : slots) {
      for (auto& e : slot) errors.push_back(std::move(e));
    }
  }

  if (errors.empty()) return {};
  // Units that fail only for a feature this build does not read prove no damage: the first says why.
  const bool unsupported_only = std::ranges::all_of(
      errors, [](const Error& e) { return e.has<Unsupported>() && !e.has<corvexia::Damaged>(); });
  if (unsupported_only) return fail(std::move(errors.front()));
  std::string text = fmt::format("{} damaged:", errors.size());
  // The heading counts every failure while the list is capped: 12 failures print "12 damaged:" and
  // ten lines.
  for (size_t i = 0; i < errors.size() && i < kListedFailures; ++i) {
    text += "\n  ";
    text += errors[i].chain();
  }
  return fail(std::move(text));
}

}  // namespace corvexia::archive::verify

/*
 * Exercises password proof and archive verification against in-memory fakes. Each test describes
 * units and entries through chained calls, where a modifier such as short_data or
 * decode_error_after follows the file it applies to, then gets an archive or an opened format and
 * runs the code under test. Outcomes are judged in two ways: by the returned result and its exact
 * error text, and by the counters in stats(), which show how many extractors were made, with how
 * many threads, and how many bytes were decoded. The tests share no state, since each builds its
 * own fake.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "platform/platform.h"
#include "support/fake_format.h"
#include "archive/verify.h"

namespace corvexia::archive::verify {
namespace {

using archive::PasswordCheck;
using testing::FakeArchive;
using testing::WrongPasswordBehaviour;

// Decimal megabyte, not 2^20, so sizes in the tests are round powers of ten.
constexpr uint64_t MB = 1000000;

// --- choosing the unit to probe ----------------------------------------------------------------

TEST(PickProbeUnit, CheapestUnitWithData) {
  FakeArchive fake;
  // Unit 0 holds the least data but is not encrypted, so it proves nothing about a password. Unit
  // 10 is encrypted but has no bytes to decode, so it loses to units with data. Of the rest, 30
  // and 40 both total 2 MB against 5 MB for unit 20.
  fake.unit(0).file("plain", 1)
      .unit(10).encrypted().folder("empty")
      .unit(20).encrypted().file("five", 5 * MB)
      .unit(30).encrypted().file("two", 1 * MB).file("two-b", 1 * MB)
      .unit(40).encrypted().file("also-two", 2 * MB);
  auto a = fake.archive();
  auto picked = pick_probe_unit(a->units);
  ASSERT_TRUE(picked);
  // Units are held last data first: 40 comes before 30 and wins the tie of equal totals.
  EXPECT_EQ(picked->first->id, 40u);
  EXPECT_EQ(picked->second, 2 * MB);

  // With no data in either encrypted unit, one of them is still picked, with a total of 0. The
  // order held is 20, 10, 0, so 10 is the first encrypted one; 20 is passed over because it is
  // plain.
  FakeArchive empties;
  empties.unit(0).encrypted().folder("a").unit(10).encrypted().folder("b").unit(20).file("c", 3);
  a = empties.archive();
  picked = pick_probe_unit(a->units);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->first->id, 10u);
  EXPECT_EQ(picked->second, 0u);

  // Sizes are added with saturation: UINT64_MAX + 5 stays at UINT64_MAX, where plain addition
  // would wrap to 4 and make a huge unit look tiny.
  FakeArchive saturating;
  saturating.unit(0).encrypted().file("a", UINT64_MAX).file("b", 5).unit(100).encrypted().file("c", 1);
  a = saturating.archive();
  EXPECT_EQ(pick_probe_unit(a->units)->first->id, 100u);
  // Unit 0 is the last element because units are held in reverse. Probing it alone exposes the
  // saturated total, which the comparison with unit 100 would not: a wrapped 4 still loses to 1.
  std::vector<archive::Unit> only_first(a->units.end() - 1, a->units.end());
  EXPECT_EQ(pick_probe_unit(only_first)->second, UINT64_MAX);

  // Without an encrypted unit there is nothing to probe, and the result is empty.
  FakeArchive plain;
  plain.unit(0).file("a", 1);
  EXPECT_FALSE(pick_probe_unit(plain.archive()->units));
}

// --- password proof --------------------------------------------------------------------------

TEST(CheckPassword, NothingEncryptedNeedsNoPassword) {
  FakeArchive fake;
  // A password is given although no unit is encrypted; the check must succeed without making an
  // extractor.
  fake.unit(0).file("a", 100).password("whatever");
  auto a = fake.archive();
  EXPECT_TRUE(check_password(*a));
  EXPECT_EQ(fake.stats()->extractors_made.load(), 0u);
}

TEST(CheckPassword, ProbeStopsAtTheLimitCountedOverTheUnitsEntries) {
  FakeArchive fake;
  // 100 MB in three entries; the limit falls inside the second one.
  fake.unit(0).encrypted().file("a", 40 * MB).file("b", 40 * MB).file("c", 20 * MB).password("secret");
  auto a = fake.archive();
  ASSERT_TRUE(check_password(*a));
  // The limit is tested between reads, so decoding may overshoot it by less than one buffer. A
  // limit counted per entry would let all 100 MB through, as no entry reaches it alone.
  EXPECT_GE(fake.stats()->bytes_decoded.load(), kProbeLimit);
  EXPECT_LT(fake.stats()->bytes_decoded.load(), kProbeLimit + kReadBuffer);
  EXPECT_EQ(fake.stats()->threads_requested(), std::vector<uint32_t>{1});
}

TEST(CheckPassword, SmallUnitDecodesToItsEndAndAnyFailureIsAWrongPassword) {
  FakeArchive good;
  good.unit(0).encrypted().file("a", 10 * MB).password("secret");
  EXPECT_TRUE(check_password(*good.archive()));
  EXPECT_EQ(good.stats()->bytes_decoded.load(), 10 * MB);

  FakeArchive damaged_data;
  // The password is right here and the data breaks at 9 of 10 MB. The probe cannot tell the two
  // causes apart, so the result is WrongPassword and the decoder's own message is absent from the
  // chain.
  damaged_data.unit(0).encrypted().file("a", 10 * MB).decode_error_after(9 * MB).password("secret");
  auto r = check_password(*damaged_data.archive());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<WrongPassword>());
  EXPECT_EQ(r.error().chain(), "incorrect password");

  // A wrong password may show up at the first read or not until the end of the data; both must
  // give the same error kind.
  for (auto behaviour : {WrongPasswordBehaviour::ChecksumAtEnd, WrongPasswordBehaviour::MarkerAtStart}) {
    FakeArchive wrong;
    wrong.unit(0).encrypted().file("a", 3 * MB).password("guess").wrong_password(behaviour);
    r = check_password(*wrong.archive());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has<WrongPassword>());
  }
}

TEST(CheckPassword, UnlimitedProbeDecodesTheWholeUnit) {
  FakeArchive fake;
  // Twice the limit is decoded in full, which shows that this check kind ignores kProbeLimit.
  fake.unit(0).encrypted().file("a", 2 * kProbeLimit).password("secret").check_kind(PasswordCheck::ProbeUnlimited);
  ASSERT_TRUE(check_password(*fake.archive()));
  EXPECT_EQ(fake.stats()->bytes_decoded.load(), 2 * kProbeLimit);
}

TEST(CheckPassword, HeadersCheckDecodesNothing) {
  // The right and the wrong password must cost the same: one password check, no extractor and no
  // decoded bytes.
  for (auto [given, ok] : {std::pair<const char*, bool>{"secret", true}, {"guess", false}}) {
    FakeArchive fake;
    fake.unit(0).encrypted().file("a", 5 * MB).password(given).check_kind(PasswordCheck::Headers);
    auto r = check_password(*fake.archive());
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_TRUE(r.error().has<WrongPassword>());
    }
    EXPECT_EQ(fake.stats()->password_checks.load(), 1u);
    EXPECT_EQ(fake.stats()->extractors_made.load(), 0u);
    EXPECT_EQ(fake.stats()->bytes_decoded.load(), 0u);
  }
}

// Two failures must not be turned into WrongPassword: a password that was not supplied, which
// callers recognise with is_password_needed, and an extractor that could not be made, whose text
// is kept unchanged.
TEST(CheckPassword, MissingPasswordPassesThroughAndExtractorErrorsAreKept) {
  FakeArchive none;
  none.unit(0).encrypted().file("a", 5).password(std::nullopt);
  auto r = check_password(*none.archive());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_password_needed(r.error()));
  EXPECT_FALSE(r.error().has<WrongPassword>());

  FakeArchive broken;
  broken.unit(0).encrypted().file("a", 5).password("secret").extractor_error(Error::msg("cannot open the decoder"));
  r = check_password(*broken.archive());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "cannot open the decoder");
}

// Stands in for an entry of a given size. It reports byte counts without writing to the buffer, so
// it suits code that counts bytes but not code that looks at them. Once the size is used up, read
// returns 0, which marks the end.
class CountingReader final : public archive::EntryReader {
 public:
  explicit CountingReader(uint64_t size) : left_(size) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
};

TEST(FakeFormat, ExtractorYieldsTheDescribedData) {
  FakeArchive fake;
  // Entry b records 3000 bytes but yields 1000, so the bytes decoded are 5 + 1000 + 10 = 1015.
  fake.unit(0).file("a", "hello").file("b", 3000).short_data(1000).unit(5).encrypted().file("c", 10);
  fake.password("secret");
  auto opened = fake.opened();
  auto extractor = opened.format->make_extractor(2);
  ASSERT_TRUE(extractor);
  std::map<std::string, std::vector<std::byte>> got;
  for (const auto& unit : opened.units) {
    auto collect = [&](const archive::Entry& e, archive::EntryReader& reader) -> Result<void> {
      // A 700-byte buffer is smaller than b's data, so b takes more than one read and the pieces
      // must be joined in order.
      std::vector<std::byte> buf(700);
      auto& out = got[e.path.str()];
      for (size_t n; (n = CVX_TRY(reader.read(buf))) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
      return {};
    };
    auto r = (*extractor)->extract(unit, collect);
    ASSERT_TRUE(r) << r.error().chain();
  }
  for (const char* path : {"a", "b", "c"}) EXPECT_EQ(got[path], fake.data_of(path)) << path;
  EXPECT_EQ(got["a"].size(), 5u);
  EXPECT_EQ(got["b"].size(), 1000u);
  EXPECT_EQ(fake.stats()->bytes_decoded.load(), 1015u);
}

TEST(ProbeEntry, RemainderRunsAcrossEntries) {
  ProbeState state;
  // The first reader uses two of the three buffers, leaving one. The second holds five, so the
  // budget runs out inside it and probe_entry returns the stop marker as an error. The state must
  // therefore be shared between entries.
  state.remaining = 3 * kReadBuffer;
  archive::Entry e;
  CountingReader first(2 * kReadBuffer);
  EXPECT_TRUE(probe_entry(state, e, first));
  EXPECT_EQ(state.remaining, kReadBuffer);
  CountingReader second(5 * kReadBuffer);
  auto r = probe_entry(state, e, second);
  ASSERT_FALSE(r);
  // The marker has to be recognised even after an extractor wraps it in context on the way up.
  EXPECT_TRUE(is_probe_done(r.error().context("extracting 'x'")));
}

// Markers are matched by error type: wrapping keeps them, while a plain message with similar
// wording does not count.
TEST(MarkerTests, FoundByKindThroughContextsNotByText) {
  Error needed = Error::make<PasswordNeeded>().context("opening").context("reading a.zip");
  EXPECT_TRUE(is_password_needed(needed));
  EXPECT_FALSE(is_password_needed(Error::msg("this archive is password protected")));
  EXPECT_FALSE(is_probe_done(Error::msg("read enough to prove the password")));
  EXPECT_TRUE(is_probe_done(damaged(Error::make<ProbeDone>())));
}

// --- verification ----------------------------------------------------------------------------

TEST(VerifyEntries, EverythingDecodesAndEveryByteIsReported) {
  FakeArchive fake;
  fake.unit(0).file("a", 3 * MB).folder("d").unit(10).file("b", "hello").symlink("l", "target");
  auto a = fake.archive();
  // Atomic because the progress callback may run on several threads at once.
  std::atomic<uint64_t> reported{0};
  ASSERT_TRUE(verify_entries(*a, [&](uint64_t n) { reported += n; }));
  // The folder adds nothing, and the symlink counts the 6 bytes of its target.
  EXPECT_EQ(reported.load(), 3 * MB + 5 + 6);
}

TEST(VerifyEntries, ShortDataIsNamedAndStopsTheUnit) {
  FakeArchive fake;
  fake.unit(0).file("a/short", 100).short_data(60).file("a/later", 10);
  auto a = fake.archive();
  auto r = verify_entries(*a, [](uint64_t) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "1 damaged:\n  'a/short' is shorter than the archive records");
  // The total stays at 60, so a/later was not decoded after the failure in the same unit.
  EXPECT_EQ(fake.stats()->bytes_decoded.load(), 60u);
}

TEST(VerifyEntries, ReadErrorsCarryTheEntryPath) {
  FakeArchive fake;
  fake.unit(0).file("x", 100).decode_error_after(10);
  auto r = verify_entries(*fake.archive(), [](uint64_t) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "1 damaged:\n  'x': decoding 'x': the data is damaged");
}

// Twelve failing units among sixteen; the ids give the archive's order.
FakeArchive twelve_failing(bool serial) {
  FakeArchive fake;
  for (uint64_t i = 0; i < 16; ++i) {
    fake.unit(i * 100).file(fmt::format("f{:02}", i), 50);
    // Units 3, 7, 11 and 15 stay intact, which leaves 12 of 16 failing.
    if (i % 4 != 3) fake.decode_error_after(1);
  }
  fake.serial(serial);
  return fake;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  // The text after the last newline is a line too, so text without a newline gives one line.
  out.push_back(text.substr(start));
  return out;
}

TEST(VerifyEntries, ParallelListsTheFirstTenInTheArchivesUnitOrder) {
  FakeArchive fake = twelve_failing(false);
  auto r = verify_entries(*fake.archive(), [](uint64_t) {});
  ASSERT_FALSE(r);
  auto lines = lines_of(r.error().chain());
  // One heading and ten entries. The heading still counts all 12; f01 and f00 are cut from the
  // list.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "12 damaged:");
  // Held last data first: f14, f13, f12, f10, ...
  const std::vector<std::string> names = {"f14", "f13", "f12", "f10", "f09", "f08", "f06", "f05", "f04", "f02"};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(lines[i + 1], fmt::format("  '{0}': decoding '{0}': the data is damaged", names[i]));
  }
  // Every unit was decoded, each by an extractor with the thread budget of the machine.
  EXPECT_EQ(fake.stats()->units_extracted().size(), 16u);
  for (uint32_t t : fake.stats()->threads_requested()) {
    EXPECT_EQ(t, threads_per_extractor(platform::logical_processors(), 16));
  }
}

TEST(VerifyEntries, SerialDecodesInTheArchivesOwnOrderWithOneExtractor) {
  FakeArchive fake = twelve_failing(true);
  auto r = verify_entries(*fake.archive(), [](uint64_t) {});
  ASSERT_FALSE(r);
  auto lines = lines_of(r.error().chain());
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "12 damaged:");
  EXPECT_EQ(lines[1], "  'f00': decoding 'f00': the data is damaged");
  // The tenth failure in ascending order is f12, since f03, f07 and f11 are intact; f13 and f14
  // are cut.
  EXPECT_EQ(lines[10], "  'f12': decoding 'f12': the data is damaged");
  std::vector<uint64_t> order;
  for (uint64_t i = 0; i < 16; ++i) order.push_back(i * 100);
  // All 16 units appear, so a failing unit does not stop the ones after it.
  EXPECT_EQ(fake.stats()->units_extracted(), order);
  EXPECT_EQ(fake.stats()->threads_requested(), std::vector<uint32_t>{1});
}

// Serial work depends on one extractor, so its failure is returned as it is. In parallel, the
// failure is listed as damage, once for each of the two units.
TEST(VerifyEntries, ExtractorFailures) {
  FakeArchive serial;
  serial.unit(0).file("a", 1).serial().extractor_error(Error::msg("no decoder"));
  auto r = verify_entries(*serial.archive(), [](uint64_t) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "no decoder");

  FakeArchive parallel;
  parallel.unit(0).file("a", 1).unit(10).file("b", 1).extractor_error(Error::msg("no decoder"));
  r = verify_entries(*parallel.archive(), [](uint64_t) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "2 damaged:\n  no decoder\n  no decoder");
}

TEST(VerifyEntries, NoUnitsDecodesNothing) {
  FakeArchive fake;
  fake.length(10);
  EXPECT_TRUE(verify_entries(*fake.archive(), [](uint64_t) {}));
  EXPECT_EQ(fake.stats()->extractors_made.load(), 0u);
}

TEST(VerifyEntries, ThreadBudget) {
  // The share is processors divided by units, rounded down (7 / 2 gives 3) and at least 1. Zero
  // units get the full 8 instead of a division by zero.
  EXPECT_EQ(threads_per_extractor(8, 2), 4u);
  EXPECT_EQ(threads_per_extractor(8, 20), 1u);
  EXPECT_EQ(threads_per_extractor(8, 0), 8u);
  EXPECT_EQ(threads_per_extractor(0, 3), 1u);
  EXPECT_EQ(threads_per_extractor(7, 2), 3u);
}

TEST(VerifyUnitsParallel, OnePieceInUnitOrder) {
  FakeArchive fake;
  fake.unit(0).file("a", 5).decode_error_after(2).unit(10).file("b", 5).unit(20).file("c", 5).short_data(1);
  auto opened = fake.opened();
  std::atomic<uint64_t> reported{0};
  auto messages = verify_units_parallel(*opened.format, 3, [&](uint64_t n) { reported += n; }, opened.units);
  EXPECT_EQ(messages, (std::vector<std::string>{"'a': decoding 'a': the data is damaged",
                                                "'c' is shorter than the archive records"}));
  // Bytes read before a failure are reported as well: 2 from a, all 5 of b, and 1 from c.
  EXPECT_EQ(reported.load(), 2u + 5u + 1u);
  // One extractor serves all three units of the piece, with the thread count passed in.
  EXPECT_EQ(fake.stats()->threads_requested(), std::vector<uint32_t>{3});
}

}  // namespace
}  // namespace corvexia::archive::verify

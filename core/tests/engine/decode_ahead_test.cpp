#include "engine/decode_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "engine/engine.h"
#include "support/fake_format.h"

namespace corvexia::engine {
namespace {

using corvexia::testing::FakeArchive;

// What the handler saw of one entry: its path, the bytes it read and how its data ended.
struct Seen {
  std::string path;
  std::vector<std::byte> data;
  std::string end;  // "end", or the reader's error
  bool operator==(const Seen&) const = default;
};

// The fake's extractor, with failures between entries and a record of the decoding thread.
class Wrapped final : public archive::Extractor {
 public:
  explicit Wrapped(std::unique_ptr<archive::Extractor> inner) : inner_(std::move(inner)) {}

  std::optional<size_t> fail_before;   // the extractor fails before handing over this entry
  std::optional<size_t> throw_before;  // ... or throws there
  std::atomic<size_t> handed{0};       // entries handed to the handler
  std::atomic<bool> returned{false};
  std::thread::id thread;

  Result<void> extract(const archive::Unit& unit, const archive::EntryHandler& handler) override {
    thread = std::this_thread::get_id();
    auto done = inner_->extract(unit, [&](const archive::Entry& entry, archive::EntryReader& reader) -> Result<void> {
      if (fail_before == handed.load()) return failf("the block breaks before '{}'", entry.path.str());
      if (throw_before == handed.load()) throw std::runtime_error("out of luck");
      ++handed;
      return handler(entry, reader);
    });
    returned = true;
    return done;
  }

 private:
  std::unique_ptr<archive::Extractor> inner_;
};

struct AheadTest : ::testing::Test {
  FakeArchive fake;
  std::vector<Seen> seen;
  size_t read_size = 1000;
  // The handler fails at this entry after reading this many bytes (a pause when given).
  std::optional<std::pair<size_t, uint64_t>> stop_at;
  // The handler reads nothing of the entries of these paths.
  std::vector<std::string> unread;

  Result<void> handle(const archive::Entry& entry, archive::EntryReader& reader) {
    Seen s{entry.path.str(), {}, "end"};
    const bool stops = stop_at && stop_at->first == seen.size();
    if (std::find(unread.begin(), unread.end(), s.path) != unread.end()) {
      seen.push_back(std::move(s));
      return {};
    }
    std::vector<std::byte> buf(read_size);
    for (;;) {
      if (stops && s.data.size() >= stop_at->second) {
        seen.push_back(std::move(s));
        return fail(pause_signal());
      }
      auto n = reader.read(buf);
      if (!n) {
        s.end = n.error().chain();
        seen.push_back(std::move(s));
        return fail(std::move(n).error().context("writing"));
      }
      if (*n == 0) break;
      s.data.insert(s.data.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    }
    seen.push_back(std::move(s));
    return {};
  }

  std::unique_ptr<Wrapped> extractor() {
    auto inner = fake.archive()->format->make_extractor(1);
    EXPECT_TRUE(inner);
    return std::make_unique<Wrapped>(std::move(*inner));
  }

  Result<void> run(Wrapped& extractor, uint64_t chunk, uint64_t ahead) {
    const archive::Unit unit = fake.opened().units.front();
    return extract_ahead(
        extractor, unit, [this](const archive::Entry& e, archive::EntryReader& r) { return handle(e, r); }, chunk,
        ahead);
  }

  Seen whole(const std::string& path) { return Seen{path, fake.data_of(path), "end"}; }
};

// Every entry reaches the handler in order with all of its data, whatever the sizes of the
// decoding thread's reads, the handler's reads and the room between the threads; the decoding
// runs on a thread of its own, which has ended when the call returns.
TEST_F(AheadTest, HandsOverEveryEntryInOrderWithItsData) {
  fake.unit(0).file("a", 0).file("b", 1).folder("c").file("c/d", 4096).file("e", 10000).symlink("f", "e");
  fake.file("g", 3);
  struct Case {
    uint64_t chunk, ahead;
    size_t read_size;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{7, 64, 1000}, Case{4096, 1, 5000}, Case{1 << 20, 8 << 20, 1 << 16}}) {
    SCOPED_TRACE(fmt::format("chunk {} ahead {} reads {}", c.chunk, c.ahead, c.read_size));
    seen.clear();
    read_size = c.read_size;
    auto x = extractor();
    ASSERT_TRUE(run(*x, c.chunk, c.ahead));
    EXPECT_TRUE(x->returned);
    EXPECT_NE(x->thread, std::this_thread::get_id());
    EXPECT_EQ(seen, (std::vector<Seen>{whole("a"), whole("b"), whole("c"), whole("c/d"), whole("e"),
                                        Seen{"f", fake.data_of("f"), "end"}, whole("g")}));
  }
}

// A decoding error inside an entry reaches the handler after the data that came before it and is
// its outcome; the entries after it are never decoded.
TEST_F(AheadTest, ADecodeErrorInsideAnEntryReachesTheHandlerWhereItHappened) {
  fake.unit(0).file("a", 3000).file("b", 9000).decode_error_after(5000).file("c", 100);
  auto x = extractor();
  auto done = run(*x, 1024, 4096);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain(), "writing: decoding 'b': the data is damaged");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], whole("a"));
  EXPECT_EQ(seen[1].end, "decoding 'b': the data is damaged");
  const auto b = fake.data_of("b");
  EXPECT_EQ(seen[1].data, std::vector<std::byte>(b.begin(), b.begin() + 5000));
  EXPECT_EQ(x->handed.load(), 2u);
  EXPECT_TRUE(x->returned);
}

// The extractor's own failure between entries, or an exception on the decoding thread, ends the
// extraction after the entries handed over before it.
TEST_F(AheadTest, AFailureOfTheDecodingThreadBetweenEntriesIsTheOutcome) {
  fake.unit(0).file("a", 3000).file("b", 20000).file("c", 100);
  {
    auto x = extractor();
    x->fail_before = 2;
    auto done = run(*x, 1024, 1 << 20);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain(), "the block breaks before 'c'");
    EXPECT_EQ(seen, (std::vector<Seen>{whole("a"), whole("b")}));
  }
  seen.clear();
  {
    auto x = extractor();
    x->throw_before = 1;
    auto done = run(*x, 1024, 1 << 20);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain(), "decoding stopped: out of luck");
    EXPECT_EQ(seen, (std::vector<Seen>{whole("a")}));
  }
}

// A reader that ends before the entry's recorded size ends the entry there (the handler judges
// the length), and the next entry follows from its own start.
TEST_F(AheadTest, AReaderThatEndsEarlyEndsTheEntry) {
  fake.unit(0).file("a", 10000).short_data(3000).file("b", 2000);
  auto x = extractor();
  ASSERT_TRUE(run(*x, 1024, 4096));
  const auto a = fake.data_of("a");
  EXPECT_EQ(seen, (std::vector<Seen>{Seen{"a", std::vector<std::byte>(a.begin(), a.begin() + 3000), "end"},
                                      whole("b")}));
}

// The handler stopping (a pause) inside an entry, with the decoding thread waiting for room or
// still decoding, ends the extraction with the handler's outcome; the decoding thread stops at
// its next read and has ended when the call returns.
TEST_F(AheadTest, TheHandlerStoppingInsideAnEntryStopsTheDecodingThread) {
  fake.unit(0);
  for (int i = 0; i < 200; ++i) fake.file(fmt::format("f{}", i), 50000);
  for (const uint64_t ahead : {uint64_t{1}, uint64_t{1} << 16, uint64_t{1} << 30}) {
    SCOPED_TRACE(ahead);
    seen.clear();
    stop_at = std::make_pair(size_t{3}, uint64_t{20000});
    auto x = extractor();
    auto done = run(*x, 4096, ahead);
    ASSERT_FALSE(done);
    EXPECT_TRUE(is_interrupted(done.error()));
    EXPECT_TRUE(x->returned);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_GE(seen[3].data.size(), 20000u);
    EXPECT_LT(seen[3].data.size(), 21000u);
    // With room for a few pieces the decoding thread is held back; with room for everything it
    // may have decoded ahead, but never past the end.
    if (ahead <= (uint64_t{1} << 16)) EXPECT_LT(x->handed.load(), 10u);
    EXPECT_LE(x->handed.load(), 200u);
  }
}

// An entry the handler leaves unread is skipped; a decoding error inside it is still the outcome,
// as it is when the extractor skips the data itself.
TEST_F(AheadTest, DataTheHandlerLeavesUnreadIsSkippedAndStillChecked) {
  unread = {"skipped"};
  fake.unit(0).file("a", 100).file("skipped", 7000).file("b", 200);
  {
    auto x = extractor();
    ASSERT_TRUE(run(*x, 1024, 4096));
    EXPECT_EQ(seen, (std::vector<Seen>{whole("a"), Seen{"skipped", {}, "end"}, whole("b")}));
  }
  fake = FakeArchive();
  fake.unit(0).file("a", 100).file("skipped", 7000).decode_error_after(5000).file("b", 200);
  seen.clear();
  auto x = extractor();
  auto done = run(*x, 1024, 4096);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain(), "decoding 'skipped': the data is damaged");
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace corvexia::engine

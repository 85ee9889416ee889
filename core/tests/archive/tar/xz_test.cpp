#include <gtest/gtest.h>

#include "archive/compressed_tar.h"
#include "archive/readers.h"
#include "archive/xz/tarxz.h"
#include "archive/xz/xz_container.h"
#include "archive/tar/tar_header.h"
#include "archive/tar/tar_test_util.h"
#include "support/xz_index.h"

namespace corvexia::testing_tar {
namespace {

void put_le32(std::vector<std::byte>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::byte>(v >> (8 * i));
}

// Offset of the first filter's properties byte in the first block header (at 12).
size_t first_filter_props(const std::vector<std::byte>& f) {
  const size_t h = 4 * std::to_integer<size_t>(f[12]) + 4;
  xz::Cursor cur{std::span(f).subspan(12, h), 2};
  const auto flags = std::to_integer<unsigned>(f[13]);
  if (flags & 0x40) (void)xz::read_multibyte(cur);
  if (flags & 0x80) (void)xz::read_multibyte(cur);
  (void)xz::read_multibyte(cur);  // id
  (void)xz::read_multibyte(cur);  // property size
  return 12 + cur.pos;
}

void fix_block_header_crc(std::vector<std::byte>& f) {
  const size_t h = 4 * std::to_integer<size_t>(f[12]) + 4;
  put_le32(f, 12 + h - 4, util::crc32(std::span(f).subspan(12, h - 4)));
}

class XzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_ / "src/a.bin", mixed_content(300000, 5));
    write_text(dir_ / "src/b.txt", "bee");
    sh(dir_.path(), "tar -C src -cf t.tar a.bin b.txt");
  }
  Result<archive::OpenedFormat> open(const std::string& name) { return xz::read_xz_structure(open_storage(dir_ / name), nullptr); }
  fs::path path(const std::string& name) { return dir_ / name; }

  TempDir dir_;
};

TEST_F(XzTest, Refusals) {
  sh(dir_.path(), "xz -q -C sha256 -c t.tar > sha.tar.xz && xz -q -c t.tar > one.tar.xz && cat one.tar.xz one.tar.xz > two.tar.xz");
  sh(dir_.path(), "cp one.tar.xz pad3.tar.xz && head -c 3 /dev/zero >> pad3.tar.xz");
  sh(dir_.path(), "cp one.tar.xz pad4.tar.xz && head -c 4 /dev/zero >> pad4.tar.xz");
  sh(dir_.path(), "cp one.tar.xz two-padded.tar.xz && head -c 8 /dev/zero >> two-padded.tar.xz && cat one.tar.xz >> two-padded.tar.xz");
  const auto one = read_bytes(path("one.tar.xz"));
  // A flipped byte in the block's stored CRC-64.
  {
    auto reader = storage::reader_at(*open_storage(path("one.tar.xz")));
    auto streams = xz::read_streams(reader, one.size(), 0);
    ASSERT_TRUE(streams.has_value()) << streams.error().chain();
    auto bad = one;
    bad[streams->at(0).blocks.at(0).check_pos + 3] ^= std::byte{0x40};
    write_bytes(path("crc.tar.xz"), bad);
  }
  for (auto [name, byte] : {std::pair{"dict41.tar.xz", 41}, {"dict37.tar.xz", 37}, {"dict64.tar.xz", 64}}) {
    auto f = one;
    f[first_filter_props(f)] = std::byte(byte);
    fix_block_header_crc(f);
    write_bytes(path(name), f);
  }
  {
    auto f = one;
    const size_t footer = f.size() - 12;
    put_le32(f, footer + 4, 0x1000000);
    put_le32(f, footer, util::crc32(std::span(f).subspan(footer + 4, 6)));
    write_bytes(path("index.tar.xz"), f);
  }
  struct Case {
    std::string file;
    bool unsupported;
    bool damaged;
    std::string message;  // the innermost text
  };
  const std::vector<Case> cases = {
      {"sha.tar.xz", true, false,
       "the archive checks every xz block with SHA-256, which is not supported. xz's default --check=crc64, or "
       "--check=crc32, works"},
      {"two.tar.xz", true, false,
       "the archive holds 2 xz streams one after another, which is not supported. Extract them as separate archives"},
      {"two-padded.tar.xz", true, false,
       "the archive holds 2 xz streams one after another, which is not supported. Extract them as separate archives"},
      {"crc.tar.xz", false, true, "the archive's block 1 fails its CRC-64 check; it is damaged"},
      {"pad3.tar.xz", false, true, "the file ends in a partial run of stream padding"},
      {"dict41.tar.xz", false, true, "an LZMA2 dictionary beyond the format"},
      {"dict64.tar.xz", false, true, "bad LZMA2 properties"},
      {"dict37.tar.xz", true, false, "a block of the archive names an LZMA2 dictionary beyond 1 GiB, which is not supported"},
      {"index.tar.xz", true, false, "the index is larger than 64 MiB, which this build does not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = open(c.file);
    ASSERT_FALSE(r.has_value());
    const Error& e = r.error();
    EXPECT_EQ(e.has<Unsupported>(), c.unsupported) << e.debug();
    EXPECT_EQ(e.has<Damaged>(), c.damaged) << e.debug();
    const std::string chain = e.chain();
    EXPECT_TRUE(chain.starts_with("checking " + path(c.file).string() + " (nothing was changed): ")) << chain;
    EXPECT_TRUE(chain.ends_with(c.message)) << chain;
  }
  auto padded = open("pad4.tar.xz");
  ASSERT_TRUE(padded.has_value()) << padded.error().chain();
  EXPECT_EQ(padded->units.at(0).entries.size(), 2u);
}

TEST_F(XzTest, FilterChainsDecode) {
  const std::string a = text_of(read_bytes(dir_ / "src/a.bin"));
  for (std::string filters : {"--x86 --lzma2", "--delta=dist=4 --lzma2=preset=1", "--arm64 --lzma2", "--lzma2=dict=64KiB"}) {
    SCOPED_TRACE(filters);
    sh(dir_.path(), "xz -q --block-size=100KiB " + filters + " -c t.tar > f.tar.xz");
    auto opened = open("f.tar.xz");
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    auto decoded = decode_all(*opened);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0].data, a);
    EXPECT_EQ((*decoded)[1].data, "bee");
  }
}

TEST_F(XzTest, InPlaceRefusalByChecksAndBlocks) {
  struct Case {
    std::string options;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"-C crc64", "the archive's whole tar is inside one xz block, so nothing of the archive can be freed as it is extracted"},
      {"-C none",
       "the archive's whole tar is inside one xz block and its blocks carry no check, so nothing of it can be freed as it "
       "is extracted"},
      {"-C none --block-size=100KiB",
       "the archive's xz blocks carry no check, so damage inside them could not be detected before the bytes behind are "
       "freed"},
      {"-C crc32 --block-size=100KiB", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    sh(dir_.path(), "xz -q " + c.options + " -c t.tar > r.tar.xz");
    auto opened = open("r.tar.xz");
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    auto refusal = opened->format->in_place_refusal();
    EXPECT_EQ(refusal.has_value(), c.text != nullptr);
    if (c.text && refusal) {
      EXPECT_EQ(*refusal, c.text);
    }
  }
}

// Checkpoints fall at block boundaries whether the blocks are decoded on one thread or ahead on
// several.
TEST_F(XzTest, CheckpointsFollowEveryBlockButTheLast) {
  sh(dir_.path(), "xz -q --block-size=64KiB -c t.tar > five.tar.xz");
  auto opened = open("five.tar.xz");
  ASSERT_TRUE(opened.has_value()) << opened.error().chain();
  auto* format = dynamic_cast<tarxz::TarXzFormat*>(opened->format.get());
  ASSERT_NE(format, nullptr);
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    format->set_decode_threads(threads);
    auto stream = format->open_at_point(nullptr);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ((*stream)->point_offset(), std::optional<uint64_t>(12));
    std::vector<uint64_t> blocks;
    for (;;) {
      auto ev = (*stream)->next_event(1 << 20);
      ASSERT_TRUE(ev.has_value()) << ev.error().chain();
      if (ev->kind == archive::TarEvent::End) break;
      if (ev->kind != archive::TarEvent::Checkpoint) continue;
      auto p = (*stream)->save_point();
      ASSERT_TRUE(p.has_value());
      blocks.push_back(p->stream->block);
      EXPECT_EQ(p->stream->tar_pos, 65536u * blocks.size());
      EXPECT_EQ(p->bit / 8, format->streams()[0].blocks[blocks.back()].start);
    }
    EXPECT_EQ((*stream)->point_offset(), std::nullopt);
    // The tar is 300 KiB and a bit: five blocks of 64 KiB, Checkpoints after the first four.
    EXPECT_EQ(blocks, (std::vector<uint64_t>{1, 2, 3, 4}));
    // A stream reopened at a point decodes from that block on, ahead as well.
    archive::Resume point;
    {
      auto again = format->open_at_point(nullptr);
      ASSERT_TRUE(again.has_value());
      for (int seen = 0; seen < 2;) {
        auto ev = (*again)->next_event(1 << 20);
        ASSERT_TRUE(ev.has_value() && ev->kind != archive::TarEvent::End);
        if (ev->kind == archive::TarEvent::Checkpoint) ++seen;
      }
      point = *(*again)->save_point();
    }
    auto resumed = format->open_at_point(&point);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().chain();
    EXPECT_EQ((*resumed)->point_offset(), std::optional<uint64_t>(point.bit / 8));
    std::vector<uint64_t> later;
    for (;;) {
      auto ev = (*resumed)->next_event(1 << 20);
      ASSERT_TRUE(ev.has_value()) << ev.error().chain();
      if (ev->kind == archive::TarEvent::End) break;
      if (ev->kind == archive::TarEvent::Checkpoint) later.push_back((*resumed)->save_point()->stream->block);
    }
    EXPECT_EQ(later, (std::vector<uint64_t>{3, 4}));
  }
}

// Decodes a whole .xz file through the container reader and the block decoder.
Result<std::string> decode_xz(const fs::path& file, uint32_t threads = 1) {
  auto storage = open_storage(file);
  auto reader = storage::reader_at(*storage);
  auto streams = CVX_TRY(xz::read_streams(reader, storage->joined_length(), 0));
  CVX_TRY(xz::check_support(streams));
  std::string out;
  for (const auto& s : streams) {
    xz::XzBlockDecoder decoder(storage, s.blocks, s.check, 0, threads);
    std::vector<std::byte> buf(1 << 16);
    for (;;) {
      size_t n = CVX_TRY(decoder.decode(buf));
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
  }
  return out;
}

// Reads a stream's decompressed bytes and passes over others, at random in pieces of many sizes,
// checking every byte read against `expected` and that a pass stops short only at a block's end.
// The bytes passed over.
Result<uint64_t> walk_xz(const fs::path& file, uint32_t threads, bool early, const std::string& expected,
                         unsigned seed) {
  auto storage = open_storage(file);
  auto reader = storage::reader_at(*storage);
  const auto streams = CVX_TRY(xz::read_streams(reader, storage->joined_length(), 0));
  const xz::XzStream& s = streams.at(0);
  std::set<uint64_t> ends;
  uint64_t end = 0;
  for (const auto& b : s.blocks) ends.insert(end += b.uncompressed_size);
  xz::XzBlockDecoder decoder(storage, s.blocks, s.check, 0, threads);
  decoder.read_blocks_early(early);
  std::mt19937 rng(seed);
  const uint64_t passes[] = {1, 511, 20000, 50000, 1000000, UINT64_MAX};
  const size_t reads[] = {1, 700, 30000};
  std::vector<std::byte> buf(30000);
  uint64_t pos = 0, passed = 0;
  for (;;) {
    if (rng() % 2 == 0) {
      const uint64_t want = passes[rng() % 6];
      const uint64_t got = CVX_TRY(decoder.pass_over(want));
      if (got == 0) break;
      EXPECT_TRUE(got == want || (got < want && ends.count(pos + got))) << pos << " " << got;
      pos += got;
      passed += got;
    } else {
      const size_t n = CVX_TRY(decoder.decode(std::span(buf).first(reads[rng() % 3])));
      if (n == 0) break;
      EXPECT_TRUE(pos + n <= expected.size() && std::memcmp(buf.data(), expected.data() + pos, n) == 0) << pos;
      pos += n;
    }
  }
  EXPECT_EQ(pos, expected.size());
  return passed;
}

// Many blocks decoded ahead on several threads give exactly the serial output, and a damaged
// block fails with the serial decoder's error once the reader gets to it. Passing over some bytes
// lands where reading them would; a damaged block passed over whole is never checked.
TEST_F(XzTest, BlocksDecodedAheadOrPassedOverMatchTheSerialDecoder) {
  write_text(dir_ / "src/c.bin", mixed_content(2000000, 9));
  sh(dir_.path(), "tar -C src -cf big.tar a.bin b.txt c.bin && xz -q -T1 --block-size=20000 -c big.tar > many.tar.xz");
  const std::string expected = text_of(read_bytes(path("big.tar")));
  {
    auto storage = open_storage(path("many.tar.xz"));
    auto reader = storage::reader_at(*storage);
    auto streams = xz::read_streams(reader, storage->joined_length(), 0);
    ASSERT_TRUE(streams.has_value());
    ASSERT_GT(streams->at(0).blocks.size(), 40u);
    EXPECT_FALSE(xz::XzBlockDecoder(storage, streams->at(0).blocks, streams->at(0).check, 0, 1).decodes_ahead());
    EXPECT_TRUE(xz::XzBlockDecoder(storage, streams->at(0).blocks, streams->at(0).check, 0, 4).decodes_ahead());
    // A flipped byte in the check of block 30.
    auto bad = read_bytes(path("many.tar.xz"));
    bad[streams->at(0).blocks.at(29).check_pos] ^= std::byte{0x01};
    write_bytes(path("bad.tar.xz"), bad);
  }
  for (uint32_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    auto out = decode_xz(path("many.tar.xz"), threads);
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_TRUE(*out == expected);
    auto damaged = decode_xz(path("bad.tar.xz"), threads);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_NE(damaged.error().chain().find("block 30 fails its CRC-64 check"), std::string::npos)
        << damaged.error().chain();
    for (bool early : {false, true}) {
      for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(fmt::format("early {} seed {}", early, seed));
        auto passed = walk_xz(path("many.tar.xz"), threads, early, expected, seed);
        ASSERT_TRUE(passed.has_value()) << passed.error().chain();
        EXPECT_GT(*passed, 0u);
        EXPECT_LT(*passed, expected.size());
      }
    }
  }
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    auto storage = open_storage(path("bad.tar.xz"));
    auto reader = storage::reader_at(*storage);
    auto streams = xz::read_streams(reader, storage->joined_length(), 0);
    ASSERT_TRUE(streams.has_value());
    const auto& blocks = streams->at(0).blocks;
    uint64_t before_30 = 0;
    for (size_t k = 0; k < 29; ++k) before_30 += blocks[k].uncompressed_size;
    // Passed over whole, block 30 is not decoded; read from its middle on, it fails its check.
    for (uint64_t into : {blocks[29].uncompressed_size, uint64_t{100}}) {
      xz::XzBlockDecoder decoder(storage, blocks, streams->at(0).check, 0, threads);
      decoder.read_blocks_early(true);
      auto rest = [&]() -> Result<void> {
        for (uint64_t left = before_30 + into; left > 0;) {
          const uint64_t got = CVX_TRY(decoder.pass_over(left));
          if (got == 0) return fail("the stream ended early");
          left -= got;
        }
        std::vector<std::byte> buf(65536);
        while (CVX_TRY(decoder.decode(buf)) > 0) {
        }
        return {};
      }();
      if (into == 100) {
        ASSERT_FALSE(rest.has_value());
        EXPECT_NE(rest.error().chain().find("block 30 fails its CRC-64 check"), std::string::npos) << rest.error().chain();
      } else {
        EXPECT_TRUE(rest.has_value()) << rest.error().chain();
      }
    }
  }
}

// Sets the bytes of blocks an opening keeps for the extraction, while it lives.
struct KeepLimit {
  explicit KeepLimit(uint64_t bytes) { tarxz::testing::force_keep_limit(bytes); }
  ~KeepLimit() { tarxz::testing::force_keep_limit(std::nullopt); }
};

// A decoder that takes the blocks another one kept hands out exactly the bytes of decoding them:
// it decodes only the blocks it did not take (it takes those from its first block on, as many as
// the limit let the first keep), decoded ahead or on one thread; each block is taken once.
TEST_F(XzTest, ADecoderTakesTheBlocksAnotherKept) {
  write_text(dir_ / "src/c.bin", mixed_content(1000000, 9));
  sh(dir_.path(), "tar -C src -cf big.tar a.bin b.txt c.bin && xz -q -T1 --block-size=32KiB -c big.tar > kept.tar.xz");
  const std::string expected = text_of(read_bytes(path("big.tar")));
  auto storage = open_storage(path("kept.tar.xz"));
  auto reader = storage::reader_at(*storage);
  auto streams = xz::read_streams(reader, storage->joined_length(), 0);
  ASSERT_TRUE(streams.has_value());
  const xz::XzStream& s = streams->at(0);
  const uint64_t blocks = s.blocks.size();
  ASSERT_GT(blocks, 30u);
  const uint64_t block = 32768;
  ASSERT_EQ(s.blocks[0].uncompressed_size, block);
  auto read_all = [](xz::XzBlockDecoder& d) -> Result<std::string> {
    std::string out;
    std::vector<std::byte> buf(10000);
    for (;;) {
      const size_t n = CVX_TRY(d.decode(buf));
      if (n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
  };
  struct Case {
    std::string name;
    uint64_t limit;
    uint64_t first;  // the block the second decoder starts at
    uint64_t taken;  // blocks it takes
  };
  const std::vector<Case> cases = {
      {"none", 0, 0, 0},
      {"ten", 10 * block + block / 2, 0, 10},
      {"ten, from the fourth", 10 * block, 3, 7},
      {"ten, from past them", 10 * block, 12, 0},
      {"all", UINT64_MAX, 0, blocks},
      {"all, from the fifth", UINT64_MAX, 4, blocks - 4},
  };
  for (uint32_t threads : {1u, 4u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {} threads", c.name, threads));
      auto kept = std::make_shared<xz::KeptBlocks>(c.limit);
      {
        xz::XzBlockDecoder first(storage, s.blocks, s.check, 0, threads);
        first.keep_blocks(kept);
        auto out = read_all(first);
        ASSERT_TRUE(out.has_value()) << out.error().chain();
        EXPECT_TRUE(*out == expected);
      }
      EXPECT_EQ(kept->count(), std::min(blocks, c.limit / block));
      auto begun = std::make_shared<std::atomic<uint64_t>>(0);
      xz::XzBlockDecoder second(storage, s.blocks, s.check, c.first, threads);
      second.count_blocks(begun);
      second.use_kept(*kept);
      EXPECT_EQ(kept->count(), 0u);
      EXPECT_EQ(kept->held(), 0u);
      auto out = read_all(second);
      ASSERT_TRUE(out.has_value()) << out.error().chain();
      EXPECT_TRUE(*out == expected.substr(c.first * block));
      EXPECT_EQ(begun->load(), blocks - c.first - c.taken);
      // What was taken is gone: another decoder decodes every block.
      xz::XzBlockDecoder third(storage, s.blocks, s.check, 0, threads);
      third.count_blocks(begun);
      third.use_kept(*kept);
      ASSERT_TRUE(read_all(third).has_value());
      EXPECT_EQ(begun->load(), 2 * blocks - c.first - c.taken);
    }
  }
}

// The opening keeps the first blocks it decoded and checked, up to the limit, and the extraction
// that follows takes them instead of decoding them again; its bytes are exact. A stream without
// checks keeps nothing.
TEST_F(XzTest, TheExtractionTakesTheBlocksTheOpeningKept) {
  write_text(dir_ / "large/one.bin", mixed_content(1500000, 21));
  write_text(dir_ / "large/two.bin", mixed_content(1000000, 22));
  sh(dir_.path(), "tar -C large -cf large.tar one.bin two.bin && xz -q -T1 --block-size=32KiB -c large.tar > large.tar.xz");
  sh(dir_.path(), "xz -q -T1 -C none --block-size=32KiB -c large.tar > nocheck.tar.xz");
  struct Case {
    std::string file;
    uint64_t limit;
    uint64_t kept;  // blocks; UINT64_MAX: every block the opening reads whole
  };
  const std::vector<Case> cases = {
      {"large.tar.xz", 0, 0},
      {"large.tar.xz", 5 * 32768, 5},
      {"large.tar.xz", UINT64_MAX, UINT64_MAX},
      {"nocheck.tar.xz", UINT64_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.file, c.limit));
    KeepLimit limit(c.limit);
    auto opened = open(c.file);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    auto* format = dynamic_cast<tarxz::TarXzFormat*>(opened->format.get());
    ASSERT_NE(format, nullptr);
    const uint64_t blocks = format->streams()[0].blocks.size();
    ASSERT_GT(blocks, 70u);
    const uint64_t kept = format->kept_blocks();
    if (c.kept == UINT64_MAX) {
      // The tar's end lies in the last block, which the opening need not read to its end.
      EXPECT_GE(kept, blocks - 1);
    } else {
      EXPECT_EQ(kept, c.kept);
    }
    uint64_t kept_bytes = 0;
    for (uint64_t k = 0; k < kept; ++k) kept_bytes += format->streams()[0].blocks[k].uncompressed_size;
    EXPECT_EQ(format->kept_bytes(), kept_bytes);
    const uint64_t before = format->blocks_begun();
    auto decoded = decode_all(*opened);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
    EXPECT_EQ(format->blocks_begun() - before, blocks - kept);
    EXPECT_EQ(format->kept_blocks(), 0u);
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_TRUE((*decoded)[0].data == text_of(read_bytes(dir_ / "large/one.bin")));
    EXPECT_TRUE((*decoded)[1].data == text_of(read_bytes(dir_ / "large/two.bin")));
  }
}

// The entries one a line: path, kind, link target, mode, size and time.
std::string listing(const std::vector<archive::Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += fmt::format("{} {} {} {} {} {}\n", e.path.str(), static_cast<int>(e.kind.tag), e.kind.target.str(),
                       e.mode.value_or(0xFFFFFFFF), e.size, e.modified ? tar::unix_from_file_time(*e.modified) : -1);
  }
  return out;
}

// A stream that is never asked to pass over file data: the scan through it reads every byte.
class ReadThrough final : public archive::TarStream {
 public:
  explicit ReadThrough(std::unique_ptr<archive::TarStream> stream) : stream_(std::move(stream)) {}
  Result<archive::TarEvent> next_event(uint64_t max) override { return stream_->next_event(max); }
  Result<archive::Resume> save_point() override { return stream_->save_point(); }
  std::optional<uint64_t> point_offset() const override { return stream_->point_offset(); }

 private:
  std::unique_ptr<archive::TarStream> stream_;
};

struct Scan {
  archive::CollectedEntries collected;
  uint64_t blocks_begun = 0;
};

// The opening scan of the format's stream, passing over file data or reading all of it.
Scan scan(tarxz::TarXzFormat& format, bool read_through) {
  const uint64_t before = format.blocks_begun();
  auto collected = archive::collect_tar_entries(
      [&](const archive::Resume* p) -> Result<std::unique_ptr<archive::TarStream>> {
        auto stream = CVX_TRY(format.open_at_point(p));
        if (read_through) return std::unique_ptr<archive::TarStream>(new ReadThrough(std::move(stream)));
        return stream;
      },
      nullptr);
  EXPECT_TRUE(collected.has_value()) << collected.error().chain();
  if (!collected) return {};
  return Scan{std::move(*collected), format.blocks_begun() - before};
}

// The opening scan reads the data of files too: it decodes every block and checks it, decoded
// ahead or not, and lists exactly the entries and figures of a scan that reads every byte.
// Headers and long-name records that straddle a block boundary, and blocks dense with headers,
// read as well. A block inside a file's data that fails its check refuses the archive.
TEST_F(XzTest, TheScanDecodesAndChecksEveryBlock) {
  // The opening keeps no block, so that every scan here decodes them all.
  KeepLimit keep_none(0);
  write_text(dir_ / "large/one.bin", mixed_content(1500000, 21));
  write_text(dir_ / "large/two.bin", mixed_content(1000000, 22));
  write_text(dir_ / "large/three.txt", "three");
  sh(dir_.path(), "tar -C large -cf large.tar one.bin two.bin three.txt && xz -q -T1 --block-size=32KiB -c large.tar > large.tar.xz");
  for (int f = 0; f < 300; ++f)
    write_text(dir_ / fmt::format("small/d{}/f{}.txt", f % 7, f), mixed_content(static_cast<size_t>(f * 7919 % 4000), f));
  sh(dir_.path(), "tar -C small -cf small.tar . && xz -q -T1 --block-size=16KiB -c small.tar > small.tar.xz");
  // A file of 300 KB, then one whose name is long (a GNU long-name record or a pax header before
  // its own header), then a few more. The blocks are cut so that the fourth block ends inside the
  // long-named entry's records: in the first record, in the name, or in its own header.
  const std::string long_name = "long/" + std::string(150, 'n') + ".txt";
  write_text(dir_ / "named/a.bin", mixed_content(300000, 31));
  write_text(dir_ / ("named/" + long_name), mixed_content(70000, 32));
  write_text(dir_ / "named/z.txt", "zed");
  std::vector<std::string> straddling;
  for (std::string format : {"gnu", "pax"}) {
    sh(dir_.path(), "tar -C named --format=" + format + " -cf " + format + ".tar a.bin " + long_name + " z.txt");
    FILE* pipe = popen(("python3 -c \"import tarfile; print(tarfile.open('" + path(format + ".tar").string() +
                        "').getmembers()[1].offset)\"")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    uint64_t offset = 0;
    ASSERT_EQ(fscanf(pipe, "%lu", &offset), 1);
    pclose(pipe);
    for (uint64_t inside : {256, 512 + 100, 1024 + 300}) {
      const uint64_t boundary = (offset + inside) / 4 * 4;
      const std::string name = fmt::format("{}-{}.tar.xz", format, inside);
      sh(dir_.path(), fmt::format("xz -q -T1 --block-size={} -c {}.tar > {}", boundary / 4, format, name));
      straddling.push_back(name);
    }
  }

  struct Case {
    std::string file;
  };
  std::vector<Case> cases = {{"large.tar.xz"}, {"small.tar.xz"}};
  for (const auto& name : straddling) cases.push_back({name});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto opened = open(c.file);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    auto* format = dynamic_cast<tarxz::TarXzFormat*>(opened->format.get());
    ASSERT_NE(format, nullptr);
    const uint64_t blocks = format->streams()[0].blocks.size();
    ASSERT_GE(blocks, 5u);
    for (uint32_t threads : {1u, 4u}) {
      SCOPED_TRACE(threads);
      format->set_decode_threads(threads);
      const Scan passed = scan(*format, false);
      const Scan read = scan(*format, true);
      EXPECT_EQ(read.blocks_begun, blocks);
      EXPECT_EQ(passed.blocks_begun, blocks);
      EXPECT_EQ(listing(passed.collected.entries), listing(read.collected.entries));
      EXPECT_EQ(listing(passed.collected.entries), listing(opened->units.at(0).entries));
      const archive::StreamFigures& a = passed.collected.figures;
      const archive::StreamFigures& b = read.collected.figures;
      EXPECT_TRUE(a.peak == b.peak);
      EXPECT_EQ(a.file_space, b.file_space);
      EXPECT_EQ(a.other_space, b.other_space);
      EXPECT_EQ(a.max_gap, b.max_gap);
    }
    const std::string text = listing(opened->units.at(0).entries);
    if (c.file.starts_with("gnu") || c.file.starts_with("pax")) {
      EXPECT_NE(text.find(long_name + " "), std::string::npos) << text;
      EXPECT_NE(text.find("z.txt 0"), std::string::npos) << text;
    }
    if (c.file == "small.tar.xz") {
      EXPECT_NE(text.find("d6/f90.txt"), std::string::npos);
    }
  }
  // The storage's read counters show the opening's progress: every block read once.
  auto storage = open_storage(path("large.tar.xz"));
  auto opened = xz::read_xz_structure(storage, nullptr);
  ASSERT_TRUE(opened.has_value());
  const uint64_t total = storage->progress()->total, read = storage->progress()->read;
  EXPECT_EQ(total, fs::file_size(path("large.tar.xz")));
  EXPECT_GE(read, total);
  EXPECT_LE(read, total + total / 4);
  // What the scan passed over is all there when the archive is extracted.
  auto decoded = decode_all(*opened);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[0].data, text_of(read_bytes(dir_ / "large/one.bin")));
  EXPECT_EQ((*decoded)[1].data, text_of(read_bytes(dir_ / "large/two.bin")));

  // One flipped byte of the stored check of a block in the middle of one.bin's data.
  {
    auto reader = storage::reader_at(*storage);
    auto streams = xz::read_streams(reader, storage->joined_length(), 0);
    ASSERT_TRUE(streams.has_value());
    auto bad = read_bytes(path("large.tar.xz"));
    bad[streams->at(0).blocks.at(19).check_pos + 5] ^= std::byte{0x02};
    write_bytes(path("bad.tar.xz"), bad);
  }
  auto refused = open("bad.tar.xz");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().has<Damaged>()) << refused.error().debug();
  const std::string chain = refused.error().chain();
  EXPECT_TRUE(chain.starts_with("checking " + path("bad.tar.xz").string() + " (nothing was changed): ")) << chain;
  EXPECT_TRUE(chain.ends_with("the archive's block 20 fails its CRC-64 check; it is damaged")) << chain;
}

// An index whose sizes lie is caught by the opening scan, which decodes every block: where the
// block decodes short of or beyond its recorded size, or where the tar's headers are not where
// the sizes put them.
TEST_F(XzTest, AnIndexWhoseSizesLieIsRefused) {
  write_text(dir_ / "src/c.bin", mixed_content(1000000, 41));
  sh(dir_.path(), "tar -C src -cf lie.tar a.bin b.txt c.bin && xz -q -T1 --block-size=64KiB -c lie.tar > true.tar.xz");
  const auto original = read_bytes(path("true.tar.xz"));
  const auto records = testing::read_xz_index(original);
  ASSERT_GE(records.size(), 15u);
  struct Case {
    std::string name;
    std::vector<std::pair<size_t, int64_t>> changes;  // block, bytes added to its size
    std::string error;
  };
  const size_t last = records.size() - 1;
  const std::vector<Case> cases = {
      // Inside c.bin's data; the tar after them is where the index says.
      {"swapped", {{10, 512}, {11, -512}}, "the archive's block 11 decodes 512 bytes short of what its container says; it is damaged"},
      {"longer", {{10, 512}}, "the archive's block 11 decodes 512 bytes short of what its container says; it is damaged"},
      {"shorter-last", {{last, -512}}, fmt::format("the archive's block {} decodes more bytes than its container says; it is damaged", last + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lying = records;
    for (auto [block, delta] : c.changes) lying[block].uncompressed += delta;
    write_bytes(path(c.name + ".tar.xz"), testing::with_xz_index(original, lying));
    auto opened = open(c.name + ".tar.xz");
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().has<Damaged>()) << opened.error().debug();
    const std::string chain = opened.error().chain();
    EXPECT_TRUE(chain.starts_with("checking " + path(c.name + ".tar.xz").string() + " (nothing was changed): ")) << chain;
    EXPECT_NE(chain.find(c.error), std::string::npos) << chain;
  }
}

TEST(XzFixturesTest, GoodBadAndUnsupportedFiles) {
  const fs::path dir = fs::path(fixtures_dir()) / "xz-utils";
  if (!fs::exists(dir)) GTEST_SKIP() << "no fixtures";
  TempDir tmp;
  // Files that xz accepts but this reader refuses as unsupported: several streams, SHA-256.
  const std::set<std::string> unsupported_good = {"good-0cat-empty.xz", "good-0catpad-empty.xz", "good-1-check-sha256.xz"};
  size_t good = 0, bad = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".xz")) continue;
    SCOPED_TRACE(name);
    auto out = decode_xz(entry.path());
    // Decoded ahead on several threads: the same bytes, or the same error.
    auto ahead = decode_xz(entry.path(), 4);
    ASSERT_EQ(out.has_value(), ahead.has_value());
    if (out) EXPECT_EQ(*out, *ahead);
    else EXPECT_EQ(out.error().chain(), ahead.error().chain());
    if (name.starts_with("good-")) {
      if (unsupported_good.count(name)) {
        ASSERT_FALSE(out.has_value());
        EXPECT_TRUE(out.error().has<Unsupported>()) << out.error().chain();
        continue;
      }
      ASSERT_TRUE(out.has_value()) << out.error().chain();
      sh(tmp.path(), "xz -dc '" + entry.path().string() + "' > expected");
      EXPECT_EQ(*out, text_of(read_bytes(tmp / "expected")));
      ++good;
    } else {
      EXPECT_FALSE(out.has_value());
      if (name == "unsupported-check.xz" || name == "unsupported-filter_flags-1.xz") {
        EXPECT_TRUE(!out && out.error().has<Unsupported>()) << (out ? "" : out.error().chain());
      }
      ++bad;
    }
  }
  EXPECT_GE(good, 15u);
  EXPECT_GE(bad, 40u);
}

}  // namespace
}  // namespace corvexia::testing_tar

namespace corvexia::testing_tar {
namespace {

// A storage that cannot be read gives its own error, not a verdict that the archive is damaged.
TEST(CompressedTarTest, StorageErrorsAreNotMarkedDamaged) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  // A folder in place of the archive file: every read fails with the system's error.
  auto storage = storage::open_parts({storage::Part{dir / "folder", 0, 4096}}, false);
  ASSERT_TRUE(storage.has_value()) << storage.error().chain();
  for (bool gz : {true, false}) {
    SCOPED_TRACE(gz ? "gzip" : "xz");
    auto r = gz ? targz::open_tar_gz(*storage, nullptr) : xz::read_xz_structure(*storage, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code(), EISDIR) << r.error().debug();
    EXPECT_FALSE(r.error().has<Damaged>()) << r.error().debug();
  }
}

}  // namespace
}  // namespace corvexia::testing_tar

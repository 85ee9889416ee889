/*
 * Decodes gzip files and raw ZIP or stored data through readers that can be opened again in the
 * middle of their input. The gzip tests put handmade headers around one real compressed body, then
 * repeat, cut or damage the result to fix which error is reported. The resume tests read once,
 * note the bit position a reader offers, open a new reader there and compare its output with the
 * remainder. Deflate needs the output just before such a position as its window, while a new gzip
 * member or stored data needs none.
 */
#include <gtest/gtest.h>

#include "archive/resumable.h"
#include "archive/tar/tar_test_util.h"
#include "util/crc32.h"

namespace corvexia::testing_tar {
namespace {

using resumable::DeflatePoint;

std::vector<std::byte> bytes_of(const std::string& s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}


// A point marked as a member start makes the reader expect a gzip header first, which is how a
// file is read from its beginning.
DeflatePoint start_point() {
  DeflatePoint p;
  p.member_start = true;
  return p;
}

// Decodes a whole gzip file through GzipReader.
Result<std::string> gunzip(const fs::path& file) {
  auto storage = open_storage(file);
  auto reader = CVX_TRY(resumable::resume_gzip(storage::reader_at(*storage), storage->joined_length(), start_point()));
  std::string out;
  std::vector<std::byte> buf(70000);
  for (;;) {
    // Zero bytes mean the end. A read error leaves through CVX_TRY, so a caller gets either the
    // whole text or the error, not a partial result.
    size_t n = CVX_TRY(reader.read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// Keeps one compressed body and its plain text, so that a case only has to describe the header it
// wants in front.
class GzipReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = mixed_content(300000, 7);
    write_text(dir_ / "plain", content_);
    // Compressing standard input keeps a file name out of the header, which is what makes the cut
    // at byte 10 below correct.
    sh(dir_.path(), "gzip -c < plain > plain.gz");
    auto gz = read_bytes(dir_ / "plain.gz");
    // Without a name, the header is exactly 10 bytes: Deflate data and trailer follow.
    body_.assign(gz.begin() + 10, gz.end());
  }
  // The trailer checksums cover only the plain data, so the same body stays valid behind any
  // header.
  std::vector<std::byte> member(uint8_t flags, const std::string& extra, const std::string& name,
                                const std::string& comment, bool good_hcrc = true) {
    return craft_gzip(body_, flags, extra, name, comment, good_hcrc);
  }
  Result<std::string> decode(const std::vector<std::byte>& file) {
    write_bytes(dir_ / "crafted.gz", file);
    return gunzip(dir_ / "crafted.gz");
  }

  TempDir dir_;
  std::string content_;
  std::vector<std::byte> body_;
};

TEST_F(GzipReaderTest, HeaderFieldsAndTheirLimits) {
  struct Case {
    const char* what;
    // Bits of the gzip flag byte: 2 for a header CRC, 4 for an extra field, 8 for a name and 16
    // for a comment. 0x20 is reserved by the format.
    uint8_t flags;
    std::string extra, name, comment;
    bool good_hcrc;
    const char* error;  // nullptr: decodes
  };
  // The name limit is tested from both sides: 65536 bytes still decode, and one more is refused.
  const std::vector<Case> cases = {
      {"extra, comment and header CRC", 4 | 16 | 2, std::string(300, 'x'), "", "a comment", true, nullptr},
      {"name of 65536 bytes", 8, "", std::string(65536, 'n'), "", true, nullptr},
      {"name of 65537 bytes", 8, "", std::string(65537, 'n'), "", true,
       "the gzip member at byte 0 has a file name or comment longer than 64 KB, which is not supported"},
      {"damaged header CRC", 8 | 2, "", "name", "", false, "the gzip member at byte 0 has a damaged header (CRC mismatch)"},
      {"undefined flag", 0x20, "", "", "", true, "the gzip member at byte 0 uses header flags that are not defined"},
  };
  for (const auto& c : cases) {
    auto out = decode(member(c.flags, c.extra, c.name, c.comment, c.good_hcrc));
    if (c.error == nullptr) {
      ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().chain();
      EXPECT_EQ(*out, content_) << c.what;
    } else {
      ASSERT_FALSE(out.has_value()) << c.what;
      EXPECT_EQ(out.error().chain(), c.error) << c.what;
    }
  }
}

TEST_F(GzipReaderTest, MembersPaddingAndTrailingData) {
  auto one = member(0, "", "", "");
  auto two = one;
  // Members placed one after the other decode as one stream, so the plain text comes out twice.
  two.insert(two.end(), one.begin(), one.end());
  auto out = decode(two);
  ASSERT_TRUE(out.has_value()) << out.error().chain();
  EXPECT_EQ(*out, content_ + content_);

  auto padded = two;
  // Zeros up to the end of the file are padding and add nothing to the output.
  padded.insert(padded.end(), 100, std::byte{0});
  out = decode(padded);
  ASSERT_TRUE(out.has_value()) << out.error().chain();
  EXPECT_EQ(out->size(), 2 * content_.size());

  // One non-zero byte turns the preceding zero into trailing data as well: the error names the end
  // of the second member, not the position of the 0x41 one byte later.
  auto garbage = two;
  garbage.push_back(std::byte{0});
  garbage.push_back(std::byte{0x41});
  out = decode(garbage);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().chain(), fmt::format("unexpected data follows the compressed data at byte {}", two.size()));
}

TEST_F(GzipReaderTest, TruncationAndDamage) {
  auto one = member(0, "", "", "");
  // The gzip trailer has 8 bytes, so 5 of them remain and the Deflate data itself is complete. The
  // cut in the middle further down hits the Deflate data and gives a different message.
  auto in_trailer = std::vector<std::byte>(one.begin(), one.end() - 3);
  auto out = decode(in_trailer);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().chain(), "the compressed data ends early");

  auto in_deflate = std::vector<std::byte>(one.begin(), one.begin() + one.size() / 2);
  out = decode(in_deflate);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().chain(), "its compressed data ends early");

  auto bad_crc = one;
  // The trailer is the CRC followed by the length, four bytes each with the lowest first. Eight
  // from the end is the first CRC byte.
  bad_crc[bad_crc.size() - 8] ^= std::byte{1};
  out = decode(bad_crc);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().chain(), "the decompressed data is damaged (CRC mismatch)");

  auto bad_len = one;
  // Four from the end is the first length byte. The CRC is still right here, so the length check
  // alone must catch the change.
  bad_len[bad_len.size() - 4] ^= std::byte{1};
  out = decode(bad_len);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().chain(), "the decompressed data is damaged (length mismatch)");
}

TEST_F(GzipReaderTest, PointBetweenMembersIsTheNextMemberStart) {
  auto one = member(0, "", "", "");
  auto two = one;
  two.insert(two.end(), one.begin(), one.end());
  write_bytes(dir_ / "two.gz", two);
  auto storage = open_storage(dir_ / "two.gz");
  auto reader = resumable::resume_gzip(storage::reader_at(*storage), storage->joined_length(), start_point());
  ASSERT_TRUE(reader.has_value());
  // There is room for both members, so it is the reader, not the buffer, that has to stop at the
  // member's end. A read running on into the second member would move the point checked below.
  std::vector<std::byte> buf(content_.size() * 2);
  size_t total = 0;
  std::optional<DeflatePoint> between;
  while (total < content_.size()) {
    auto n = reader->read(std::span(buf).subspan(total));
    ASSERT_TRUE(n.has_value()) << n.error().chain();
    ASSERT_GT(*n, 0u);
    total += *n;
  }
  auto p = resumable::take_point(*reader);
  // Two layers are checked: taking the point can fail, and it can succeed without there being a
  // point at this position.
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->has_value());
  EXPECT_TRUE((*p)->member_start);
  // A new member refers to no earlier output, so its point has no window and a CRC that starts at
  // 0. Its bit position is the byte length of the first member times 8.
  EXPECT_TRUE((*p)->window.empty());
  EXPECT_EQ((*p)->bit, one.size() * 8);
  EXPECT_EQ((*p)->member_crc, 0u);
  auto resumed = resumable::resume_gzip(storage::reader_at(*storage), storage->joined_length(), **p);
  ASSERT_TRUE(resumed.has_value());
  std::string rest;
  for (;;) {
    auto n = resumed->read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    rest.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(rest, content_);
}

// The local header of the first entry of a ZIP file: where its data starts and its length.
std::pair<uint64_t, uint64_t> first_zip_entry(std::span<const std::byte> zip) {
  // ZIP stores its numbers with the lowest byte first, so they are put together byte by byte.
  auto u16 = [&](size_t at) { return std::to_integer<uint32_t>(zip[at]) | (std::to_integer<uint32_t>(zip[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  EXPECT_EQ(u32(0), 0x04034b50u);
  EXPECT_EQ(u16(8), 8u);  // Deflate
  // The name and extra field follow the 30 fixed bytes, with their lengths at 26 and 28. A 7-byte
  // name and a 28-byte extra field would put the data at 65. The compressed size is read from
  // offset 18.
  return {30 + u16(26) + u16(28), u32(18)};
}

TEST(SpanReaderTest, ResumesAtEveryDeflateBlockBoundaryOfAZipEntry) {
  TempDir dir;
  write_text(dir / "big.txt", mixed_content(4000000, 11));
  sh(dir.path(), "zip -q -9 e.zip big.txt && unzip -p e.zip big.txt > expected");
  const std::string expected = text_of(read_bytes(dir / "expected"));
  const auto zip = read_bytes(dir / "e.zip");
  const auto [offset, length] = first_zip_entry(zip);
  auto storage = open_storage(dir / "e.zip");
  archive::RawSpan span{std::nullopt, offset, length, archive::RawSpanMethod::Deflate};

  // Positions count bits from the start of the file, not of the entry, hence offset * 8. At the
  // start of the data no window is needed.
  auto reader = resumable::open_span(storage::reader_at(*storage), span, offset * 8, {});
  ASSERT_TRUE(reader.has_value()) << reader.error().chain();
  std::string out;
  std::vector<std::pair<uint64_t, size_t>> points;  // bit, bytes decoded before it
  std::vector<std::byte> buf(1 << 20);
  for (;;) {
    auto n = reader->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().chain();
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    // A position is only offered when the reader stands at a place where decoding can restart, so
    // it is noted together with the output length reached so far.
    if (auto bit = reader->point_bit()) points.emplace_back(*bit, out.size());
  }
  ASSERT_EQ(out, expected);
  ASSERT_GT(points.size(), 5u);
  // Deflate blocks may end at any bit. Without at least one such position the loop would not test
  // a restart inside a byte.
  bool unaligned = false;
  for (auto [bit, written] : points) {
    unaligned = unaligned || bit % 8 != 0;
    // The window is the output just before the point, because later matches may copy from it. A
    // point near the beginning has less output than a full window, so it takes what there is.
    const size_t w = std::min<size_t>(written, resumable::kWindowSize);
    auto window = bytes_of(out.substr(written - w, w));
    auto resumed = resumable::open_span(storage::reader_at(*storage), span, bit, window);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().chain();
    std::string rest;
    for (;;) {
      auto n = resumed->read(buf);
      ASSERT_TRUE(n.has_value()) << "at bit " << bit << ": " << n.error().chain();
      if (*n == 0) break;
      rest.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    ASSERT_EQ(rest, expected.substr(written)) << "at bit " << bit;
  }
  EXPECT_TRUE(unaligned) << "no block boundary fell inside a byte";
}

TEST(SpanReaderTest, StoredSpanResumesAtWholeBytesOnly) {
  TempDir dir;
  write_text(dir / "data", "0123456789abcdef");
  auto storage = open_storage(dir / "data");
  archive::RawSpan span{std::nullopt, 4, 8, archive::RawSpanMethod::Stored};
  // The span covers bytes 4 to 11, \"456789ab\". Restarting at bit 56, which is byte 7, leaves the
  // five characters from 7 to b.
  auto r = resumable::open_span(storage::reader_at(*storage), span, 8 * (4 + 3), {});
  ASSERT_TRUE(r.has_value());
  std::vector<std::byte> buf(64);
  auto n = r->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(text_of(std::span(buf).first(*n)), "789ab");
  EXPECT_EQ(r->point_bit(), std::optional<uint64_t>(8 * 12));

  // Bit 35 is the fourth bit of byte 4, and stored data has no restart inside a byte.
  auto inside = resumable::open_span(storage::reader_at(*storage), span, 8 * 4 + 3, {});
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().chain(), "the journal's resume point lies inside a byte of stored data");

  // Byte 12 is the end of the span: a valid point with nothing left to read. One byte further lies
  // outside and is refused.
  auto at_end = resumable::open_span(storage::reader_at(*storage), span, 8 * 12, {});
  ASSERT_TRUE(at_end.has_value());
  EXPECT_EQ(*at_end->read(buf), 0u);

  auto outside = resumable::open_span(storage::reader_at(*storage), span, 8 * 13, {});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().chain(), "the journal's resume point lies outside the file's data");
}

}  // namespace
}  // namespace corvexia::testing_tar

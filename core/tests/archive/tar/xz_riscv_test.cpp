// The RISC-V branch filter inside xz blocks. xz 5.4 cannot write it, so the test writes the
// container itself: the tar is converted with our encoder, compressed by liblzma's raw LZMA2
// encoder, and framed with block headers that name the RISC-V filter first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include "archive/compressed_tar.h"
#include "archive/readers.h"
#include "archive/xz/xz_container.h"
#include "codec/bcj_riscv.h"
#include "archive/tar/tar_test_util.h"

namespace corvexia::testing_tar {
namespace {

void put32(std::vector<std::byte>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(std::byte(v >> (8 * k)));
}

// Machine-code-like words: JAL and AUIPC+ADDI pairs among random words.
std::string riscv_code(size_t words, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out;
  for (size_t k = 0; k < words; ++k) {
    const uint32_t r = rng() % 8;
    if (r < 2) {
      put32(out, 0x6F | (1u << 7) | (rng() << 12));
    } else if (r < 4) {
      put32(out, 0x17 | (5u << 7) | (rng() << 12));
      put32(out, 0x13 | (5u << 7) | (5u << 15) | (rng() << 20));
    } else {
      put32(out, rng() % 3 ? 0x00000013u : rng());
    }
  }
  return text_of(out);
}

struct BlockSpec {
  std::vector<uint8_t> riscv_props;  // empty: no start offset
  bool riscv_second = false;         // put the filter after a delta filter instead of first
};

// One xz stream with CRC-64 checks whose blocks hold `pieces` of `data` in turn.
std::vector<std::byte> xz_with_riscv(const std::string& data, const std::vector<size_t>& cuts,
                                     const std::vector<BlockSpec>& specs, std::vector<size_t>* checks = nullptr) {
  std::vector<std::byte> file(12);
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC64;
  EXPECT_EQ(lzma_stream_header_encode(&flags, reinterpret_cast<uint8_t*>(file.data())), LZMA_OK);
  lzma_index* index = lzma_index_init(nullptr);
  size_t from = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    const size_t to = k < cuts.size() ? cuts[k] : data.size();
    std::vector<std::byte> plain(to - from);
    std::memcpy(plain.data(), data.data() + from, plain.size());
    const BlockSpec& spec = specs[k];
    uint32_t start = 0;
    for (size_t i = 0; i < spec.riscv_props.size(); ++i) start |= uint32_t(spec.riscv_props[i]) << (8 * i);
    std::vector<std::byte> filtered = plain;
    if (!spec.riscv_second) codec::riscv_convert(filtered, start, true);

    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 1);
    opt.dict_size = 1 << 20;
    lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> packed(filtered.size() + filtered.size() / 2 + 1024);
    size_t packed_size = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(chain, nullptr, reinterpret_cast<const uint8_t*>(filtered.data()),
                                     filtered.size(), packed.data(), &packed_size, packed.size()),
              LZMA_OK);

    std::vector<std::byte> header = {std::byte{0}, std::byte(spec.riscv_second ? 2 : 1)};
    auto riscv = [&] {
      header.push_back(std::byte{0x0B});
      header.push_back(std::byte(spec.riscv_props.size()));
      for (uint8_t b : spec.riscv_props) header.push_back(std::byte{b});
    };
    if (!spec.riscv_second) riscv();
    if (spec.riscv_second) {
      header.insert(header.end(), {std::byte{0x03}, std::byte{1}, std::byte{0}});  // delta, distance 1
      riscv();
    }
    header.insert(header.end(), {std::byte{0x21}, std::byte{1}, std::byte{16}});  // LZMA2, 1 MiB dictionary
    while ((header.size() + 4) % 4 != 0) header.push_back(std::byte{0});
    header[0] = std::byte((header.size() + 4) / 4 - 1);
    put32(header, lzma_crc32(reinterpret_cast<const uint8_t*>(header.data()), header.size(), 0));

    file.insert(file.end(), header.begin(), header.end());
    for (size_t i = 0; i < packed_size; ++i) file.push_back(std::byte{packed[i]});
    while (packed_size % 4 != 0 && (file.size() - 12) % 4 != 0) file.push_back(std::byte{0});
    if (checks) checks->push_back(file.size());
    const uint64_t crc = lzma_crc64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), 0);
    for (int i = 0; i < 8; ++i) file.push_back(std::byte(crc >> (8 * i)));
    EXPECT_EQ(lzma_index_append(index, nullptr, header.size() + packed_size + 8, plain.size()), LZMA_OK);
    from = to;
  }
  std::vector<uint8_t> idx(lzma_index_size(index));
  size_t pos = 0;
  EXPECT_EQ(lzma_index_buffer_encode(index, idx.data(), &pos, idx.size()), LZMA_OK);
  for (uint8_t b : idx) file.push_back(std::byte{b});
  flags.backward_size = lzma_index_size(index);
  lzma_index_end(index, nullptr);
  std::vector<std::byte> footer(12);
  EXPECT_EQ(lzma_stream_footer_encode(&flags, reinterpret_cast<uint8_t*>(footer.data())), LZMA_OK);
  file.insert(file.end(), footer.begin(), footer.end());
  return file;
}

class XzRiscvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    code_ = riscv_code(60000, 3);
    write_text(dir_ / "src/prog.bin", code_);
    write_text(dir_ / "src/note.txt", "not code");
    sh(dir_.path(), "tar -C src -cf t.tar prog.bin note.txt");
    tar_ = text_of(read_bytes(dir_ / "t.tar"));
  }
  Result<archive::OpenedFormat> open(const std::vector<std::byte>& file) {
    write_bytes(dir_ / "r.tar.xz", file);
    return xz::read_xz_structure(open_storage(dir_ / "r.tar.xz"), nullptr);
  }

  TempDir dir_;
  std::string code_, tar_;
};

TEST_F(XzRiscvTest, FirstFilterDecodesInEveryBlockWithItsStartOffset) {
  // Cuts that are not multiples of 4 leave instructions split between blocks; the second block
  // starts its addresses at 0x1000.
  const auto file = xz_with_riscv(tar_, {100001, 180003}, {{}, {{0x00, 0x10, 0x00, 0x00}}, {}});
  auto opened = open(file);
  ASSERT_TRUE(opened.has_value()) << opened.error().chain();
  auto decoded = decode_all(*opened);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_TRUE((*decoded)[0].data == code_);
  EXPECT_EQ((*decoded)[1].data, "not code");

  // Without the filter's conversion the bytes differ, so the stage did real work.
  std::vector<std::byte> raw(tar_.size());
  std::memcpy(raw.data(), tar_.data(), raw.size());
  codec::riscv_convert(raw, 0, true);
  EXPECT_NE(text_of(raw), tar_);
}

TEST_F(XzRiscvTest, FilterAnywhereButFirstIsRefused) {
  auto opened = open(xz_with_riscv(tar_, {}, {{{}, true}}));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().has<Unsupported>());
  EXPECT_THAT(opened.error().chain(),
              ::testing::EndsWith(": a block of the archive uses the xz filter 0xb, which is not supported"));
}

TEST_F(XzRiscvTest, DamageInsideTheBlockFailsItsCheck) {
  std::vector<size_t> checks;
  auto file = xz_with_riscv(tar_, {100001}, {{}, {}}, &checks);
  // The last block's check no longer matches what the filter stage hands out.
  file[checks.at(1)] ^= std::byte{1};
  // Listing the tar already reads through both blocks, so opening meets the damage.
  auto opened = open(file);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().has<Damaged>());
  EXPECT_THAT(opened.error().chain(), ::testing::HasSubstr("the archive's block 2 fails its CRC-64 check; it is damaged"));
}

}  // namespace
}  // namespace corvexia::testing_tar

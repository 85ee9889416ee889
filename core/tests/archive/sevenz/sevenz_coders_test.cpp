// Every coder chain that 7zz writes decodes to the files it packed, checked by CRC and against
// the 7zz listing; tested below the storage layer.
#include <gtest/gtest.h>

#include "archive/sevenz/sevenz_internal.h"
#include "archive/sevenz/sevenz_test_util.h"
#include "util/crc32.h"

namespace corvexia::sevenz {
namespace {

using namespace testing;

struct Decoded {
  std::map<std::string, std::string> data;  // name -> content
};

Result<Decoded> decode_all(const fs::path& archive, const std::string& password = "") {
  auto bytes = std::make_shared<std::string>(read_file(archive));
  const auto read = file_reader(archive, bytes);
  auto h = read_header(read, bytes->size(), utf16_password(password));
  if (!h) return fail(h.error().error);
  Decoded d;
  const auto offsets = CVX_TRY(pack_stream_offsets(*h));
  for (size_t b = 0; b < h->blocks.size(); ++b) {
    auto src = CVX_TRY(open_block(*h, b, read, utf16_password(password), offsets));
    for (size_t f = h->block_files[b].first; f < h->block_files[b].second; ++f) {
      const auto& file = h->files[f];
      std::string content(file.size, '\0');
      size_t have = 0;
      while (have < content.size()) {
        auto span = std::as_writable_bytes(std::span(content)).subspan(have);
        const size_t n = CVX_TRY(src->read(span));
        if (n == 0) return fail("short");
        have += n;
      }
      if (file.crc && util::crc32(std::as_bytes(std::span(content))) != *file.crc)
        return failf("CRC mismatch in {}", file.name);
      d.data[file.name] = content;
    }
  }
  for (const auto& f : h->files)
    if (!f.has_data && !f.is_dir) d.data[f.name] = "";
  return d;
}

struct Case {
  const char* name;
  const char* options;
};

class CoderChains : public ::testing::TestWithParam<Case> {};

TEST_P(CoderChains, DecodeToTheFilesPacked) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  TempDir dir;
  ASSERT_TRUE(pack_7z(dir.path(), GetParam().options));
  const fs::path archive = dir.path() / "a.7z";
  auto d = decode_all(archive, "secret");
  ASSERT_TRUE(d) << d.error().chain();
  size_t files = 0;
  for (const auto& item : list_7zz(archive, "-psecret")) {
    if (item.folder) continue;
    ++files;
    ASSERT_TRUE(d->data.count(item.path)) << item.path;
    EXPECT_EQ(d->data[item.path], read_file(dir.path() / "in" / item.path)) << item.path;
  }
  EXPECT_EQ(files, d->data.size());
  EXPECT_EQ(files, 6u);
}

INSTANTIATE_TEST_SUITE_P(
    SevenZ, CoderChains,
    ::testing::Values(Case{"lzma", "-m0=LZMA"}, Case{"lzma2", "-m0=LZMA2 -ms=off"},
                      Case{"ppmd", "-m0=PPMd"}, Case{"ppmd_small_memory", "-m0=PPMd:mem=64k:o=32"},
                      Case{"ppmd_order2", "-m0=PPMd:mem=1m:o=2"}, Case{"bzip2", "-m0=BZip2"},
                      Case{"deflate", "-m0=Deflate"}, Case{"copy", "-m0=Copy"},
                      Case{"bcj", "-mf=BCJ"}, Case{"bcj2", "-mf=BCJ2"},
                      Case{"arm64", "-mf=ARM64"}, Case{"delta4", "-mf=Delta:4"},
                      Case{"sparc", "-mf=SPARC"}, Case{"ppc", "-mf=PPC"},
                      Case{"ia64", "-mf=IA64"}, Case{"arm", "-mf=ARM"},
                      Case{"armt", "-mf=ARMT"}, Case{"riscv", "-mf=RISCV"},
                      Case{"bcj_bzip2", "-mf=BCJ -m0=BZip2"},
                      Case{"solid", "-ms=on"}, Case{"nonsolid", "-ms=off"},
                      Case{"plainheader", "-mhc=off"}, Case{"aes", "-psecret"},
                      Case{"aes_header", "-mhe=on -psecret"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvexia::sevenz

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "archive/rar/crypt/blake2sp.h"
#include "archive/rar/rar_test_util.h"
#include "archive/rar/unpack5.h"

namespace corvexia::rar {
namespace {

namespace fs = std::filesystem;

TEST(RarUnpack5, TablesRejectOverSubscribedLengthsAndDecodeCanonically) {
  Rar5Unpacker::Table t;
  EXPECT_FALSE(Rar5Unpacker::build_table(std::vector<uint8_t>{1, 1, 1}, t));
  EXPECT_TRUE(Rar5Unpacker::build_table(std::vector<uint8_t>{0, 0, 0}, t));  // empty: decodes nothing
  // Lengths 2,1,3,3: codes b=0, a=10, c=110, d=111.
  ASSERT_TRUE(Rar5Unpacker::build_table(std::vector<uint8_t>{2, 1, 3, 3}, t));
  EXPECT_EQ(t.quick_symbol[0], 1);
  EXPECT_EQ(t.quick_length[0], 1);
  EXPECT_EQ(t.quick_symbol[0b10 << 8], 0);
  EXPECT_EQ(t.quick_length[0b10 << 8], 2);
  EXPECT_EQ(t.quick_symbol[0b111 << 7], 3);
}

TEST(RarUnpack5, WindowIsTheDictionaryBoundedByTheData) {
  EXPECT_EQ(Rar5Unpacker::window_for(uint64_t(4) << 30, 100, 100), 64u * 1024);
  EXPECT_EQ(Rar5Unpacker::window_for(uint64_t(4) << 30, uint64_t(1) << 40, uint64_t(1) << 40), uint64_t(4) << 30);
  // A terabyte declared over a kilobyte of packed data: the most that kilobyte can decode to.
  EXPECT_EQ(Rar5Unpacker::window_for(uint64_t(4) << 30, uint64_t(1) << 40, 1000), 32u << 20);
  EXPECT_EQ(Rar5Unpacker::window_for(128 * 1024, uint64_t(1) << 30, uint64_t(1) << 30), 8u * 1024 * 1024);
  EXPECT_EQ(Rar5Unpacker::window_for(32u << 20, 20u << 20, 20u << 20), 32u << 20);
}

struct Outcome {
  bool ok = true;
  std::string error;
};

// Decodes every compressed, unencrypted file of an opened RAR 5 set straight from its packed
// ranges, one decoder per run of solid files, and checks each against its recorded checksum.
Outcome unpack_set(const test::MemorySet& set, const std::vector<RarFile>& files, size_t& decoded) {
  std::unique_ptr<Rar5Unpacker> unpacker;
  uint64_t dict = 0, total = 0, packed = 0;
  for (const RarFile& f : files) {
    dict = std::max(dict, f.first.dictionary_size);
    total += f.first.unpacked_size;
    packed += f.packed_length();
  }
  for (const RarFile& f : files) {
    const RarFileHeader& h = f.first;
    if (h.folder || h.stored || h.encrypted || h.link) {
      if (!h.solid) unpacker.reset();
      continue;
    }
    if (!h.solid || !unpacker) unpacker = std::make_unique<Rar5Unpacker>(Rar5Unpacker::window_for(dict, total, packed));
    size_t range = 0;
    uint64_t in_range = 0;
    auto input = [&](std::span<uint8_t> buf) -> Result<size_t> {
      while (range < f.ranges.size() && in_range == f.ranges[range].length) {
        ++range;
        in_range = 0;
      }
      if (range == f.ranges.size()) return size_t(0);
      const Range& r = f.ranges[range];
      size_t n = size_t(std::min<uint64_t>(buf.size(), r.length - in_range));
      std::memcpy(buf.data(), set.bytes->data() + r.offset + in_range, n);
      in_range += n;
      return n;
    };
    util::Crc32 crc;
    crypt::Blake2sp hash;
    uint64_t n = 0;
    auto output = [&](std::span<const uint8_t> b) -> Result<void> {
      crc.update(std::as_bytes(b));
      hash.update(b);
      n += b.size();
      return {};
    };
    auto r = unpacker->unpack_file(input, f.packed_length(), h.unpacked_size, h.solid, output);
    if (!r) return {false, f.name() + ": " + r.error().chain()};
    if (n != h.unpacked_size) return {false, f.name() + ": wrong size"};
    if (h.crc32 && crc.value() != *h.crc32) return {false, f.name() + ": CRC mismatch"};
    if (h.blake2 && hash.finish() != *h.blake2) return {false, f.name() + ": BLAKE2sp mismatch"};
    ++decoded;
  }
  return {};
}

struct Sample {
  std::string name;
  test::MemorySet set;
};

// Every RAR 5 sample: single archives and sets, each from its first volume.
std::vector<Sample> rar5_samples() {
  std::vector<Sample> out;
  for (const char* dir : {"libarchive/rar", "rarfile"}) {
    for (const auto& entry : fs::directory_iterator(test::fixtures() / dir)) {
      std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".rar") continue;
      Bytes head = test::read_file(entry.path());
      if (head.size() < 8 || std::memcmp(head.data(), "Rar!\x1a\x07\x01\x00", 8) != 0) continue;
      std::vector<Bytes> volumes = {head};
      auto part = name.find(".part");
      if (part != std::string::npos) {
        std::string digits = name.substr(part + 5, name.size() - part - 9);
        if (std::stoi(digits) != 1) continue;
        for (int i = 2;; ++i) {
          fs::path next = entry.path().parent_path() /
                          fmt::format("{}{:0{}}.rar", name.substr(0, part + 5), i, digits.size());
          if (!fs::exists(next)) break;
          volumes.push_back(test::read_file(next));
        }
      }
      out.push_back({name, test::MemorySet(volumes)});
    }
  }
  return out;
}

// Samples whose compressed data is damaged on purpose.
const std::set<std::string> kMalformed = {
    "test_read_format_rar5_failed_table_nonsolid.rar", "test_read_format_rar5_failed_table_solid.rar",
    "test_read_format_rar5_bad_tables.rar", "test_read_format_rar5_loop_bug.rar"};
// A stored file whose header says it is encrypted (zero salt and IV) while its data is plain
// text of 46 bytes: decrypting it fails, as the header asks for.
const std::set<std::string> kNotDecryptable = {"test_read_format_rar5_only_crypt_exfld.rar"};

TEST(RarUnpack5, FixturesDecodeWithTheirChecksumsAndMalformedOnesFailPromptly) {
  if (!fs::exists(test::fixtures() / "libarchive/rar")) GTEST_SKIP() << "no fixtures";
  size_t sets = 0, files = 0;
  std::vector<std::string> failures;
  for (const Sample& sample : rar5_samples()) {
    // The headers as the reader reads them; what the set refuses (links) is decoded all the same.
    const test::MemorySet& set = sample.set;
    MemorySource source(*set.bytes);
    RarHeaders headers;
    bool read = true;
    for (size_t i = 0; i < set.parts.size() && read; ++i) {
      RarVolume v{&source, set.parts[i].start, set.parts[i].size, set.parts[i].size};
      read = bool(read_rar_volume_headers(v, i, std::nullopt, headers));
    }
    auto merged = merge_headers(headers.headers, false);
    if (!read || !merged) continue;  // header defects and encrypted headers are the reader's
    auto t0 = std::chrono::steady_clock::now();
    Outcome o = unpack_set(set, *merged, files);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    ++sets;
    const std::string& name = sample.name;
    if (!o.ok && !kMalformed.count(name)) failures.push_back(name + ": " + o.error);
    if (o.ok && kMalformed.count(name)) failures.push_back(name + ": decoded, but it is malformed");
    if (ms > 5000) failures.push_back(fmt::format("{}: took {} ms", name, ms));
  }
  EXPECT_GT(sets, 20u);
  EXPECT_GT(files, 30u);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// The same samples through the extractor, which decodes RAR 5 with this decoder: every set that
// opens (with the samples' password where it has one) extracts with its checksums.
TEST(RarUnpack5, FixturesExtractThroughTheDecodingThread) {
  if (!fs::exists(test::fixtures() / "libarchive/rar")) GTEST_SKIP() << "no fixtures";
  size_t extracted = 0;
  for (const Sample& sample : rar5_samples()) {
    // d.txt of this sample has a password of its own.
    if (sample.name == "test_read_format_rar5_encrypted.rar") continue;
    auto opened = sample.set.open("password");
    if (!opened) continue;
    auto decoded = test::decode_all(*opened);
    if (kMalformed.count(sample.name) || kNotDecryptable.count(sample.name)) {
      EXPECT_FALSE(decoded) << sample.name;
    } else {
      EXPECT_TRUE(decoded) << sample.name << ": " << decoded.error().chain();
      ++extracted;
    }
  }
  EXPECT_GT(extracted, 20u);
}

}  // namespace
}  // namespace corvexia::rar

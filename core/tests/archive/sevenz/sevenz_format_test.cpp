// The 7z format object: listing against 7zz, decoding with CRC checks, the layout refusals,
// passwords, and the header writer's round trip over cut archives.
#include <gtest/gtest.h>

#include <ctime>
#include <numeric>
#include <nlohmann/json.hpp>

#include "archive/readers.h"
#include "archive/sevenz/sevenz_internal.h"
#include "archive/storage.h"
#include "archive/sevenz/sevenz_test_util.h"
#include "util/crc32.h"
#include "archive/verify.h"

namespace corvexia::sevenz {
namespace {

using namespace testing;
using archive::OpenedFormat;

Result<OpenedFormat> open(const fs::path& p, const std::optional<std::string>& password = std::nullopt,
                          std::shared_ptr<const storage::SavedTail> tail = nullptr) {
  auto st = CVX_TRY(storage::open_volumes(p, false));
  return open_7z(st, tail, password);
}

struct Got {
  archive::Entry entry;
  std::string data;
};

// Every entry of every unit, in extraction order, with its decoded bytes.
Result<std::vector<Got>> decode(const OpenedFormat& opened) {
  std::vector<Got> out;
  auto ex = CVX_TRY(opened.format->make_extractor(1));
  for (const auto& unit : opened.units) {
    CVX_TRY(ex->extract(unit, [&](const archive::Entry& e, archive::EntryReader& r) -> Result<void> {
      Got g{e, {}};
      char buf[7000];
      while (true) {
        const size_t n = CVX_TRY(r.read(std::as_writable_bytes(std::span(buf))));
        if (n == 0) break;
        g.data.append(buf, n);
      }
      out.push_back(std::move(g));
      return {};
    }));
  }
  return out;
}

std::string file_time_text(uint64_t ft) {
  const time_t secs = time_t(ft / 10000000 - 11644473600ULL);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:07}", buf, ft % 10000000);
}

// Our listing and decoded data agree with `7zz l -slt` and the packed files.
void expect_matches_7zz(const fs::path& archive, const std::vector<Got>& got, const std::string& pw) {
  const auto listed = list_7zz(archive, (pw.empty() ? "" : "-p" + pw));
  ASSERT_FALSE(listed.empty());
  ASSERT_EQ(listed.size(), got.size());
  std::map<std::string, const Got*> by_path;
  for (const auto& g : got) by_path[g.entry.path.str()] = &g;
  for (const auto& item : listed) {
    ASSERT_TRUE(by_path.count(item.path)) << item.path;
    const Got& g = *by_path[item.path];
    EXPECT_EQ(g.entry.kind.tag == archive::EntryKind::Folder, item.folder) << item.path;
    EXPECT_EQ(g.entry.size, item.size) << item.path;
    EXPECT_EQ(g.data.size(), item.size) << item.path;
    if (!item.crc.empty()) {
      EXPECT_EQ(fmt::format("{:08X}", util::crc32(std::as_bytes(std::span(g.data)))), item.crc) << item.path;
    }
    if (!item.modified.empty() && g.entry.modified) {
      EXPECT_EQ(file_time_text(*g.entry.modified), item.modified) << item.path;
    }
    // "D drwxr-xr-x": attributes carrying a Unix mode.
    if (item.attributes.find(' ') != std::string::npos) {
      EXPECT_TRUE(g.entry.mode.has_value()) << item.path;
    }
  }
}

struct Case {
  const char* name;
  const char* options;
  bool big = false;  // add a file large enough to span several 1 MB pieces
};

class Listing : public ::testing::TestWithParam<Case> {};

TEST_P(Listing, MatchesSevenZipAndDecodesWithCrcChecks) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  TempDir dir;
  make_tree(dir.path() / "in");
  if (GetParam().big) {
    std::mt19937 rng(5);
    std::string big(2500000, '\0');
    for (auto& c : big) c = char(rng());
    write_file(dir.path() / "in/big.bin", big);
  }
  const fs::path archive = dir.path() / "a.7z";
  const std::string opts = GetParam().options;
  ASSERT_TRUE(pack_7z(dir.path(), opts));
  const bool split = opts.find("-v1m") != std::string::npos;
  const fs::path first = split ? fs::path(archive.string() + ".001") : archive;
  if (split) {
    ASSERT_TRUE(fs::exists(archive.string() + ".003"));
  }
  const std::string pw = opts.find("-psecret") != std::string::npos ? "secret" : "";
  auto opened = open(first, pw.empty() ? std::nullopt : std::optional<std::string>(pw));
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(opened->format_name, "7z");
  for (size_t i = 1; i < opened->units.size(); ++i) EXPECT_GT(opened->units[i - 1].id, 0u);
  auto got = decode(*opened);
  ASSERT_TRUE(got) << got.error().chain();
  expect_matches_7zz(first, *got, pw);
  for (const auto& g : *got) {
    if (g.entry.kind.tag == archive::EntryKind::File) {
      EXPECT_EQ(g.data, read_file(dir.path() / "in" / g.entry.path.to_path())) << g.entry.path.str();
    }
  }

  // The whole road: opening with the layout checks, the password proof and verification.
  auto whole = archive::open_archive(first, false, pw.empty() ? std::nullopt : std::optional<std::string>(pw),
                                     std::make_shared<archive::ReadProgress>());
  ASSERT_TRUE(whole) << whole.error().chain();
  EXPECT_TRUE(archive::verify::check_password(**whole)) << opts;
  auto verified = archive::verify::verify_entries(**whole, [](uint64_t) {});
  EXPECT_TRUE(verified) << verified.error().chain();
}

INSTANTIATE_TEST_SUITE_P(
    SevenZ, Listing,
    ::testing::Values(Case{"lzma", "-m0=LZMA"}, Case{"lzma2", "-m0=LZMA2"}, Case{"ppmd", "-m0=PPMd"},
                      Case{"bzip2", "-m0=BZip2"}, Case{"deflate", "-m0=Deflate"},
                      Case{"copy", "-m0=Copy"}, Case{"bcj", "-mf=BCJ"}, Case{"bcj2", "-mf=BCJ2"},
                      Case{"arm64", "-mf=ARM64"}, Case{"delta4", "-mf=Delta:4"},
                      Case{"sparc", "-mf=SPARC"}, Case{"ppc", "-mf=PPC"}, Case{"ia64", "-mf=IA64"},
                      Case{"arm", "-mf=ARM"}, Case{"armt", "-mf=ARMT"}, Case{"riscv", "-mf=RISCV"},
                      Case{"solid", "-ms=on"}, Case{"nonsolid", "-ms=off"},
                      Case{"plain_header", "-mhc=off"}, Case{"aes", "-psecret"},
                      Case{"aes_header", "-mhe=on -psecret"},
                      Case{"pieces", "-v1m -mx=1", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- units -----------------------------------------------------------------------------------

TEST(SevenZFormat, SolidArchiveGivesTheBlockAndTheUnitWithoutDataFirst) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  TempDir dir;
  ASSERT_TRUE(pack_7z(dir.path(), "-ms=on"));
  const fs::path archive = dir.path() / "a.7z";
  auto opened = open(archive);
  ASSERT_TRUE(opened) << opened.error().chain();
  ASSERT_EQ(opened->units.size(), 2u);
  const auto& rest = opened->units[1].id > opened->units[0].id ? opened->units[1] : opened->units[0];
  const auto& block = opened->units[1].id > opened->units[0].id ? opened->units[0] : opened->units[1];
  EXPECT_EQ(rest.index, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(rest.id, opened->tail_start);
  EXPECT_EQ(block.index, 0u);
  EXPECT_EQ(block.id, 32u);
  EXPECT_EQ(block.entries.size(), 5u);  // the files with data
  // folders docs, docs/notes, bin, void, void/inner and the empty file
  EXPECT_EQ(rest.entries.size(), 6u);
}

// --- refusals --------------------------------------------------------------------------------

struct Archive7z {
  std::string bytes;
  Header header;
  std::vector<uint64_t> starts;
  uint64_t packed_end = 0;
};

Archive7z make_archive(const TempDir& dir, const std::string& options) {
  EXPECT_TRUE(pack_7z(dir.path(), options, "src.7z"));
  const fs::path archive = dir.path() / "src.7z";
  Archive7z a;
  a.bytes = read_file(archive);
  auto h = read_header(file_reader(archive), a.bytes.size(), u"");
  EXPECT_TRUE(h);
  a.header = *h;
  auto offs = block_offsets(a.header);
  EXPECT_TRUE(offs);
  a.starts = offs->first;
  a.packed_end = offs->second;
  return a;
}

std::string as_string(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The packed data [32, data_end) followed by a header written for h.
fs::path rebuild(const TempDir& dir, const std::string& name, const std::string& bytes, uint64_t data_end,
                 const Header& h) {
  auto w = write_header(h, data_end);
  EXPECT_TRUE(w) << w.error().chain();
  std::string out = as_string(w->start_header) + bytes.substr(32, data_end - 32) + as_string(w->header);
  const fs::path p = dir.path() / name;
  write_file(p, out);
  return p;
}

TEST(SevenZFormat, RefusesDeflate64NamingTheMethod) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  TempDir dir;
  ASSERT_TRUE(pack_7z(dir.path(), "-m0=Deflate64"));
  const fs::path archive = dir.path() / "a.7z";
  auto opened = open(archive);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().has<Unsupported>());
  EXPECT_EQ(opened.error().text(),
            "this 7z archive uses the DEFLATE64 compression method, which this build does not decode. "
            "Nothing was modified");
  // On a reopening the sentence ends without the note.
  auto st = storage::open_volumes(archive, false);
  ASSERT_TRUE(st);
  auto tail = std::make_shared<storage::SavedTail>();
  const std::string bytes = read_file(archive);
  tail->offset = bytes.size() - 10;
  for (size_t i = tail->offset; i < bytes.size(); ++i) tail->bytes.push_back(std::byte(bytes[i]));
  auto reopened = open_7z(*st, tail, std::nullopt);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().text(),
            "this 7z archive uses the DEFLATE64 compression method, which this build does not decode.");
}

TEST(SevenZFormat, RefusesUnknownMethodsInHexadecimal) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  TempDir dir;
  auto a = make_archive(dir, "-m0=Copy -ms=off");
  Header h = a.header;
  h.blocks[0].coders[0].method = {0x04, 0x01, 0x99};
  const auto p = rebuild(dir, "x.7z", a.bytes, a.packed_end, h);
  auto opened = open(p);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().has<Unsupported>());
  EXPECT_EQ(opened.error().text(),
            "this 7z archive uses a compression method this build does not know (040199), which this "
            "build does not decode. Nothing was modified");
}

TEST(SevenZFormat, RefusesCraftedLayouts) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  TempDir dir;
  auto a = make_archive(dir, "-m0=Copy -ms=off");
  ASSERT_GE(a.header.blocks.size(), 2u);

  {  // anti-item
    Header h = a.header;
    FileRecord anti;
    anti.name = "gone.txt";
    anti.has_data = false;
    anti.is_anti = true;
    h.files.push_back(anti);
    const auto p = rebuild(dir, "anti.7z", a.bytes, a.packed_end, h);
    auto opened = open(p);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(),
              "this 7z archive contains deletion records (anti-items), which are not supported");
  }
  {  // a packed stream that no block uses
    Header h = a.header;
    h.pack_sizes.push_back(5);
    h.pack_crcs.push_back(std::nullopt);
    const auto p = rebuild(dir, "unused.7z", a.bytes + std::string(5, 'x'), a.packed_end + 5, h);
    std::string bytes = read_file(p);
    auto opened = open(p);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(),
              "this 7z archive holds packed data that no block uses, which cannot be extracted in place "
              "safely. Nothing was modified");
  }
  {  // blank start header
    std::string bytes = a.bytes;
    std::fill(bytes.begin() + 8, bytes.begin() + 32, '\0');
    const fs::path p = dir.path() / "blank.7z";
    write_file(p, bytes);
    auto opened = open(p);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(),
              "the start header of this 7z archive is blank, as an interrupted write leaves it, so it "
              "cannot be extracted in place safely. Nothing was modified");
  }
  {  // header first, packed data after it
    Header h = a.header;
    std::vector<std::byte> header_bytes;
    for (int round = 0; round < 4; ++round) {
      h.pack_pos = header_bytes.size();
      auto w = write_header(h, 32);
      ASSERT_TRUE(w);
      if (w->header.size() == header_bytes.size()) break;
      header_bytes = w->header;
    }
    auto w = write_header(h, 32);
    ASSERT_EQ(w->header.size(), h.pack_pos);
    const std::string bytes = as_string(w->start_header) + as_string(w->header) +
                              a.bytes.substr(32, a.packed_end - 32);
    const fs::path p = dir.path() / "first.7z";
    write_file(p, bytes);
    auto opened = open(p);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(),
              "the header of this 7z archive lies among its packed data instead of after it, so "
              "extracting in place would destroy it before the extraction completes. Nothing was "
              "modified");
    // A reopening (with the saved tail) skips the layout checks.
    auto st = storage::open_volumes(p, false);
    auto tail = std::make_shared<storage::SavedTail>();
    tail->offset = bytes.size();
    auto reopened = open_7z(*st, tail, std::nullopt);
    EXPECT_TRUE(reopened) << reopened.error().chain();
  }
}

// --- passwords -------------------------------------------------------------------------------

TEST(SevenZFormat, PasswordMarkers) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  TempDir dir;
  make_tree(dir.path() / "in");
  const fs::path data = dir.path() / "data.7z", head = dir.path() / "head.7z";
  const std::string in = "cd '" + (dir.path() / "in").string() + "' && ";
  ASSERT_EQ(run(in + "7zz a -t7z -psecret '" + data.string() + "' ."), 0);
  ASSERT_EQ(run(in + "7zz a -t7z -mhe=on -psecret '" + head.string() + "' ."), 0);

  // Encrypted data, no password: opens, the block fails with PasswordNeeded.
  auto opened = open(data);
  ASSERT_TRUE(opened) << opened.error().chain();
  auto got = decode(*opened);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().has<PasswordNeeded>());
  // ... and with a wrong password the decoding fails.
  opened = open(data, "wrong");
  ASSERT_TRUE(opened);
  EXPECT_FALSE(decode(*opened));

  // The password proof over the encrypted block.
  for (const auto& [given, wrong_marker] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                                            {"wrong", true}}) {
    auto whole = archive::open_archive(data, false, given, std::make_shared<archive::ReadProgress>());
    ASSERT_TRUE(whole) << whole.error().chain();
    auto proof = archive::verify::check_password(**whole);
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().has<WrongPassword>(), wrong_marker) << proof.error().chain();
    EXPECT_EQ(proof.error().has<PasswordNeeded>(), !wrong_marker) << proof.error().chain();
  }

  auto no_pw = open(head);
  ASSERT_FALSE(no_pw);
  EXPECT_TRUE(no_pw.error().has<PasswordNeeded>());
  auto wrong = open(head, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().has<WrongPassword>());

  // A damaged plain header opened with a password is damaged, not a wrong password.
  std::string bytes = read_file(data);
  bytes[bytes.size() - 3] ^= 0x55;
  const fs::path broken = dir.path() / "broken.7z";
  write_file(broken, bytes);
  auto damaged = open(broken, "secret");
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(damaged.error().has<WrongPassword>());
  EXPECT_TRUE(damaged.error().text().starts_with("not a readable 7z archive: ")) << damaged.error().text();
}

// --- header writer -----------------------------------------------------------------------------

TEST(SevenZHeaderWriter, CutArchivesRebuildToArchivesSevenZipAccepts) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  for (const char* opts : {"-ms=off", "-ms=off -mf=BCJ2", "-ms=2f -m0=PPMd", "-ms=off -psecret"}) {
    TempDir dir;
    auto a = make_archive(dir, opts);
    const size_t n = a.header.blocks.size();
    ASSERT_GE(n, 2u) << opts;
    for (size_t keep = 1; keep < n; ++keep) {
      std::vector<size_t> leading(keep);
      std::iota(leading.begin(), leading.end(), size_t(0));
      auto kept = keep_blocks(a.header, leading);
      ASSERT_TRUE(kept) << kept.error().chain();
      const uint64_t cut = a.starts[keep];
      auto w = rebuild_header(a.header, cut);
      ASSERT_TRUE(w) << w.error().chain();
      const fs::path p = dir.path() / "cut.7z";
      write_file(p, as_string(w->start_header) + a.bytes.substr(32, cut - 32) + as_string(w->header));
      // A cut inside a block's packed data is refused.
      auto inside = rebuild_header(a.header, cut - 1);
      ASSERT_FALSE(inside);
      EXPECT_EQ(inside.error().text(),
                "the layout of this 7z archive cannot be restored. Run extract to complete the extraction");
      const std::string pw = std::string(opts).find("-psecret") != std::string::npos ? " -psecret" : "";
      EXPECT_EQ(run("7zz t" + pw + " '" + p.string() + "'"), 0) << opts << " keep " << keep;
      const std::string bytes = read_file(p);
      auto back = read_header(file_reader(p), bytes.size(), u"");
      ASSERT_TRUE(back) << back.error().error.chain();
      EXPECT_EQ(*back, *kept);
      // The files each kept block had, and no others.
      size_t files = 0;
      for (size_t b = 0; b < keep; ++b) files += a.header.block_files[b].second - a.header.block_files[b].first;
      EXPECT_EQ(back->files.size(), files);
      auto opened = open(p, pw.empty() ? std::nullopt : std::optional<std::string>("secret"));
      ASSERT_TRUE(opened) << opened.error().chain();
      EXPECT_EQ(opened->units.size(), keep);
      EXPECT_TRUE(decode(*opened));
    }
  }
}

TEST(SevenZHeaderWriter, NumbersAndFullModelRoundTrip) {
  Header h;
  h.pack_pos = 0x123456789ULL;
  h.pack_sizes = {1, 127, 128, 16383, 16384, (1ULL << 56) - 1, 1ULL << 56, ~0ULL >> 1};
  h.pack_crcs.assign(h.pack_sizes.size(), std::nullopt);
  h.pack_crcs[2] = 0xDEADBEEF;
  Block bcj2;
  bcj2.coders = {Coder{{0x03, 0x03, 0x01, 0x1B}, 4, 1, {}}, Coder{{0x21}, 1, 1, {0x18}},
                 Coder{{0x03, 0x01, 0x01}, 1, 1, {0x5D, 0, 0, 1, 0}}, Coder{{0x03, 0x01, 0x01}, 1, 1, {0x5D, 0, 0, 1, 0}}};
  bcj2.bind_pairs = {{0, 1}, {1, 2}, {2, 3}};
  bcj2.packed_in = {4, 5, 6, 3};
  bcj2.unpack_sizes = {100, 90, 5, 5};
  bcj2.sub_sizes = {60, 40};
  bcj2.sub_crcs = {1, 2};
  bcj2.first_packed = 0;
  Block one;
  one.coders = {Coder{{0x00}, 1, 1, {}}};
  one.packed_in = {0};
  one.unpack_sizes = {7};
  one.crc = 77;
  one.sub_sizes = {7};
  one.sub_crcs = {77};
  one.first_packed = 4;
  h.blocks = {bcj2, one};
  const char* names[] = {"a/ü.txt", "b", "dir", "empty", "c.bin"};
  for (int i = 0; i < 5; ++i) {
    FileRecord f;
    f.name = names[i];
    f.has_data = i != 2 && i != 3;
    f.is_dir = i == 2;
    if (i == 1) f.attributes = 0x8000 | (0100644u << 16);
    if (i != 4) f.mtime = 132000000000000000ULL + i;
    h.files.push_back(f);
  }
  ASSERT_TRUE(assign_files(h));
  auto w = write_header(h, 1000);
  ASSERT_TRUE(w) << w.error().chain();
  auto back = parse_header(w->header);
  ASSERT_TRUE(back) << back.error().chain();
  back->pack_pos = h.pack_pos;
  EXPECT_EQ(*back, h);
  auto start = parse_start_header(w->start_header);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->next_offset, 1000u - 32);
  EXPECT_EQ(start->next_size, w->header.size());
  // A block whose sub-streams disagree with the files is refused.
  h.files[0].has_data = false;
  EXPECT_FALSE(write_header(h, 1000));
}

// --- samples -----------------------------------------------------------------------------------

TEST(SevenZFixtures, BehaveAsTheManifestSays) {
  const fs::path root = CORVEXIA_FIXTURES_DIR;
  if (!fs::exists(root / "MANIFEST.json")) GTEST_SKIP() << "no fixtures";
  const auto manifest = nlohmann::json::parse(read_file(root / "MANIFEST.json"));
  size_t checked = 0;
  for (const auto& rec : manifest["files"]) {
    const std::string file = rec["file"];
    const std::string format = rec["format"];
    if (!format.starts_with("7z") || file.ends_with(".002")) continue;
    const std::string checks = rec["checks"];
    const std::string methods = rec.value("methods", "");
    const std::optional<std::string> pw =
        rec["password"].is_string() ? std::optional<std::string>(rec["password"].get<std::string>()) : std::nullopt;
    const bool ok = checks.starts_with("7-Zip: OK");
    // 7-Zip lacks the zstd, Brotli and LZ4 coders; we decode them.
    const bool extra_codec = checks.find("Unsupported Method") != std::string::npos;
    // Archives 7-Zip calls an unsupported feature (unusual but readable headers).
    const bool lenient = checks.find("Unsupported feature") != std::string::npos;
    SCOPED_TRACE(file);
    auto opened = open(root / file, pw);
    Result<std::vector<Got>> got = opened ? decode(*opened) : fail(opened.error());
    if (methods.find("Deflate64") != std::string::npos) {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().has<Unsupported>());
    } else if (lenient) {
      // Either way is sound, as long as nothing crashes.
    } else if (ok || extra_codec) {
      // Intact archives open and decode, unless a layout or path refusal applies.
      if (!got) {
        const std::string t = got.error().chain();
        const bool refusal = t.find("Nothing was modified") != std::string::npos ||
                             t.find("extraction refused") != std::string::npos;
        EXPECT_TRUE(refusal) << t;
      }
    } else {
      EXPECT_FALSE(got) << "damaged sample decoded";
    }
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

TEST(SevenZFixtures, ExtraCodecSamplesDecode) {
  const fs::path root = CORVEXIA_FIXTURES_DIR;
  if (!fs::exists(root)) GTEST_SKIP() << "no fixtures";
  for (const char* f : {"py7zr/zstd.7z", "py7zr/zstdmt-brotli.7z", "py7zr/lz4.7z", "py7zr/p7zip-zstd.7z",
                        "libarchive/7z/test_read_format_7zip_zstd_bcj.7z",
                        "libarchive/7z/test_read_format_7zip_solid_zstd.7z"}) {
    if (!fs::exists(root / f)) continue;
    auto opened = open(root / f);
    ASSERT_TRUE(opened) << f << ": " << opened.error().chain();
    auto got = decode(*opened);
    ASSERT_TRUE(got) << f << ": " << got.error().chain();
    EXPECT_FALSE(got->empty());
  }
  auto enc = open(root / "py7zr/encrypted_5.7z", "secret");
  ASSERT_TRUE(enc) << enc.error().chain();
  EXPECT_TRUE(decode(*enc)) << "zstd inside AES";
}


// Headers with random bytes changed (their CRCs fixed up) open or fail cleanly, and whatever
// opens decodes or fails cleanly.
TEST(SevenZFormat, MutatedHeadersFailCleanly) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  TempDir dir;
  ASSERT_TRUE(pack_7z(dir.path(), "-mhc=off -ms=on -mf=BCJ2"));
  const fs::path src = dir.path() / "a.7z";
  const std::string bytes = read_file(src);
  auto start = parse_start_header(std::as_bytes(std::span(bytes)).first(32));
  ASSERT_TRUE(start);
  const size_t at = 32 + start->next_offset, size = start->next_size;
  std::mt19937 rng(9);
  for (int round = 0; round < (getenv("CVX_MUTATIONS") ? atoi(getenv("CVX_MUTATIONS")) : 300); ++round) {
    std::string m = bytes;
    for (int k = 0; k < 1 + round % 4; ++k) m[at + rng() % size] = char(rng());
    auto put32 = [&](size_t pos, uint32_t v) {
      for (int i = 0; i < 4; ++i) m[pos + i] = char(v >> (8 * i));
    };
    put32(28, util::crc32(std::as_bytes(std::span(m)).subspan(at, size)));
    put32(8, util::crc32(std::as_bytes(std::span(m)).subspan(12, 20)));
    const fs::path p = dir.path() / "m.7z";
    write_file(p, m);
    auto st = storage::open_volumes(p, false);
    ASSERT_TRUE(st);
    auto opened = open_7z(*st, nullptr, std::nullopt);
    if (!opened) continue;
    auto ex = opened->format->make_extractor(1);
    ASSERT_TRUE(ex);
    for (const auto& unit : opened->units) {
      (void)(*ex)->extract(unit, [](const archive::Entry&, archive::EntryReader& r) -> Result<void> {
        std::vector<std::byte> buf(1 << 16);
        while (CVX_TRY(r.read(buf)) > 0) {
        }
        return {};
      });
    }
  }
}


// Damaged packed data gives decoding errors (or CRC errors), never a crash or a hang.
TEST(SevenZFormat, MutatedPackedDataFailsCleanly) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  const int rounds = getenv("CVX_MUTATIONS") ? atoi(getenv("CVX_MUTATIONS")) / 10 : 20;
  for (const char* opts : {"-m0=PPMd", "-mf=BCJ2", "-m0=BZip2", "-m0=Deflate", "-m0=LZMA", "-mf=Delta:4",
                           "-mf=RISCV", "-mf=ARM64", "-psecret -mhc=off"}) {
    TempDir dir;
    ASSERT_TRUE(pack_7z(dir.path(), std::string(opts) + " -ms=on"));
    const std::string bytes = read_file(dir.path() / "a.7z");
    auto h = read_header(file_reader(dir.path() / "a.7z"), bytes.size(), u"secret");
    ASSERT_TRUE(h);
    const uint64_t end = block_offsets(*h)->second;
    std::mt19937 rng(3);
    size_t failures = 0;
    for (int round = 0; round < rounds; ++round) {
      std::string m = bytes;
      for (int k = 0; k < 1 + round % 3; ++k) m[32 + rng() % (end - 32)] = char(rng());
      const fs::path p = dir.path() / "m.7z";
      write_file(p, m);
      auto opened = open(p, "secret");
      ASSERT_TRUE(opened) << opened.error().chain();
      failures += !decode(*opened);
    }
    EXPECT_GT(failures, 0u) << opts;
  }
}


// A block without packed bytes gives no unit (its empty file joins the unit without data), and a
// rebuilt header leaves it out.
TEST(SevenZFormat, BlockWithoutPackedBytes) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  TempDir dir;
  auto a = make_archive(dir, "-m0=Copy -ms=off");
  ASSERT_GE(a.header.blocks.size(), 3u);
  Header h = a.header;
  Block empty;
  empty.coders = {Coder{{0x00}, 1, 1, {}}};
  empty.packed_in = {0};
  empty.unpack_sizes = {0};
  empty.sub_sizes = {0};
  empty.sub_crcs = {0};
  // Between blocks 0 and 1: its packed stream and its file go in between too.
  const size_t file_at = h.block_files[0].second;
  empty.first_packed = h.blocks[0].packed_in.size();
  h.pack_sizes.insert(h.pack_sizes.begin() + std::ptrdiff_t(empty.first_packed), 0);
  h.pack_crcs.insert(h.pack_crcs.begin() + std::ptrdiff_t(empty.first_packed), std::nullopt);
  for (size_t b = 1; b < h.blocks.size(); ++b) h.blocks[b].first_packed += 1;
  h.blocks.insert(h.blocks.begin() + 1, empty);
  FileRecord f;
  f.name = "zero.bin";
  h.files.insert(h.files.begin() + std::ptrdiff_t(file_at), f);
  ASSERT_TRUE(assign_files(h));
  const auto p = rebuild(dir, "zero.7z", a.bytes, a.packed_end, h);
  ASSERT_EQ(run("7zz t '" + p.string() + "'"), 0);

  auto opened = open(p);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(opened->units.size(), a.header.blocks.size() + 1);  // blocks with data + the rest
  const auto& rest = opened->units.back();
  EXPECT_EQ(rest.index, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(std::any_of(rest.entries.begin(), rest.entries.end(),
                          [](const archive::Entry& e) { return e.path.str() == "zero.bin"; }));
  EXPECT_TRUE(decode(*opened));

  auto offs = block_offsets(h);
  ASSERT_TRUE(offs);
  auto w = rebuild_header(h, offs->first[3]);
  ASSERT_TRUE(w) << w.error().chain();
  auto back = parse_header(w->header);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->blocks.size(), 2u);
  EXPECT_TRUE(std::none_of(back->files.begin(), back->files.end(),
                           [](const FileRecord& r) { return r.name == "zero.bin"; }));
}


// A block that claims far more output than its data holds fails as cut short instead of
// decoding on.
TEST(SevenZFormat, OverstatedSizesFailInsteadOfDecodingOn) {
  if (!have_7zz()) GTEST_SKIP() << "7zz not installed";
  for (const char* opts : {"-m0=PPMd", "-m0=LZMA", "-m0=LZMA2", "-m0=BZip2", "-m0=Deflate", "-m0=Copy",
                           "-mf=BCJ2", "-mf=RISCV", "-mf=Delta:2"}) {
    TempDir dir;
    auto a = make_archive(dir, std::string(opts) + " -ms=on");
    Header h = a.header;
    Block& b = h.blocks[0];
    for (auto& s : b.unpack_sizes) s += uint64_t(1) << 40;
    b.sub_sizes.back() += uint64_t(1) << 40;
    b.crc.reset();
    ASSERT_TRUE(assign_files(h));
    const auto p = rebuild(dir, "big.7z", a.bytes, a.packed_end, h);
    auto opened = open(p);
    ASSERT_TRUE(opened) << opened.error().chain();
    auto got = decode(*opened);
    EXPECT_FALSE(got) << opts;
  }
}

}  // namespace
}  // namespace corvexia::sevenz

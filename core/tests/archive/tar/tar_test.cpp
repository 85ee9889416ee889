#include <gtest/gtest.h>

#include <algorithm>

#include "archive/readers.h"
#include "archive/tar/tar_header.h"
#include "archive/tar/tar_test_util.h"

namespace corvexia::testing_tar {
namespace {

using archive::EntryKind;

TEST(TarHeaderTest, EffectiveSizeAndTime) {
  // GNU base-256 size of 8 GiB.
  std::string base256(12, '\0');
  base256[0] = static_cast<char>(0x80);
  const uint64_t eight_gib = uint64_t{8} << 30;
  for (int i = 0; i < 8; ++i) base256[11 - i] = static_cast<char>((eight_gib >> (8 * i)) & 0xFF);
  auto h = tar::parse_header_records(header("big", '0', base256));
  ASSERT_TRUE(h.has_value()) << h.error().chain();
  EXPECT_EQ(h->size, eight_gib);
  EXPECT_EQ(h->mtime, std::optional<int64_t>(014000000000));
  EXPECT_EQ(h->mode, std::optional<uint32_t>(0644));

  // A pax size and time win over the header's fields.
  auto records = pax(pax_record("size", "9000000000") + pax_record("mtime", "-1.5") + pax_record("path", "long/pax/name"));
  append(records, header("short", '0', octal(0)));
  h = tar::parse_header_records(records);
  ASSERT_TRUE(h.has_value()) << h.error().chain();
  EXPECT_EQ(h->size, 9000000000u);
  EXPECT_EQ(h->mtime, std::optional<int64_t>(-2));
  EXPECT_EQ(h->name, "long/pax/name");

  auto bad = header("x", '0', octal(1));
  bad[0] = std::byte{'y'};
  h = tar::parse_header_records(bad);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().chain(), "reading the tar headers: a header's checksum does not match");
}

TEST(TarHeaderTest, MalformedPaxRecordsAreRefused) {
  // Each record's stated length must cover its own "<digits> " prefix, a key, '=' and '\n'.
  for (const std::string bad : {"1 x\n", "3 a=b\n", "2 \n", "0 a=b\n", "99 a=b\n", "x a=b\n", "6 ab\nc\n"}) {
    auto records = pax(bad);
    append(records, header("f", '0', octal(0)));
    auto h = tar::parse_header_records(records);
    ASSERT_FALSE(h.has_value()) << bad;
    EXPECT_EQ(h.error().chain(), "reading the tar headers: a pax extended header is malformed") << bad;
  }
}

TEST(TarHeaderTest, EntryRules) {
  struct Case {
    std::string name;
    char type;
    std::string link;
    const char* error;  // nullptr: accepted (or skipped)
    bool skipped = false;
  };
  const std::vector<Case> cases = {
      {"dev", '3', "", "'dev' is a Char entry, which cannot be created"},
      {"blk", '4', "", "'blk' is a Block entry, which cannot be created"},
      {"fifo", '6', "", "'fifo' is a Fifo entry, which cannot be created"},
      {"label", 'V', "", "'label' is an entry of unknown type 86, which cannot be created"},
      {"sparse", 'S', "", "'sparse' is a sparse file, which is not supported"},
      {"../x", '0', "", "'../x' would be written outside the destination folder; extraction refused"},
      {"link", '1', "../etc/passwd", "hard link 'link' points outside the destination folder; extraction refused"},
      {"link", '1', "", "hard link 'link' points outside the destination folder; extraction refused"},
      {"./", '5', "", nullptr, true},
      {"a/./b//c", '0', "", nullptr},
  };
  for (const auto& c : cases) {
    auto h = tar::parse_header_records(header(c.name, c.type, octal(0), c.link));
    ASSERT_TRUE(h.has_value()) << c.name;
    auto item = tar::make_item(*h);
    if (c.error) {
      ASSERT_FALSE(item.has_value()) << c.name;
      EXPECT_EQ(item.error().chain(), c.error);
      // An entry of a kind that cannot be extracted is unsupported; an unsafe one is not.
      EXPECT_EQ(item.error().has<Unsupported>(), std::string_view(c.error).find("destination") == std::string::npos)
          << c.name;
    } else {
      ASSERT_TRUE(item.has_value()) << c.name << ": " << item.error().chain();
      EXPECT_EQ(!item->has_value(), c.skipped) << c.name;
    }
  }
}

// Pax global headers apply to every later entry under its own records; a later global header
// replaces or removes keywords; a global path or size describes no single entry and is not applied.
TEST(TarHeaderTest, PaxGlobalHeadersApplyToLaterEntries) {
  tar::PaxGlobals globals;
  auto first = pax(pax_record("mtime", "1700000100") + pax_record("linkpath", "global-target") +
                       pax_record("path", "every/entry") + pax_record("size", "7") + pax_record("uname", "alice"),
                   'g');
  append(first, header("a.txt", '0', octal(3)));
  auto a = tar::parse_header_records(first, &globals);
  ASSERT_TRUE(a.has_value()) << a.error().chain();
  EXPECT_EQ(a->name, "a.txt");
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(a->mtime, std::optional<int64_t>(1700000100));
  EXPECT_EQ(a->uname, "alice");

  // The next entry's records hold no global header: the globals still apply, under its own.
  auto own = pax(pax_record("mtime", "1234567890.5"));
  append(own, header("sym", '2', octal(0), "placeholder-target"));
  auto b = tar::parse_header_records(own, &globals);
  ASSERT_TRUE(b.has_value()) << b.error().chain();
  EXPECT_EQ(b->mtime, std::optional<int64_t>(1234567890));
  EXPECT_EQ(b->link_name, std::optional<std::string>("global-target"));

  // A later global header removes the time (empty value) and replaces the owner.
  auto later = pax(pax_record("mtime", "") + pax_record("uname", "bob"), 'g');
  append(later, header("c.txt", '0', octal(0)));
  auto c = tar::parse_header_records(later, &globals);
  ASSERT_TRUE(c.has_value()) << c.error().chain();
  EXPECT_EQ(c->mtime, std::optional<int64_t>(014000000000));  // the header's own field
  EXPECT_EQ(c->uname, "bob");

  // The globals in force go into a resume point as record text and come back the same.
  auto text = tar::pax_globals_text(globals);
  auto back = tar::parse_pax_globals(text);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, globals);
  EXPECT_FALSE(globals.contains("mtime"));

  // Global headers followed by the end of the archive are the end, not an entry missing.
  auto end = pax(pax_record("comment", "bye"), 'g');
  end.resize(end.size() + 1024);
  auto scan = tar::scan_header_records(end);
  ASSERT_TRUE(scan.has_value()) << scan.error().chain();
  EXPECT_TRUE(std::holds_alternative<tar::EndRecord>(*scan));
}

// Names that are not UTF-8 are read as Latin-1 piece by piece, so distinct names stay distinct,
// whatever a pax hdrcharset says. A backslash is part of a tar name.
TEST(TarHeaderTest, NameBytesAndBackslashes) {
  struct Case {
    std::string name;
    std::string records;  // pax records of the entry
    std::string path;     // the entry's path
  } cases[] = {
      {"na\xefve.txt", "", "na\xc3\xafve.txt"},
      {"caf\xe9.txt", "", "caf\xc3\xa9.txt"},
      {"caf\xe8.txt", "", "caf\xc3\xa8.txt"},
      {"\xc3\xa9t\xc3\xa9/caf\xe9.txt", "", "\xc3\xa9t\xc3\xa9/caf\xc3\xa9.txt"},  // UTF-8 folder kept as it is
      {"caf\xc3\xa9.txt", "", "caf\xc3\xa9.txt"},
      {"x", pax_record("path", "bin\xff.txt") + pax_record("hdrcharset", "BINARY"), "bin\xc3\xbf.txt"},
      {"x", pax_record("path", "l2/caf\xe9.txt") + pax_record("hdrcharset", "BINARY"), "l2/caf\xc3\xa9.txt"},
      {"x", pax_record("path", "l2/caf\xe8.txt") + pax_record("hdrcharset", "BINARY"), "l2/caf\xc3\xa8.txt"},
      {"x", pax_record("path", "caf\xc3\xa9.txt") + pax_record("hdrcharset", "BINARY"), "caf\xc3\xa9.txt"},
      {"x", pax_record("path", "caf\xe9.txt") + pax_record("hdrcharset", "ISO-IR 10646 2000 UTF-8"), "caf\xc3\xa9.txt"},
      {"back\\slash.txt", "", "back\\slash.txt"},
      {"dir/back\\slash", "", "dir/back\\slash"},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> records;
    if (!c.records.empty()) records = pax(c.records);
    append(records, header(c.name, '0', octal(0)));
    auto h = tar::parse_header_records(records);
    ASSERT_TRUE(h.has_value()) << h.error().chain();
    auto item = tar::make_item(*h);
    ASSERT_TRUE(item.has_value() && item->has_value()) << c.path;
    EXPECT_EQ((*item)->entry.path, archive::RelPath::parse(c.path)) << c.path;
  }
  // A hard link's target and a symbolic link's target are read the same way.
  auto hard = tar::make_item(*tar::parse_header_records(header("h", '1', octal(0), "caf\xe9.txt")));
  ASSERT_TRUE(hard.has_value() && hard->has_value());
  EXPECT_EQ((*hard)->entry.kind, EntryKind::hard_link(archive::RelPath::parse("caf\xc3\xa9.txt")));
  auto sym = tar::make_item(*tar::parse_header_records(header("s", '2', octal(0), "..\\caf\xe9.txt")));
  ASSERT_TRUE(sym.has_value() && sym->has_value());
  EXPECT_EQ(text_of(*(*sym)->inline_data), "..\\caf\xc3\xa9.txt");
}

struct Listed {
  std::map<std::string, Decoded> by_path;
};

Listed list_and_decode(const fs::path& tar_file) {
  Listed out;
  auto storage = open_storage(tar_file);
  auto opened = tar::open_tar(storage, nullptr);
  EXPECT_TRUE(opened.has_value()) << opened.error().chain();
  if (!opened) return out;
  EXPECT_EQ(opened->format_name, "tar");
  uint64_t previous = 0;
  for (size_t i = 0; i < opened->units.size(); ++i) {
    EXPECT_EQ(opened->units[i].index, i);
    if (i > 0) {
      EXPECT_GT(opened->units[i].id, previous);
    }
    previous = opened->units[i].id;
  }
  auto decoded = decode_all(*opened);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().chain();
  if (decoded)
    for (auto& d : *decoded) out.by_path[d.entry.path.str()] = d;
  return out;
}

TEST(TarFormatTest, GnuTarFormatsListAndVerify) {
  TempDir dir;
  const std::string content = mixed_content(70000, 3);
  write_text(dir / "src/dir/file.txt", content);
  write_text(dir / "src/dir/empty", "");
  const std::string long_gnu = "dir/" + std::string(140, 'n') + ".txt";
  const std::string long_ustar = "dir/" + std::string(90, 'd') + "/" + std::string(90, 'u') + ".txt";
  write_text(dir / "src" / long_gnu, "long gnu");
  write_text(dir / "src" / long_ustar, "long ustar");
  sh(dir.path(), "cd src && ln dir/file.txt dir/hard && ln -s file.txt dir/sym");
  for (std::string format : {"gnu", "posix", "ustar", "v7"}) {
    SCOPED_TRACE(format);
    std::string names = "dir dir/file.txt dir/empty dir/hard dir/sym";
    if (format == "gnu" || format == "posix") names += " '" + long_gnu + "'";
    if (format != "v7") names += " '" + long_ustar + "'";
    sh(dir.path(), "tar -C src --no-recursion --format=" + format + " -cf " + format + ".tar " + names);
    auto listed = list_and_decode(dir / (format + ".tar"));
    auto& m = listed.by_path;
    ASSERT_TRUE(m.count("dir/file.txt"));
    EXPECT_EQ(m["dir/file.txt"].data, content);
    EXPECT_EQ(m["dir/file.txt"].entry.size, content.size());
    EXPECT_EQ(m["dir/file.txt"].entry.mode.value_or(0) & 0777, 0644u);
    EXPECT_TRUE(m["dir/file.txt"].entry.modified.has_value());
    EXPECT_EQ(m["dir/empty"].data, "");
    ASSERT_TRUE(m.count("dir/hard"));
    EXPECT_EQ(m["dir/hard"].entry.kind, EntryKind::hard_link(archive::RelPath::parse("dir/file.txt")));
    EXPECT_EQ(m["dir/hard"].entry.size, content.size());
    EXPECT_EQ(m["dir/hard"].data, "");
    ASSERT_TRUE(m.count("dir/sym"));
    EXPECT_EQ(m["dir/sym"].entry.kind.tag, EntryKind::Symlink);
    EXPECT_EQ(m["dir/sym"].data, "file.txt");
    EXPECT_EQ(m["dir/sym"].entry.size, 8u);
    if (format == "gnu" || format == "posix") {
      EXPECT_EQ(m[long_gnu].data, "long gnu");
    }
    if (format != "v7") {
      EXPECT_EQ(m[long_ustar].data, "long ustar");
    }
    ASSERT_TRUE(m.count("dir"));
    EXPECT_EQ(m["dir"].entry.kind.tag, EntryKind::Folder);
  }
}

TEST(TarFormatTest, UnitsStartAtTheirFirstHeaderAndFilesHaveStoredSpans) {
  TempDir dir;
  const std::string long_name = std::string(120, 'l') + ".bin";
  write_text(dir / "src/a", "first");
  write_text(dir / "src" / long_name, "second file");
  sh(dir.path(), "tar -C src --format=gnu -cf t.tar a " + long_name);
  auto storage = open_storage(dir / "t.tar");
  auto opened = tar::open_tar(storage, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().chain();
  ASSERT_EQ(opened->units.size(), 2u);
  EXPECT_EQ(opened->units[0].id, 0u);
  // "a": one header and one data block; the long name's L record starts the second unit.
  EXPECT_EQ(opened->units[1].id, 1024u);
  auto span = opened->format->raw_span(opened->units[1]);
  ASSERT_TRUE(span.has_value() && span->has_value());
  EXPECT_EQ((*span)->offset, 1024u + 512 + 512 + 512);
  EXPECT_EQ((*span)->length, 11u);
  EXPECT_EQ((*span)->method, archive::RawSpanMethod::Stored);
  EXPECT_FALSE((*span)->crc.has_value());
  EXPECT_EQ(opened->tail_start, 1024u + 2048);
}

TEST(TarFormatTest, RefusesFifoDeviceAndSparseEntries) {
  TempDir dir;
  sh(dir.path(), "mkdir src && mkfifo src/pipe && truncate -s 4M src/holes && "
                 "printf x | dd of=src/holes bs=1 seek=1000000 conv=notrunc status=none");
  // Creating a device needs privileges; without them the crafted-header table covers devices.
  const bool have_device = std::system(("mknod '" + (dir / "src/null").string() + "' c 1 3 2>/dev/null").c_str()) == 0;
  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"--format=gnu -cf t.tar pipe", "'pipe' is a Fifo entry, which cannot be created"},
      {"--format=gnu -cf t.tar null", "'null' is a Char entry, which cannot be created"},
      {"--format=gnu --sparse -cf t.tar holes", "'holes' is a sparse file, which is not supported"},
  };
  for (const auto& c : cases) {
    if (!have_device && c.args.ends_with(" null")) continue;
    sh(dir.path(), "rm -f t.tar && tar -C src " + c.args);
    auto opened = tar::open_tar(open_storage(dir / "t.tar"), nullptr);
    ASSERT_FALSE(opened.has_value()) << c.args;
    EXPECT_EQ(opened.error().chain(), c.error);
  }
  // A pax-format sparse file is refused as sparse too, not listed with its sparse map as data, and
  // named by its own name, not the placeholder name of its header (versions 0.1 and 1.0).
  for (const std::string version : {"0.0", "0.1", "1.0"}) {
    sh(dir.path(), "rm -f t.tar && tar -C src --format=posix --sparse --sparse-version=" + version + " -cf t.tar holes");
    auto opened = tar::open_tar(open_storage(dir / "t.tar"), nullptr);
    ASSERT_FALSE(opened.has_value()) << version;
    EXPECT_EQ(opened.error().chain(), "'holes' is a sparse file, which is not supported") << version;
  }
}

TEST(TarFormatTest, HardLinkSizesAndSkippedFolders) {
  TempDir dir;
  std::vector<std::byte> t;
  append(t, header("./", '5', octal(0)));
  append(t, header("later-link", '1', octal(0), "file"));
  append(t, header("missing-link", '1', octal(0), "nothing"));
  append(t, header("file", '0', octal(5)));
  std::vector<std::byte> data(512);
  std::memcpy(data.data(), "hello", 5);
  append(t, data);
  t.resize(t.size() + 1024);
  write_bytes(dir / "h.tar", t);
  auto opened = tar::open_tar(open_storage(dir / "h.tar"), nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().chain();
  ASSERT_EQ(opened->units.size(), 3u);
  EXPECT_EQ(opened->units[0].entries[0].size, 5u);
  EXPECT_EQ(opened->units[0].id, 512u);
  EXPECT_EQ(opened->units[1].entries[0].size, 0u);
  EXPECT_EQ(opened->units[2].entries[0].size, 5u);
  EXPECT_EQ(opened->tail_start, 512u * 5);
}

}  // namespace
}  // namespace corvexia::testing_tar

namespace corvexia::testing_tar {
namespace {

// A file of 8 GiB and more lists with its real size (GNU base-256) and its data is read from
// where it lies; the archive is sparse, so it takes no room.
TEST(TarFormatTest, EightGibFileListsWithItsRealSize) {
  TempDir dir;
  const uint64_t size = (uint64_t{8} << 30) + 5;
  std::string base256(12, '\0');
  base256[0] = static_cast<char>(0x80);
  for (int i = 0; i < 8; ++i) base256[11 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  auto t = header("huge.bin", '0', base256);
  write_bytes(dir / "huge.tar", t);
  const uint64_t end_of_data = 512 + *tar::round_block(size);
  std::filesystem::resize_file(dir / "huge.tar", end_of_data + 1024);
  {
    // The last five bytes of the data.
    std::fstream f(dir / "huge.tar", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(512 + size - 5));
    f.write("tail!", 5);
  }
  auto opened = tar::open_tar(open_storage(dir / "huge.tar"), nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().chain();
  ASSERT_EQ(opened->units.size(), 1u);
  EXPECT_EQ(opened->units[0].entries[0].size, size);
  EXPECT_EQ(opened->tail_start, end_of_data);
  auto span = opened->format->raw_span(opened->units[0]);
  ASSERT_TRUE(span.has_value() && span->has_value());
  EXPECT_EQ((*span)->length, size);
  auto storage = open_storage(dir / "huge.tar");
  auto reader = storage::reader_at(*storage);
  std::string last(5, '\0');
  ASSERT_TRUE(reader.seek_to((*span)->offset + size - 5).has_value());
  ASSERT_EQ(*reader.read_full(std::as_writable_bytes(std::span(last))), 5u);
  EXPECT_EQ(last, "tail!");
}

}  // namespace
}  // namespace corvexia::testing_tar

// The resume walk: for compressed tars made by real tools, a point is saved at every Checkpoint,
// written to its JSON form and read back, the stream is reopened there, and what follows must be
// exactly what the first pass produced after that point (and what `gzip -dc` / `xz -dc` give).
#include <gtest/gtest.h>

#include "archive/readers.h"
#include "archive/stream_point_json.h"
#include "archive/tar/tar_test_util.h"
#include "archive/tar/tar_header.h"

namespace corvexia::testing_tar {
namespace {

// Turns a stream's events into one text, so that \"the same from this point on\" becomes a
// comparison with the end of that text. Each saved point is kept with the text length at which it
// was taken.
struct Walk {
  std::string transcript;  // entries, file data and file ends, in order
  std::vector<std::pair<size_t, archive::Resume>> points;  // transcript length at each Checkpoint
  size_t checkpoints = 0;
};

// Runs a stream to its end event. Data is appended without marks between the pieces, so a resumed
// stream may cut a file into other pieces and still compare equal. Resumed streams are walked
// without saving points again.
Result<Walk> walk(archive::TarStream& s, bool take_points) {
  Walk w;
  for (;;) {
    auto ev = CVX_TRY(s.next_event(1 << 20));
    switch (ev.kind) {
      case archive::TarEvent::Entry: {
        // An entry becomes a line with path, kind, size and Unix time, and -1 where it has no
        // time. The leading newline is what later searches use to find entries.
        w.transcript += fmt::format("\nE:{}:{}:{}:{}:", ev.entry.path.str(), static_cast<int>(ev.entry.kind.tag),
                                    ev.entry.size, ev.entry.modified ? tar::unix_from_file_time(*ev.entry.modified) : -1);
        if (ev.inline_data) w.transcript.append(reinterpret_cast<const char*>(ev.inline_data->data()), ev.inline_data->size());
        w.transcript += "\n";
        break;
      }
      case archive::TarEvent::Data:
        w.transcript.append(reinterpret_cast<const char*>(ev.data.data()), ev.data.size());
        break;
      case archive::TarEvent::Skipped:
        w.transcript += fmt::format("\nS:{}\n", ev.skipped);
        break;
      case archive::TarEvent::FileEnd:
        w.transcript += "\nF\n";
        break;
      case archive::TarEvent::Checkpoint:
        ++w.checkpoints;
        // The point is saved before the next event is asked for, so it belongs to exactly this
        // length of the text. A resumed walk must produce what comes after it.
        if (take_points) w.points.emplace_back(w.transcript.size(), CVX_TRY(s.save_point()));
        break;
      case archive::TarEvent::End:
        w.transcript += "\nEND";
        return w;
    }
  }
}

// The point after a trip through the journal's JSON form.
archive::Resume through_json(const archive::Resume& r) {
  nlohmann::ordered_json j = *r.stream;
  auto back = archive::read_stream_point(nlohmann::ordered_json::parse(j.dump()));
  EXPECT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, *r.stream);
  // Only the stream part takes the trip through JSON. The bit position and the count of written
  // bytes are carried over unchanged, and the new object leaves the caller's point as it was.
  archive::Resume out = r;
  out.stream = std::make_shared<archive::StreamPoint>(*back);
  return out;
}

using Opener = Result<archive::OpenedFormat> (*)(const storage::StoragePtr&, const archive::Resume*);

// Shares one tar file between its tests, since making it is the slow part. The tests add their own
// compressed copies beside it and leave the tar and the source folder alone.
class StreamResumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path src = *dir_ / "src";
    write_text(src / "big/one.bin", mixed_content(1300000, 1));
    write_text(src / "big/two.bin", mixed_content(900000, 2));
    // The sizes run from 1000 to 1000 + 39 * 537 = 21943 bytes, so files end at many different
    // places within tar's 512-byte blocks.
    for (int i = 0; i < 40; ++i) write_text(src / fmt::format("small/f{:02}.txt", i), mixed_content(1000 + i * 537, 100 + i));
    write_text(src / "small/empty", "");
    // The file name has 134 characters, more than the 100 bytes of a tar name field, so the
    // archive also contains a GNU long-name record.
    write_text(src / ("deep/" + std::string(130, 'l') + ".txt"), "a long name");
    // The folder with two.bin is archived before its second name, so the latter is stored as a
    // link entry without data of its own.
    sh(src, "ln -s one.bin big/link && ln big/two.bin hard");
    sh(dir_->path(), "tar -C src --format=gnu -cf t.tar big small deep hard");
  }
  static void TearDownTestSuite() { delete dir_; }

  // Walks the archive from its start, then resumes at every point and compares.
  void resume_walk(const fs::path& archive_file, Opener open, archive::StreamKind kind, size_t min_points) {
    // The uncompressed tar is the independent reference: two passes of the same decoder could
    // agree and both be wrong.
    const std::string tar_bytes = text_of(read_bytes(*dir_ / "t.tar"));
    auto storage = open_storage(archive_file);
    auto opened = open(storage, nullptr);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    ASSERT_EQ(opened->units.size(), 1u);
    EXPECT_EQ(opened->units[0].id, 0u);
    EXPECT_EQ(opened->tail_start, storage->joined_length());
    auto* rs = opened->format->resumable();
    ASSERT_NE(rs, nullptr);
    // The two big files alone hold 1300000 + 900000 bytes.
    EXPECT_GT(rs->figures().file_space, 2200000u);

    // A null point opens the stream at its beginning.
    auto first = rs->open_at_point(nullptr);
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    auto full = walk(**first, true);
    ASSERT_TRUE(full.has_value()) << full.error().chain();
    // Guards the loop below, which would pass without checking anything if no points had been
    // saved.
    ASSERT_GE(full->points.size(), min_points);

    for (const auto& [at, saved] : full->points) {
      SCOPED_TRACE(fmt::format("point at tar position {}", saved.stream->tar_pos));
      ASSERT_TRUE(saved.stream);
      EXPECT_EQ(saved.stream->kind, kind);
      const archive::Resume point = through_json(saved);
      if (point.stream->at.tag == archive::TarAt::File) {
        // Inside a file, the written count must equal the distance from the start of its data.
        // With data from 1024 and a tar position of 1536, 512 bytes are written. Outside a file it
        // is 0.
        EXPECT_EQ(point.written, point.stream->tar_pos - point.stream->at.data_start);
      } else {
        EXPECT_EQ(point.written, 0u);
      }
      // An xz block is decoded without output from earlier blocks and starts at a whole byte, so
      // its points carry no window and no odd bits.
      if (kind == archive::StreamKind::Xz) {
        EXPECT_TRUE(point.stream->window.empty());
        EXPECT_EQ(point.bit % 8, 0u);
      }
      auto resumed = rs->open_at_point(&point);
      ASSERT_TRUE(resumed.has_value()) << resumed.error().chain();
      auto rest = walk(**resumed, false);
      ASSERT_TRUE(rest.has_value()) << rest.error().chain();
      // Compared inside ASSERT_TRUE rather than with ASSERT_EQ, which would print megabytes of
      // text on a mismatch.
      ASSERT_TRUE(rest->transcript == full->transcript.substr(at)) << "the resumed stream differs";
      if (point.stream->at.tag == archive::TarAt::File) {
        // Inside a file the resumed data is the decompressed stream's bytes from tar_pos on.
        const size_t n = std::min<size_t>(64, point.stream->at.size - point.written);
        // The comparison covers at most 64 bytes and no more than the file has left, because the
        // text continues with the file-end mark after that. With 20 bytes left, 20 are compared.
        EXPECT_EQ(rest->transcript.substr(0, n), tar_bytes.substr(point.stream->tar_pos, n));
      }
    }

    // Reopening the archive at a point in the middle lists only the entries after it, and its
    // extractor decodes from there.
    const auto& [mid_at, mid] = full->points[full->points.size() / 2];
    auto reopened = open(storage, &mid);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().chain();
    std::string listed;
    for (const auto& e : reopened->units[0].entries) listed += "\nE:" + e.path.str() + ":";
    std::string expected;
    // The search starts at the point's place in the text, so a file that was already open there is
    // not expected in the listing.
    for (size_t pos = full->transcript.find("\nE:", mid_at); pos != std::string::npos;
         pos = full->transcript.find("\nE:", pos + 1)) {
      // Skipping three characters lands on the first one of the path, and the cut keeps the colon
      // after it: a line for big/one.bin is reduced to its mark, the path and one colon, the form
      // built from the listing above.
      size_t colon = full->transcript.find(':', pos + 3);
      expected += full->transcript.substr(pos, colon - pos + 1);
    }
    EXPECT_EQ(listed, expected);

    // Every entry decodes with the content of its source file.
    auto decoded = decode_all(*opened);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
    size_t files = 0;
    for (const auto& d : *decoded) {
      // Folders and links have no data to compare with a source file.
      if (d.entry.kind.tag != archive::EntryKind::File) continue;
      ++files;
      ASSERT_EQ(d.data, text_of(read_bytes(*dir_ / "src" / d.entry.path.str()))) << d.entry.path.str();
    }
    // Two files in big, 41 in small including the empty one, and one in deep. The symbolic and
    // hard links do not count.
    EXPECT_EQ(files, 44u);
  }

  static TempDir* dir_;
};

TempDir* StreamResumeTest::dir_ = nullptr;

TEST_F(StreamResumeTest, GzipVariants) {
  const fs::path d = dir_->path();
  sh(d, "gzip -c < t.tar > plain.tar.gz");
  // Makes a file of two members with different compression levels. tail counts from 1, so the
  // halves meet without overlap, and since 1500000 is not a multiple of 512 the member change
  // falls inside a tar block.
  sh(d, "head -c 1500000 t.tar | gzip -c > a.gz && tail -c +1500001 t.tar | gzip -1 -c > b.gz && cat a.gz b.gz > multi.tar.gz");
  sh(d, "gzip -N -c t.tar > named.tar.gz");
  // Zeros after the last member must be taken as padding, both when opening and when resuming.
  sh(d, "cp plain.tar.gz padded.tar.gz && head -c 5000 /dev/zero >> padded.tar.gz");
  auto plain = read_bytes(d / "plain.tar.gz");
  // The plain file was compressed from standard input, so its header is 10 bytes long and can be
  // swapped for one with an extra field, a comment and a header CRC.
  write_bytes(d / "fields.tar.gz", craft_gzip(std::span(plain).subspan(10), 4 | 16 | 2, "extra field", "", "a comment"));
  for (std::string name : {"plain", "multi", "named", "padded", "fields"}) {
    SCOPED_TRACE(name);
    resume_walk(d / (name + ".tar.gz"), &targz::open_tar_gz, archive::StreamKind::Gzip, 5);
  }
}

TEST_F(StreamResumeTest, XzBlocksWithEachCheck) {
  const fs::path d = dir_->path();
  for (std::string check : {"crc64", "crc32", "none"}) {
    SCOPED_TRACE(check);
    // Small blocks give many places to restart. The two big files alone fill 33 blocks of 64 KiB,
    // so asking for 30 points leaves a little room.
    sh(d, "xz -q --block-size=64KiB -C " + check + " -c t.tar > " + check + ".tar.xz");
    resume_walk(d / (check + ".tar.xz"), &xz::read_xz_structure, archive::StreamKind::Xz, 30);
  }
}

TEST_F(StreamResumeTest, PointsOfTheOtherStreamKindOrInconsistentAreRefused) {
  const fs::path d = dir_->path();
  sh(d, "gzip -c < t.tar > r.tar.gz && xz -q --block-size=64KiB -c t.tar > r.tar.xz");
  auto gz = targz::open_tar_gz(open_storage(d / "r.tar.gz"), nullptr);
  auto xzf = xz::read_xz_structure(open_storage(d / "r.tar.xz"), nullptr);
  ASSERT_TRUE(gz.has_value() && xzf.has_value());
  // Has no exit for the end of the stream, so it relies on the archive being large enough to reach
  // a checkpoint.
  auto first_point = [](archive::ResumableStream& rs) {
    auto s = rs.open_at_point(nullptr);
    for (;;) {
      auto ev = (*s)->next_event(1 << 20);
      if (ev->kind == archive::TarEvent::Checkpoint) return *(*s)->save_point();
    }
  };
  auto& gzs = *gz->format->resumable();
  auto& xzs = *xzf->format->resumable();
  const archive::Resume gz_point = first_point(gzs);
  const archive::Resume xz_point = first_point(xzs);
  struct Case {
    archive::ResumableStream* stream;
    archive::Resume point;
    std::string error;
  };
  // Copies the stream point before changing it. The points are shared through a pointer, so an
  // edit in place would leak into the other cases.
  auto edit = [](archive::Resume r, auto change) {
    auto sp = std::make_shared<archive::StreamPoint>(*r.stream);
    change(r, *sp);
    r.stream = sp;
    return r;
  };
  archive::Resume no_stream = gz_point;
  no_stream.stream = nullptr;
  // Each case takes a point that really was saved and spoils one thing about it, so the error can
  // only come from that. A bit position moved by one byte no longer fits its xz block, and the
  // block index 100000 appears as 100001 because the message counts from 1.
  const std::vector<Case> cases = {
      {&gzs, xz_point, "the journal's resume point belongs to an xz block of, not this archive's compressed stream"},
      {&xzs, gz_point, "the journal's resume point belongs to a gzip member of a tar, not this archive's"},
      {&gzs, no_stream, "the journal's resume point does not belong to a compressed tar"},
      {&xzs, no_stream, "the journal's resume point does not belong to a compressed tar"},
      {&xzs, edit(xz_point, [](auto& r, auto&) { r.bit += 8; }),
       "the journal's resume point is inconsistent; the archive will not be modified"},
      {&xzs, edit(xz_point, [](auto&, auto& sp) { sp.block = 100000; }),
       "the journal's resume point names block 100001, which the archive's xz stream does not hold"},
      {&xzs, edit(xz_point, [](auto& r, auto& sp) { sp.at = archive::TarAt::boundary(); r.written = 1; }),
       "the journal's resume point claims a file is open where none is; the archive will not be modified"},
      {&gzs, edit(gz_point, [](auto& r, auto& sp) {
         // Claims an open file whose data begins exactly at the tar position. Nothing of it can
         // have been written yet, so a count of 1 contradicts the positions.
         sp.at.tag = archive::TarAt::File;
         sp.at.path = "x";
         sp.at.size = 10;
         sp.at.data_start = sp.tar_pos;
         r.written = 1;
       }),
       "the journal's resume point is inconsistent; the archive will not be modified"},
      {&gzs, edit(gz_point, [](auto& r, auto& sp) {
         // Here the positions and the count agree, which leaves the path leading out of the
         // destination folder as the only reason to refuse.
         sp.at.tag = archive::TarAt::File;
         sp.at.path = "../x";
         sp.at.size = 10;
         sp.at.data_start = sp.tar_pos;
         r.written = 0;
       }),
       "the journal's resume point is inconsistent; the archive will not be modified"},
  };
  for (const auto& c : cases) {
    auto s = c.stream->open_at_point(&c.point);
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(s.error().chain(), c.error);
  }
}

// After the bytes before a point are given back (they read as zeros), the archive still reopens
// at that point and decodes what follows.
TEST_F(StreamResumeTest, ReopensAtAPointAfterTheBytesBeforeItAreReleased) {
  const fs::path d = dir_->path();
  sh(d, "gzip -c < t.tar > z.tar.gz && xz -q --block-size=64KiB -c t.tar > z.tar.xz");
  struct Case {
    std::string file;
    Opener open;
  };
  for (const auto& c : {Case{"z.tar.gz", &targz::open_tar_gz}, Case{"z.tar.xz", &xz::read_xz_structure}}) {
    SCOPED_TRACE(c.file);
    // The original file stays as it is. The zeros go into a copy further down, so the first walk
    // and the reopened one use different files.
    auto opened = c.open(open_storage(d / c.file), nullptr);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    auto stream = opened->format->resumable()->open_at_point(nullptr);
    auto full = walk(**stream, true);
    ASSERT_TRUE(full.has_value());
    ASSERT_GE(full->points.size(), 3u);
    const auto& [at, point] = full->points[full->points.size() / 2];

    auto bytes = read_bytes(d / c.file);
    // Rounds down to whole bytes, because the byte holding the point is still needed. For a point
    // at bit 8003, bytes 0 to 999 are cleared and byte 1000 stays, with its last five bits
    // belonging to what follows.
    std::fill(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(point.bit / 8), std::byte{0});
    write_bytes(d / ("released-" + c.file), bytes);
    auto storage = open_storage(d / ("released-" + c.file));
    // Opening the archive already has to use the point, since the headers at its beginning are
    // gone.
    auto reopened = c.open(storage, &point);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().chain();
    auto resumed = reopened->format->resumable()->open_at_point(&point);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().chain();
    auto rest = walk(**resumed, false);
    ASSERT_TRUE(rest.has_value()) << rest.error().chain();
    EXPECT_TRUE(rest->transcript == full->transcript.substr(at));
    // The counter-check: without a point the cleared beginning must be reported as damage, which
    // also proves that the zeros reached the file.
    auto from_start = c.open(storage, nullptr);
    ASSERT_FALSE(from_start.has_value());
    if (c.file.ends_with(".xz")) {
      EXPECT_TRUE(from_start.error().chain().ends_with("missing the stream magic bytes")) << from_start.error().chain();
    }
    EXPECT_TRUE(from_start.error().has<Damaged>());
  }
}

// Pax global headers before a resume point still apply after it: the point carries them.
TEST(StreamResumeGlobalsTest, GlobalHeadersApplyAfterAResume) {
  TempDir dir;
  // The time is set once in a global header, while each entry's own header says 0. The two large
  // files are random and hardly compress, so the compressed stream is long and has checkpoints
  // well after the global header.
  write_text(dir / "make.py", R"(
import io, os, tarfile
with tarfile.open('g.tar', 'w', format=tarfile.PAX_FORMAT, pax_headers={'mtime': '1700000100'}) as t:
    for name, size in (('a.bin', 1500000), ('b.bin', 1500000), ('c.txt', 10)):
        info = tarfile.TarInfo(name)
        info.size = size
        info.mtime = 0
        t.addfile(info, io.BytesIO(os.urandom(size)))
)");
  sh(dir.path(), "python3 make.py && gzip -c g.tar > g.tar.gz");
  auto opened = targz::open_tar_gz(open_storage(dir / "g.tar.gz"), nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().chain();
  for (const auto& e : opened->units[0].entries) {
    // The global record wins over the 0 in the entry's own header.
    EXPECT_EQ(e.modified, tar::file_time_from_unix(1700000100)) << e.path.str();
  }
  auto stream = opened->format->resumable()->open_at_point(nullptr);
  ASSERT_TRUE(stream.has_value()) << stream.error().chain();
  auto full = walk(**stream, true);
  ASSERT_TRUE(full.has_value()) << full.error().chain();
  ASSERT_GE(full->points.size(), 2u);
  for (const auto& [at, saved] : full->points) {
    const archive::Resume point = through_json(saved);
    // A pax record begins with its own total length: two digits and a space, \"mtime=\", ten
    // digits and a newline make 20. The point keeps the record in this raw form.
    EXPECT_EQ(point.stream->tar_globals, "20 mtime=1700000100\n");
    auto resumed = opened->format->resumable()->open_at_point(&point);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().chain();
    auto rest = walk(**resumed, false);
    ASSERT_TRUE(rest.has_value()) << rest.error().chain();
    EXPECT_TRUE(rest->transcript == full->transcript.substr(at)) << "the resumed stream differs";
  }
  // c.txt is the last entry, so its time shows that the global value holds to the end of the
  // archive.
  EXPECT_NE(full->transcript.find("\nE:c.txt:0:10:1700000100:"), std::string::npos);
}

TEST(StreamPointJsonTest, WrittenFormAndDefaults) {
  archive::StreamPoint p;
  // Bytes are written as two lower-case hex digits each, so this window becomes \"0aff\".
  p.window = {std::byte{0x0a}, std::byte{0xff}};
  p.tar_pos = 1536;
  p.at.tag = archive::TarAt::File;
  p.at.path = "dir/f";
  p.at.size = 10;
  p.at.data_start = 1024;
  nlohmann::ordered_json j = p;
  // Neither the kind nor the block is written for gzip, so a reader has to take a missing kind as
  // gzip. The unset mode and time are written as null, not left out.
  EXPECT_EQ(j.dump(),
            R"({"member_start":false,"member_crc":0,"member_len":0,"window":"0aff","tar_pos":1536,)"
            R"("at":{"file":{"path":"dir/f","size":10,"mode":null,"mtime":null,"data_start":1024}}})");
  archive::StreamPoint x;
  x.kind = archive::StreamKind::Xz;
  x.block = 3;
  x.at = archive::TarAt::skip(5);
  j = x;
  // For xz both the kind and the block appear, and a state with a single value is nested under its
  // name.
  EXPECT_EQ(j.dump(), R"({"kind":"xz","member_start":false,"member_crc":0,"member_len":0,"window":"","block":3,)"
                      R"("tar_pos":0,"at":{"skip":{"left":5}}})");

  // Pax global records in force go along as hexadecimal text, only when there are some.
  archive::StreamPoint g;
  g.tar_pos = 512;
  g.tar_globals = "20 mtime=1700000100\n";
  j = g;
  EXPECT_EQ(j.dump(), R"({"member_start":false,"member_crc":0,"member_len":0,"window":"","tar_pos":512,"at":"boundary",)"
                      R"("globals":"3230206d74696d653d313730303030303130300a"})");
  auto g_back = archive::read_stream_point(nlohmann::ordered_json::parse(j.dump()));
  ASSERT_TRUE(g_back.has_value()) << g_back.error().chain();
  EXPECT_EQ(*g_back, g);

  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  // The accepted forms show how little is required: an object needs only tar_pos and at, and a
  // state without values may be a plain string or a key with null. Hex text must have an even
  // length and consist of digits only, so a sign is refused too. 4294967296 is the first number
  // that does not fit into 32 bits.
  const std::vector<Case> cases = {
      {R"({"tar_pos":1,"at":"boundary"})", nullptr},
      {R"({"kind":{"xz":null},"tar_pos":1,"at":{"end":null}})", nullptr},
      {R"({"window":"0A0b","tar_pos":1,"at":"end"})", nullptr},
      {R"({"window":"0A0","tar_pos":1,"at":"end"})", "odd-length hex string"},
      {R"({"window":"0g","tar_pos":1,"at":"end"})", "invalid digit found in string"},
      {R"({"window":"+1","tar_pos":1,"at":"end"})", "invalid digit found in string"},
      {R"({"window":5,"tar_pos":1,"at":"end"})", "invalid type: integer `5`, expected a string"},
      {R"({"at":"file","tar_pos":1})", "invalid type: unit variant, expected struct variant"},
      {R"({"at":{"end":1},"tar_pos":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"at":"middle","tar_pos":1})", "unknown variant `middle`, expected one of `boundary`, `file`, `skip`, `end`"},
      {R"({"kind":"zstd","at":"end","tar_pos":1})", "unknown variant `zstd`, expected `gzip` or `xz`"},
      {R"({"kind":3,"at":"end","tar_pos":1})", "expected value"},
      {R"({"at":{"file":{"path":"a","size":1}},"tar_pos":1})", "missing field `data_start`"},
      {R"({"at":{"skip":{}},"tar_pos":1})", "missing field `left`"},
      {R"({"at":{"file":3},"tar_pos":1})", "invalid type: integer `3`, expected struct variant TarAt::File"},
      {R"({"member_crc":4294967296,"at":"end","tar_pos":1})", "invalid value: integer `4294967296`, expected u32"},
      {R"({})", "missing field `tar_pos`"},
      {R"([false,false,0,0,"",0,1])", "invalid length 7, expected struct StreamPoint with 8 elements"},
      {R"([false,false])", "invalid length 6, expected struct StreamPoint with 8 elements"},
      {R"(["gzip",false,0,0,"",0,1,"end"])", nullptr},
      {R"(null)", "invalid type: null, expected struct StreamPoint"},
  };
  for (const auto& c : cases) {
    auto r = archive::read_stream_point(nlohmann::ordered_json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().chain(), c.error) << c.json;
    } else {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error().chain();
    }
  }
  // Upper-case and lower-case hex digits give the same bytes, and the missing kind reads as gzip.
  auto a = archive::read_stream_point(nlohmann::ordered_json::parse(R"({"window":"0A0b","tar_pos":1,"at":"end"})"));
  EXPECT_EQ(a->window, (std::vector<std::byte>{std::byte{0x0a}, std::byte{0x0b}}));
  EXPECT_EQ(a->kind, archive::StreamKind::Gzip);
}

}  // namespace
}  // namespace corvexia::testing_tar

namespace corvexia::testing_tar {
namespace {

// Builds one regular file as tar stores it: a header block, then the data filled up with zeros to
// a multiple of 512.
std::vector<std::byte> file_entry(const std::string& name, const std::string& data) {
  auto t = header(name, '0', octal(data.size()));
  // Rounds up to whole blocks: 5 bytes give 516 / 512 = 1 block, 512 bytes also give one, and
  // empty data gives none.
  std::vector<std::byte> d((data.size() + 511) / 512 * 512);
  std::memcpy(d.data(), data.data(), data.size());
  append(t, d);
  return t;
}

// The tar stepping's ends and refusals, each tar gzip-compressed by the real tool.
TEST(TarSteppingTest, EndsAndRefusals) {
  TempDir dir;
  // Five bytes of data take a header and one block, so this entry is 1024 bytes long. The offsets
  // in the cases below build on that.
  const auto a = file_entry("a", "alpha");
  // Two blocks of zeros mark the end of a tar archive.
  std::vector<std::byte> end_blocks(1024);
  auto with = [](std::initializer_list<std::vector<std::byte>> parts) {
    std::vector<std::byte> out;
    for (const auto& p : parts) append(out, p);
    return out;
  };
  auto padded = with({a, end_blocks});
  // The entry and the end marker take 2048 bytes. The rest is filled with zeros up to 10240, tar's
  // usual record of 20 blocks.
  padded.resize(10240);
  auto bad_padding = padded;
  // Byte 9000 lies in the padding, yet the message names 1536: the position after the first zero
  // block, which follows the 1024 bytes of the entry.
  bad_padding[9000] = std::byte{1};
  std::string big_pax;
  while (big_pax.size() < 2 * 1048576) big_pax += pax_record("comment", std::string(1000, 'c'));
  struct Case {
    std::string what;
    std::vector<std::byte> tar;
    std::vector<std::string> entries;
    std::string error;
  };
  // An archive that stops right after an entry is accepted, but one that stops inside something is
  // not: 514 bytes are the header and two of the five data bytes, and 300 bytes end within the
  // header.
  const std::vector<Case> cases = {
      {"no end records", a, {"a"}, ""},
      {"end records and block padding", padded, {"a"}, ""},
      {"global header first", with({pax(pax_record("comment", "x"), 'g'), a, end_blocks}), {"a"}, ""},
      {"non-zero byte after the end", bad_padding, {},
       "data follows the end of the tar archive inside the compressed stream, at offset 1536; extraction refused"},
      {"ends inside a file's data", std::vector<std::byte>(a.begin(), a.begin() + 514), {},
       "the tar archive inside the compressed stream ends early"},
      {"ends inside a header", std::vector<std::byte>(a.begin(), a.begin() + 300), {},
       "the tar archive inside the compressed stream ends early"},
      {"pax records of 2 MiB", with({pax(big_pax), a}), {}, "reading the tar headers: an entry's header records exceed 1 MiB"},
      {"pax record without entry", with({pax(pax_record("path", "x")), end_blocks}), {},
       "reading the tar headers: a long-name or pax record has no entry after it"},
      {"skipped folder ./", with({header("./", '5', octal(0)), a}), {"a"}, ""},
      {"file outside", with({file_entry("../x", "x")}), {}, "'../x' would be written outside the destination folder; extraction refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir / "t.tar", c.tar);
    // The previous case's output is removed first, because gzip does not overwrite an existing
    // file by itself. -k keeps the tar.
    sh(dir.path(), "rm -f t.tar.gz && gzip -k t.tar");
    auto opened = targz::open_tar_gz(open_storage(dir / "t.tar.gz"), nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(opened.has_value());
      // Each refusal must be marked as damage and say that nothing was changed, including the one
      // for a path outside the destination.
      EXPECT_TRUE(opened.error().has<Damaged>());
      EXPECT_EQ(opened.error().chain(), "checking t.tar.gz (nothing was changed): " + c.error);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    std::vector<std::string> listed;
    for (const auto& e : opened->units[0].entries) listed.push_back(e.path.str());
    EXPECT_EQ(listed, c.entries);
  }
}

}  // namespace
}  // namespace corvexia::testing_tar

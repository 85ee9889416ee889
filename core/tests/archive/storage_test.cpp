/*
 * Reads, seeks, checks, locks and writes a byte stream that is joined from several part files.
 * Many of the tests start from three 100-byte files and the same 300 bytes held in memory, so an
 * expected result is a slice of that copy. Files are often cut, deleted or linked after the part
 * list was made, because the storage must cope with a disk that no longer matches its list. Reads
 * then fill in zeros, while length checks and writes go by the current file sizes. A storage
 * opened for writing also holds a lock on part 0 until it is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/storage.h"
#include "support/scratch_dir.h"

namespace corvexia::storage {
namespace {

using corvexia::testing::pattern;
using corvexia::testing::read_file;
using corvexia::testing::ScratchDir;
using corvexia::testing::write_file;

// Three parts of 100 bytes; the joined stream is pattern(300).
struct ThreeParts {
  ScratchDir dir;
  std::vector<Part> parts;
  std::vector<std::byte> joined = pattern(300);

  // The member initializers run before this body, so the joined bytes exist when they are cut up.
  // File i gets bytes i * 100 up to (i + 1) * 100: for i = 1 that is set.7z.002 with bytes 100 to
  // 199, listed as starting at 100.
  ThreeParts() {
    for (uint64_t i = 0; i < 3; ++i) {
      fs::path p = dir / ("set.7z.00" + std::to_string(i + 1));
      write_file(p, std::vector<std::byte>(joined.begin() + i * 100, joined.begin() + (i + 1) * 100));
      parts.push_back(Part{p, i * 100, 100});
    }
  }
  StoragePtr open(bool writable) {
    auto s = open_parts(parts, writable);
    EXPECT_TRUE(s) << s.error().chain();
    return *s;
  }
};

// Makes exactly one read call and trims the buffer to the count it returned, so a short read shows
// up as a shorter vector. The reader is left just after those bytes, and several tests continue
// from there.
std::vector<std::byte> read_at(StorageReader& r, uint64_t pos, size_t n) {
  std::vector<std::byte> buf(n);
  EXPECT_TRUE(r.seek_to(pos));
  auto got = r.read(buf);
  EXPECT_TRUE(got);
  buf.resize(got ? *got : 0);
  return buf;
}

std::vector<std::byte> slice(const std::vector<std::byte>& v, size_t from, size_t n) {
  return {v.begin() + from, v.begin() + from + n};
}

TEST(StorageReader, ReadsAcrossPartsWithoutCrossingABoundary) {
  ThreeParts set;
  auto storage = set.open(false);
  auto reader = reader_at(*storage);
  EXPECT_EQ(reader.stream_length(), 300u);
  // Position 90 is in part 0, which ends at 100, so a request for 100 bytes yields only 10.
  EXPECT_EQ(read_at(reader, 90, 100), slice(set.joined, 90, 10));
  std::vector<std::byte> next(100);
  // The previous read stopped at 100, so this one covers the whole of part 1 in one call.
  ASSERT_EQ(*reader.read(next), 100u);
  EXPECT_EQ(next, slice(set.joined, 100, 100));

  reader.rewind();
  std::vector<std::byte> all(400);
  // Unlike a single read, read_full goes on over the part boundaries. With room for 400 bytes it
  // returns 300 at the end of the stream and reports no error.
  ASSERT_EQ(*reader.read_full(all), 300u);
  all.resize(300);
  EXPECT_EQ(all, set.joined);
  // Progress counts bytes handed out, not distinct positions: 10 + 100 before the rewind, then all
  // 300 again.
  EXPECT_EQ(storage->progress()->read.load(), 110u + 300u);
}

TEST(StorageReader, DeletedAndCutPartsReadAsZeros) {
  ThreeParts set;
  auto storage = set.open(false);
  // Both changes come after the open, so the stream keeps its length of 300 while only bytes 0 to
  // 149 still exist on disk.
  fs::remove(set.parts[2].path);
  fs::resize_file(set.parts[1].path, 50);
  auto reader = reader_at(*storage);
  auto before = storage->progress()->read.load();

  EXPECT_EQ(read_at(reader, 250, 30), std::vector<std::byte>(30));
  // Filled-in zeros count as progress just like real bytes.
  EXPECT_EQ(storage->progress()->read.load() - before, 30u);
  // Real bytes and zeros are not mixed in one read: 140 to 149 come from the file, and the zeros
  // start with the next read at 150.
  EXPECT_EQ(read_at(reader, 140, 20), slice(set.joined, 140, 10));
  EXPECT_EQ(read_at(reader, 150, 20), std::vector<std::byte>(20));

  std::vector<std::byte> all(300);
  reader.rewind();
  ASSERT_EQ(*reader.read_full(all), 300u);
  std::vector<std::byte> expected = set.joined;
  std::fill(expected.begin() + 150, expected.end(), std::byte{0});
  EXPECT_EQ(all, expected);
}

TEST(StorageReader, SeeksAndTheEnd) {
  ThreeParts set;
  auto storage = set.open(false);
  auto reader = reader_at(*storage);
  std::vector<std::byte> buf(10);
  ASSERT_EQ(*reader.seek(SeekFrom::End, 0), 300u);
  EXPECT_EQ(*reader.read(buf), 0u);
  // A position past the end is allowed and simply reads nothing.
  ASSERT_EQ(*reader.seek(SeekFrom::End, 5), 305u);
  EXPECT_EQ(*reader.read(buf), 0u);
  ASSERT_EQ(*reader.seek(SeekFrom::Start, 20), 20u);
  ASSERT_EQ(*reader.seek_relative(-5), 15u);
  // From 15, going back 16 would give -1. The seek is refused and must leave the position at 15.
  auto bad = reader.seek_relative(-16);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad seek");
  EXPECT_EQ(bad.error().os_code(), EINVAL);
  EXPECT_EQ(reader.position(), 15u);
  EXPECT_FALSE(reader.seek(SeekFrom::Start, -1));
  // The largest position can be set, but one step further would overflow 64 bits, so that relative
  // seek fails.
  ASSERT_TRUE(reader.seek_to(UINT64_MAX));
  EXPECT_FALSE(reader.seek_relative(1));
  EXPECT_EQ(*reader.read(buf), 0u);
}

TEST(StorageReader, GapBetweenPartsReadsAsZeros) {
  ThreeParts set;
  std::vector<Part> parts = set.parts;
  // The parts now cover 0 to 99, 150 to 249 and 250 to 349, which leaves a hole from 100 to 149.
  parts[1].start = 150;
  parts[2].start = 250;
  auto storage = *open_parts(parts, false);
  auto reader = reader_at(*storage);
  // The zeros stop where part 1 begins: from 120 there are 30 left before 150.
  EXPECT_EQ(read_at(reader, 120, 100), std::vector<std::byte>(30));
  // Position 150 is the first byte of part 1, whose file still holds joined bytes 100 to 199.
  EXPECT_EQ(read_at(reader, 150, 10), slice(set.joined, 100, 10));
}

TEST(StorageReader, SavedTailServesTheReleasedEnd) {
  ThreeParts set;
  auto storage = set.open(false);
  auto tail = std::make_shared<SavedTail>();
  // The tail stands in for stream bytes 250 to 299, the second half of the part that is deleted
  // below.
  tail->offset = 250;
  tail->bytes = slice(set.joined, 250, 50);
  fs::remove(set.parts[2].path);
  auto reader = reader_at(*storage, tail);
  EXPECT_EQ(read_at(reader, 240, 100), std::vector<std::byte>(10));  // deleted, up to the tail
  std::vector<std::byte> rest(100);
  // The reader now stands at 250, where the saved bytes take over from the zeros.
  ASSERT_EQ(*reader.read(rest), 50u);
  rest.resize(50);
  EXPECT_EQ(rest, slice(set.joined, 250, 50));
  EXPECT_EQ(read_at(reader, 260, 100), slice(set.joined, 260, 40));
  // A tail shorter than the stream: the parts answer beyond it instead of a false end.
  auto short_tail = std::make_shared<SavedTail>(SavedTail{50, slice(set.joined, 50, 10)});
  // This tail covers only 50 to 59, so a read at 50 stops after 10 bytes and position 60 is served
  // from part 0 again.
  auto reader2 = reader_at(*storage, short_tail);
  EXPECT_EQ(read_at(reader2, 50, 100), slice(set.joined, 50, 10));
  EXPECT_EQ(read_at(reader2, 60, 10), slice(set.joined, 60, 10));
}

TEST(CheckParts, CurrentLengthOfAShrunkSet) {
  ScratchDir dir;
  std::vector<Part> parts;
  for (uint64_t i = 0; i < 5; ++i) {
    fs::path p = dir / ("v" + std::to_string(i));
    write_file(p, pattern(100, static_cast<unsigned>(i)));
    parts.push_back(Part{p, i * 100, 100});
  }
  EXPECT_EQ(*check_parts(parts), 500u);
  fs::remove(parts[4].path);
  fs::remove(parts[3].path);
  fs::resize_file(parts[2].path, 50);
  // Two whole parts and half of the third remain: 100 + 100 + 50. Missing parts at the end are a
  // valid shrunk state, not an error.
  EXPECT_EQ(*check_parts(parts), 250u);
  fs::resize_file(parts[2].path, 0);
  EXPECT_EQ(*check_parts(parts), 200u);
  // The length ends at the first short part. Part 0 now has 40 bytes, so the 100 bytes still in
  // part 1 do not count.
  fs::resize_file(parts[0].path, 40);
  EXPECT_EQ(*check_parts(parts), 40u);
}

TEST(CheckParts, RefusesGrowthAndHoles) {
  ThreeParts set;
  struct Case {
    std::function<void(std::vector<Part>&)> change;
    std::string message;
  };
  // The expected messages are built with this set's folder and rewritten for each case below,
  // since a case damages its files and needs a set of its own.
  const std::string d = set.dir.path().string();
  const std::vector<Case> cases = {
      {[&](auto& p) { fs::resize_file(p[1].path, 101); },
       d + "/set.7z.002 has grown since extraction started and will not be modified"},
      {[&](auto& p) { fs::resize_file(p[0].path, 101); },
       d + "/set.7z.001 has grown since extraction started and will not be modified"},
      {[&](auto& p) { p[2].start = 210; }, d + "/set.7z.001 is missing a piece before " + d + "/set.7z.003"},
      {[&](auto& p) { p[0].start = 1; }, d + "/set.7z.001 is missing a piece before " + d + "/set.7z.001"},
      {[&](auto& p) { fs::remove(p[0].path); }, "reading " + d + "/set.7z.001: "},
  };
  for (const Case& c : cases) {
    ThreeParts fresh;
    std::vector<Part> parts = fresh.parts;
    c.change(parts);
    auto r = check_parts(parts);
    ASSERT_FALSE(r);
    std::string expected = c.message;
    // The search restarts from the beginning after each replacement, so the loop ends only because
    // the new folder's path does not contain the old one.
    for (size_t at; (at = expected.find(d)) != std::string::npos;) {
      expected.replace(at, d.size(), fresh.dir.path().string());
    }
    // Only the start of the message is compared, because the case with the deleted file ends in a
    // system error text that is not spelled out here.
    EXPECT_EQ(r.error().chain().substr(0, expected.size()), expected);
  }
}

TEST(OpenParts, SecondWriterOfPartZeroIsRefused) {
  ThreeParts set;
  auto first = set.open(true);
  auto second = open_parts(set.parts, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(),
            set.parts[0].path.string() + " is in use by another program or Corvexia process");
  EXPECT_TRUE(open_parts(set.parts, false));  // readers are not kept out
  {
    // A reader opening and closing part 0 on its own does not drop the writer's lock.
    auto reader = reader_at(*first);
    std::vector<std::byte> buf(10);
    ASSERT_TRUE(reader.read(buf));
  }
  // The reader has been destroyed by now. Classic POSIX record locks would be lost when any
  // descriptor of the file is closed in the same process, so this second attempt checks that the
  // lock outlives it.
  EXPECT_FALSE(open_parts(set.parts, true));
  first.reset();
  EXPECT_TRUE(open_parts(set.parts, true));  // the lock ends with the storage
}

TEST(OpenParts, AnotherProcessHoldingPartZeroKeepsThisOneOut) {
  ThreeParts set;
  // The first pipe brings back the child's answer, the second keeps the child alive, and with it
  // the lock, until the parent has made its own attempt.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the remaining tests nor destroys the
  // scratch folder that the parent still uses.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = open_parts(set.parts, true);
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // This blocks until the child has tried to open the parts, so the parent's attempt cannot come
  // first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  auto second = open_parts(set.parts, true);
  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The result is checked only after the child was released and reaped, so a failure here leaves
  // no process waiting.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(),
            set.parts[0].path.string() + " is in use by another program or Corvexia process");
  EXPECT_EQ(read_file(set.parts[0].path), slice(set.joined, 0, 100));
}

TEST(OpenParts, RefusesLinksForWritingAndReportsOpenFailures) {
  ThreeParts set;
  fs::path link = set.dir / "link.7z.002";
  fs::create_symlink(set.parts[1].path, link);
  std::vector<Part> parts = set.parts;
  parts[1].path = link;
  auto w = open_parts(parts, true);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().chain(),
            link.string() + " is a link. Corvexia changes the archive file itself, so open the "
                            "file the link points to instead. Nothing was modified");
  // The same link is accepted for reading, since only writing would change the file behind it.
  EXPECT_TRUE(open_parts(parts, false));

  // Part 1 is put back so that the missing part 0 is the only fault left, and the message shows
  // which kind of access was asked for.
  parts[1].path = set.parts[1].path;
  parts[0].path = set.dir / "gone";
  auto r = open_parts(parts, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "opening " + parts[0].path.string());
  auto rw = open_parts(parts, true);
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error().text(), "opening " + parts[0].path.string() + " for reading and writing");
}

TEST(OpenParts, RecordsAndLinkedParts) {
  ThreeParts set;
  // Records carry a path and a size but no start, so the starts are sums of the sizes before: part
  // 2 begins at 100 + 80 = 180. The 80 is taken from the record although the file has 100 bytes.
  std::vector<PartRecord> records = {{set.parts[0].path, 100}, {set.parts[1].path, 80}, {set.parts[2].path, 100}};
  auto storage = open_recorded_parts(records, false);
  ASSERT_TRUE(storage);
  EXPECT_EQ((*storage)->parts()[2].start, 180u);
  EXPECT_EQ((*storage)->joined_length(), 280u);
  EXPECT_EQ(part_records(**storage), records);
  EXPECT_EQ(first_part_path(**storage), set.parts[0].path);

  // Adding this size to the 100 bytes before it overflows 64 bits, which must be refused rather
  // than wrap to a small length.
  records[1].size = UINT64_MAX;
  EXPECT_FALSE(open_recorded_parts(records, false));

  EXPECT_FALSE(find_linked_part(set.parts));
  // A hard link gives the file a second name, and the search reports the listed path, not the new
  // one.
  fs::create_hard_link(set.parts[1].path, set.dir / "other-name");
  EXPECT_EQ(find_linked_part(set.parts), set.parts[1].path);
}

TEST(WriteAt, WritesAcrossPartsAndAppendsAtTheCurrentEnd) {
  ThreeParts set;
  auto storage = set.open(true);
  auto bytes = pattern(20, 77);
  // Bytes 90 to 109 are split at the boundary: 10 end part 0 and 10 begin part 1.
  ASSERT_TRUE(write_at(*storage, 90, bytes));
  EXPECT_EQ(slice(read_file(set.parts[0].path), 90, 10), slice(bytes, 0, 10));
  EXPECT_EQ(slice(read_file(set.parts[1].path), 0, 10), slice(bytes, 10, 10));

  // After shrinking to 150 the last remaining part is part 1, which grows.
  fs::remove(set.parts[2].path);
  fs::resize_file(set.parts[1].path, 50);
  // The storage was opened before the files shrank, so the write has to go by their current sizes.
  // Position 150 is exactly the current end, and part 1 grows from 50 to 70 bytes without part 2
  // being created again.
  ASSERT_TRUE(write_at(*storage, 150, bytes));
  EXPECT_EQ(fs::file_size(set.parts[1].path), 70u);
  EXPECT_FALSE(fs::exists(set.parts[2].path));
  EXPECT_EQ(*check_parts(set.parts), 170u);

  // The end is now 170. Starting at 171 would leave a hole of one byte, so the write is refused
  // and no file changes.
  auto past = write_at(*storage, 171, bytes);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().chain(),
            set.parts[0].path.string() + " is shorter than expected; refusing to write past its end");
  EXPECT_EQ(fs::file_size(set.parts[1].path), 70u);
}

}  // namespace
}  // namespace corvexia::storage

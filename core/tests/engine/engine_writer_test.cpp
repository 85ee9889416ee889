/*
 * Drives EntryWriter against a real scratch folder and checks what ends up on disk, what the byte
 * counter says and the exact text of the error chain. A test builds an Entry, hands its bytes over
 * through an in-memory reader, and the writer puts files down under a work name before they get
 * their own. Symbolic and hard links take another path: the writer collects them in a list that
 * take_links hands out and empties. The fixture makes one writer per test, so its pause flag,
 * counter and collected links carry over from one write to the next within that test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "engine/engine.h"
#include "support/scratch_dir.h"
#include "util/utf8.h"

namespace corvexia::engine {
namespace {

namespace fs = std::filesystem;
using archive::Entry;
using archive::EntryKind;
using archive::RelPath;
using corvexia::testing::ScratchDir;

// Yields the given bytes in reads of at most `chunk`.
class BytesReader final : public archive::EntryReader {
 public:
  explicit BytesReader(std::vector<std::byte> bytes, size_t chunk = 1 << 20)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    // The smallest of the caller's buffer, the chunk and what remains decides the read. With 100
    // bytes, a chunk of 7 and a larger buffer, that gives fourteen reads of 7, one of 2, then 0,
    // which marks the end of the data.
    size_t n = std::min({buf.size(), chunk_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<long>(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  size_t consumed() const { return at_; }

 private:
  std::vector<std::byte> bytes_;
  size_t chunk_;
  size_t at_ = 0;
};

Entry file_entry(std::string_view path, uint64_t size) {
  Entry e;
  e.path = RelPath::parse(path);
  e.kind = EntryKind::file();
  e.size = size;
  return e;
}

// Members are initialised in the order they are declared, and the writer is given the tree and
// pointers to the flag and the callback. It must therefore stay below them: moved up, it would
// receive objects that do not exist yet.
struct WriterTest : ::testing::Test {
  ScratchDir dir;
  platform::Tree tree = *platform::Tree::open(dir.path());
  PauseFlag pause{false};
  std::atomic<uint64_t> written{0};
  // The callback receives the bytes added since its last call, not a running total, so the sum has
  // to match the file's size at the end.
  BytesWritten on_written = [this](uint64_t n) { written += n; };
  Tuning tuning;
  EntryWriter writer{tree, &pause, &on_written, tuning};

  // Chunks of 7 bytes make even a small entry arrive in several short reads, so the writer has to
  // loop until the reader returns 0 rather than trust one read to fill its buffer.
  Result<void> write(const Entry& e, std::vector<std::byte> data) {
    BytesReader reader(std::move(data), 7);
    return writer.write_entry(e, reader);
  }
  // Searches the whole tree, because a work file lies in the same folder as its destination, which
  // may be a subfolder.
  bool work_files_left() {
    for (auto& p : fs::recursive_directory_iterator(dir.path())) {
      if (p.path().string().ends_with(".corvexia-part")) return true;
    }
    return false;
  }
};

TEST_F(WriterTest, WritesAFileWithItsTimeAndMode) {
  Entry e = file_entry("docs/sub/a.txt", 100);
  // File times count steps of 100 ns, hence 10,000,000 to the second. The extra 1,234,567 steps
  // are 0.1234567 s, which must come back below as 123,456,700 ns.
  e.modified = archive::kUnixEpochAsFileTime + 1500000000ULL * 10000000ULL + 1234567;  // 2017
  e.mode = 0100640;
  auto data = corvexia::testing::pattern(100);
  ASSERT_TRUE(write(e, data));
  EXPECT_EQ(corvexia::testing::read_file(dir / "docs/sub/a.txt"), data);
  EXPECT_EQ(written.load(), 100u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "docs/sub/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
  // The archive's permissions pass through the umask like those of a newly created file: with a
  // umask of 077, 0640 would become 0600. The 07777 mask drops the file type bits that st_mode
  // also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u & ~platform::process_umask());
  EXPECT_FALSE(work_files_left());

  // Set-id and sticky bits are never applied.
  Entry s = file_entry("suid", 1);
  // 04000 is the set-user-id bit on top of 0755. The 07000 mask below covers set-user-id,
  // set-group-id and sticky together.
  s.mode = 0104755;
  ASSERT_TRUE(write(s, corvexia::testing::pattern(1)));
  ASSERT_EQ(::stat((dir / "suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
}

TEST_F(WriterTest, EmptyFile) {
  ASSERT_TRUE(write(file_entry("empty", 0), {}));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
}

// The destination was checked before the run; a file that appeared there since is someone
// else's and is never replaced.
TEST_F(WriterTest, AFileAtTheDestinationIsNeverReplaced) {
  corvexia::testing::write_file(dir / "old", std::string("someone else's"));
  auto r = write(file_entry("old", 3), corvexia::testing::pattern(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "extracting 'old': " + (dir / "old").string() +
                                   " already exists, and Corvexia does not replace a file it did not create. Move it, "
                                   "then run the extraction again");
  // 14 is the length of the text already there; the archive's version would have left 3 bytes.
  EXPECT_EQ(fs::file_size(dir / "old"), 14u);
}

TEST_F(WriterTest, LengthMismatchesFailAndLeaveNothing) {
  struct Case {
    uint64_t recorded;
    size_t given;
    std::string message;
  };
  // One byte too many and one too few around a recorded size of 10. Both cases use the name 'f',
  // so the second also relies on the first having left nothing: a leftover would change the error
  // to "already exists".
  for (const Case& c : {Case{10, 11, "extracting 'f': it is larger than the archive records"},
                        Case{10, 9, "extracting 'f': it is smaller than the archive records"}}) {
    auto r = write(file_entry("f", c.recorded), corvexia::testing::pattern(c.given));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.message);
    EXPECT_FALSE(fs::exists(dir / "f"));
    EXPECT_FALSE(work_files_left());
  }
}

TEST_F(WriterTest, LeftoverWorkFileIsNeverOverwritten) {
  corvexia::testing::write_file(dir / "a.corvexia-part", std::string("not ours"));
  auto r = write(file_entry("a", 1), corvexia::testing::pattern(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            "extracting 'a': " + (dir / "a.corvexia-part").string() +
                " already exists, and Corvexia does not replace a file it did not create. Move it, "
                "then run the extraction again");
  EXPECT_EQ(fs::file_size(dir / "a.corvexia-part"), 8u);
}

// A name that cannot take the work suffix gets a shorter work name of its own, still ending in the
// suffix; names that begin alike get different ones.
TEST_F(WriterTest, LongNamesGetAShortWorkName) {
  // 85 characters of three bytes each make 255 bytes, the longest name allowed. Cutting at an
  // arbitrary byte could split a character, which the UTF-8 check below would catch.
  const std::string cjk85 = [] {
    std::string s;
    for (int i = 0; i < 85; ++i) s += "\xE6\xBC\xA2";
    return s;
  }();
  struct Case {
    std::string name;
    // The suffix is 14 bytes long and a name may have 255, so 241 is the last length that still
    // takes it whole (241 + 14 = 255); 242 would give 256.
    bool appended;  // the work name is the name with the suffix
  } cases[] = {{std::string(241, 'a'), true},
               {std::string(242, 'a'), false},
               {std::string(250, 'a') + "b", false},
               {std::string(250, 'a') + "c", false},
               {std::string(255, 'a'), false},
               {cjk85, false}};
  std::set<std::string> work_names;
  for (const Case& c : cases) {
    const fs::path work = work_path(fs::path("docs") / c.name);
    const std::string name = work.filename().string();
    EXPECT_EQ(work.parent_path(), fs::path("docs"));
    EXPECT_LE(name.size(), 255u) << c.name.size();
    EXPECT_TRUE(name.ends_with(".corvexia-part")) << name;
    EXPECT_TRUE(util::valid_utf8(name)) << name;  // cut before a character, never inside one
    EXPECT_EQ(name == c.name + ".corvexia-part", c.appended) << name;
    // The set spans all the cases, so the two names of 251 bytes that differ just in their last
    // letter must not share a work name. If they did, one entry could collide with the other's
    // work file.
    EXPECT_TRUE(work_names.insert(name).second) << name;
    EXPECT_EQ(work_path(fs::path("docs") / c.name), work) << "the same name always gets the same work name";

    // Written through it, the file gets its own name and no work file stays.
    auto data = corvexia::testing::pattern(9);
    ASSERT_TRUE(write(file_entry("docs/" + c.name, 9), data)) << c.name.size();
    EXPECT_EQ(corvexia::testing::read_file(dir / "docs" / c.name), data);
  }
  EXPECT_FALSE(work_files_left());
}

TEST_F(WriterTest, PauseEndsTheEntryAndRemovesItsWorkFile) {
  // Set before the write starts, so the entry must notice the flag by itself while it handles its
  // data.
  pause = true;
  auto r = write(file_entry("big", 3000), corvexia::testing::pattern(3000));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_interrupted(r.error()));
  EXPECT_EQ(r.error().chain(), "extracting 'big': interrupted");
  EXPECT_FALSE(fs::exists(dir / "big"));
  EXPECT_FALSE(work_files_left());
  // An OS interruption is not a pause.
  EXPECT_FALSE(is_interrupted(Error::os(EINTR)));
  // Folders and links are not interrupted.
  Entry folder;
  folder.path = RelPath::parse("f/g");
  folder.kind = EntryKind::folder();
  // The flag is still set from the top of the test, so this success shows that a folder entry does
  // not stop for it.
  ASSERT_TRUE(write(folder, {}));
  EXPECT_TRUE(fs::is_directory(dir / "f/g"));
}

TEST_F(WriterTest, FullDiskFailsTheEntryWithTheSystemError) {
  platform::testing::inject_output_write_errno(ENOSPC, 5);
  auto r = write(file_entry("x", 20), corvexia::testing::pattern(20));
  // Cleared before the assertions, since a failing ASSERT leaves the test at once and the injected
  // error would then hit later tests in the same process.
  platform::testing::inject_output_write_errno(0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENOSPC);
  EXPECT_FALSE(work_files_left());
}

TEST_F(WriterTest, LinksAreRecordedNotWritten) {
  Entry sym;
  sym.path = RelPath::parse("docs/latest");
  sym.kind = EntryKind::symlink();
  // Longer than the 65,536 bytes kept of a target. The entry still succeeds, and the list below
  // holds the shortened target.
  std::string long_target(70000, 'x');
  sym.size = long_target.size();
  std::vector<std::byte> bytes(long_target.size());
  std::memcpy(bytes.data(), long_target.data(), bytes.size());
  ASSERT_TRUE(write(sym, bytes));
  Entry hard;
  hard.path = RelPath::parse("h");
  hard.kind = EntryKind::hard_link(RelPath::parse("docs/a"));
  BytesReader untouched(corvexia::testing::pattern(5));
  ASSERT_TRUE(writer.write_entry(hard, untouched));
  // A hard link's target comes from the entry's kind, so its reader is not touched at all.
  EXPECT_EQ(untouched.consumed(), 0u);
  auto links = writer.take_links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].path, "docs/latest");
  EXPECT_EQ(links[0].target.size(), 65536u);
  EXPECT_FALSE(links[0].hard);
  EXPECT_EQ(links[1], (journal::Link{"h", "docs/a", true}));
  EXPECT_TRUE(writer.take_links().empty());
  // Not even the parent folder of 'docs/latest' is made here; creating it is left to the step that
  // creates the links.
  EXPECT_FALSE(fs::exists(dir / "docs"));

  // 0xff cannot occur in UTF-8. The index in the message counts the good bytes before it, here the
  // single 'a'.
  std::vector<std::byte> bad{std::byte{'a'}, std::byte{0xff}};
  sym.size = 2;
  auto r = write(sym, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "extracting 'docs/latest': invalid utf-8 sequence from index 1");
}

TEST_F(WriterTest, NothingIsWrittenThroughAPlantedLink) {
  ScratchDir victim;
  // 'docs' leads out of the output folder. A writer that followed it would put a.txt into the
  // other scratch folder, so that folder must still be empty afterwards.
  fs::create_directory_symlink(victim.path(), dir / "docs");
  auto r = write(file_entry("docs/a.txt", 3), corvexia::testing::pattern(3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("extracting 'docs/a.txt': "));
  EXPECT_TRUE(fs::is_empty(victim.path()));
}

}  // namespace
}  // namespace corvexia::engine

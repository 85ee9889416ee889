/*
 * Tests the CRC-32 list check over archive sets from three sides: parsing the list text, choosing
 * which list names to look for and which listed names belong to the set, and running verify_sfv on
 * files on disk. The first two are tables fed to pure functions. The last builds files in a
 * temporary folder, takes the expected checksums from outside tools such as cksfv and rhash, and
 * wraps the files in a Storage. That Storage carries the state under test: the read and total
 * counters and the checked flag, which a passed check sets and a later call obeys. A case that
 * must read again therefore needs a Storage that has not passed yet.
 */
#include "archive/sfv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "archive/sfv_internal.h"

namespace corvexia::archive::sfv {
namespace {

namespace fs = std::filesystem;

// Owns one fresh folder for as long as the object lives. Paths built from path() are dead once it
// goes out of scope, so it must outlive each storage that still has to read from it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cvx-sfv-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of tmpl,
    // and path_ can be set only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor, and a failed
    // clean-up does not fail the test.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ASSERT_TRUE needs a function that returns void, and it leaves only this helper: after a failed
// write the calling test is marked failed but runs on.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A fixed seed gives the same bytes on every run, so volume counts and checksums are repeatable.
// Each draw supplies one byte, its lowest eight bits.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Single quotes keep spaces and shell signs in a path from being interpreted. The path itself must
// hold no single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command and answers its standard output; fails the test when it fails.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    // This function returns a value, so a fatal ASSERT cannot be used here. The failure is
    // recorded and the caller goes on with empty output.
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Output is drained before pclose, so a command that writes more than the pipe holds cannot
  // block. The status is zero only when the shell's last executed command succeeded, which in an
  // && chain means that each step did.
  int rc = ::pclose(pipe);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

// The CRC-32 that cksfv gives a file, as it writes it (upper-case hex).
std::string tool_crc(const fs::path& file) {
  std::string out = run("cksfv -b " + quoted(file));
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line)) {
    // Lines starting with ';' are comments in the list format, so the last remaining line is the
    // entry for the file.
    if (!line.empty() && line[0] != ';') last = line;
  }
  // Takes what follows the last space, so spaces in the path do no harm: "/tmp/a b 1A2B3C4D" gives
  // "1A2B3C4D". When no entry was found, rfind gives npos, adding 1 wraps to 0, and the answer is
  // an empty string.
  return last.substr(last.rfind(' ') + 1);
}

// A storage over the files as they are now, built directly (no volume discovery).
storage::StoragePtr storage_of(const std::vector<fs::path>& files) {
  // Each part starts where the previous one ends. Two files of 200001 and 200002 bytes get the
  // starts 0 and 200001 and a joined length of 400003. The order of the files is thus the order of
  // the volumes.
  std::vector<storage::Part> parts;
  uint64_t start = 0;
  for (const auto& f : files) {
    uint64_t size = fs::file_size(f);
    parts.push_back({f, start, size});
    start += size;
  }
  return std::make_shared<storage::Storage>(std::move(parts), platform::File{}, false);
}

uint64_t total_size(const storage::Storage& s) { return s.joined_length(); }

// For checks that must run to the end; the cancel test passes its own function instead.
const CancelCheck kNever = [] { return false; };

// --- the list parser -----------------------------------------------------------------------

TEST(SfvParse, LinesAndTheirForms) {
  // An empty expected list means that the text yields no entry at all, not that parsing fails.
  struct Case {
    const char* text;
    std::vector<SfvEntry> expected;
  };
  // A bad line is dropped by itself and the lines after it still count: nine hex digits exceed 32
  // bits, so a.rar vanishes while b.rar stays. One leading '+' is accepted, but "-1", "++1", a
  // lone "+" and the prefix "0x" are not.
  const Case cases[] = {
      {"data.7z.001 ae19e28e\n", {{"data.7z.001", 0xae19e28e}}},
      {"data.7z.001 AE19E28E", {{"data.7z.001", 0xae19e28e}}},  // no final line feed
      {"a.rar 1\r\nb.rar 2\r\n", {{"a.rar", 1}, {"b.rar", 2}}},
      {"; comment a.rar 12345678\n\n   \n  ;x 1\nb.rar 2", {{"b.rar", 2}}},
      {"a.rar +00FF\n", {{"a.rar", 0xff}}},
      {"a.rar 0000000000000abc\n", {{"a.rar", 0xabc}}},  // leading zeros, any count
      {"a.rar ffffffff\n", {{"a.rar", 0xffffffff}}},
      {"a.rar 100000000\nb.rar 1", {{"b.rar", 1}}},  // does not fit in 32 bits
      {"a.rar xyz\nb.rar +\nc.rar -1\nd.rar ++1\ne.rar 0x1\nf.rar 1", {{"f.rar", 1}}},
      {"noseparator\n12345678\n", {}},
      {"  a.rar\t\t 12 \t\n", {{"a.rar", 0x12}}},  // tab separates, white space trimmed
      {"\"my data.part1.rar\" 1\n", {{"my data.part1.rar", 1}}},  // quoted, spaces kept
      {"my data.part1.rar 1\n", {{"my data.part1.rar", 1}}},      // split at the last space
      {"\"\" 1\n\"\"\"\" 2\n", {}},                               // nothing left of the name
      {"sub\\data.part1.rar 1\nset/x/data.part2.rar 2\n",
       {{"data.part1.rar", 1}, {"data.part2.rar", 2}}},
      {"C:\\sets\\data.rar 1\n./a.rar 2\n", {{"data.rar", 1}, {"a.rar", 2}}},
      {"sub\\.. 1\n", {{"sub\\..", 1}}},  // no last component: kept as written
      {"\xff\xfe.rar 1\n", {{"\xEF\xBF\xBD\xEF\xBF\xBD.rar", 1}}},  // invalid UTF-8 replaced
      {"\xC2\xA0" "a.rar 1\xE3\x80\x80\n", {{"a.rar", 1}}},             // Unicode white space
  };
  for (const auto& c : cases) {
    // Comparing whole vectors also pins the order of the entries, not just their presence.
    EXPECT_EQ(parse_sfv(c.text), c.expected) << c.text;
  }
}

TEST(SfvParse, Utf8LossyReplacesEachInvalidSequenceOnce) {
  EXPECT_EQ(detail::utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(detail::utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");       // cut short: one mark
  // C0 can never start a valid sequence and 80 is then a stray continuation byte, so each gets its
  // own mark.
  EXPECT_EQ(detail::utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong bytes
  // After ED only 80 to 9F may follow, so A0 does not continue the sequence and all three bytes
  // are replaced singly.
  EXPECT_EQ(detail::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // A valid beginning cut off by the end of the text counts as one sequence, hence one mark for
  // three bytes.
  EXPECT_EQ(detail::utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

// --- where the list is looked for and what belongs to the set -------------------------------

TEST(SfvCandidates, OrderOfNames) {
  struct Case {
    const char* first;
    std::vector<const char*> expected;
  };
  // Order matters because the first list that qualifies is the one used. Repeated names are
  // expected as they stand, and so is the difference between "data.sfv" and "./data.sfv", which
  // are unequal as paths. A name that is not UTF-8 gets only the first two candidates.
  const Case cases[] = {
      {"/a/data.part01.rar",
       {"/a/data.part01.rar.sfv", "/a/data.part01.sfv", "/a/data.part01.sfv", "/a/data.sfv"}},
      {"/a/backup.7z.001",
       {"/a/backup.7z.001.sfv", "/a/backup.7z.sfv", "/a/backup.7z.sfv", "/a/backup.sfv"}},
      {"/a/data.rar", {"/a/data.rar.sfv", "/a/data.sfv", "/a/data.sfv"}},
      {"/a/data", {"/a/data.sfv", "/a/data.sfv"}},
      {"data.zip", {"./data.zip.sfv", "data.sfv", "./data.sfv"}},
      {"/a/b\xff.7z.001", {"/a/b\xff.7z.001.sfv", "/a/b\xff.7z.sfv"}},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Converted to paths so that the comparison below is between paths and not between char
    // pointers.
    std::vector<fs::path> expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(detail::candidate_lists(c.first), expected) << c.first;
  }
}

TEST(SfvBelonging, NamesOfTheSet) {
  struct Case {
    const char* first;
    const char* name;
    bool belongs;
  };
  // Letter case never matters, but the numbering scheme of the first volume decides what else
  // fits. After ".001" exactly three digits are needed, after ".partN.rar" any positive count of
  // digits, and a plain ".rar" takes two digits after a letter such as r, s or z, but not q. With
  // two ".partN" pieces in a name, the last one is the number that varies.
  const Case cases[] = {
      {"data.part01.rar", "DATA.PART01.RAR", true},
      {"data.7z.001", "data.7z.002", true},
      {"data.7z.001", "DATA.7Z.999", true},
      {"data.7z.001", "data.7z.0001", false},
      {"data.7z.001", "data.7z.00a", false},
      {"data.7z.001", "data.zip.002", false},
      {"data.7z.001", "other.7z.002", false},
      {"data.part01.rar", "data.part02.rar", true},
      {"data.part01.rar", "data.part3.rar", true},  // digits of any length
      {"data.part01.rar", "data.part123.RAR", true},
      {"data.part01.rar", "data.part.rar", false},
      {"data.part01.rar", "data.part02.r00", false},
      {"data.part01.rar", "other.part02.rar", false},
      {"data.part01.rar", "data.r00", false},
      {"a.part1.b.part2.rar", "a.part1.b.part7.rar", true},
      {"data.rar", "data.r00", true},
      {"data.rar", "data.s12", true},
      {"data.rar", "DATA.Z99", true},
      {"data.rar", "data.q00", false},
      {"data.rar", "data.r0", false},
      {"data.rar", "data.part2.rar", false},
      {"data.zip", "data.z01", false},
      {"data.zip", "DATA.ZIP", true},
      {"data.tar.gz", "data.tar.g01", false},
      {"data", "data.001", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::belongs_to_set(c.first, c.name), c.belongs) << c.first << " / " << c.name;
  }
}

// --- checking sets made with real tools --------------------------------------------------------

struct SplitSet {
  // The paths in folder and volumes point into dir, so they hold only while this struct lives.
  TempDir dir;
  fs::path folder;
  std::vector<fs::path> volumes;
};

// A 7z archive split into 100 KiB pieces backup.7z.001... in dir/set.
void make_split_set(SplitSet& set) {
  set.folder = set.dir.path() / "set";
  fs::create_directory(set.folder);
  // The payload lies beside the set's folder, not in it, so that listing the folder finds volumes
  // only. Stored without compression, 330000 bytes fill three pieces of 102400 (307200 in all) and
  // leave 22800 plus the archive's headers for a fourth.
  write_file(set.dir.path() / "payload.bin", random_bytes(330000, 7));
  run("cd " + quoted(set.dir.path()) + " && 7zz a -bd -v100k -mx0 set/backup.7z payload.bin");
  // Collected before any list is written, so no .sfv file gets in among the volumes.
  for (const auto& e : fs::directory_iterator(set.folder)) set.volumes.push_back(e.path());
  // Directory iteration has no set order, and callers take front() as the first volume.
  std::sort(set.volumes.begin(), set.volumes.end());
}

TEST(SfvCheck, ListsMadeByToolsPassOverSplitSets) {
  struct Case {
    const char* label;
    const char* command;  // run in the temporary folder
    const char* list;     // in the set's folder
  };
  // Between them the commands write to three of the names looked for beside backup.7z.001. The
  // second one runs from outside the set's folder, so its entries carry a "set/" prefix that must
  // not hinder the match.
  const Case cases[] = {
      {"cksfv", "cd set && cksfv backup.7z.0* > backup.sfv", "backup.sfv"},
      {"cksfv with folder", "cksfv set/backup.7z.0* > set/backup.7z.sfv", "backup.7z.sfv"},
      {"rhash", "cd set && rhash --sfv backup.7z.0* > backup.7z.001.sfv", "backup.7z.001.sfv"},
      {"rhash lower case", "cd set && rhash --sfv --lowercase backup.7z.0* > backup.sfv",
       "backup.sfv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SplitSet set;
    make_split_set(set);
    ASSERT_EQ(set.volumes.size(), 4u);
    run("cd " + quoted(set.dir.path()) + " && " + c.command);

    // Only the first volume is named here; the size check below proves that the other three were
    // found.
    auto opened = storage::open_volumes(set.volumes.front(), false);
    ASSERT_TRUE(opened) << opened.error().chain();
    auto storage = *opened;
    ASSERT_EQ(storage->parts().size(), set.volumes.size());
    auto result = verify_sfv(*storage, kNever);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(*result, std::optional<fs::path>(set.folder / c.list));
    EXPECT_TRUE(storage->sfv_checked());
    // Equal to the joined length: a full check reads each byte of the set once.
    EXPECT_EQ(storage->progress()->read.load(), total_size(*storage));
    EXPECT_EQ(storage->progress()->total.load(), total_size(*storage));

    // Checked once per opened set: the second call reads nothing.
    storage->progress()->read.store(7);
    // The cancel check serves as an alarm: being asked at all would mean that a second check had
    // started.
    auto again = verify_sfv(*storage, [] {
      ADD_FAILURE() << "read again";
      return true;
    });
    ASSERT_TRUE(again);
    // No list is answered when nothing was checked in this call, although the set passed earlier.
    // sfv_checked() is what tells the two apart.
    EXPECT_EQ(*again, std::nullopt);
    // The marker 7 must survive, so the second call does not even reset the counter.
    EXPECT_EQ(storage->progress()->read.load(), 7u);
  }
}

// A two-part set data.part1.rar, data.part2.rar (plain files: only their bytes matter here).
class SfvRarSet : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 2; ++i) {
      fs::path p = dir.path() / fmt::format("data.part{}.rar", i);
      // Size and seed differ between the parts, so their contents differ and an entry matched to
      // the wrong part would show up as a mismatch.
      write_file(p, random_bytes(200000 + i, static_cast<unsigned>(i)));
      parts.push_back(p);
      // Computed by cksfv, so the expected values do not depend on the code under test. crcs[i -
      // 1] belongs to part i.
      crcs.push_back(tool_crc(p));
    }
  }
  // Replaces {1} and {2} by the parts' CRCs as cksfv writes them (upper case), {l1} and {l2} by
  // the same in lower case.
  std::string fill(std::string text) const {
    for (int i = 1; i <= 2; ++i) {
      std::string upper = crcs[i - 1], lower = upper;
      // tolower is undefined for negative values, hence the cast to unsigned char first.
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Doubled braces stand for literal ones in a format string, so this key is "{1}" for i = 1
      // and the next one is "{l1}".
      replace_all(text, fmt::format("{{{}}}", i), upper);
      replace_all(text, fmt::format("{{l{}}}", i), lower);
    }
    return text;
  }
  static void replace_all(std::string& text, const std::string& key, const std::string& by) {
    // Searches from the start after each replacement and ends when the key is gone. The
    // replacement must therefore not contain the key; hex digits never contain a brace.
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), by);
  }
  TempDir dir;
  std::vector<fs::path> parts;
  std::vector<std::string> crcs;
};

TEST_F(SfvRarSet, ListRulesAndRefusals) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> lists;  // file name -> text with {1}, {2}
    std::vector<std::string> extra_files;
    std::vector<std::string> folders;
    // Null in the rows that expect an error, so expected_error has to be looked at first.
    const char* expected_list;   // the list answered, "" for none
    const char* expected_error;  // whole chain when the check fails
  };
  // A listed volume of the set counts as missing only when it is not on disk either. Once a list
  // names one of the opened parts it decides alone: a wrong data.part1.rar.sfv fails the check
  // even though a correct data.sfv lies beside it. Error rows use {l1} and {l2} because computed
  // checksums are reported in lower case, and "ABCD" is reported padded to 0000abcd.
  const Case cases[] = {
      {"both listed", {{"data.sfv", "data.part1.rar {1}\ndata.part2.rar {2}\n"}}, {}, {},
       "data.sfv", nullptr},
      {"case, comments, signs and quotes",
       {{"data.sfv",
         "; made by hand\r\n\r\n\"DATA.PART1.RAR\" +{1}\r\nsub\\Data.Part2.Rar 0000{2}\r\n"
         "junk.rar xyz\r\n"}},
       {}, {}, "data.sfv", nullptr},
      {"missing volume",
       {{"data.sfv", "data.part1.rar {1}\ndata.part2.rar {2}\ndata.part3.rar 12345678\n"}}, {},
       {}, nullptr, "data.part3.rar listed in data.sfv is missing. Nothing was modified"},
      {"listed volume on disk but not opened",
       {{"data.sfv", "data.part1.rar {1}\ndata.part2.rar {2}\ndata.part3.rar 12345678\n"}},
       {"data.part3.rar"}, {}, "data.sfv", nullptr},
      {"entries of other sets ignored",
       {{"data.sfv", "data.part1.rar {1}\ndata.part2.rar {2}\nother.part3.rar 1\ndata.r00 2\n"}},
       {}, {}, "data.sfv", nullptr},
      {"part without checksum", {{"data.sfv", "data.part1.rar {1}\n"}}, {}, {}, nullptr,
       "data.part2.rar has no checksum in data.sfv. Nothing was modified"},
      {"list of another archive only", {{"data.sfv", "other.part1.rar {1}\n"}}, {}, {}, "",
       nullptr},
      {"wrong CRC", {{"data.sfv", "data.part1.rar {1}\ndata.part2.rar ABCD\n"}}, {}, {}, nullptr,
       "data.part2.rar does not match its CRC-32 in data.sfv (expected 0000abcd, computed {l2}). "
       "Nothing was modified"},
      {"first qualifying candidate wins",
       {{"data.part1.rar.sfv", "data.part1.rar 0\ndata.part2.rar {2}\n"},
        {"data.sfv", "data.part1.rar {1}\ndata.part2.rar {2}\n"}},
       {}, {}, nullptr,
       "data.part1.rar does not match its CRC-32 in data.part1.rar.sfv (expected 00000000, "
       "computed {l1}). Nothing was modified"},
      {"candidate naming no part is passed over",
       {{"data.part1.sfv", "other.rar 1\n"}, {"data.sfv", "data.part1.rar {1}\ndata.part2.rar {2}\n"}},
       {}, {}, "data.sfv", nullptr},
      {"folder named like a list is passed over",
       {{"data.sfv", "data.part1.rar {1}\ndata.part2.rar {2}\n"}}, {}, {"data.part1.rar.sfv"},
       "data.sfv", nullptr},
      {"no list", {}, {}, {}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder per row keeps the lists of one case from being candidates in the next.
    TempDir scratch;
    std::vector<fs::path> copies;
    for (const auto& p : parts) {
      fs::copy_file(p, scratch.path() / p.filename());
      copies.push_back(scratch.path() / p.filename());
    }
    for (const auto& [name, text] : c.lists) write_file(scratch.path() / name, fill(text));
    for (const auto& name : c.extra_files) write_file(scratch.path() / name, "x");
    for (const auto& name : c.folders) fs::create_directory(scratch.path() / name);

    auto storage = storage_of(copies);
    auto result = verify_sfv(*storage, kNever);
    // This branch must come first: the next condition dereferences expected_list, which is null in
    // error rows.
    if (c.expected_error != nullptr) {
      ASSERT_FALSE(result);
      // The expected message goes through fill too, since it may quote a computed checksum.
      EXPECT_EQ(result.error().chain(), fill(c.expected_error));
      EXPECT_FALSE(storage->sfv_checked());
    } else if (*c.expected_list == '\0') {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(*result, std::nullopt);
      EXPECT_FALSE(storage->sfv_checked());
    } else {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(*result, std::optional<fs::path>(scratch.path() / c.expected_list));
      EXPECT_TRUE(storage->sfv_checked());
    }
  }
}


TEST_F(SfvRarSet, CancelBetweenReadsKeepsTheCountersAndLeavesTheSetUnchecked) {
  write_file(dir.path() / "data.sfv", fill("data.part1.rar {1}\ndata.part2.rar {2}\n"));
  auto storage = storage_of(parts);
  int asked = 0;
  // Answers false when first asked and true the second time, so exactly one read happens in
  // between. That read ends inside the first part, which is 200001 bytes long.
  auto result = verify_sfv(*storage, [&] { return ++asked == 2; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "SFV verification cancelled. Nothing was modified");
  EXPECT_EQ(storage->progress()->read.load(), 131072u);  // one full read before the stop
  EXPECT_EQ(storage->progress()->total.load(), total_size(*storage));
  EXPECT_FALSE(storage->sfv_checked());

  // Not marked checked, so a later call checks the whole set.
  auto again = verify_sfv(*storage, kNever);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, std::optional<fs::path>(dir.path() / "data.sfv"));
  // The counter starts afresh: it ends at the joined length, without the 131072 bytes of the
  // cancelled run added.
  EXPECT_EQ(storage->progress()->read.load(), total_size(*storage));
}

TEST_F(SfvRarSet, VanishedPartIsAnOpenError) {
  write_file(dir.path() / "data.sfv", fill("data.part1.rar {1}\ndata.part2.rar {2}\n"));
  // Built before the removal, because storage_of asks for the size of each file.
  auto storage = storage_of(parts);
  fs::remove(parts[1]);
  // An opened part is never "missing": opening it to read is what fails.
  auto result = verify_sfv(*storage, kNever);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            fmt::format("opening {} to verify CRC-32. Nothing was modified", parts[1].string()));
  EXPECT_EQ(result.error().os_code(), ENOENT);
}

TEST_F(SfvRarSet, OverLargeListIsSkippedNotRead) {
  // The first candidate holds wrong checksums, so it fails the check whenever it is read.
  fs::path list = dir.path() / "data.part1.rar.sfv";
  // Both parts are named, so this list qualifies and would be the one used if it were read.
  write_file(list, "data.part1.rar 00000000\ndata.part2.rar 00000000\n");
  // Exactly at the limit the list is read (its tail is zeros: one long line without a checksum).
  fs::resize_file(list, detail::kMaxListSize);
  auto storage = storage_of(parts);
  auto at_limit = verify_sfv(*storage, kNever);
  ASSERT_FALSE(at_limit);
  // Only the beginning is compared, which leaves the computed checksum out.
  EXPECT_TRUE(at_limit.error().chain().starts_with("data.part1.rar does not match its CRC-32 in data.part1.rar.sfv"))
      << at_limit.error().chain();

  // Above it the list is passed over unread, like one that cannot be read: without another list
  // nothing is checked, and the next candidate is used when there is one.
  fs::resize_file(list, detail::kMaxListSize + 1);
  // A new storage starts with its counters at zero, which the check for no bytes read relies on.
  storage = storage_of(parts);
  auto over = verify_sfv(*storage, kNever);
  ASSERT_TRUE(over) << over.error().chain();
  EXPECT_EQ(*over, std::nullopt);
  EXPECT_EQ(storage->progress()->read.load(), 0u);

  // The over-large list is still in place and still comes earlier in the order, so success here
  // shows that it was passed over.
  const fs::path other = dir.path() / "data.sfv";
  write_file(other, fill("data.part1.rar {1}\ndata.part2.rar {2}\n"));
  storage = storage_of(parts);
  auto next = verify_sfv(*storage, kNever);
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_EQ(*next, std::optional<fs::path>(other));
  EXPECT_TRUE(storage->sfv_checked());
}

TEST(SfvCheck, SingleFileArchiveIsCheckedAsASetOfOne) {
  TempDir dir;
  fs::path archive = dir.path() / "single.zip";
  write_file(dir.path() / "a.txt", random_bytes(5000, 3));
  run("cd " + quoted(dir.path()) + " && zip -q single.zip a.txt && cksfv single.zip > single.sfv");
  auto storage = storage_of({archive});
  auto result = verify_sfv(*storage, kNever);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, std::optional<fs::path>(dir.path() / "single.sfv"));

  // A changed byte is caught.
  {
    // Opening for reading and writing keeps the archive's content; output mode alone would
    // truncate it. The inner block closes the stream, so the change is written out before the next
    // check reads the file.
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('\x5a');
  }
  // The earlier storage is marked checked and would not be read again, so the changed file needs a
  // new one.
  storage = storage_of({archive});
  result = verify_sfv(*storage, kNever);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().chain().starts_with(
      "single.zip does not match its CRC-32 in single.sfv (expected "))
      << result.error().chain();
}

}  // namespace
}  // namespace corvexia::archive::sfv

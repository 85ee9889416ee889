/*
 * Checks how an extraction's journal is written, read back and removed, along with the tail, links
 * and folders files beside the archive. The first tests cover atomic replacement and the order of
 * clean-up. The next ones work on text alone: serialize_journal must give an exact form with a
 * version derived from the content, and parse_journal must refuse whatever breaks the record rules
 * or disagrees with that version. The JournalOnDisk tests then use real files, where read_journal
 * also compares the journal with the archive path, the tail and the links file, and save_journal
 * moves links into a file of their own.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/stream_point.h"
#include "journal/outputs.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "util/crc32.h"

namespace corvexia::journal {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Takes the bytes unchanged, so comparisons see line ends and bytes that are not valid UTF-8
// exactly as they are on disk.
std::string text_of(const fs::path& path) {
  auto bytes = read_file(path);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A view, not a copy: the text must outlive the call that uses it.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s)); }

// --- state paths and atomic writes --------------------------------------------------------

TEST(StatePaths, SuffixesAreAppendedToTheWholeName) {
  // The archive's own extension is kept and not replaced, so "b.tar.gz" and "b.zip" in one folder
  // would not share state files. A volume of a set is treated the same way, by its full name.
  StatePaths p = derive_state_paths("/a/b.tar.gz");
  EXPECT_EQ(p.archive, "/a/b.tar.gz");
  EXPECT_EQ(p.journal, "/a/b.tar.gz.corvexia");
  EXPECT_EQ(p.tail, "/a/b.tar.gz.corvexia-tail");
  EXPECT_EQ(p.folders, "/a/b.tar.gz.corvexia-folders");
  EXPECT_EQ(p.links, "/a/b.tar.gz.corvexia-links");
  p = derive_state_paths("/d/set.part1.rar");
  EXPECT_EQ(p.journal, "/d/set.part1.rar.corvexia");
}

TEST(AtomicWrite, CreatesReplacesAndWritesEmptyFiles) {
  ScratchDir dir;
  const fs::path target = dir / "t.corvexia";
  ASSERT_TRUE(write_file_atomically(target, bytes_of("first content")));
  EXPECT_EQ(text_of(target), "first content");
  // Shorter than the content before it, so bytes left from "first content" would show if the file
  // were overwritten in place.
  ASSERT_TRUE(write_file_atomically(target, bytes_of("2nd")));
  EXPECT_EQ(text_of(target), "2nd");
  ASSERT_TRUE(write_file_atomically(target, {}));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  // The temporary file is the target's name with ".tmp" added, and a successful write renames it
  // onto the target, so nothing stays under that name.
  EXPECT_FALSE(fs::exists(dir / "t.corvexia.tmp"));
}

TEST(AtomicWrite, StaleTemporaryFileIsReplaced) {
  ScratchDir dir;
  const fs::path target = dir / "t.corvexia";
  // Longer than the new content, so reusing this file without emptying it would leave stale bytes
  // after "new".
  write_file(dir / "t.corvexia.tmp", std::string("stale partial bytes from an earlier run"));
  ASSERT_TRUE(write_file_atomically(target, bytes_of("new")));
  EXPECT_EQ(text_of(target), "new");
  EXPECT_FALSE(fs::exists(dir / "t.corvexia.tmp"));
}

TEST(AtomicWrite, NeverWritesThroughALinkAtTheTemporaryName) {
  ScratchDir dir;
  const fs::path victim = dir / "victim";
  write_file(victim, std::string("untouched"));
  // Opening the temporary name for writing would follow this link and overwrite the victim.
  // Removing the name first deletes the link and not the file it points to.
  fs::create_symlink(victim, dir / "t.tmp");
  ASSERT_TRUE(write_file_atomically(dir / "t", bytes_of("content")));
  EXPECT_EQ(text_of(victim), "untouched");
  EXPECT_EQ(text_of(dir / "t"), "content");
  // A link that appears at the temporary name after the old one was removed is not followed:
  // creating the file there fails.
  fs::create_symlink(dir / "nowhere", dir / "late.tmp");
  // Exclusive creation counts a dangling link as an existing name, so it gives EEXIST and does not
  // create the file the link points to.
  auto created = platform::File::create_new(dir / "late.tmp");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().os_code(), EEXIST);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(AtomicWrite, FailuresNameTheirStepAndKeepTheOldTarget) {
  ScratchDir dir;
  // A temporary name that cannot be removed.
  const fs::path a = dir / "a";
  write_file(a, std::string("old a"));
  // A folder with something in it cannot be removed by a plain remove, which makes the first step
  // fail. The write stops there, before the target is touched.
  fs::create_directories(dir / "a.tmp" / "inside");
  auto r = write_file_atomically(a, bytes_of("new a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("removing " + (dir / "a.tmp").string() + ": ")) << r.error().chain();
  EXPECT_EQ(text_of(a), "old a");

  // A rename that fails (the target is a folder with content): the complete temporary file stays.
  const fs::path b = dir / "b";
  // A file cannot be renamed over a folder, so the failure comes at the last step, after the new
  // content was written in full.
  fs::create_directories(b / "inside");
  r = write_file_atomically(b, bytes_of("new b"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("replacing " + b.string() + ": ")) << r.error().chain();
  EXPECT_TRUE(fs::is_directory(b / "inside"));
  EXPECT_EQ(text_of(dir / "b.tmp"), "new b");

  // A folder that does not exist: the creation fails.
  r = write_file_atomically(dir / "missing" / "c", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("creating " + (dir / "missing" / "c.tmp").string() + ": "));
}

TEST(JournalExists, FollowsLinksAndTreatsFailuresAsAbsent) {
  ScratchDir dir;
  StatePaths p = derive_state_paths(dir / "a.zip");
  EXPECT_FALSE(journal_exists(p));
  write_file(p.journal, std::string("{}"));
  EXPECT_TRUE(journal_exists(p));
  fs::remove(p.journal);
  // Existence is judged by what the link leads to. The name is present in the folder, but its
  // target is not, so no journal is reported.
  fs::create_symlink(dir / "nowhere", p.journal);
  EXPECT_FALSE(journal_exists(p));
}

// The journal goes first, since it decides every later run; the registry record goes last, so
// that no journal is ever left without the record of its folder. A journal that cannot be removed
// stops the clean-up with everything in place; once it is gone, a file that cannot be removed is
// left and named, and the rest still go.
TEST(DeleteStateFiles, RemovesTheJournalFirstAndTheRecordLast) {
  ScratchDir dir;
  // User state lives under this folder by the XDG convention, so the registry records made here
  // stay inside the scratch directory.
  testing::ScopedEnv home("XDG_STATE_HOME", (dir / "state").c_str());
  StatePaths p = derive_state_paths(dir / "a.zip");
  auto nothing = delete_state_files(p);  // nothing there at all
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // Creates the whole set of state files again, since each round below consumes some of them.
  // Where a round has put a folder in place of the tail or the journal to make its removal fail,
  // that folder is left as it is. An ASSERT in here leaves only the lambda, not the test.
  auto make_all = [&] {
    journal::outputs::write_record(p.archive, dir / "out");
    ASSERT_TRUE(journal::outputs::read_record(p.archive));
    write_file(p.folders, std::string("[]"));
    write_file(p.links, std::string("{}\n"));
    if (!fs::is_directory(p.tail)) write_file(p.tail, std::string("t"));
    if (!fs::is_directory(p.journal)) write_file(p.journal, std::string("{}"));
  };

  // A journal that cannot be removed: nothing else goes either.
  fs::create_directories(p.journal / "inside");
  make_all();
  auto r = delete_state_files(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("removing " + p.journal.string() + ": ")) << r.error().chain();
  // The removal of the journal is tried first, so its failure leaves the others untouched and the
  // extraction can still be resumed or restored.
  for (const fs::path& f : {p.links, p.tail, p.folders}) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(journal::outputs::read_record(p.archive));
  fs::remove_all(p.journal);

  // A tail that cannot be removed once the journal is gone: it is left and named, the rest go.
  fs::remove(p.tail);
  fs::create_directories(p.tail / "inside");
  make_all();
  r = delete_state_files(p);
  ASSERT_TRUE(r) << r.error().chain();
  // Success with one message: without a journal the leftover file has no effect on later runs, so
  // it is reported to the user and is no reason to fail.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->front().starts_with(p.tail.string() + " could not be removed: ")) << r->front();
  EXPECT_TRUE(r->front().ends_with(". Nothing needs it any more, so it can be deleted")) << r->front();
  EXPECT_TRUE(fs::exists(p.tail));
  for (const fs::path& f : {p.journal, p.links, p.folders}) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(journal::outputs::read_record(p.archive));
  fs::remove_all(p.tail);

  make_all();
  ::chmod(p.journal.c_str(), 0444);  // read-only files go too
  std::vector<fs::path> removed;
  // The hook sees each path just before it is removed, which records the order of the removals and
  // not just their result.
  platform::testing::inject_before_remove([&](const fs::path& path) { removed.push_back(path); });
  auto all = delete_state_files(p);
  // Cleared before the assertions: a failing ASSERT returns from the test at once, and the hook
  // would then keep a reference to a local vector that no longer exists.
  platform::testing::inject_before_remove({});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.front(), p.journal);
  EXPECT_EQ(removed.back(), journal::outputs::record_path(p.archive).value());
  for (const fs::path& f : {p.journal, p.links, p.tail, p.folders}) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(journal::outputs::read_record(p.archive));
}

// --- the written form ---------------------------------------------------------------------

Journal base_journal() {
  // Uses none of the optional parts, so it is a version 3 journal; tests add the one feature they
  // are about. The committed length equals the size of the single part, 1000, which stands for an
  // archive that has not been cut yet.
  Journal j;
  j.format = "zip";
  j.parts = {{"/data/a.zip", 1000}};
  j.tail_start = 900;
  j.tail_crc = 12345;
  j.output = "/out/a";
  j.total_size = 5000;
  j.committed_len = 1000;
  return j;
}

// Leaves the kind at its default, and the written form then has no "kind" member. The two window
// bytes 0x0a and 0x0b are written as the hex string "0a0b", and the position inside a file becomes
// an object under "at".
std::shared_ptr<const archive::StreamPoint> gzip_point() {
  archive::StreamPoint p;
  p.member_crc = 1;
  p.member_len = 2;
  p.window = {std::byte{0x0a}, std::byte{0x0b}};
  p.tar_pos = 1536;
  p.at.tag = archive::TarAt::File;
  p.at.path = "a/b.txt";
  p.at.size = 100;
  p.at.mode = 420;
  p.at.mtime = -1;
  p.at.data_start = 1024;
  return std::make_shared<const archive::StreamPoint>(p);
}

// Sets the other kind, which is written out by name. Its untouched position is written as the
// plain string "boundary", and the empty window as an empty string.
std::shared_ptr<const archive::StreamPoint> xz_point() {
  archive::StreamPoint p;
  p.kind = archive::StreamKind::Xz;
  p.block = 3;
  p.tar_pos = 4096;
  return std::make_shared<const archive::StreamPoint>(p);
}

struct Golden {
  const char* name;
  std::function<Journal()> make;
  const char* text;
};

// The entries must stay in ascending order of version without gaps, because the test counts up
// from 3 as it goes through them. A links file, which makes version 9, is covered by the tests on
// disk.
const Golden kGolden[] = {
    {"v3_new_extraction", [] { return base_journal(); },
     R"({"version":3,"format":"zip","parts":[["/data/a.zip",1000]],"tail_start":900,"tail_crc":12345,)"
     R"("output":"/out/a","total_size":5000,"committed_len":1000,"links":[],"resume":null})"},
    {"v4_keep_links_resume_done",
     [] {
       Journal j = base_journal();
       j.format = "tar";
       // This flag is what raises the version to 4; links, a resume point and the done mark are
       // also valid in version 3. The null stream of the resume point is left out of the text.
       j.keep = true;
       j.done = true;
       j.links = {{"dir/sym", "../x", false}, {"dir/hard", "dir/file", true}};
       j.resume = archive::Resume{512, 4096, 40960, 3735928559u, nullptr};
       return j;
     },
     R"({"version":4,"format":"tar","parts":[["/data/a.zip",1000]],"tail_start":900,"tail_crc":12345,)"
     R"("output":"/out/a","total_size":5000,"committed_len":1000,"links":[{"path":"dir/sym","target":"../x",)"
     R"("hard":false},{"path":"dir/hard","target":"dir/file","hard":true}],"resume":{"unit":512,"written":4096,)"
     R"("bit":40960,"crc":3735928559},"done":true,"keep":true})"},
    {"v5_replace_moved_restoring",
     [] {
       Journal j = base_journal();
       // The mere presence of a replace record makes version 5. Its two lists are empty and so are
       // not written, while an empty byte range in "restoring" is kept as [0,[]].
       j.replace = Replace{true, {}, {}};
       j.restoring = std::vector<RestoringRange>{{100, {0, 7, 255}}, {0, {}}};
       return j;
     },
     R"({"version":5,"format":"zip","parts":[["/data/a.zip",1000]],"tail_start":900,"tail_crc":12345,)"
     R"("output":"/out/a","total_size":5000,"committed_len":1000,"links":[],"resume":null,)"
     R"("restoring":[[100,[0,7,255]],[0,[]]],"replace":{"moved":true}})"},
    {"v6_replace_lists_volumes_escapes",
     [] {
       Journal j = base_journal();
       j.format = "7z";
       j.parts = {{"/data/c.7z.001", 100}, {"/data/c.7z.002", 50}};
       j.output = "/out/q\"\\\x01\t\xc3\xa9";
       // One non-empty list is enough to go from version 5 to 6. "moved" is written even when it
       // is false, unlike the lists, which appear only when they hold something.
       j.replace = Replace{false, {"k/one"}, {"b1", "b2"}};
       return j;
     },
     R"({"version":6,"format":"7z","parts":[["/data/c.7z.001",100],["/data/c.7z.002",50]],"tail_start":900,)"
     R"("tail_crc":12345,"output":"/out/q\"\\\u0001\t)"
     "\xc3\xa9"
     R"(","total_size":5000,"committed_len":1000,"links":[],"resume":null,)"
     R"("replace":{"moved":false,"keep":["k/one"],"both":["b1","b2"]}})"},
    {"v7_case_folders_xz_point",
     [] {
       Journal j = base_journal();
       j.format = "tar.xz";
       // Case folders bring the version to 7, and "keep" may be set beside them. The empty string
       // is a valid entry here and must survive the round trip.
       j.case_folders = {"", "docs"};
       j.case_beyond_ascii = true;
       j.keep = true;
       j.resume = archive::Resume{0, 0, 8192, 0, xz_point()};
       return j;
     },
     R"({"version":7,"format":"tar.xz","parts":[["/data/a.zip",1000]],"tail_start":900,"tail_crc":12345,)"
     R"("output":"/out/a","total_size":5000,"committed_len":1000,"links":[],"resume":{"unit":0,"written":0,)"
     R"("bit":8192,"crc":0,"stream":{"kind":"xz","member_start":false,"member_crc":0,"member_len":0,)"
     R"("window":"","block":3,"tar_pos":4096,"at":"boundary"}},"keep":true,"case_folders":["","docs"],)"
     R"("case_beyond_ascii":true})"},
    {"v8_folders_gzip_point",
     [] {
       Journal j = base_journal();
       j.format = "tar.gz";
       // A folders fingerprint decides for version 8, although the replace list alone would give
       // 6. The CRC is the largest 32-bit value, so a signed or narrower number on the way would
       // change it.
       j.folders = Saved{3, 4294967295u};
       j.folders_left = true;
       j.replace = Replace{true, {"x"}, {}};
       j.resume = archive::Resume{0, 512, 77, 0, gzip_point()};
       return j;
     },
     R"({"version":8,"format":"tar.gz","parts":[["/data/a.zip",1000]],"tail_start":900,"tail_crc":12345,)"
     R"("output":"/out/a","total_size":5000,"committed_len":1000,"links":[],"resume":{"unit":0,"written":512,)"
     R"("bit":77,"crc":0,"stream":{"member_start":false,"member_crc":1,"member_len":2,"window":"0a0b",)"
     R"("tar_pos":1536,"at":{"file":{"path":"a/b.txt","size":100,"mode":420,"mtime":-1,"data_start":1024}}}},)"
     R"("replace":{"moved":true,"keep":["x"]},"folders":{"count":3,"crc":4294967295},"folders_left":true})"},
};

TEST(JournalFormat, GoldenJournalsOfEveryVersionWriteAndReadBack) {
  uint32_t expected_version = 3;
  for (const auto& g : kGolden) {
    SCOPED_TRACE(g.name);
    Journal j = g.make();
    // The version field is set by hand because the comparison with the parsed journal below
    // includes it, while the writer works out the version for itself.
    j.version = version_for(j);
    EXPECT_EQ(j.version, expected_version++);
    auto text = serialize_journal(j);
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, g.text);
    auto back = parse_journal(*text, "/j");
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_TRUE(*back == j);
    // Writing the parsed journal again must give the same bytes, so repeated saves of an unchanged
    // journal do not alter its text.
    EXPECT_EQ(serialize_journal(*back).value(), g.text);
  }
}

TEST(JournalFormat, VersionIsWrittenFromTheContent) {
  Journal j = base_journal();
  j.version = 8;  // disagrees with the content; the writer does not pass that on
  EXPECT_TRUE(serialize_journal(j).value().starts_with(R"({"version":3,)"));
}

TEST(JournalFormat, InvalidUtf8PathFailsAndLeavesTheOldJournal) {
  ScratchDir dir;
  StatePaths p = derive_state_paths(dir / "a.zip");
  ASSERT_TRUE(write_journal(base_journal(), p));
  const std::string before = text_of(p.journal);
  // Puts the bad bytes in turn into the output folder, a part's path, a link's target and a case
  // folder. Each must stop the write as a whole, since a journal missing or altering one path
  // could not be used to resume.
  for (int which = 0; which < 4; ++which) {
    Journal j = base_journal();
    // Neither 0xff nor 0xfe can occur in UTF-8, so JSON text cannot hold this path.
    const std::string bad = "/out/\xff\xfe";
    if (which == 0) j.output = bad;
    if (which == 1) j.parts[0].path = bad;
    if (which == 2) j.links = {{"a", bad, false}};
    if (which == 3) j.case_folders = {bad};
    auto r = write_journal(j, p);
    ASSERT_FALSE(r) << which;
    EXPECT_EQ(r.error().chain(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(text_of(p.journal), before);
    EXPECT_FALSE(fs::exists(dir / "a.zip.corvexia.tmp"));
  }
}

// --- reading: the record rules and the version gate ----------------------------------------

const std::string kHead =
    R"({"version":3,"format":"zip","parts":[["/data/a.zip",1000]],"tail_start":900,"tail_crc":1,)"
    R"("output":"/o","total_size":5,"committed_len":1000,"links":[])";

// A version-3 journal with extra members after the nine required ones.
std::string v3_with(std::string_view extra) { return kHead + std::string(extra) + "}"; }
// Index 11 is the version digit: the brace takes index 0, the quoted key 1 to 9 and the colon 10.
// The head must therefore keep starting with {"version":3 without spaces.
std::string with_version(uint32_t v, std::string_view extra) {
  std::string text = v3_with(extra);
  text.replace(11, 1, std::to_string(v));
  return text;
}

TEST(JournalRead, MinimalJournalTakesEveryDefault) {
  // Holds only the nine required members, so what is checked below comes from the defaults.
  auto j = parse_journal(v3_with(""), "/j");
  ASSERT_TRUE(j) << j.error().chain();
  EXPECT_FALSE(j->resume);
  EXPECT_FALSE(j->done);
  EXPECT_FALSE(j->restoring);
  EXPECT_FALSE(j->keep);
  EXPECT_FALSE(j->replace);
  EXPECT_TRUE(j->case_folders.empty());
  EXPECT_FALSE(j->case_beyond_ascii);
  EXPECT_FALSE(j->folders);
  EXPECT_FALSE(j->folders_left);
}

TEST(JournalRead, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Journal&)> check;
  };
  // The reader takes more forms than the writer produces: records as arrays, null for an optional
  // part, unknown members, and blanks between tokens. Keys repeated inside an unknown member are
  // not an error, since its content is skipped; a repeated known key is one.
  const Case cases[] = {
      {"resume null and stream null", v3_with(R"(,"resume":{"unit":1,"written":2,"bit":3,"crc":4,"stream":null})"),
       [](const Journal& j) {
         ASSERT_TRUE(j.resume);
         EXPECT_EQ(j.resume->bit, 3u);
         EXPECT_EQ(j.resume->stream, nullptr);
       }},
      {"resume as an array of four", v3_with(R"(,"resume":[1,2,3,4])"),
       [](const Journal& j) {
         // The values are taken in the order unit, written, bit, crc. The fifth field, the stream,
         // is optional, so an array of four is complete.
         ASSERT_TRUE(j.resume);
         EXPECT_EQ(j.resume->unit, 1u);
         EXPECT_EQ(j.resume->crc, 4u);
       }},
      {"resume with an unknown member", v3_with(R"(,"resume":{"x":[{"y":1,"y":2}],"unit":1,"written":2,"bit":3,"crc":4294967295})"),
       [](const Journal& j) {
         ASSERT_TRUE(j.resume);
         EXPECT_EQ(j.resume->crc, 4294967295u);
         // The unknown member is gone from the rewritten text: the reader tolerates it but does
         // not keep it.
         EXPECT_EQ(serialize_journal(j).value(), v3_with(R"(,"resume":{"unit":1,"written":2,"bit":3,"crc":4294967295})"));
       }},
      {"replace with moved only", with_version(5, R"(,"replace":{"moved":false})"),
       [](const Journal& j) {
         ASSERT_TRUE(j.replace);
         EXPECT_TRUE(j.replace->keep.empty());
         EXPECT_TRUE(j.replace->both.empty());
       }},
      {"nulls read as absent", v3_with(R"(,"replace":null,"folders":null,"restoring":null,"resume":null)"),
       [](const Journal& j) {
         EXPECT_FALSE(j.replace);
         EXPECT_FALSE(j.folders);
         EXPECT_FALSE(j.restoring);
       }},
      {"unknown members anywhere", R"({"zz":1,"version":3,"q":{"a":1,"a":2},"format":"zip","parts":[["/data/a.zip",1000]],)"
                                   R"("tail_start":900,"tail_crc":1,"output":"/o","total_size":5,"committed_len":1000,"links":[],"w":null})",
       [](const Journal& j) { EXPECT_EQ(j.format, "zip"); }},
      {"whitespace around tokens", " \n{ \"version\" : 3 ,\t\"format\":\"zip\",\"parts\":[ [ \"/p\" , 1 ] ],\"tail_start\":0,"
                                   "\"tail_crc\":0,\"output\":\"/o\",\"total_size\":0,\"committed_len\":0,\"links\":[ ] }\r\n",
       [](const Journal& j) { EXPECT_EQ(j.parts.size(), 1u); }},
      {"version 2 reads as 3", with_version(2, ""), [](const Journal& j) { EXPECT_EQ(j.version, 3u); }},
      {"version 4 with keep", with_version(4, R"(,"keep":true)"), [](const Journal& j) { EXPECT_TRUE(j.keep); }},
      {"version 7 with keep and replace", with_version(7, R"(,"keep":true,"replace":{"moved":true},"case_folders":[""])"),
       [](const Journal& j) { EXPECT_EQ(j.case_folders, std::vector<std::string>{""}); }},
      {"stream given as xz object key", v3_with(R"(,"resume":{"unit":0,"written":0,"bit":0,"crc":0,"stream":{"kind":{"xz":null},"tar_pos":0,"at":"end"}})"),
       [](const Journal& j) {
         ASSERT_TRUE(j.resume && j.resume->stream);
         EXPECT_EQ(j.resume->stream->kind, archive::StreamKind::Xz);
         EXPECT_EQ(j.resume->stream->at.tag, archive::TarAt::End);
       }},
  };
  // An ASSERT that fails inside a check ends only that check's lambda, so the loop goes on with
  // the remaining cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = parse_journal(c.text, "/j");
    ASSERT_TRUE(j) << j.error().chain();
    c.check(*j);
  }
}

TEST(JournalRead, RefusalsOfTheRecordRules) {
  struct Case {
    std::string text;
    std::string cause;  // after "/j is damaged: "
  };
  // Columns point to where reading stopped. In the repeated "version" case the first member and
  // its comma take 13 bytes and the second key 9, so the error is at column 22. The fixed head is
  // 149 bytes long, so a second "format", a comma and 8 bytes, gives 149 + 9 = 158. For arrays,
  // "invalid length" gives the index of the first required field that is missing: a stream of two
  // values reports 6, because the fields before tar_pos have defaults. A null is accepted for
  // optional records, not for flags or lists.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct Versioned at line 1 column 1"},
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":3,"version":3})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 14"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"[3]", "invalid length 1, expected struct Journal with 19 elements at line 1 column 3"},
      {R"([3,"zip",[],0,0])", "trailing characters at line 1 column 4"},  // more values than Versioned has fields
      {R"({"version":3})", "missing field `format` at line 1 column 13"},
      {R"({"version":3,"format":"zip","tail_start":0,"output":"/o"})", "missing field `parts` at line 1 column 57"},
      {R"({"version":3,"format":"zip","parts":[],"tail_start":0,"tail_crc":0,"output":"/o","total_size":0,"committed_len":0})",
       "missing field `links` at line 1 column 114"},
      {v3_with(R"(,"format":"tar")"), "duplicate field `format` at line 1 column 158"},
      {R"({"version":3,"format":5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"version":3,"format":"zip","parts":null})", "invalid type: null, expected a sequence at line 1 column 40"},
      {R"({"version":3,"format":"zip","parts":["/a"]})",
       "invalid type: string \"/a\", expected a tuple of size 2 at line 1 column 41"},
      {R"({"version":3,"format":"zip","parts":[["/a"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 43"},
      {R"({"version":3,"format":"zip","parts":[["/a",1,2]]})", "trailing characters at line 1 column 46"},
      {R"({"version":3,"format":"zip","parts":[[1,1]]})", "invalid type: integer `1`, expected path string at line 1 column 39"},
      {R"({"version":3,"format":"zip","parts":[["/a",-1]]})", "invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {R"({"version":3,"tail_start":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
      {R"({"version":3,"output":7})", "invalid type: integer `7`, expected path string at line 1 column 23"},
      {v3_with(R"(,"done":"yes")"), "invalid type: string \"yes\", expected a boolean at line 1 column 162"},
      {v3_with(R"(,"keep":null)"), "invalid type: null, expected a boolean at line 1 column 161"},
      {R"({"version":3,"links":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"version":3,"links":[{"path":"a","target":"b"}]})", "missing field `hard` at line 1 column 47"},
      {R"({"version":3,"links":[["a","b"]]})", "invalid length 2, expected struct Link with 3 elements at line 1 column 31"},
      {R"({"version":3,"links":[5]})", "invalid type: integer `5`, expected struct Link at line 1 column 23"},
      {v3_with(R"(,"resume":[1,2,3])"), "invalid length 3, expected struct Resume with 5 elements at line 1 column 166"},
      {v3_with(R"(,"resume":[1,2,3,4,null,6])"), "trailing characters at line 1 column 174"},
      {v3_with(R"(,"resume":{"unit":1,"unit":1})"), "duplicate field `unit` at line 1 column 175"},
      {v3_with(R"(,"resume":{"unit":1})"), "missing field `written` at line 1 column 169"},
      {v3_with(R"(,"resume":{"unit":1,"written":2,"bit":3,"crc":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 205"},
      {v3_with(R"(,"resume":"x")"), "invalid type: string \"x\", expected struct Resume at line 1 column 162"},
      {v3_with(R"(,"replace":{"moved":true,"keep":null})"),
       "invalid type: null, expected a sequence at line 1 column 185"},
      {v3_with(R"(,"replace":{})"), "missing field `moved` at line 1 column 162"},
      {v3_with(R"(,"replace":[true,[],[],1])"), "trailing characters at line 1 column 173"},
      {v3_with(R"(,"folders":[1])"), "invalid length 1, expected struct Saved with 2 elements at line 1 column 163"},
      {v3_with(R"(,"folders":{"count":1,"crc":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 187"},
      {v3_with(R"(,"folders":true)"), "invalid type: boolean `true`, expected struct Saved at line 1 column 164"},
      {v3_with(R"(,"restoring":[[0,[1,256]]])"), "invalid value: integer `256`, expected u8 at line 1 column 172"},
      {v3_with(R"(,"restoring":[[0,"ab"]])"), "invalid type: string \"ab\", expected a sequence at line 1 column 170"},
      {v3_with(R"(,"restoring":[{"a":1}])"), "invalid type: map, expected a tuple of size 2 at line 1 column 163"},
      {v3_with(R"(,"case_folders":null)"), "invalid type: null, expected a sequence at line 1 column 169"},
      {v3_with(R"(,"case_folders":[1])"), "invalid type: integer `1`, expected path string at line 1 column 167"},
      {v3_with(R"(,"resume":{"unit":0,"written":0,"bit":0,"crc":0,"stream":{"tar_pos":1,"tar_pos":1,"at":"end"}})"),
       "duplicate field `tar_pos` at line 1 column 228"},
      {v3_with(R"(,"resume":{"unit":0,"written":0,"bit":0,"crc":0,"stream":{"window":""}})"),
       "missing field `tar_pos` at line 1 column 219"},
      {v3_with(R"(,"resume":{"unit":0,"written":0,"bit":0,"crc":0,"stream":[null,false]})"),
       "invalid length 6, expected struct StreamPoint with 8 elements at line 1 column 218"},
      // Lines count from 1; columns count the bytes before the position on its line.
      {"{\n  \"version\": 3,\n  \"format\": 5\n}", "invalid type: integer `5`, expected a string at line 3 column 13"},
  };
  for (const auto& c : cases) {
    auto j = parse_journal(c.text, "/j");
    ASSERT_FALSE(j) << c.text;
    EXPECT_EQ(j.error().chain(), "/j is damaged: " + c.cause) << c.text;
  }
}

TEST(JournalRead, SyntaxErrorsAreDamageWithTheReadersMessage) {
  // An empty text, an unclosed object, a stray letter after a complete journal and a comma before
  // the closing brace. Only the common start and the presence of some detail are checked, not the
  // wording.
  for (const std::string& text : {std::string(""), std::string("{"), v3_with("") + "x", std::string("{\"version\":3,}")}) {
    auto j = parse_journal(text, "/j");
    ASSERT_FALSE(j) << text;
    EXPECT_TRUE(j.error().chain().starts_with("/j is damaged: ")) << j.error().chain();
    EXPECT_GT(j.error().chain().size(), std::string("/j is damaged: ").size());
  }
  auto trailing = parse_journal(v3_with("") + " {}", "/j");
  // The blank after the journal is skipped, so the offending brace is two bytes past the end of
  // the valid text.
  EXPECT_EQ(trailing.error().chain(), "/j is damaged: trailing characters at line 1 column " +
                                          std::to_string(v3_with("").size() + 2));
  // Each gives where reading stopped.
  const std::pair<std::string, std::string> positions[] = {
      {"", " at line 1 column 0"},
      {"{\"version\":3,}", " at line 1 column 14"},
      {"{\"version\":3,\n\n}", " at line 3 column 1"},
  };
  for (const auto& [text, at] : positions) {
    auto j = parse_journal(text, "/j");
    ASSERT_FALSE(j) << text;
    EXPECT_TRUE(j.error().chain().ends_with(at)) << j.error().chain();
  }
}

TEST(JournalRead, VersionGateComesBeforeAnythingElse) {
  const char* newer = "/j was written by a newer Corvexia version (journal format {}); complete the extraction with that version";
  const char* older = "/j was written by an older Corvexia version (journal format {}); complete the extraction with that version";
  // "parts" and "links" have the wrong types, and "parts" even comes before the version. The
  // message must still be about the version, since another format may give those members a
  // different shape.
  auto j = parse_journal(R"({"parts":"not a list","version":10,"links":7})", "/j");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().chain(), fmt::format(fmt::runtime(newer), 10));
  j = parse_journal(R"({"version":4294967295})", "/j");
  EXPECT_EQ(j.error().chain(), fmt::format(fmt::runtime(newer), 4294967295u));
  // Only 0 and 1 count as too old; version 2 is still accepted and reads as 3.
  for (uint32_t v : {0u, 1u}) {
    j = parse_journal(fmt::format(R"({{"version":{}}})", v), "/j");
    EXPECT_EQ(j.error().chain(), fmt::format(fmt::runtime(older), v));
  }
}

TEST(JournalRead, ContentMustAgreeWithTheVersion) {
  struct Case {
    uint32_t version;
    const char* extra;
    bool accepted;
  };
  // A journal is accepted only if its version is the one its content calls for, so a number too
  // high is refused as well as one too low. An empty "keep" list counts as no list, which is why
  // it fits version 5. "folders_left" needs a folders record, and "case_beyond_ascii" needs case
  // folders. Paths may use either separator, doubled separators and inner "." steps, but not "..",
  // a drive, a root or a leading "." step.
  const Case cases[] = {
      {3, R"(,"keep":true)", false},
      {4, R"(,"keep":true)", true},
      {4, "", false},
      {2, R"(,"keep":true)", false},
      {3, R"(,"replace":{"moved":false})", false},
      {5, R"(,"replace":{"moved":false})", true},
      {5, "", false},
      {5, R"(,"replace":{"moved":false,"keep":["a"]})", false},
      {6, R"(,"replace":{"moved":false})", false},
      {6, R"(,"replace":{"moved":false,"both":["a"]})", true},
      {6, R"(,"replace":{"moved":false,"both":["a"]},"keep":true)", true},  // keep is free from 5 on
      {6, R"(,"replace":{"moved":false,"both":["a"]},"case_folders":["x"])", false},
      {3, R"(,"case_beyond_ascii":true)", false},
      {7, "", false},
      {7, R"(,"case_folders":["a"],"case_beyond_ascii":true)", true},
      {7, R"(,"case_folders":["a"],"folders":{"count":1,"crc":2})", false},
      {7, R"(,"case_folders":["a"],"folders_left":true)", false},
      {8, "", false},
      {8, R"(,"folders":{"count":1,"crc":2},"folders_left":true)", true},
      {8, R"(,"folders":{"count":1,"crc":2},"case_beyond_ascii":true)", false},
      {7, R"(,"case_folders":[""])", true},
      {7, R"(,"case_folders":["a\\.\\b//c/"])", true},
      {7, R"(,"case_folders":["..\\x"])", false},
      {7, R"(,"case_folders":["C:\\x"])", false},
      {7, R"(,"case_folders":["\\x"])", false},
      {7, R"(,"case_folders":["/x"])", false},
      {7, R"(,"case_folders":[".\\x"])", false},
      {7, R"(,"case_folders":["a/../b"])", false},
      {5, R"(,"replace":{"moved":true,"keep":[]})", true},
      {6, R"(,"replace":{"moved":true,"keep":[""]})", false},
      {6, R"(,"replace":{"moved":true,"both":["/etc/x"]})", false},
      {6, R"(,"replace":{"moved":true,"both":["a/b","../c"]})", false},
      // A links file makes version 9 whatever else is there; the rest agrees on its own.
      {9, R"(,"links_file":{"count":1,"length":40,"crc":7})", true},
      {9, R"(,"links_file":[1,40,7],"keep":true,"case_folders":["a"],"folders":{"count":1,"crc":2})", true},
      {9, "", false},
      {9, R"(,"links_file":null)", false},
      {8, R"(,"folders":{"count":1,"crc":2},"links_file":{"count":1,"length":40,"crc":7})", false},
      {3, R"(,"links_file":{"count":1,"length":40,"crc":7})", false},
      {9, R"(,"links_file":{"count":1,"length":40,"crc":7},"folders_left":true)", false},
      {9, R"(,"links_file":{"count":1,"length":40,"crc":7},"case_beyond_ascii":true)", false},
  };
  for (const auto& c : cases) {
    const std::string text = with_version(c.version, c.extra);
    auto j = parse_journal(text, "/j");
    EXPECT_EQ(j.has_value(), c.accepted) << text;
    if (!j) {
      // The text is well formed here, so there is no position to report, unlike the errors of the
      // record rules.
      EXPECT_EQ(j.error().chain(), "/j is damaged") << text;
    }
  }
}

// --- reading from disk: the checks against the archive and the tail file --------------------

class JournalOnDisk : public ::testing::Test {
 protected:
  // The archive is plain filler: the tail file is compared with the length and CRC in the journal
  // and not with the archive's own bytes, so the two need not match.
  void SetUp() override {
    paths_ = derive_state_paths(dir_ / "set.zip");
    write_file(paths_.archive, std::string(1000, 'a'));
    tail_ = std::string("tail bytes: the archive's index");
    write_file(paths_.tail, tail_);
  }

  // A journal that agrees with the files from SetUp, so a test can change one thing and know what
  // causes the refusal. The tail text is 31 bytes long, so tail_start is 1000 - 31 = 969 and the
  // tail ends exactly where the archive does.
  Journal journal() const {
    Journal j;
    j.format = "zip";
    j.parts = {{paths_.archive, 1000}};
    j.tail_start = 1000 - tail_.size();
    j.tail_crc = util::crc32(std::as_bytes(std::span(tail_)));
    j.output = dir_ / "out";
    j.committed_len = 1000;
    return j;
  }

  // Writes the journal and reads it back through the checks on disk. A successful read gives
  // "(read)", which lets accepted and refused cases share one comparison. Writing is expected to
  // succeed even for journals that do not belong to the archive, since those checks are made on
  // reading.
  std::string read_error(const Journal& j) {
    EXPECT_TRUE(write_journal(j, paths_));
    auto r = read_journal(paths_);
    return r ? std::string("(read)") : r.error().chain();
  }

  ScratchDir dir_;
  StatePaths paths_;
  std::string tail_;
};

TEST_F(JournalOnDisk, ReadsTheJournalAndItsTail) {
  Journal j = journal();
  // A symbolic link may point outside the output folder; only where the link itself is placed is
  // confined.
  j.links = {{"a/sym", "../../x", false}};
  j.restoring = std::vector<RestoringRange>{{997, {1, 2, 3}}};  // ends exactly at the archive's end
  ASSERT_TRUE(write_journal(j, paths_));
  auto r = read_journal(paths_);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->journal == j);
  EXPECT_EQ(r->tail->offset, j.tail_start);
  EXPECT_EQ(r->tail->bytes, read_file(paths_.tail));
}

TEST_F(JournalOnDisk, MissingFilesAreReadingErrors) {
  auto r = read_journal(paths_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("reading " + paths_.journal.string() + ": ")) << r.error().chain();
  // The journal is missing in the first half and present in the second, where read_error writes
  // it, so each error names the file that is really absent.
  fs::remove(paths_.tail);
  EXPECT_TRUE(read_error(journal()).starts_with("reading " + paths_.tail.string() + ": "));
}

TEST_F(JournalOnDisk, FinishedJournalWhoseTailIsAlreadyDeletedStillReads) {
  // A clean-up stopped between deleting the tail file and deleting the journal.
  Journal j = journal();
  j.done = true;
  ASSERT_TRUE(write_journal(j, paths_));
  fs::remove(paths_.tail);
  auto r = read_journal(paths_);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->journal.done);
  // A finished extraction needs no more bytes from the tail, so an absent file reads as an empty
  // one and the clean-up can be run again.
  EXPECT_TRUE(r->tail->bytes.empty());
  // An unfinished journal still needs its tail.
  j.done = false;
  EXPECT_TRUE(read_error(j).starts_with("reading " + paths_.tail.string() + ": "));
}

TEST_F(JournalOnDisk, TailThatChangedDoesNotMatch) {
  const std::string mismatch = paths_.tail.string() + " does not match its journal";
  const Journal j = journal();
  std::string changed = tail_;
  // Flips one bit and keeps the length, so only the CRC can tell. The next case adds a byte, and
  // the last one leaves the file alone.
  changed[3] ^= 1;
  write_file(paths_.tail, changed);
  EXPECT_EQ(read_error(j), mismatch);
  write_file(paths_.tail, tail_ + "x");
  EXPECT_EQ(read_error(j), mismatch);
  write_file(paths_.tail, tail_);
  Journal shorter = j;
  // The tail should now run from 969 to 999, which is 30 bytes, while the file still holds 31. Its
  // CRC is right, so this refusal comes from the length alone.
  shorter.parts[0].size = 999;
  EXPECT_EQ(read_error(shorter), mismatch);
  EXPECT_EQ(read_error(j), "(read)");
}

TEST_F(JournalOnDisk, JournalOfAnotherArchiveDoesNotBelong) {
  const std::string two = fmt::format(
      "{} does not belong to {}, so it was not used and nothing was modified. If the archive was moved during an "
      "extraction, move it back to resume; otherwise delete {} and {}",
      paths_.journal.string(), paths_.archive.string(), paths_.journal.string(), paths_.tail.string());
  Journal other = journal();
  other.parts = {{dir_ / "other.zip", 1000}};
  EXPECT_EQ(read_error(other), two);

  Journal none = journal();
  // A journal that lists no part names no archive, so it cannot belong to this one.
  none.parts.clear();
  EXPECT_EQ(read_error(none), two);

  // A .zip name has no volume naming, so a second part cannot be one of its volumes.
  Journal more = journal();
  more.parts.push_back({dir_ / "set.z01", 10});
  // The parts now add up to 1000 + 10, and the committed length follows. With 1000 the journal
  // would look like one whose archive was already cut, and the refusal would have another text.
  more.committed_len = 1010;  // nothing cut yet
  EXPECT_EQ(read_error(more), two);

  Journal with_folders = other;
  // With a folders record the advice has to name a third file, or deleting only two would leave it
  // behind.
  with_folders.folders = Saved{1, 2};
  EXPECT_EQ(read_error(with_folders),
            fmt::format("{} does not belong to {}, so it was not used and nothing was modified. If the archive was moved "
                        "during an extraction, move it back to resume; otherwise delete {}, {} and {}",
                        paths_.journal.string(), paths_.archive.string(), paths_.journal.string(),
                        paths_.tail.string(), paths_.folders.string()));
}

// Once the recorded archive was cut, its state files are all that can complete or restore it:
// the refusal never advises deleting them. An extraction that was never cut, or that keeps its
// archive, may still be given up that way.
TEST_F(JournalOnDisk, AJournalOfACutArchiveIsNeverToBeDeleted) {
  // Does not have to exist: the journal only records it, and the message has to tell the user
  // where to move the archive back to.
  const fs::path elsewhere = dir_ / "moved" / "set.zip";
  const std::string keep_them = fmt::format(
      "{} does not belong to {}, so it was not used and nothing was modified. It records an in-place extraction of "
      "{}, which has already removed part of that archive and cannot be completed or restored without {} and {}, so "
      "do not delete them: if the archive was moved, move it back to {}, then run extract to resume it, or restore "
      "to undo the extraction",
      paths_.journal.string(), paths_.archive.string(), elsewhere.string(), paths_.journal.string(),
      paths_.tail.string(), elsewhere.string());
  const std::string may_delete = fmt::format(
      "{} does not belong to {}, so it was not used and nothing was modified. If the archive was moved during an "
      "extraction, move it back to resume; otherwise delete {} and {}",
      paths_.journal.string(), paths_.archive.string(), paths_.journal.string(), paths_.tail.string());
  struct Case {
    const char* name;
    std::function<void(Journal&)> change;
    bool cut;
  };
  // An archive counts as cut when the committed length is below the total of its parts, or when
  // part of an entry was already written from a resume point, here 10 bytes with the length still
  // at 1000. "keep" overrides both, because then the archive itself is left whole.
  const Case cases[] = {
      {"batch committed", [](Journal& j) { j.committed_len = 400; }, true},
      {"every entry written", [](Journal& j) { j.committed_len = 0; j.done = true; }, true},
      {"large entry begun", [](Journal& j) { j.resume = archive::Resume{}; j.resume->written = 10; }, true},
      {"nothing committed", [](Journal&) {}, false},
      {"archive kept", [](Journal& j) { j.committed_len = 400; j.keep = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j = journal();
    j.parts = {{elsewhere, 1000}};
    c.change(j);
    EXPECT_EQ(read_error(j), c.cut ? keep_them : may_delete);
  }
}

// The archive reached through a linked folder is the file the journal records.
TEST_F(JournalOnDisk, APartReachedThroughALinkedFolderBelongs) {
  // The link leads back to the folder that contains it, so "via/set.zip" and "set.zip" are two
  // paths to one file. Comparing the paths as text would refuse the journal.
  fs::create_directory_symlink(dir_.path(), dir_ / "via");
  Journal j = journal();
  j.committed_len = 400;
  ASSERT_TRUE(write_journal(j, paths_));
  const StatePaths linked = derive_state_paths(dir_ / "via" / "set.zip");
  auto r = read_journal(linked);
  ASSERT_TRUE(r) << r.error().chain();
  // The recorded path is returned as it was written and is not replaced by the one the archive was
  // opened through.
  EXPECT_EQ(r->journal.parts.front().path, paths_.archive);
  // And the other way round: a journal that records the linked path, read from the real one.
  j.parts = {{linked.archive, 1000}};
  ASSERT_TRUE(write_journal(j, paths_));
  EXPECT_TRUE(read_journal(paths_));
}

TEST_F(JournalOnDisk, PartsDifferingInCaseMustBeTheSameFile) {
  Journal j = journal();
  // Where names are case-sensitive, no such file exists yet, so a similar spelling alone is not
  // enough. The hard link then makes both names one file, and the same journal is accepted.
  j.parts = {{dir_ / "SET.zip", 1000}};
  EXPECT_TRUE(read_error(j).find("does not belong to") != std::string::npos);
  fs::create_hard_link(paths_.archive, dir_ / "SET.zip");  // one file under both spellings
  EXPECT_EQ(read_error(j), "(read)");
}

TEST_F(JournalOnDisk, VolumesOfASplitArchiveBelong) {
  paths_ = derive_state_paths(dir_ / "set.7z.001");
  write_file(paths_.archive, std::string(600, 'a'));
  write_file(paths_.tail, tail_);
  Journal j = journal();
  // The sizes add up to the same 1000 bytes, so the tail position from journal() still fits. The
  // second volume is not created on disk: its name as the next in the series is enough here.
  j.parts = {{dir_ / "set.7z.001", 600}, {dir_ / "set.7z.002", 400}};
  EXPECT_EQ(read_error(j), "(read)");
  // Leaves a gap after .001, so the recorded parts are not the volumes of this set.
  j.parts[1].path = dir_ / "set.7z.003";
  EXPECT_TRUE(read_error(j).find("does not belong to") != std::string::npos);
}

TEST_F(JournalOnDisk, RestoreRangesAndLinksStayInside) {
  const std::string outside_bytes = paths_.journal.string() + " is damaged: it records bytes outside the archive. Nothing was modified";
  const std::string outside_link = paths_.journal.string() + " is damaged: it records a link outside the output folder. Nothing was modified";
  Journal j = journal();
  // Starts 2 bytes before the end but holds 3, so it would reach 998 + 3 = 1001.
  j.restoring = std::vector<RestoringRange>{{998, {1, 2, 3}}};
  EXPECT_EQ(read_error(j), outside_bytes);
  // Adding the length of 1 to this offset wraps round to 0 in 64 bits, so a plain test of offset
  // plus length against the size would let it through.
  j.restoring = std::vector<RestoringRange>{{UINT64_MAX, {1}}};
  EXPECT_EQ(read_error(j), outside_bytes);

  struct LinkCase {
    Link link;
    bool accepted;
  };
  // A symbolic link's target may climb, but its own path may not be empty, absolute, climbing or
  // on a drive. A hard link's target must also be a path inside the output folder, because it
  // names an extracted file.
  const LinkCase links[] = {
      {{"a/b", "../../x", false}, true},  {{"a/b", "c/d", true}, true},   {{"", "x", false}, false},
      {{"/etc/x", "x", false}, false},    {{"a/../../x", "x", false}, false}, {{"a", "../../x", true}, false},
      {{"a", "", true}, false},           {{"C:\\x", "x", false}, false},
  };
  for (const auto& c : links) {
    Journal lj = journal();
    lj.links = {c.link};
    EXPECT_EQ(read_error(lj), c.accepted ? "(read)" : outside_link) << c.link.path << " -> " << c.link.target;
  }
}

TEST_F(JournalOnDisk, LinksAreAppendedToTheirOwnFile) {
  Journal j = journal();
  j.links = {{"a/sym", "../x", false}, {"a/hard", "a/file", true}};
  // Unlike write_journal, this puts the links into the links file, fills in j.links_file with its
  // fingerprint and leaves the list in the journal's text empty. The cost of a later commit then
  // depends on the new links and not on how many there are already.
  ASSERT_TRUE(save_journal(j, paths_));
  const std::string first = R"({"path":"a/sym","target":"../x","hard":false})"
                            "\n"
                            R"({"path":"a/hard","target":"a/file","hard":true})"
                            "\n";
  EXPECT_EQ(text_of(paths_.links), first);
  ASSERT_TRUE(j.links_file);
  // Length and CRC cover the exact bytes, line ends included. The length also marks where the next
  // records are to be added.
  EXPECT_EQ(*j.links_file, (LinksFile{2, first.size(), util::crc32(bytes_of(first))}));
  const std::string text = text_of(paths_.journal);
  EXPECT_TRUE(text.starts_with(R"({"version":9,)")) << text;
  EXPECT_NE(text.find(R"("links":[],"resume":null,)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(fmt::format(R"(,"links_file":{{"count":2,"length":{},"crc":{}}}}})", first.size(),
                                         j.links_file->crc)))
      << text;
  auto r = read_journal(paths_);
  ASSERT_TRUE(r) << r.error().chain();
  // The links come from the other file, but the parsed journal looks the same as if it had held
  // them itself.
  EXPECT_TRUE(r->journal == j);

  // A write that the journal never relied on left bytes behind the records: they are not read,
  // and the next commit writes over them. Nothing already recorded is written again.
  write_file(paths_.links, first + R"({"path":"stale","target":"x","hard":false})" "\n" R"({"pa)");
  // Only the recorded length is read and checked, so an interrupted append does not spoil the
  // records before it.
  EXPECT_EQ(read_journal(paths_)->journal.links, j.links);
  Journal more = r->journal;
  more.links.push_back({"b", "c", false});
  ASSERT_TRUE(save_journal(more, paths_));
  // The stale bytes are longer than the new record, so an exact match shows that the rest was cut
  // off and not just partly overwritten.
  EXPECT_EQ(text_of(paths_.links), first + R"({"path":"b","target":"c","hard":false})" "\n");
  EXPECT_EQ(read_journal(paths_)->journal.links, more.links);
  // Saving without new links leaves the file alone.
  const auto before = fs::last_write_time(paths_.links);
  more.done = true;
  ASSERT_TRUE(save_journal(more, paths_));
  // An equal time shows that the file was not written at all, not merely that it was given the
  // same content.
  EXPECT_EQ(fs::last_write_time(paths_.links), before);
  EXPECT_TRUE(read_journal(paths_)->journal == more);
}

TEST_F(JournalOnDisk, LinksInTheJournalItselfReadAndMoveToTheLinksFile) {
  // As every journal kept its links before they had a file of their own.
  Journal j = journal();
  j.links = {{"a/sym", "../x", false}};
  // Writes the links inside the journal, where save_journal would move them out; the reader has to
  // accept both places.
  ASSERT_TRUE(write_journal(j, paths_));
  EXPECT_FALSE(fs::exists(paths_.links));
  // A links file that no journal relies on is from a write that never completed.
  write_file(paths_.links, std::string("left over"));
  auto r = read_journal(paths_);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(r->journal == j);
  r->journal.links.push_back({"b", "a/sym", true});
  ASSERT_TRUE(save_journal(r->journal, paths_));
  // The link that was read from the journal itself is counted too: nothing was recorded as saved
  // yet, so the first save writes the full list and replaces the leftover text.
  EXPECT_EQ(r->journal.links_file->count, 2u);
  EXPECT_EQ(text_of(paths_.links),
            R"({"path":"a/sym","target":"../x","hard":false})" "\n" R"({"path":"b","target":"a/sym","hard":true})" "\n");
  EXPECT_TRUE(read_journal(paths_)->journal == r->journal);
}

TEST_F(JournalOnDisk, LinksFileMustHoldWhatTheJournalRecords) {
  const std::string mismatch = paths_.links.string() + " does not match its journal";
  Journal j = journal();
  j.links = {{"a/sym", "../x", false}, {"b", "c", false}};
  ASSERT_TRUE(save_journal(j, paths_));
  const std::string good = text_of(paths_.links);
  // Changes only the links file and leaves the journal as it was last written, so the fingerprint
  // stays that of the earlier content.
  const auto read_with = [&](const std::string& links) {
    write_file(paths_.links, links);
    auto r = read_journal(paths_);
    return r ? std::string("(read)") : r.error().chain();
  };
  std::string flipped = good;
  flipped[10] ^= 1;
  EXPECT_EQ(read_with(flipped), mismatch);
  // Lacks just the final line break. The file is one byte shorter than recorded, so it is refused
  // although its records could still be parsed.
  EXPECT_EQ(read_with(good.substr(0, good.size() - 1)), mismatch);
  EXPECT_EQ(read_with(good), "(read)");
  fs::remove(paths_.links);
  auto missing = read_journal(paths_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().chain().starts_with("reading " + paths_.links.string() + ": ")) << missing.error().chain();

  // Records that are well formed and match their fingerprint, but not in the number recorded or
  // with a link outside the output folder.
  const auto saved_as = [&](const std::string& links, uint64_t count) {
    Journal k = journal();
    k.links_file = LinksFile{count, links.size(), util::crc32(bytes_of(links))};
    EXPECT_TRUE(write_journal(k, paths_));
    return read_with(links);
  };
  EXPECT_EQ(saved_as(good, 3), mismatch);
  // Three lines, as recorded, but the last one is not a link: an empty object lacks the required
  // members.
  EXPECT_EQ(saved_as(good + "{}\n", 3), mismatch);
  EXPECT_EQ(saved_as(R"({"path":"../x","target":"y","hard":false})" "\n", 1),
            paths_.journal.string() + " is damaged: it records a link outside the output folder. Nothing was modified");
  // Also puts a matching journal and links file back in place for the step below, which starts
  // from a readable state.
  EXPECT_EQ(saved_as(good, 2), "(read)");

  // The links file is never written through a link.
  ScratchDir other;
  write_file(other / "victim", good);
  fs::remove(paths_.links);
  // The content behind the link matches the fingerprint, so reading succeeds and only the save is
  // left to object. Appending through the link would change a file outside the archive's folder.
  fs::create_symlink(other / "victim", paths_.links);
  Journal k = read_journal(paths_)->journal;
  k.links.push_back({"d", "e", false});
  auto saved = save_journal(k, paths_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), mismatch);
  EXPECT_EQ(text_of(other / "victim"), good);
}

TEST_F(JournalOnDisk, NothingIsWrittenThatWouldNotReadBack) {
  Journal j = journal();
  ASSERT_TRUE(write_journal(j, paths_));
  const std::string before = text_of(paths_.journal);

  // Links that would take the links file past its limit: neither file changes.
  Journal full = j;
  full.links = {{"a", "b", false}, {"c", "d", false}};
  // Claims one link already saved and 10 bytes of room. The record for "c" takes 39 bytes with its
  // line break, so it does not fit. No links file exists at this point, so the limit has to be
  // checked before the file is opened.
  full.links_file = LinksFile{1, kLinksLimit - 10, 0};
  auto refused = save_journal(full, paths_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "the links in this archive need more than 268.4 MB of records in " + paths_.links.string() +
                ", more than can be read back, so the extraction cannot go further. Nothing was cut or released for "
                "them; run restore to end the extraction");
  // The caller's fingerprint is not advanced by a refused save, so it still describes what was
  // recorded before.
  EXPECT_EQ(full.links_file->length, kLinksLimit - 10);
  EXPECT_FALSE(fs::exists(paths_.links));
  EXPECT_EQ(text_of(paths_.journal), before);

  // A journal larger than is read back.
  Journal big = j;
  // 700 names of 100000 bytes make 70,000,000 bytes, the 70.0 MB of the message; the other members
  // add too little to show. Writing such a journal would replace a readable one with one that
  // cannot be used to resume or restore.
  big.case_folders.assign(700, std::string(100000, 'f'));
  auto too_big = write_journal(big, paths_);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().chain(),
            "the journal would take 70.0 MB, more than the 67.1 MB that can be read back, so it was not written");
  EXPECT_EQ(text_of(paths_.journal), before);
  EXPECT_FALSE(fs::exists(paths_.journal.string() + ".tmp"));
}

// A flush of the folder that fails after the rename leaves either content possible: the error
// says so, and the new content is in place.
TEST(AtomicWrite, AFolderFlushThatFailsAfterTheRenameIsMarked) {
  ScratchDir dir;
  const fs::path target = dir / "t.corvexia";
  ASSERT_TRUE(write_file_atomically(target, bytes_of("old")));
  // Makes the flush of the folder report an I/O error. By then the rename has been done, but after
  // a crash the disk could still show the old name entry.
  platform::testing::inject_folder_flush([](const fs::path&) { return EIO; });
  auto r = write_file_atomically(target, bytes_of("new"));
  // Removed before the first ASSERT, so that a failure here does not leave later writes with a
  // failing flush.
  platform::testing::inject_folder_flush({});
  ASSERT_FALSE(r);
  // A caller must not assume the old journal is still the valid one after this error, so it has to
  // be told apart from failures that leave the target untouched.
  EXPECT_TRUE(may_have_replaced(r.error()));
  EXPECT_EQ(r.error().chain(), "replacing " + target.string() + ": Input/output error");
  EXPECT_EQ(text_of(target), "new");
  // Failures before the rename leave the old content for certain.
  fs::create_directories(dir / "b" / "inside");
  auto before = write_file_atomically(dir / "b", bytes_of("x"));
  ASSERT_FALSE(before);
  // The target is a folder with content, so the rename itself fails and the mark must be absent.
  EXPECT_FALSE(may_have_replaced(before.error()));
}

}  // namespace
}  // namespace corvexia::journal

/*
 * Checks how an archive path, its journal, the registry and the bytes on disk become a new,
 * resumed or finishing session, or a refusal that changes no file. Many tests build a World, whose
 * entries come from an in-memory format while the archive, journal and registry are real files in
 * a scratch folder; they start an extraction, edit its journal or files, and open again. An
 * extracting session holds the archive, so it has to be dropped before the next extracting open.
 * Later tests cover leftover work files, undoing a restore, and whole runs on archives made by tar
 * and zip, with some writes refused on purpose.
 */
#include "session/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_internal.h"
#include "archive/stream_point.h"
#include "journal/folders.h"
#include "session/opening.h"
#include "journal/outputs.h"
#include "restore/restore.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "support/fake_format.h"
#include "support/paused_extraction.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "engine/leftovers.h"

namespace corvexia::session {
namespace {

using archive::RelPath;
using engine::ExtractedFile;
using engine::find_foreign_files;
using engine::list_extracted_files;
using engine::measure_partial_file;
using engine::remove_stale_parts;
using corvexia::testing::FakeArchive;
using corvexia::testing::pattern;
using corvexia::testing::read_file;
using corvexia::testing::ScratchDir;
using corvexia::testing::write_file;

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be good after the variable changes.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    // A variable that was not set before is removed rather than set to an empty value, since
    // getenv tells the two apart.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The uses here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Every file below a folder with its bytes (links by their target), to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked folders by default, so a link is recorded once and
  // what lies behind it is not copied into the map. The map is sorted by path, so the order in
  // which the file system lists names does not affect a comparison. Times and permissions are not
  // recorded.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    // Links are tested first because is_regular_file follows them: a link to a file would
    // otherwise be recorded with the bytes of its target, and swapping a file for a link would go
    // unnoticed.
    if (it->is_symlink()) {
      out[rel.string()] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      auto bytes = read_file(it->path());
      out[rel.string()] = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      out[rel.string()] = "folder";
    }
  }
  return out;
}

// An archive file set.zip of 3000 bytes beside a registry of started extractions, read through
// an in-memory format: unit 1000 holds b/c.txt, unit 0 holds a.txt, and the data after the last
// entry (the tail) begins at 2000.
struct World {
  // Declared first because the registry path and the archive path lie inside it, and destroyed
  // last so that both stay usable until then.
  ScratchDir dir;
  ScopedVariable state_home{"XDG_STATE_HOME", (dir / "registry").string()};
  FakeArchive fake;
  std::vector<std::byte> bytes = pattern(3000);

  World() {
    fake.unit(0).file("a.txt", 1000).unit(1000).file("b/c.txt", 1000).tail_start(2000).length(3000);
    write_file(archive_path(), bytes);
    // The hook is global and the lambda refers to this World, so each open reads fake as it is at
    // that moment: entries added later by a test are seen by the next open. The bytes of the file
    // are not parsed, which is why a plain pattern serves as an archive. When a second World is
    // made its format replaces the first one's, so the older World must do its opening before
    // that.
    archive::set_test_format_opener(
        [this](const storage::StoragePtr&, const archive::JournalRecord*,
               const std::optional<std::string>&) -> Result<archive::OpenedFormat> { return fake.opened(); });
  }
  // Clears the hook because the lambda would otherwise point at a destroyed World.
  ~World() { archive::set_test_format_opener({}); }

  fs::path archive_path() const { return dir / "set.zip"; }
  fs::path default_output() const { return dir / "set"; }
  journal::StatePaths state() const { return journal::derive_state_paths(archive_path()); }

  // With extracting set, the returned session holds the archive for as long as it lives, and
  // another extracting open is refused as in use until it is dropped. Listing takes no such hold.
  Result<Session> open(bool extracting, std::optional<fs::path> output = std::nullopt) const {
    return open_session(archive_path(), state(), std::move(output), extracting, std::nullopt, nullptr);
  }

  // Starts a new extraction into the default folder, as a front end does, and lets go of the
  // archive. Returns the first journal.
  journal::Journal start(bool keep = false, std::optional<fs::path> output = std::nullopt) {
    auto session = open(true, output);
    // EXPECT is used because ASSERT returns without a value and so works only in void functions,
    // while this one returns a Journal.
    EXPECT_TRUE(session) << session.error().chain();
    // std::get throws when the session is not a new one, so start is meant for a World that has no
    // journal yet. The session ends with this function, which frees the archive for the next open.
    auto& fresh = std::get<Session::New>(session->value);
    auto journal = start_extraction(*fresh.archive, state(), fresh.output, keep, std::nullopt);
    EXPECT_TRUE(journal) << journal.error().chain();
    return *journal;
  }

  // Opens a session that must be refused with this text and leave every file as it was.
  void expect_refusal(bool extracting, const std::string& text) const {
    // The snapshot covers the whole scratch folder, so the archive, its state files, the registry
    // and the output folder are all compared. A failed ASSERT here ends only this helper, not the
    // test that called it.
    auto before = snapshot(dir.path());
    auto refused = open(extracting);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), text);
    EXPECT_EQ(snapshot(dir.path()), before);
  }

  std::string in_use() const {
    return archive_path().string() + " is in use by another Corvexia run. Nothing was modified";
  }

  void rewrite(const journal::Journal& journal) const {
    // Only the journal on disk changes. The archive file is left alone, so a test can put the two
    // out of step on purpose.
    auto written = journal::write_journal(journal, state());
    ASSERT_TRUE(written) << written.error().chain();
  }

  // The extraction of the first batch (unit 1000) committed: the journal says 1000 bytes are
  // kept, and the archive was cut to them.
  journal::Journal first_batch_committed(bool cut) {
    // Extraction works from the end of the archive towards its start: committing unit 1000 gives
    // up bytes 1000 to 2999, of which the last 1000 are the tail that start already saved. Without
    // the cut, the result is what a run leaves when it stops between writing the journal and
    // shortening the file. No output file is made either way.
    journal::Journal j = start();
    j.committed_len = 1000;
    rewrite(j);
    if (cut) fs::resize_file(archive_path(), 1000);
    return j;
  }
};

std::string kind_of(const Result<Session>& session) {
  if (!session) return session.error().chain();
  // The index follows the order of the alternatives in the session's variant, so these cases have
  // to change with that order. A refusal gives its whole text instead, which lets one table
  // compare outcomes and errors as strings.
  switch (session->value.index()) {
    case 0: return "new";
    case 1: return "resume";
    default: return "finish";
  }
}

// --- the session decision ------------------------------------------------------------------

TEST(SessionDecision, EveryOutcomeAndRefusal) {
  // The output and the expected text are functions because they contain paths of the scratch
  // folder, which exist only once the World of that case does. prepare runs on a fresh World
  // before the open under test.
  struct Case {
    std::string name;
    std::function<void(World&)> prepare;
    bool extracting;
    std::function<std::optional<fs::path>(const World&)> output;
    std::function<std::string(const World&)> expected;
  };
  auto none = [](const World&) -> std::optional<fs::path> { return std::nullopt; };
  auto part = [](const World& w) { return w.archive_path().string(); };
  const std::vector<Case> cases{
      {"no journal: a new extraction", [](World&) {}, true, none, [](const World&) { return "new"; }},
      {"no journal: listing", [](World&) {}, false, none, [](const World&) { return "new"; }},
      {"unfinished journal, registry names its folder: resume",
       [](World& w) { w.first_batch_committed(true); }, true, none, [](const World&) { return "resume"; }},
      {"listing an unfinished extraction", [](World& w) { w.first_batch_committed(true); }, false, none,
       [](const World&) { return "resume"; }},
      {"the folder named again: resume",
       [](World& w) {
         // With the registry gone only the journal names the folder. Naming the same folder in the
         // command makes up for the lost record; the later cases without a record show the refusal
         // when it is not named.
         w.first_batch_committed(true);
         fs::remove_all(w.dir / "registry");
       },
       true, [](const World& w) -> std::optional<fs::path> { return w.default_output(); },
       [](const World&) { return "resume"; }},
      {"done: finish only, archive still there",
       [](World& w) {
         // Nothing was cut here: the archive still has its 3000 bytes, and the done mark alone
         // decides that only finishing is left.
         auto j = w.start();
         j.done = true;
         w.rewrite(j);
       },
       true, none, [](const World&) { return "finish"; }},
      {"archive gone after every entry was extracted: finish only",
       [](World& w) {
         // done says that no entry is still needed from the archive, so its absence is no
         // obstacle. The next case removes the file in the same state but without done, and is
         // refused.
         auto j = w.first_batch_committed(true);
         j.done = true;
         w.rewrite(j);
         fs::remove(w.archive_path());
       },
       true, none, [](const World&) { return "finish"; }},
      {"archive moved before every entry was extracted",
       [](World& w) {
         w.first_batch_committed(true);
         fs::rename(w.archive_path(), w.dir / "moved.zip");
       },
       true, none,
       [part](const World& w) {
         return part(w) +
                " was moved or deleted before its extraction was complete, and the entries not yet extracted are "
                "only in that file. Put it back where it was, then run the command again. Nothing was modified";
       }},
      {"archive gone while kept",
       [](World& w) {
         // A kept archive is not shortened, so no data depends on the journal. That is why this
         // refusal can offer deleting the journal, where the one for an archive being emptied
         // cannot.
         w.start(true);
         fs::remove(w.archive_path());
       },
       true, none,
       [](const World& w) {
         return w.archive_path().string() +
                " was moved or deleted during an extraction that keeps it. Put it back to resume, or delete " +
                w.state().journal.string() + " to discard the progress";
       }},
      {"listing while a restore was interrupted",
       [](World& w) {
         auto j = w.first_batch_committed(true);
         // The list is present but empty: its presence alone marks an interrupted restore. Listing
         // refuses rather than undoing it, because the undo writes to the archive.
         j.restoring = std::vector<journal::RestoringRange>{};
         w.rewrite(j);
       },
       false, none,
       [](const World&) {
         return "a restore of this archive was interrupted. Run restore again to complete it, or run extract to "
                "resume the extraction";
       }},
      {"kept archive one byte shorter",
       [](World& w) {
         w.start(true);
         // A kept archive has to match its recorded 3000 bytes exactly, so one byte less already
         // counts as a change.
         fs::resize_file(w.archive_path(), 2999);
       },
       true, none,
       [part](const World& w) {
         return part(w) +
                " has changed since the extraction started. Put the original archive back to resume, or run restore "
                "to discard the progress";
       }},
      {"archive grew",
       [](World& w) {
         w.first_batch_committed(true);
         // After the first commit a length from 1000 to 3000 can be explained by a cut that did
         // not happen. 3001 is more than the archive had at the start, so the file cannot be the
         // one the journal describes.
         fs::resize_file(w.archive_path(), 3001);
       },
       true, none,
       [part](const World& w) { return part(w) + " has grown since extraction started and will not be modified"; }},
      {"archive shorter than committed",
       [](World& w) {
         w.start();
         // No batch was committed, so the journal still claims 3000 bytes. At 2500, some of the
         // bytes it counts on are gone.
         fs::resize_file(w.archive_path(), 2500);
       },
       true, none,
       [part](const World& w) { return part(w) + " is shorter than Corvexia left it and will not be modified"; }},
      {"resume point in another unit",
       [](World& w) {
         auto j = w.start();
         // The next unit to extract is 1000, as nothing was committed yet, but the point names
         // unit 0. Accepting it would continue a file out of turn.
         j.resume = archive::Resume{.unit = 0, .written = 10, .bit = 80, .crc = 0, .stream = nullptr};
         w.rewrite(j);
       },
       true, none,
       [part](const World& w) {
         return "the journal of " + part(w) +
                " records a partially extracted file that is not the next one in the archive. The archive will "
                "not be modified";
       }},
      {"another folder named",
       [](World& w) { w.first_batch_committed(true); }, true,
       [](const World& w) -> std::optional<fs::path> { return w.dir / "elsewhere"; },
       [](const World& w) {
         return "this archive is already partially extracted to " + w.default_output().string() +
                ". Complete or restore that extraction first";
       }},
      {"the folder named in another case on a case-sensitive file system",
       [](World& w) { w.first_batch_committed(true); }, true,
       [](const World& w) -> std::optional<fs::path> { return w.dir / "SET"; },
       [](const World& w) {
         return "this archive is already partially extracted to " + w.default_output().string() +
                ". Complete or restore that extraction first";
       }},
      {"an empty folder named", [](World& w) { w.first_batch_committed(true); }, true,
       [](const World&) -> std::optional<fs::path> { return fs::path(); },
       [](const World&) { return "cannot make an empty path absolute"; }},
      {"registry names the default folder, which is now a link",
       [](World& w) {
         w.first_batch_committed(true);
         // start writes the state files without creating the output folder, so the name is still
         // free for the link.
         fs::create_directory(w.dir / "target");
         fs::create_directory_symlink(w.dir / "target", w.default_output());
       },
       true, none,
       [](const World& w) {
         return w.default_output().string() +
                " is a link, so files extracted there would land somewhere else. Remove the link, or choose the "
                "destination folder. Nothing was modified";
       }},
      {"no registry record, default folder",
       [](World& w) {
         w.first_batch_committed(true);
         fs::remove_all(w.dir / "registry");
       },
       true, none,
       [](const World& w) {
         const std::string a = w.archive_path().string(), o = w.default_output().string();
         return a + " was partially extracted to " + o +
                ", but this computer has no record of starting that extraction. If you started it, continue it by "
                "naming the folder again: corvexia extract \"" +
                a + "\" -o \"" + o + "\". Nothing was modified";
       }},
      {"no registry record, another folder",
       [](World& w) {
         // The folder chosen here is not the default one, so with the record gone the refusal says
         // it was not chosen on this computer, instead of only that no record of the start exists.
         w.start(false, w.dir / "chosen");
         fs::remove_all(w.dir / "registry");
       },
       true, none,
       [](const World& w) {
         const std::string a = w.archive_path().string(), o = (w.dir / "chosen").string();
         return a + " was partially extracted to " + o +
                ", a folder not chosen on this computer. If you started that extraction, continue it by naming the "
                "folder again: corvexia extract \"" +
                a + "\" -o \"" + o + "\". Nothing was modified";
       }},
      {"default folder is a link, no journal, even for listing",
       [](World& w) { fs::create_directory_symlink(w.dir / "target", w.default_output()); }, false, none,
       [](const World& w) {
         // The target folder is not created in this case, so the link points nowhere and is still
         // refused: the check looks at the link itself, not at what it leads to.
         return w.default_output().string() +
                " is a link, so files extracted there would land somewhere else. Remove the link, or choose the "
                "destination folder. Nothing was modified";
       }},
      {"a named folder may be a link",
       [](World& w) {
         // The same kind of link passes when the user names it, because landing in its target is
         // then what was asked for. Only the default folder, which nobody named, is refused as a
         // link.
         fs::create_directory(w.dir / "target");
         fs::create_directory_symlink(w.dir / "target", w.dir / "named");
       },
       true, [](const World& w) -> std::optional<fs::path> { return w.dir / "named"; },
       [](const World&) { return "new"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own World, so no journal, registry record or hold carries over from the
    // case before.
    World w;
    c.prepare(w);
    auto before = snapshot(w.dir.path());
    auto session = w.open(c.extracting, c.output(w));
    EXPECT_EQ(kind_of(session), c.expected(w));
    // Only refusals are compared with the snapshot. An accepted extracting open may change files,
    // for example by making a cut that an earlier run left undone.
    if (!session) {
      EXPECT_EQ(snapshot(w.dir.path()), before) << "a refusal modified something";
    }
  }
}

TEST(SessionDecision, NewExtractionTakesTheDefaultFolderAndResumeCarriesTheJournal) {
  World w;
  auto fresh = w.open(true);
  ASSERT_TRUE(fresh) << fresh.error().chain();
  EXPECT_EQ(std::get<Session::New>(fresh->value).output, w.default_output());
  // Assigning a failure destroys the session inside the result. Without it, the start inside
  // first_batch_committed would be refused because the archive is still held.
  fresh = Result<Session>(fail("dropped"));  // lets go of the archive

  journal::Journal j = w.first_batch_committed(true);
  auto resumed = w.open(true);
  ASSERT_TRUE(resumed) << resumed.error().chain();
  auto& resume = std::get<Session::Resume>(resumed->value);
  EXPECT_EQ(resume.journal.committed_len, 1000u);
  EXPECT_EQ(resume.journal.output, w.default_output());
  ASSERT_EQ(resume.archive->units.size(), 1u);  // unit 1000 is extracted already
  EXPECT_EQ(resume.archive->units.front().id, 0u);
  // This flag tells the clean-up that files at the destinations may come from this extraction.
  // With it off, list_extracted_files reports nothing, as a later test shows.
  EXPECT_TRUE(resume.archive->own_files_present);
}

TEST(SessionDecision, ArchiveLongerThanCommittedIsCutByExtractionAndLeftAloneByListing) {
  World w;
  w.first_batch_committed(/*cut=*/false);  // the journal was written, the cut never happened

  auto listed = w.open(false);
  ASSERT_TRUE(listed) << listed.error().chain();
  // The file still has 3000 bytes, yet one unit is left: the list follows the committed length in
  // the journal, not the size on disk.
  EXPECT_EQ(std::get<Session::Resume>(listed->value).archive->units.size(), 1u);
  listed = Result<Session>(fail("dropped"));
  EXPECT_EQ(fs::file_size(w.archive_path()), 3000u);

  auto resumed = w.open(true);
  ASSERT_TRUE(resumed) << resumed.error().chain();
  // The cut is made by opening for extraction, before any entry is extracted. The 1000 bytes that
  // stay are then compared with the original pattern.
  EXPECT_EQ(fs::file_size(w.archive_path()), 1000u);
  auto bytes = read_file(w.archive_path());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), w.bytes.begin()));
}

TEST(SessionDecision, ResumePointIsHandedToTheArchive) {
  World w;
  auto j = w.first_batch_committed(true);
  // Unit 0 is the next one once unit 1000 is committed, so this point is accepted. 500 bytes
  // written and bit 4000 agree for stored data, as 500 * 8 = 4000.
  j.resume = archive::Resume{.unit = 0, .written = 500, .bit = 4000, .crc = 7, .stream = nullptr};
  w.rewrite(j);
  auto resumed = w.open(true);
  ASSERT_TRUE(resumed) << resumed.error().chain();
  const auto& archive = *std::get<Session::Resume>(resumed->value).archive;
  ASSERT_TRUE(archive.resume);
  EXPECT_EQ(archive.resume->written, 500u);
  EXPECT_EQ(archive.resume->bit, 4000u);
}

TEST(SessionDecision, AResumePointRefusalComesBeforeTheCut) {
  World w;
  auto j = w.first_batch_committed(/*cut=*/false);
  // Unit 1000 is already committed and the next one is 0, so this point is refused. The file still
  // having 3000 bytes shows that the point is checked before the outstanding cut, which could not
  // be taken back.
  j.resume = archive::Resume{.unit = 1000, .written = 1, .bit = 8, .crc = 0, .stream = nullptr};
  w.rewrite(j);
  auto refused = w.open(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fs::file_size(w.archive_path()), 3000u);
}

TEST(SessionDecision, AReplacedArchiveIsRefusedBeforeAnythingIsCut) {
  // A replaced file under a plausible journal: reopening refuses it before anything is cut.
  World w;
  w.first_batch_committed(/*cut=*/false);
  // The in-memory format now reports a unit at 5000 in a file of 3000 bytes, while the journal
  // still looks right. The cut has to wait until the entries have been read, or a file put in the
  // archive's place would lose its end.
  w.fake.unit(5000).file("beyond.bin", 10);  // data past the end of the file
  auto resumed = w.open(true);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(fs::file_size(w.archive_path()), 3000u);
}

TEST(SessionDecision, AMovedArchiveResumesOnceItIsBack) {
  World w;
  w.first_batch_committed(true);
  fs::rename(w.archive_path(), w.dir / "moved.zip");
  EXPECT_FALSE(w.open(true));
  EXPECT_FALSE(w.open(false));
  // A refusal must leave the journal and the saved tail alone. They are what makes resuming
  // possible once the file is back under its old name.
  EXPECT_TRUE(fs::exists(w.state().journal));
  EXPECT_TRUE(fs::exists(w.state().tail));
  fs::rename(w.dir / "moved.zip", w.archive_path());
  EXPECT_EQ(kind_of(w.open(true)), "resume");
}

TEST(SessionDecision, SecondConcurrentRunIsRefusedAndModifiesNothing) {
  World w;
  // first has to stay alive until the end of the test, as its session is what holds the archive.
  auto first = w.open(true);
  ASSERT_TRUE(first) << first.error().chain();
  w.expect_refusal(true, w.in_use());
}

TEST(SessionDecision, SecondRunDoesNotRepairAnArchiveTheFirstHolds) {
  // The first run holds the archive; the second finds a journal that asks for an undo and a
  // cut, and must do neither.
  World w;
  auto j = w.first_batch_committed(/*cut=*/false);
  // Undoing would write the bytes 1 and 2 at offset 10, and the outstanding cut would shorten the
  // file to 1000. Either change would show in the snapshot that expect_refusal compares.
  j.restoring = std::vector<journal::RestoringRange>{{10, {1, 2}}};
  w.rewrite(j);
  // The hold is taken straight through storage rather than by opening a session, because an
  // extracting open would itself carry out the undo and the cut.
  auto held = storage::open_recorded_parts(j.parts, true);
  ASSERT_TRUE(held) << held.error().chain();

  w.expect_refusal(true, w.in_use());
}

TEST(SessionDecision, FinishingIsRefusedWhileAnotherRunHoldsTheArchive) {
  World w;
  auto j = w.start();
  j.done = true;
  w.rewrite(j);
  auto first = w.open(true);
  ASSERT_TRUE(first) << first.error().chain();
  // A finishing session also holds the archive, although it extracts nothing more, so two runs
  // cannot clean up the same state files at once.
  EXPECT_TRUE(std::get<Session::Finish>(first->value).held);
  w.expect_refusal(true, w.in_use());
  EXPECT_TRUE(w.open(false)) << "inspection takes no hold";
}

// What a run killed inside an atomic write leaves (the temporary files of its journal, tail and
// folders files, and of its registry record) goes with the other state files found without a
// journal, once no run holds the archive; while one does, it stays. A temporary record file that
// names another archive is that archive's.
TEST(StrayState, TemporaryFilesOfAKilledRunGoOnceTheArchiveIsFree) {
  // The temporary record lies at this archive's place in the registry both times. Only the archive
  // named inside it changes, and that name decides whether it is removed.
  for (const bool own_record : {true, false}) {
    SCOPED_TRACE(own_record);
    World w;
    const journal::StatePaths s = w.state();
    const std::vector<fs::path> strays = journal::temporary_files(s);
    const fs::path record_tmp = journal::temporary_path(*journal::outputs::record_path(s.archive));
    const auto record =
        journal::outputs::serialize_record({own_record ? s.archive : w.dir / "other.zip", w.default_output()});
    ASSERT_TRUE(record);
    // There is no journal in this World, so these files are all that a killed run left. Their
    // filler is not meant to be read as a journal or a record.
    for (const auto& p : strays) write_file(p, std::string(100, 't'));
    fs::create_directories(record_tmp.parent_path());
    write_file(record_tmp, *record);
    {
      // The hold ends with this block. While it lasts, the open is refused and every temporary
      // file must stay, since the holder might be the run that is writing them.
      auto held = storage::open_parts({storage::Part{w.archive_path(), 0, 3000}}, true);
      ASSERT_TRUE(held) << held.error().chain();
      EXPECT_FALSE(w.open(true));
      for (const auto& p : strays) EXPECT_TRUE(fs::exists(p)) << p;
      EXPECT_TRUE(fs::exists(record_tmp));
    }
    auto opened = w.open(true);
    ASSERT_TRUE(opened) << opened.error().chain();
    for (const auto& p : strays) EXPECT_FALSE(fs::exists(p)) << p;
    // With the archive free again, the other temporary files go in both rounds, but the record is
    // removed only when it names this archive.
    EXPECT_EQ(fs::exists(record_tmp), !own_record);
  }
}

// Finishing removes the temporary files of the state files with them.
TEST(StrayState, FinishingRemovesTemporaryFilesToo) {
  World w;
  journal::Journal j = w.start();
  const journal::StatePaths s = w.state();
  for (const auto& p : journal::temporary_files(s)) write_file(p, std::string(100, 't'));
  // The deletion is called directly, with no session open, so nothing else can have removed the
  // temporary files checked below.
  auto removed = journal::delete_state_files(s);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_TRUE(removed->empty());
  for (const auto& p : journal::temporary_files(s)) EXPECT_FALSE(fs::exists(p)) << p;
}

// --- reusing an inspection's opening for an extraction ---------------------------------------

TEST(SessionReuse, TheInspectedArchiveBecomesTheExtractionsWithoutReadingItAgain) {
  World w;
  auto viewed = w.open(false);
  ASSERT_TRUE(viewed) << viewed.error().chain();
  // The archive is moved out of the inspection's session, as a front end that showed the contents
  // would do before extracting them.
  archive::ArchivePtr archive = std::move(std::get<Session::New>(viewed->value).archive);
  ASSERT_FALSE(archive->storage->writable());
  // Taken while the inspection still has the file open, so it describes the very file whose
  // entries were read. reuse_for_extraction later compares it with what is at the path.
  const std::optional<PartsSnapshot> parts = snapshot_parts(*archive->storage);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->files.size(), 1u);
  // Kept only to compare addresses: the extraction must get this same object, with its list of
  // entries, and not a newly read one.
  const archive::Archive* read = archive.get();
  // The format is never asked again.
  archive::set_test_format_opener([](const storage::StoragePtr&, const archive::JournalRecord*,
                                     const std::optional<std::string>&) -> Result<archive::OpenedFormat> {
    // From here on, any open that gets as far as reading the format fails with this text, so a
    // hidden second read cannot pass unnoticed.
    return fail("read again");
  });
  // There are three outcomes: a failure, an empty optional that tells the caller to open the
  // archive again, or a session ready for extraction.
  auto reused = reuse_for_extraction(std::move(archive), *parts, w.archive_path(), w.state(), w.dir / "out");
  ASSERT_TRUE(reused) << reused.error().chain();
  ASSERT_TRUE(*reused);
  auto& fresh = std::get<Session::New>((*reused)->value);
  EXPECT_EQ(fresh.archive.get(), read);
  EXPECT_EQ(fresh.output, w.dir / "out");
  // The inspection opened the file for reading only, so reuse has to provide a writable handle and
  // a hold while it keeps the entries already read.
  EXPECT_TRUE(fresh.archive->storage->writable());
  EXPECT_TRUE(fresh.archive->storage->held_part(0));
  // Held like any extraction's archive: a second run is refused.
  w.expect_refusal(true, w.in_use());
  EXPECT_TRUE(start_extraction(*fresh.archive, w.state(), fresh.output, false, std::nullopt))
      << "the extraction starts on the reused archive";
}

TEST(SessionReuse, AnythingChangedSinceTheInspectionMeansOpeningAgain) {
  const struct {
    const char* name;
    std::function<void(World&)> change;
  } cases[] = {
      {"modified", [](World& w) {
         // Size and bytes stay the same and only the modification time moves, by an hour. That
         // alone must be enough to give up the reuse.
         fs::last_write_time(w.archive_path(), fs::last_write_time(w.archive_path()) + std::chrono::hours(1));
       }},
      {"rewritten in place", [](World& w) { write_file(w.archive_path(), w.bytes); }},
      {"replaced", [](World& w) {
         // The new file has the same bytes but takes the path by a rename, so the archive that is
         // still open is no longer the one found at that path.
         write_file(w.dir / "new", w.bytes);
         fs::rename(w.dir / "new", w.archive_path());
       }},
      {"grown", [](World& w) { write_file(w.archive_path(), pattern(3001)); }},
      {"a journal appeared", [](World& w) { w.start(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto viewed = w.open(false);
    ASSERT_TRUE(viewed) << viewed.error().chain();
    archive::ArchivePtr archive = std::move(std::get<Session::New>(viewed->value).archive);
    const std::optional<PartsSnapshot> parts = snapshot_parts(*archive->storage);
    ASSERT_TRUE(parts);
    // Times in whole seconds on some file systems: a rewrite must show in them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(w);
    auto reused = reuse_for_extraction(std::move(archive), *parts, w.archive_path(), w.state(), std::nullopt);
    ASSERT_TRUE(reused) << reused.error().chain();
    // A change is not an error: the empty optional sends the caller back to a normal open, which
    // reads the archive as it is now.
    EXPECT_FALSE(*reused);
    // Nothing is held: the archive opens again.
    if (c.name != std::string("a journal appeared")) EXPECT_TRUE(w.open(true));
  }
}

TEST(SessionOpening, RestoreNamesItsOwnCommandInTheHint) {
  World w;
  auto j = w.first_batch_committed(true);
  // Without the registry record the folder in the journal is not accepted by itself, which brings
  // up the hint. The last argument of the check is the command word that the hint has to repeat.
  fs::remove_all(w.dir / "registry");
  auto refused = check_output_folder(j, w.archive_path(), std::nullopt, "restore");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("corvexia restore \"" + w.archive_path().string() + "\" -o"),
            std::string::npos);
  EXPECT_TRUE(check_output_folder(j, w.archive_path(), w.default_output(), "restore"));
}

TEST(SessionOpening, ResolvesToTheFirstVolumeAndItsStateFiles) {
  ScratchDir dir;
  // x does not exist, so the two dots are resolved in the text of the path. Any volume leads to
  // the first one, so the journal has the same name whichever volume the user picks.
  auto resolved = resolve_archive(dir / "x" / ".." / "set.7z.003");
  ASSERT_TRUE(resolved) << resolved.error().chain();
  EXPECT_EQ(resolved->archive, dir / "set.7z.001");
  EXPECT_EQ(resolved->state.journal, dir / "set.7z.001.corvexia");

  auto empty = resolve_archive("");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().chain().find("cannot make an empty path absolute"), std::string::npos);
}

TEST(SessionOpening, DescribesOneAndManyParts) {
  World w;
  auto session = w.open(false);
  ASSERT_TRUE(session) << session.error().chain();
  EXPECT_EQ(describe_archive(*std::get<Session::New>(session->value).archive), "set.zip");

  // One more part is a part, several are parts.
  for (const auto& [count, described] : {std::pair{2, "big.7z.001 (+1 more part)"},
                                         std::pair{4, "big.7z.001 (+3 more parts)"}}) {
    archive::Archive many;
    std::vector<storage::Part> parts;
    for (int i = 1; i <= count; ++i) parts.push_back({w.dir / ("big.7z.00" + std::to_string(i)), 0, 1});
    // The parts name files that do not exist and the handle is empty, since the description needs
    // only the first name and the number of parts. Of 4 parts one is named, which leaves "+3 more
    // parts".
    many.storage = std::make_shared<storage::Storage>(parts, platform::File{}, false);
    EXPECT_EQ(describe_archive(many), described) << count;
  }
}

// --- undoing an interrupted restore ----------------------------------------------------------

TEST(UndoRestore, PutsTheArchiveBackByteForByteAndRepeatsSafely) {
  World w;
  journal::Journal j = w.first_batch_committed(true);
  const std::vector<std::byte> extracted_state = read_file(w.archive_path());
  ASSERT_EQ(extracted_state.size(), 1000u);

  // The interrupted restore: it saved the bytes it patches, wrote the journal, patched them and
  // appended part of a new index at committed_len.
  auto saved = [&](size_t from, size_t n) {
    // Reads from the copy of the file taken before the damage, as a restore saves the bytes it is
    // about to overwrite.
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(extracted_state[from + i]));
    return out;
  };
  // Three shapes of range: one well inside, an empty one at 990 that has nothing to put back, and
  // one at 996 whose 4 bytes end exactly at the committed length of 1000.
  j.restoring = std::vector<journal::RestoringRange>{{20, saved(20, 4)}, {990, {}}, {996, saved(996, 4)}};
  w.rewrite(j);
  {
    // What the killed restore left: the 1000 bytes with 4 overwritten at offset 20 and 4 at offset
    // 996, then 400 bytes of a new index. The undo has to put back the 8 saved bytes and cut the
    // file to 1000.
    std::vector<std::byte> damaged(1400, std::byte{0xAB});
    std::copy(extracted_state.begin(), extracted_state.end(), damaged.begin());
    std::fill_n(damaged.begin() + 20, 4, std::byte{0xEE});
    std::fill_n(damaged.begin() + 996, 4, std::byte{0xEE});
    write_file(w.archive_path(), damaged);
  }

  // An undo whose journal write is still to come is repeated with the same result.
  journal::Journal copy = j;
  // The undo clears the list in the journal it is given, so it works on a copy. j keeps its list
  // and is written back below to imitate a crash before the journal was saved.
  auto undone = journal::undo_restore(copy, w.state());
  ASSERT_TRUE(undone) << undone.error().chain();
  EXPECT_FALSE(copy.restoring);
  EXPECT_EQ(read_file(w.archive_path()), extracted_state);
  w.rewrite(j);  // as if the first undo was interrupted before its journal write

  auto resumed = w.open(true);
  ASSERT_TRUE(resumed) << resumed.error().chain();
  // Opening for extraction carries out the undo by itself. It runs on an archive that was already
  // put back, and must not change it a second time.
  EXPECT_FALSE(std::get<Session::Resume>(resumed->value).journal.restoring);
  resumed = Result<Session>(fail("dropped"));
  EXPECT_EQ(read_file(w.archive_path()), extracted_state);

  // Read again from disk, because a mark cleared only in memory would make every later open undo
  // the restore once more.
  auto reread = journal::read_journal(w.state());
  ASSERT_TRUE(reread) << reread.error().chain();
  EXPECT_FALSE(reread->journal.restoring);
}

TEST(UndoRestore, AnArchiveShorterThanCommittedIsNotWritten) {
  World w;
  journal::Journal j = w.first_batch_committed(true);
  j.restoring = std::vector<journal::RestoringRange>{{10, {1, 2, 3}}};
  w.rewrite(j);
  // The saved bytes at offset 10 would still fit in 900 bytes, but the file is shorter than the
  // committed 1000. The length is checked before anything is put back, so the snapshot stays
  // equal.
  fs::resize_file(w.archive_path(), 900);
  w.expect_refusal(true, w.archive_path().string() + " is shorter than Corvexia left it and will not be modified");
}

TEST(UndoRestore, WithoutRestoringNothingIsOpened) {
  journal::Journal j;
  // The recorded part does not exist, so success shows that the call returns before opening it
  // when no restore is marked.
  j.parts = {{"/nonexistent/archive.zip", 10}};
  auto undone = journal::undo_restore(j, journal::derive_state_paths("/nonexistent/archive.zip"));
  EXPECT_TRUE(undone) << undone.error().chain();
}

TEST(UndoRestore, AnEmptyListOnlyCutsBack) {
  World w;
  journal::Journal j = w.first_batch_committed(true);
  auto expected = read_file(w.archive_path());
  j.restoring = std::vector<journal::RestoringRange>{};
  w.rewrite(j);
  // Growing the file adds 200 bytes after the committed 1000, like the start of a new index. With
  // no saved bytes to put back, the cut is the whole undo.
  fs::resize_file(w.archive_path(), 1200);
  auto undone = journal::undo_restore(j, w.state());
  ASSERT_TRUE(undone) << undone.error().chain();
  EXPECT_EQ(read_file(w.archive_path()), expected);
}

// --- output folder derivation ----------------------------------------------------------------

TEST(OutputFolder, DerivedFromTheArchiveName) {
  // Known endings go, whatever their case, and so do volume numbers such as .part01.rar or .001.
  // Where the ending is not one of these, or what is left is empty or only dots and spaces, the
  // whole name gets -extracted instead. The folder therefore cannot have the same name as the
  // archive.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Photos.ZIP", "Photos"},       {"backup.7z.001", "backup"},  {"backup.7z", "backup"},
      {"movie.part01.rar", "movie"},  {"movie.part.rar", "movie.part"}, {"data.001", "data"},
      {"logs.tar.gz", "logs"},        {"notes.gz", "notes.gz-extracted"}, {".zip", ".zip-extracted"},
      {"a.tgz", "a"},                 {"a.TXZ", "a"},               {"b.tar.xz", "b"},
      {"setup.exe", "setup"},         {"x.rar", "x"},               {".part1.rar", "-extracted"},
      {"..zip", "..zip-extracted"},   {". .7z", ". .7z-extracted"}, {"v.01", "v.01-extracted"},
      {"plain", "plain-extracted"},   {"Ünïcode.Zip", "Ünïcode"},
  };
  for (const auto& [name, folder] : cases) {
    SCOPED_TRACE(name);
    // The value -extracted in the table is short for the full archive name with that ending, so
    // the row for .part1.rar expects .part1.rar-extracted.
    std::string expected = folder == "-extracted" ? name + folder : folder;
    EXPECT_EQ(derive_output_folder(fs::path("/data") / name), fs::path("/data") / expected);
  }
}

// --- destination checks ----------------------------------------------------------------------

TEST(Destinations, RefusalsBeforeAnythingIsModified) {
  struct Case {
    std::string name;
    std::function<void(World&, const fs::path& out)> prepare;
    std::function<std::string(const World&, const fs::path& out)> expected;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"missing output folder", [](World&, const fs::path&) {}, [](const World&, const fs::path&) { return ""; }},
      {"existing work file",
       [](World&, const fs::path& out) {
         fs::create_directories(out);
         write_file(out / "a.txt.corvexia-part", std::string("x"));
       },
       [](const World&, const fs::path& out) {
         return (out / "a.txt.corvexia-part").string() +
                " already exists. Corvexia first writes 'a.txt' under that name and does not replace a file it did "
                "not create. Move it or choose another destination. Nothing was modified";
       }},
      {"existing file under the entry's own name is left to the replace plan",
       [](World&, const fs::path& out) {
         // Opening lets this pass because whether existing files may be replaced is decided later,
         // by start_extraction and the policy it is given.
         fs::create_directories(out);
         write_file(out / "a.txt", std::string("x"));
       },
       [](const World&, const fs::path&) { return ""; }},
      {"a folder where a file goes",
       [](World&, const fs::path& out) { fs::create_directories(out / "a.txt"); },
       [](const World&, const fs::path& out) {
         return (out / "a.txt").string() +
                " is a folder, but the archive has a file at that location. Move the folder or choose another "
                "destination";
       }},
      {"a file where a folder goes",
       [](World&, const fs::path& out) {
         // The archive lists only b/c.txt, so the folder b is needed without being an entry
         // itself. A file in its place still blocks the extraction.
         fs::create_directories(out);
         write_file(out / "b", std::string("x"));
       },
       [](const World&, const fs::path& out) {
         return (out / "b").string() + " is a file, but the archive requires a folder at that location";
       }},
      {"a link on the way",
       [](World& w, const fs::path& out) {
         fs::create_directories(out);
         // The link leads to a real folder, so writing through it would work and put c.txt outside
         // the chosen destination.
         fs::create_directory(w.dir / "elsewhere");
         fs::create_directory_symlink(w.dir / "elsewhere", out / "b");
       },
       [](const World&, const fs::path& out) {
         return (out / "b").string() + " is a link, and 'b/c.txt' would be extracted through it. Nothing was modified";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const fs::path out = w.dir / "out";
    c.prepare(w, out);
    auto before = snapshot(w.dir.path());
    auto session = w.open(true, out);
    const std::string expected = c.expected(w, out);
    if (expected.empty()) {
      EXPECT_TRUE(session) << session.error().chain();
    } else {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().chain(), expected);
    }
    // This holds for the accepted cases too: opening a new extraction checks the destination but
    // does not create the folder or any state file.
    EXPECT_EQ(snapshot(w.dir.path()), before);
  }
}

TEST(Destinations, EntriesOntoTheArchivesOwnFiles) {
  // The names differ from the real ones in case as well, so the comparison has to ignore case even
  // where the file system would keep both files. They stand for the archive, its saved tail and
  // the temporary file of its journal.
  for (const std::string entry : {"SET.ZIP", "set.zip.corvexia-tail", "Set.Zip.CORVEXIA.tmp"}) {
    SCOPED_TRACE(entry);
    World w;
    w.fake.unit(2000).file(entry, 1);
    auto refused = w.open(true, w.dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "'" + entry + "' would be extracted onto " + (w.dir / entry).string() +
                                           ", one of the archive's own files. Choose another destination. Nothing "
                                           "was modified");
    EXPECT_TRUE(w.open(true, w.dir / "other")) << "another folder holds none of the archive's files";
  }
  World w;
  // Without the archive's name in front this is an ordinary file name, so an entry with it may be
  // extracted beside the archive.
  w.fake.unit(2000).file(".corvexia-tail", 1);
  EXPECT_TRUE(w.open(true, w.dir.path()));
}

TEST(Destinations, PathLengthLimit) {
  World w;
  const fs::path out = w.dir / "o";
  // The longest name the engine makes: out/.corvexia-replaced/<entry>.
  const size_t room = kMaxPathBytes - (out.native().size() + 1 + std::string(".corvexia-replaced").size() + 1);
  // Folder names of 200 bytes stay below the limit for a single name, so only the length of the
  // whole path is at stake. fits fills the room exactly and over is one byte longer.
  std::string deep;
  while (deep.size() + 201 <= room) deep += std::string(200, 'd') + "/";
  const std::string fits = deep + std::string(room - deep.size(), 'f');
  const std::string over = fits + "g";
  {
    w.fake.unit(2000).file(fits, 1);
    auto ok = w.open(true, out);
    EXPECT_TRUE(ok) << ok.error().chain();
  }
  World w2;
  w2.fake.unit(2000).file(over, 1);
  // The length was worked out from the first World's folder, so this case counts on the second
  // scratch path being no shorter than the first.
  auto refused = w2.open(true, w2.dir / "o");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "'" + over + "' cannot be created in " + (w2.dir / "o").string() +
                ": the full path would be longer than this system allows. The archive was not modified. Extract to "
                "a folder with a shorter path");
  // Listing and testing create nothing, so they refuse no path for its length.
  EXPECT_TRUE(w2.open(false, w2.dir / "o"));
}

// Names of up to 255 bytes are extracted (a work name of their own keeps within that); a longer
// one is refused by an extraction only.
TEST(Destinations, NameLengthLimit) {
  const std::string cjk = "\xE6\xBC\xA2";  // one character of 3 bytes
  std::string cjk85;
  // 85 characters of 3 bytes make 255 bytes, exactly the limit. Names are measured in bytes, so
  // 255 such characters would be far too long.
  for (int i = 0; i < 85; ++i) cjk85 += cjk;
  // The work suffix .corvexia-part has 14 bytes, so 241 is the longest name that can take it: 241
  // + 14 = 255. The longer names here are accepted only because their work name is shortened.
  for (const std::string& name : {std::string(241, 'n'), std::string(250, 'n'), std::string(255, 'n'), cjk85}) {
    World w;
    w.fake.unit(2000).file("dir/" + name, 1);
    auto ok = w.open(true, w.dir / "o");
    EXPECT_TRUE(ok) << name.size() << ": " << ok.error().chain();
  }
  World w;
  const std::string over = "dir/" + std::string(256, 'n');
  w.fake.unit(2000).file(over, 1);
  auto refused = w.open(true, w.dir / "o");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "'" + over +
                                         "' cannot be created at this location: the name is longer than this system "
                                         "allows. The archive was not modified");
  // The same entry may be listed, as listing creates no file that would need the name.
  EXPECT_TRUE(w.open(false, w.dir / "o"));
}

// --- start of a new extraction ---------------------------------------------------------------

// Opens the archive as a new extraction into `out` and starts it.
Result<journal::Journal> start_into(World& w, const fs::path& out, bool keep,
                                    const std::optional<ReplacePolicy>& policy = std::nullopt) {
  // Failures are returned rather than reported, so a test can look at the refusal of either step.
  // The session ends on return and frees the archive, so a test may start or open it again
  // afterwards.
  auto session = w.open(true, out);
  if (!session) return fail(session.error());
  auto& fresh = std::get<Session::New>(session->value);
  return start_extraction(*fresh.archive, w.state(), fresh.output, keep, policy);
}

TEST(StartExtraction, WritesTheStateFilesOfTheArchive) {
  World w;
  const fs::path out = w.dir / "out";
  auto j = start_into(w, out, false);
  ASSERT_TRUE(j) << j.error().chain();
  // The version depends on what the journal has to record: 3 for this plain one, and in the tests
  // below 4 when the archive is kept, 6 with a replace record and 8 with folder records.
  EXPECT_EQ(j->version, 3u);
  EXPECT_EQ(j->format, "zip");
  EXPECT_EQ(j->parts, (std::vector<storage::PartRecord>{{w.archive_path(), 3000}}));
  // The tail from 2000 on is saved in a file of its own before anything is cut. The committed
  // length is still the full 3000, as no batch was finished, and the total of 2000 is the sum of
  // the two entries.
  EXPECT_EQ(j->tail_start, 2000u);
  EXPECT_EQ(j->committed_len, 3000u);
  EXPECT_EQ(j->total_size, 2000u);
  EXPECT_EQ(j->output, out);
  EXPECT_FALSE(j->folders);
  EXPECT_EQ(read_file(w.state().tail), std::vector<std::byte>(w.bytes.begin() + 2000, w.bytes.end()));
  EXPECT_FALSE(fs::exists(w.state().folders));

  auto reread = journal::read_journal(w.state());
  ASSERT_TRUE(reread) << reread.error().chain();
  // Comparing the whole journal after reading it back catches any field that is set in memory but
  // lost when it is written.
  EXPECT_EQ(reread->journal, *j);
  auto record = journal::outputs::read_record(w.archive_path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->second.output, out);
}

TEST(StartExtraction, ExistingFilesNeedAPolicy) {
  const std::string tail =
      ". Existing files are only replaced when that is requested. Move the files or choose another destination. "
      "Nothing was modified";
  for (int existing = 1; existing <= 3; ++existing) {
    SCOPED_TRACE(existing);
    World w;
    w.fake.unit(1500).file("d.txt", 10);
    const fs::path out = w.dir / "out";
    fs::create_directories(out / "b");
    // Extraction order: d.txt (unit 1500) first, then b/c.txt, then a.txt.
    const std::vector<std::string> names{"d.txt", "b/c.txt", "a.txt"};
    // The files are made in extraction order, so d.txt is the one named in every round and the
    // rest are only counted. The rounds cover the three wordings: no other file, 1 other file, 2
    // other files.
    for (int i = 0; i < existing; ++i) write_file(out / names[i], std::string("mine"));
    auto before = snapshot(w.dir.path());
    auto refused = start_into(w, out, false);
    ASSERT_FALSE(refused);
    const std::string first = (out / "d.txt").string();
    const std::string expected = existing == 1   ? first + " already exists"
                                 : existing == 2 ? first + " and 1 other file already exist"
                                                 : first + " and 2 other files already exist";
    EXPECT_EQ(refused.error().chain(), expected + tail);
    EXPECT_EQ(snapshot(w.dir.path()), before);
  }
}

TEST(StartExtraction, PolicyBecomesTheReplaceRecord) {
  World w;
  const fs::path out = w.dir / "out";
  fs::create_directories(out / "b");
  write_file(out / "a.txt", std::string("mine"));
  write_file(out / "b/c.txt", std::string("mine"));
  // The two lists of the policy stay apart in the journal. The path not/in/plan belongs to no
  // entry and is left out of the record.
  ReplacePolicy policy{{RelPath::parse("a.txt"), RelPath::parse("not/in/plan")}, {RelPath::parse("b/c.txt")}};
  auto j = start_into(w, out, false, policy);
  ASSERT_TRUE(j) << j.error().chain();
  EXPECT_EQ(j->replace, (journal::Replace{false, {"a.txt"}, {"b/c.txt"}}));
  EXPECT_EQ(j->version, 6u);

  // With the same policy but no file in the way there is nothing to record, so the journal stays
  // at the plain version.
  World empty_plan;
  auto k = start_into(empty_plan, empty_plan.dir / "out", false, policy);
  ASSERT_TRUE(k) << k.error().chain();
  EXPECT_FALSE(k->replace);
  EXPECT_EQ(k->version, 3u);
}

TEST(StartExtraction, InPlaceRefusalsUnlessTheArchiveIsKept) {
  {
    World w;
    w.fake.refusal("this RAR archive is solid");
    auto refused = start_into(w, w.dir / "out", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "this RAR archive is solid. It can be extracted while keeping the archive");
    EXPECT_FALSE(fs::exists(w.state().journal));
    World kept;
    kept.fake.refusal("this RAR archive is solid");
    // The refusal concerns only emptying the archive while extracting it. With keep set it no
    // longer applies, and the same kind of archive starts.
    auto j = start_into(kept, kept.dir / "out", true);
    ASSERT_TRUE(j) << j.error().chain();
    EXPECT_TRUE(j->keep);
    EXPECT_EQ(j->version, 4u);
  }
  {
    World w;
    // Both names belong to one file, so cutting the archive would shorten second-name.zip as well.
    fs::create_hard_link(w.archive_path(), w.dir / "second-name.zip");
    auto refused = start_into(w, w.dir / "out", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(),
              w.archive_path().string() +
                  " has another hard link, which extracting in place would empty as well. It can be extracted while "
                  "keeping the archive");
    // The same World can be used again because the refused start left no journal; otherwise this
    // open would give a resume and start_into expects a new session.
    EXPECT_TRUE(start_into(w, w.dir / "out", true));
  }
}

TEST(StartExtraction, FolderRecordsForFoldersThisExtractionCreates) {
  World w;
  // File times count in steps of 100 nanoseconds, so 2500000 of them are a quarter of a second.
  const archive::FileTime quarter_before_1970 = archive::kUnixEpochAsFileTime - 2500000;
  // 1000 seconds after 1970 and 5 steps more, which is 5 * 100 = 500 nanoseconds: the {1000, 500}
  // expected below.
  const archive::FileTime later = archive::kUnixEpochAsFileTime + 10000000ULL * 1000 + 5;
  // Units are visited by ascending id: unit 1700 comes after unit 1600.
  w.fake.unit(1700).folder("f").modified(later).folder("exists").modified(later);
  w.fake.unit(1600).folder("f").modified(quarter_before_1970).mode(0750).folder("g").folder("h").mode(0700);
  const fs::path out = w.dir / "out";
  fs::create_directories(out / "exists");
  auto j = start_into(w, out, false);
  ASSERT_TRUE(j) << j.error().chain();
  ASSERT_TRUE(j->folders);
  EXPECT_EQ(j->version, 8u);
  // Four folders are named but two are recorded: exists was there before, and g has neither a time
  // nor a mode to apply. For f the entry in unit 1700 wins as a whole, so the mode 0750 of the
  // earlier one is dropped rather than merged.
  EXPECT_EQ(j->folders->count, 2u);
  auto records = journal::folders::read_folders(w.state().folders, j->folders->count, j->folders->crc);
  ASSERT_TRUE(records) << records.error().chain();
  const std::vector<journal::folders::Folder> expected{
      {"f", std::nullopt, journal::folders::FolderTime{1000, 500}},  // the first entry's place, the last one's values
      {"h", 0700, std::nullopt},
  };
  EXPECT_EQ(*records, expected);

  World w2;
  w2.fake.unit(1600).folder("old").modified(quarter_before_1970);
  auto k = start_into(w2, w2.dir / "out", false);
  ASSERT_TRUE(k) << k.error().chain();
  auto old = journal::folders::read_folders(w2.state().folders, 1, k->folders->crc);
  ASSERT_TRUE(old) << old.error().chain();
  // A quarter of a second before 1970 is stored as second -1 plus 750000000 nanoseconds. The
  // seconds are rounded down so that the nanoseconds stay positive.
  EXPECT_EQ(old->front().mtime, (journal::folders::FolderTime{-1, 750000000}));
}

TEST(StartExtraction, ANameThatCannotBeRecordedLeavesNothingBehind) {
  World w;
  auto before = snapshot(w.dir.path());
  // The byte 0xFF does not occur in valid UTF-8, so the folder's name cannot be recorded. The
  // refusal must leave no tail, no journal and no registry record, whichever of them was due
  // first.
  auto refused = start_into(w, w.dir / "bad\xff", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(snapshot(w.dir.path()), before);
  EXPECT_FALSE(fs::exists(w.dir / "registry"));
}

TEST(Destinations, ExistingDestinationsForTheReplacePlan) {
  ScratchDir dir;
  FakeArchive fake;
  fake.unit(0).folder("d").file("d/real-folder", 1).file("d/file", 1).file("d/missing", 1).file("d/link", 1);
  auto archive = fake.archive();
  fs::create_directories(dir / "d/real-folder");
  write_file(dir / "d/file", std::string("x"));
  // The link leads nowhere but still occupies the name, so it has to be reported. Only the folder
  // standing where a file goes is passed over, as replacing does not apply to it and
  // check_destinations refuses it.
  fs::create_symlink("nowhere", dir / "d/link");
  const auto& entries = archive->units.front().entries;
  // Passed by reference: each call goes on after the entry it returned last, and the null at the
  // end leaves position at the number of entries. Starting anywhere but 0 would skip entries.
  size_t position = 0;
  std::vector<std::string> found;
  while (const archive::Entry* e = find_existing_destination(dir.path(), entries, position)) found.push_back(e->path.str());
  EXPECT_EQ(found, (std::vector<std::string>{"d/file", "d/link"}));
  EXPECT_EQ(position, entries.size());
}

// --- a real archive --------------------------------------------------------------------------

struct MadeArchive {
  std::string name;
  std::string format;
  std::string command;  // run in the source folder with the archive path appended
};

class SessionOnARealArchive : public ::testing::TestWithParam<MadeArchive> {};

TEST_P(SessionOnARealArchive, NewResumeCutAndFinish) {
  const MadeArchive& made = GetParam();
  ScratchDir dir;
  ScopedVariable state_home("XDG_STATE_HOME", (dir / "registry").string());
  fs::create_directories(dir / "src/docs");
  write_file(dir / "src/docs/one.bin", pattern(3000, 1));
  write_file(dir / "src/docs/two.bin", pattern(5000, 2));
  write_file(dir / "src/three.bin", pattern(7000, 3));
  const fs::path tar = dir / made.name;
  ASSERT_EQ(std::system(("cd '" + (dir / "src").string() + "' && " + made.command + " '" + tar.string() + "' docs three.bin")
                            .c_str()),
            0);
  const auto original_size = fs::file_size(tar);

  auto resolved = resolve_archive(tar);
  ASSERT_TRUE(resolved) << resolved.error().chain();
  auto open = [&](bool extracting) {
    return open_session(resolved->archive, resolved->state, std::nullopt, extracting, std::nullopt, nullptr);
  };

  journal::Journal j;
  size_t units = 0;
  {
    auto fresh = open(true);
    // An archive kind that is not supported here skips the test instead of failing it; any other
    // failure is reported by the next line.
    if (!fresh && fresh.error().has<Unsupported>()) GTEST_SKIP() << fresh.error().chain();
    ASSERT_TRUE(fresh) << fresh.error().chain();
    auto& created = std::get<Session::New>(fresh->value);
    EXPECT_EQ(created.output, dir / "set");  // set.tar and set.zip alike
    units = created.archive->units.size();
    // One unit is committed below and at least one must remain, or there would be nothing left to
    // resume.
    ASSERT_GE(units, 2u);
    auto started = start_extraction(*created.archive, resolved->state, created.output, false, std::nullopt);
    ASSERT_TRUE(started) << started.error().chain();
    j = *started;
    EXPECT_EQ(j.format, made.format);
    // The first batch (the archive's last entry) was committed; the cut did not happen.
    j.committed_len = created.archive->units.front().id;
    ASSERT_TRUE(journal::write_journal(j, resolved->state));
  }

  {
    // Each open has a block of its own so that its session is gone before the next one. The
    // listing leaves the size alone and the extracting open after it makes the cut.
    auto listed = open(false);
    ASSERT_TRUE(listed) << listed.error().chain();
    EXPECT_EQ(std::get<Session::Resume>(listed->value).archive->units.size(), units - 1);
  }
  EXPECT_EQ(fs::file_size(tar), original_size);

  {
    auto resumed = open(true);
    ASSERT_TRUE(resumed) << resumed.error().chain();
    EXPECT_EQ(std::get<Session::Resume>(resumed->value).archive->units.size(), units - 1);
  }
  EXPECT_EQ(fs::file_size(tar), j.committed_len);

  // Nothing was really extracted. The test only marks the journal as done to show that the
  // remaining bytes of the archive no longer matter for the decision.
  j.done = true;
  ASSERT_TRUE(journal::write_journal(j, resolved->state));
  auto finishing = open(true);
  ASSERT_TRUE(finishing) << finishing.error().chain();
  EXPECT_EQ(finishing->value.index(), 2u);
}

INSTANTIATE_TEST_SUITE_P(MadeByTools, SessionOnARealArchive,
                         ::testing::Values(MadeArchive{"set.tar", "tar", "tar -cf"},
                                           MadeArchive{"set.zip", "zip", "zip -qr -X"}),
                         [](const auto& info) { return info.param.format; });

// --- leftover work files ---------------------------------------------------------------------

struct Leftovers {
  ScratchDir dir;
  fs::path out = dir / "out";
  archive::ArchivePtr archive;

  // The journal was last written now: the files put afterwards are this extraction's leftovers
  // when their sizes and times agree with the entries.
  explicit Leftovers(FakeArchive& fake) {
    archive = fake.archive();
    archive->own_files_present = true;
    // Taken before the test puts any file, so those files count as written after the journal.
    // Setting it later would make them look like files that were there already.
    archive->committed_at_ns = now_ns();
    fs::create_directories(out / "data");
  }
  void put(const std::string& rel, size_t size) { write_file(out / rel, std::vector<std::byte>(size)); }
  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

TEST(LeftoverWorkFiles, MeasuredAndRemoved) {
  FakeArchive fake;
  fake.unit(100).file("data/big.bin", 50000).unit(0).file("data/zero", 0).file("data/one", 1).file("data/eight", 8192).folder("data");
  Leftovers l(fake);
  l.put("data/zero", 0);
  l.put("data/one.corvexia-part", 1);
  l.put("data/eight", 8192);
  l.put("data/eight.corvexia-part", 4097);

  // The second value is the space a file takes in blocks of 4096 bytes: 0 stays 0, 1 becomes 4096,
  // 8192 stays, and 4097 becomes 8192. An entry can have a finished file and a work file at once,
  // as data/eight does, and both are listed.
  const std::vector<ExtractedFile> expected{{l.out / "data/zero", 0},
                                            {l.out / "data/one.corvexia-part", 4096},
                                            {l.out / "data/eight", 8192},
                                            {l.out / "data/eight.corvexia-part", 8192}};
  EXPECT_EQ(list_extracted_files(*l.archive, l.out), expected);

  // Continuing inside data/big.bin: its work file stays and only its bytes beyond `written` count.
  l.put("data/big.bin.corvexia-part", 10000);
  l.archive->resume = archive::Resume{.unit = 100, .written = 5000, .bit = 0, .crc = 0, .stream = nullptr};
  // The work file of 10000 bytes takes 12288, and the 5000 bytes to keep take 8192, so 4096 bytes
  // are counted. With 9000 written both round up to 12288 and nothing is left over.
  EXPECT_EQ(measure_partial_file(*l.archive, l.out), 12288u - 8192u);
  l.archive->resume->written = 9000;
  EXPECT_EQ(measure_partial_file(*l.archive, l.out), 0u);
  EXPECT_EQ(list_extracted_files(*l.archive, l.out), expected);

  auto removed = remove_stale_parts(*l.archive, l.out);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_TRUE(list_extracted_files(*l.archive, l.out).empty());
  // The file named by the resume point must survive the clean-up, because the extraction continues
  // inside it.
  EXPECT_TRUE(fs::exists(l.out / "data/big.bin.corvexia-part"));
}

// A name too long to take the work suffix has a shorter work name: a leftover under it is listed
// and removed like any other, and blocks a new extraction until it is moved.
TEST(LeftoverWorkFiles, ShortWorkNamesOfLongNamesAreRecognised) {
  // 250 bytes and the 14 of the suffix would make 264, over the limit of 255, so work_path has to
  // give a different name.
  const std::string name(250, 'l');
  const std::string work = engine::work_path(fs::path("data") / name).string();
  ASSERT_NE(work, "data/" + name + ".corvexia-part");
  FakeArchive fake;
  fake.unit(0).file("data/" + name, 1);
  Leftovers l(fake);
  l.put(work, 1);
  EXPECT_EQ(list_extracted_files(*l.archive, l.out), (std::vector<ExtractedFile>{{l.out / work, 4096}}));
  // The same file is judged in two ways: a resumed extraction owns it and may remove it, while for
  // a new one it is a file that must not be overwritten.
  auto refused = check_destinations(*l.archive, l.out);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().chain().starts_with((l.out / work).string() + " already exists.")) << refused.error().chain();
  ASSERT_TRUE(remove_stale_parts(*l.archive, l.out));
  EXPECT_FALSE(fs::exists(l.out / work));
}

// A point inside a compressed tar lies in a file that the reopened list no longer holds: every
// listed entry's leftovers go, the point's file stays and is the one measured.
TEST(LeftoverWorkFiles, AStreamPointKeepsOnlyItsOwnFile) {
  FakeArchive fake;
  fake.unit(0).file("data/next", 200).file("data/last", 1);
  Leftovers l(fake);
  l.put("data/next.corvexia-part", 100);
  l.put("data/last", 1);
  l.put("data/big.bin.corvexia-part", 10000);
  auto point = std::make_shared<archive::StreamPoint>();
  point->at.tag = archive::TarAt::File;
  point->at.path = "data/big.bin";
  point->at.size = 50000;
  // The point names unit 0, which is also the unit of the listed entries. Because it has a stream,
  // the path inside the stream decides which file is kept, so data/next loses its work file.
  l.archive->resume = archive::Resume{.unit = 0, .written = 5000, .bit = 0, .crc = 0, .stream = point};
  EXPECT_EQ(list_extracted_files(*l.archive, l.out),
            (std::vector<ExtractedFile>{{l.out / "data/next.corvexia-part", 4096}, {l.out / "data/last", 4096}}));
  EXPECT_EQ(measure_partial_file(*l.archive, l.out), 12288u - 8192u);
  ASSERT_TRUE(remove_stale_parts(*l.archive, l.out));
  EXPECT_FALSE(fs::exists(l.out / "data/next.corvexia-part"));
  EXPECT_TRUE(fs::exists(l.out / "data/big.bin.corvexia-part"));
}

TEST(LeftoverWorkFiles, NothingListedWhileTheDestinationsAreTheUsersFiles) {
  FakeArchive fake;
  fake.unit(0).file("data/a", 1);
  Leftovers l(fake);
  l.put("data/a", 10);
  // With the flag off, nothing at the destinations is taken for this extraction's work, and
  // removing succeeds without touching a file.
  l.archive->own_files_present = false;
  EXPECT_TRUE(list_extracted_files(*l.archive, l.out).empty());
  ASSERT_TRUE(remove_stale_parts(*l.archive, l.out));
  EXPECT_TRUE(fs::exists(l.out / "data/a"));
}

TEST(LeftoverWorkFiles, ALinkOnTheWayRefusesEveryRemoval) {
  FakeArchive fake;
  fake.unit(0).file("data/a", 1).file("data/b", 1);
  Leftovers l(fake);
  l.put("data/a", 1);
  l.put("data/b", 1);
  // The files are found through a link where the archive has its folder "data".
  fs::rename(l.out / "data", l.out / "Data");
  // The link leads to the folder that really holds the files, so following it would find them. The
  // refusal comes before the first removal, and both files stay.
  fs::create_directory_symlink("Data", l.out / "data");
  auto refused = remove_stale_parts(*l.archive, l.out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            (l.out / "data").string() + " is a link, and 'data/a' would be extracted through it. Nothing was modified");
  EXPECT_TRUE(fs::exists(l.out / "Data/a"));
}

// The clean-up never follows a link: a folder swapped for a link while it runs cannot lead a
// removal outside the output folder.
TEST(LeftoverWorkFiles, AFolderSwappedForALinkMidwayLeadsNowhere) {
  FakeArchive fake;
  fake.unit(0).file("data/a", 1).file("data/b", 1);
  Leftovers l(fake);
  l.put("data/a", 1);
  l.put("data/b", 1);
  const fs::path elsewhere = l.dir / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "a", std::string("x"));
  // The files outside have the same names as the entries, so a removal that followed the new link
  // would delete them and be noticed.
  write_file(elsewhere / "b", std::string("y"));
  bool swapped = false;
  platform::testing::inject_before_remove([&](const fs::path&) {
    // exchange returns the old value, so the swap is made before the first removal and later calls
    // return at once.
    if (std::exchange(swapped, true)) return;
    fs::rename(l.out / "data", l.out / "data-moved");
    fs::create_directory_symlink(elsewhere, l.out / "data");
  });
  auto removed = remove_stale_parts(*l.archive, l.out);
  // Removed right after the call, before any check can end the test, because the hook refers to
  // local variables and would reach into later tests.
  platform::testing::inject_before_remove({});
  // Without this check the test would also pass if the hook had not run and no swap had taken
  // place.
  EXPECT_TRUE(swapped);
  EXPECT_FALSE(removed);
  EXPECT_TRUE(fs::exists(elsewhere / "a"));
  EXPECT_TRUE(fs::exists(elsewhere / "b"));
}

// Only what this extraction left is a leftover: written after the journal's last write, with the
// entry's size and time once complete (a work file may hold less, written since). Anything else
// is found as another's file and stays.
TEST(LeftoverWorkFiles, OnlyFilesLeftByThisExtractionAreRemoved) {
  const archive::FileTime t2017 = archive::kUnixEpochAsFileTime + 1500000000ULL * 10000000ULL;
  // The same moment as t2017, in nanoseconds since 1970, as file times are set in that unit.
  const int64_t t2017_ns = 1500000000LL * 1000000000LL;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes what lies at data/f (or its work name)
    bool committed_later;                      // the journal was written after the file
    bool own;
  };
  auto file_of = [](size_t size, std::optional<int64_t> mtime_ns, const char* suffix = "") {
    return [=](const fs::path& dest) {
      const fs::path at = dest.string() + suffix;
      write_file(at, std::vector<std::byte>(size));
      // Without a given time the file keeps the moment it was written, which is after the journal
      // but is not the time of the entry.
      if (mtime_ns) {
        const auto since_epoch = std::chrono::nanoseconds(*mtime_ns);
        fs::last_write_time(at, fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
                                    std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))));
      }
    };
  };
  // A finished file needs the entry's size and nearly its time: 1.5 seconds off passes, 60 seconds
  // does not. A work file may be shorter or not yet timed, but must not exceed the entry's 100
  // bytes. The first row has a time in 2017 and still counts as written after the journal, so the
  // modification time alone cannot decide that question.
  const std::vector<Case> cases{
      {"complete, with the entry's size and time", file_of(100, t2017_ns), false, true},
      {"complete, on a file system with two-second times", file_of(100, t2017_ns + 1500000000), false, true},
      {"another size", file_of(99, t2017_ns), false, false},
      {"another time", file_of(100, t2017_ns + 60000000000LL), false, false},
      {"the time it was written", file_of(100, std::nullopt), false, false},
      {"written before the journal", file_of(100, t2017_ns), true, false},
      {"a work file being written", file_of(40, std::nullopt, ".corvexia-part"), false, true},
      {"a complete work file", file_of(100, t2017_ns, ".corvexia-part"), false, true},
      {"a work file with every byte, not yet timed", file_of(100, std::nullopt, ".corvexia-part"), false, true},
      {"a work file larger than the entry", file_of(101, std::nullopt, ".corvexia-part"), false, false},
      {"an old work file", file_of(40, t2017_ns, ".corvexia-part"), false, false},
      {"a link", [](const fs::path& dest) { fs::create_symlink("elsewhere", dest); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeArchive fake;
    fake.unit(0).file("data/f", 100).modified(t2017);
    Leftovers l(fake);
    c.make(l.out / "data/f");
    // Moves the journal's write 60 seconds ahead instead of waiting, so the file just made is
    // older than it.
    if (c.committed_later) l.archive->committed_at_ns = Leftovers::now_ns() + 60000000000LL;
    const bool work = fs::is_symlink(l.out / "data/f.corvexia-part") || fs::exists(l.out / "data/f.corvexia-part");
    const fs::path at = l.out / (work ? "data/f.corvexia-part" : "data/f");
    EXPECT_EQ(list_extracted_files(*l.archive, l.out).size(), c.own ? 1u : 0u);
    // There are three outcomes: an own file gives an empty list, another's file at the destination
    // is listed so that it can be replaced or kept, and another's file under the work name is a
    // failure, as that name has to be free.
    auto foreign = find_foreign_files(*l.archive, l.out);
    if (c.own) {
      ASSERT_TRUE(foreign) << foreign.error().chain();
      EXPECT_TRUE(foreign->empty());
    } else if (work) {
      ASSERT_FALSE(foreign);
      EXPECT_EQ(foreign.error().chain(),
                at.string() +
                    " already exists. Corvexia first writes 'data/f' under that name and does not replace a file it "
                    "did not create. Move it, then run the command again. Nothing was modified");
    } else {
      ASSERT_TRUE(foreign) << foreign.error().chain();
      EXPECT_EQ(*foreign, std::vector<RelPath>{RelPath::parse("data/f")});
    }
    auto removed = remove_stale_parts(*l.archive, l.out);
    ASSERT_TRUE(removed) << removed.error().chain();
    // is_symlink is asked first because exists follows links and would call the one that leads
    // nowhere missing.
    EXPECT_EQ(fs::is_symlink(at) || fs::exists(at), !c.own);
  }
}

// A continued extraction told to replace or keep the files it did not write records them in the
// journal's replace record, which the run moves aside before anything else.
TEST(LeftoverWorkFiles, ForeignFilesBecomeExistingFilesOnRequest) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    World w;
    w.first_batch_committed(true);
    auto session = w.open(true);
    ASSERT_TRUE(session) << session.error().chain();
    auto& resume = std::get<Session::Resume>(session->value);
    fs::create_directories(w.default_output());
    // These 14 bytes cannot be taken for a.txt, which has 1000, so the file counts as another's
    // although it lies at an entry's destination.
    write_file(w.default_output() / "a.txt", std::string("someone else's"));
    auto foreign = find_foreign_files(*resume.archive, w.default_output());
    ASSERT_TRUE(foreign) << foreign.error().chain();
    ASSERT_EQ(*foreign, std::vector<RelPath>{RelPath::parse("a.txt")});
    ASSERT_TRUE(replace_foreign_files(*resume.archive, resume.journal, w.state(), *foreign, keep));
    auto read = journal::read_journal(w.state());
    ASSERT_TRUE(read) << read.error().chain();
    ASSERT_TRUE(read->journal.replace.has_value());
    // The call only records the wish. The file is still in place with its 14 bytes, and moving it
    // aside is left to the run, so a crash in between loses nothing.
    EXPECT_FALSE(read->journal.replace->moved);
    EXPECT_EQ(read->journal.replace->keep, keep ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{});
    EXPECT_EQ(read_file(w.default_output() / "a.txt").size(), 14u);
  }
}

// The two names look alike but differ in bytes. Only the file whose bytes equal the entry's name
// is removed, and the other one stays.
TEST(LeftoverWorkFiles, ComposedAndDecomposedNamesMatch) {
  FakeArchive fake;
  fake.unit(0).file("data/e\xCC\x81.txt", 1);  // é decomposed in the archive
  Leftovers l(fake);
  l.put("data/\xC3\xA9.txt", 1);  // é composed on disk: another file on Linux, never listed
  l.put("data/e\xCC\x81.txt", 1);
  auto removed = remove_stale_parts(*l.archive, l.out);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_FALSE(fs::exists(l.out / "data/e\xCC\x81.txt"));
  EXPECT_TRUE(fs::exists(l.out / "data/\xC3\xA9.txt"));
}

TEST(LeftoverWorkFiles, AFailedRemovalNamesThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  FakeArchive fake;
  fake.unit(0).file("data/a", 1).file("data/b", 1);
  Leftovers l(fake);
  l.put("data/a", 1);
  l.put("data/b", 1);
  // Without write permission on the folder its files can still be found but not removed, so the
  // failure comes from the removal itself.
  fs::permissions(l.out / "data", fs::perms::owner_read | fs::perms::owner_exec);
  auto refused = remove_stale_parts(*l.archive, l.out);
  // Given back before the first ASSERT, since a folder that cannot be written would keep the
  // scratch folder from being deleted.
  fs::permissions(l.out / "data", fs::perms::owner_all);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "removing stale " + (l.out / "data/a").string());
}

}  // namespace
}  // namespace corvexia::session

namespace corvexia::session {
namespace {

// A kept archive that may not be written (a read-only volume, a file the user may only read) is
// extracted from a read-only handle; where its folder takes no state files they are kept in the
// user's state folder, found again by the archive's path to resume. Extracting it in place is
// refused before anything is written, without advising what cannot work.
struct ReadOnly {
  const char* name;
  bool whole_folder;  // the folder is refused, not only the archive file
  // The errno value that refused writes report, so one test covers both a read-only volume and
  // missing permission.
  int code;
};

// googletest finds this function by its name and uses it to print the parameter; otherwise it
// would show the raw bytes of the struct.
void PrintTo(const ReadOnly& r, std::ostream* os) { *os << r.name; }

// A ZIP at `zip` of `files` files f0, f1, ... of `size` bytes and more, made from dir/src.
void make_zip(const ScratchDir& dir, const fs::path& zip, int files, size_t size) {
  fs::create_directories(dir / "src");
  fs::create_directories(zip.parent_path());
  // Each file has its own size and content: with 9 files of 5000 and more they have 5000, 5100 and
  // so on up to 5800 bytes, 48600 in all. A mix-up between two files would therefore show in the
  // final comparison.
  for (int i = 0; i < files; ++i)
    write_file(dir / "src" / ("f" + std::to_string(i)), pattern(size + 100 * static_cast<size_t>(i), i));
  ASSERT_EQ(std::system(("cd '" + (dir / "src").string() + "' && zip -q -r '" + zip.string() + "' .").c_str()), 0);
}

class ReadOnlyArchive : public ::testing::TestWithParam<ReadOnly> {};

TEST_P(ReadOnlyArchive, KeptFromAReadOnlyHandleWithStateElsewhere) {
  ScratchDir dir;
  const std::string state_home = (dir / "state").string();
  corvexia::testing::ScopedEnv env{"XDG_STATE_HOME", state_home.c_str()};
  const fs::path media = dir / "media";
  const fs::path zip = media / "a.zip";
  ASSERT_NO_FATAL_FAILURE(make_zip(dir, zip, 9, 5000));
  const auto before = read_file(zip);
  const fs::path out = dir / "out";
  // Lifts the refusal on every way out, including a failed ASSERT. It is declared after dir, so it
  // runs before the scratch folder is removed.
  struct Refusal {
    ~Refusal() { platform::testing::refuse_writes_under({}, 0); }
  } refusal;
  platform::testing::refuse_writes_under(GetParam().whole_folder ? media : zip, GetParam().code);

  // Resolved after the refusal is in force, because the place of the state files depends on
  // whether the archive's folder can be written.
  const ResolvedArchive resolved = *resolve_archive(zip);
  const bool away = GetParam().whole_folder;
  EXPECT_EQ(resolved.state.journal.parent_path() == media, !away) << resolved.state.journal;

  // In place: refused before any state file, and keeping the archive is what it advises.
  {
    // Opening for extraction succeeds although the archive cannot be written, since at this point
    // it is not yet known whether it will be kept. Only the start without keep is refused.
    auto opened = open_session(resolved.archive, resolved.state, out, true, std::nullopt, nullptr);
    ASSERT_TRUE(opened) << opened.error().chain();
    auto& fresh = std::get<Session::New>(opened->value);
    auto refused = start_extraction(*fresh.archive, resolved.state, fresh.output, false, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().chain().find("so it cannot be extracted in place. It can be extracted while keeping "
                                           "the archive"),
              std::string::npos)
        << refused.error().chain();
    EXPECT_FALSE(platform::exists(resolved.state.journal));
    EXPECT_FALSE(platform::exists(resolved.state.tail));
    EXPECT_FALSE(journal::outputs::read_record(resolved.archive));
  }

  // Opened only to be listed or checked, the archive gives the same refusal.
  if (!GetParam().whole_folder) {
    auto listed = archive::open_archive(zip, false, std::nullopt, nullptr);
    ASSERT_TRUE(listed) << listed.error().chain();
    const std::optional<std::string> hazard = describe_in_place_hazard(**listed);
    ASSERT_TRUE(hazard);
    EXPECT_NE(hazard->find("cannot be written"), std::string::npos) << *hazard;
  }

  // Kept: paused after its first commit, then resumed by the archive's path alone.
  auto paused = corvexia::testing::run_until_paused(zip, out, {.after_bytes = 10000, .keep = true});
  ASSERT_TRUE(paused) << paused.error().chain();
  const ResolvedArchive again = *resolve_archive(zip);
  EXPECT_EQ(again.state.journal, resolved.state.journal);
  ASSERT_TRUE(journal::journal_exists(again.state));
  // No output folder is named: the path of the archive has to be enough to find the state files,
  // the registry record and the folder.
  auto opened = open_session(again.archive, again.state, std::nullopt, true, std::nullopt, nullptr);
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& resumed = std::get<Session::Resume>(opened->value);
  EXPECT_FALSE(resumed.archive->storage->writable());
  // Leftovers of the paused run are removed before the new one starts. This has to come before the
  // moves below, which empty the archive pointer and the journal it reads.
  ASSERT_TRUE(remove_stale_parts(*resumed.archive, resumed.journal.output));
  engine::RunParams p;
  p.archive = std::move(resumed.archive);
  p.journal = std::move(resumed.journal);
  p.paths = again.state;
  const engine::RunOutcome outcome = engine::run_extraction(std::move(p));
  if (const auto* failed = std::get_if<engine::Failed>(&outcome)) FAIL() << failed->error.chain();
  ASSERT_TRUE(std::holds_alternative<engine::Finished>(outcome));

  // Keeping the archive means that not one byte of it changed, through a refused start, a pause
  // and a resumed run.
  EXPECT_EQ(read_file(zip), before);
  EXPECT_EQ(std::system(("diff -r '" + (dir / "src").string() + "' '" + out.string() + "'").c_str()), 0);
  EXPECT_FALSE(platform::exists(again.state.journal));
  EXPECT_FALSE(platform::exists(again.state.tail));
  EXPECT_FALSE(journal::outputs::read_record(again.archive));
  // In the case where only the file is refused, the state files lay beside the archive during the
  // run. At the end the folder must hold nothing but the archive in every case.
  for (const auto& item : fs::directory_iterator(media)) EXPECT_EQ(item.path(), zip);
}

// A run that fails before its journal records anything (here: one file of its first batch cannot
// be written) takes back what it did: the files it completed are gone, the existing file it moved
// aside is back, and no state file or registry record is left to make the archive look partly
// extracted.
TEST(UnrecordedFailure, LeavesNoStateAndPutsMovedFilesBack) {
  ScratchDir dir;
  const std::string state_home = (dir / "state").string();
  corvexia::testing::ScopedEnv env{"XDG_STATE_HOME", state_home.c_str()};
  const fs::path zip = dir / "a.zip";
  const fs::path out = dir / "out";
  ASSERT_NO_FATAL_FAILURE(make_zip(dir, zip, 5, 3000));
  const auto before = read_file(zip);
  fs::create_directories(out);
  // An existing file under an entry's name, so the run has something to move aside before it fails
  // and something to put back afterwards.
  write_file(out / "f3", std::string("mine"));
  struct Refusal {
    ~Refusal() { platform::testing::refuse_writes_under({}, 0); }
  } refusal;
  // One batch of every entry, of which one cannot be written: the others are completed first.
  platform::testing::refuse_writes_under(out / "f0.corvexia-part", EACCES);

  // A batch of 16 units has room for all five files, so the failure of f0 comes before any commit.
  // Without a policy the start would be refused because of f3, and the run would not get as far as
  // writing.
  auto ran = corvexia::testing::run_until_paused(zip, out, {.batch_units = 16, .existing = ReplacePolicy{}});
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().chain().find("Permission denied"), std::string::npos) << ran.error().chain();
  const ResolvedArchive resolved = *resolve_archive(zip);
  EXPECT_FALSE(platform::exists(resolved.state.journal));
  EXPECT_FALSE(platform::exists(resolved.state.tail));
  EXPECT_FALSE(journal::outputs::read_record(resolved.archive));
  EXPECT_EQ(read_file(zip), before);
  const auto mine = read_file(out / "f3");
  // The content is compared, not only the name: the f3 of the archive has 3300 bytes and could
  // otherwise pass for the user's file.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mine.data()), mine.size()), "mine");
  EXPECT_FALSE(fs::exists(out / ".corvexia-replaced"));
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(out)) left.push_back(item.path().filename().string());
  // An exact list of what remains, so a finished f1 or a forgotten work file would fail here as
  // well.
  EXPECT_EQ(left, std::vector<std::string>{"f3"});
}

INSTANTIATE_TEST_SUITE_P(Media, ReadOnlyArchive,
                         ::testing::Values(ReadOnly{"ReadOnlyVolume", true, EROFS},
                                           ReadOnly{"ReadOnlyFolder", true, EACCES},
                                           ReadOnly{"FileOfAnotherUser", false, EACCES}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvexia::session

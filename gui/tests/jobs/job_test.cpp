// Job event sequences on small archives made here with the real tools; a scripted answerer
// stands in for the windows.
#include "jobs/job.h"
#include "jobs/progress.h"

#include <deque>
#include <stdexcept>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "made_archives.h"
#include "session/opening.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::gui {
namespace {

using cli::testing::sh;
using cli::testing::sh_quote;
using corvexia::testing::ScopedEnv;
using corvexia::testing::ScratchDir;

// Turns the event's position in the JobEvent variant into a name, so the order of this table has
// to match the order of the variant's alternatives. An alternative inserted in the middle needs
// its name at the same place here; the index is not checked against the table's length.
const char* event_name(const JobEvent& e) {
  static const char* const names[] = {"Checking", "PasswordAccepted", "SpacePlan", "InsufficientSpace",
                                      "Verifying", "Extracting", "Paused", "Extracted", "Tested", "Restored",
                                      "Failed"};
  return names[e.index()];
}

// Answers the job's questions from a script and records its events.
struct Script {
  // Answers to the password questions, used front to back. A nullopt entry cancels at that
  // question, and so does a question asked after the queue has run out.
  std::deque<std::optional<std::string>> passwords;
  // The flag that came with each password question: false on the first asking, true when the
  // previous answer was wrong. A wrong answer followed by a right one gives {false, true}.
  std::vector<bool> incorrect_flags;
  // Answers to the replace questions, used like the passwords. In ReplaceDecisions the first list
  // holds paths to skip and the second paths to keep beside the existing file.
  std::deque<std::optional<ReplaceDecisions>> replaces;
  std::vector<std::vector<archive::RelPath>> replace_questions;
  // Optional hook called from inside the job's own event callback, before the event is recorded.
  // It gets the control, so a test can ask for a pause at an exact point in the sequence.
  std::function<void(const JobEvent&, JobControl&)> on_event;
  std::vector<JobEvent> events;
  JobControlPtr control = std::make_shared<JobControl>();

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const JobEvent& e : events) out.push_back(event_name(e));
    return out;
  }
  // Gives the final event as type E. std::get throws if the job ended with another event, which
  // fails the test. The reference points into `events`, so it is valid until the next run() clears
  // them.
  template <class E>
  const E& last() const {
    return std::get<E>(events.back());
  }

  // Runs one job to its end with the scripted answers. A Script may run several jobs: events and
  // control start afresh, while unused answers and the recorded questions carry over from the
  // earlier run.
  void run(const Job& job) {
    events.clear();
    control->reset();
    run_job(
        job, control,
        [this](JobEvent e) {
          // The hook has to see the event before the move on the next line takes its contents.
          if (on_event) on_event(e, *control);
          events.push_back(std::move(e));
        },
        [this](bool incorrect) -> std::optional<std::string> {
          incorrect_flags.push_back(incorrect);
          // An unscripted question counts as a cancel, so a job that asks unexpectedly ends in
          // Failed and shows up in the names a test compares.
          if (passwords.empty()) return std::nullopt;
          auto p = passwords.front();
          passwords.pop_front();
          return p;
        },
        [this](const std::vector<archive::RelPath>& existing, const fs::path&, bool) -> std::optional<ReplaceDecisions> {
          replace_questions.push_back(existing);
          if (replaces.empty()) return std::nullopt;
          auto r = replaces.front();
          replaces.pop_front();
          return r;
        });
    // Exactly one final event, and it is the last.
    size_t finals = 0;
    // Together the two checks below rule out a second final event as well as anything reported
    // after the first one. They are EXPECTs, so the test goes on to its own comparison.
    for (const JobEvent& e : events) finals += is_final(e) ? 1 : 0;
    EXPECT_EQ(finals, 1u) << ::testing::PrintToString(names());
    EXPECT_TRUE(!events.empty() && is_final(events.back())) << ::testing::PrintToString(names());
  }
};

using Names = std::vector<std::string>;

// A scratch folder with its own state, settings and home, a small tree and archives made of it.
class JobTest : public ::testing::Test {
 protected:
  // The three variables point into dir_, which works because dir_ is declared before them and is
  // therefore built first. They keep the jobs away from the user's real state, settings and home.
  JobTest()
      : state_(ScopedEnv("XDG_STATE_HOME", (dir_ / "state").c_str())),
        config_(ScopedEnv("XDG_CONFIG_HOME", (dir_ / "config").c_str())),
        home_(ScopedEnv("HOME", (dir_ / "home").c_str())) {
    fs::create_directories(tree());
    fs::create_directories(tree() / "dir" / "sub");
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before an archiver reads them. The tree has three files and two folders.
    std::ofstream(tree() / "a.txt") << "hello\n";
    std::ofstream(tree() / "dir" / "b.txt") << std::string(5000, 'b');
    std::ofstream(tree() / "dir" / "sub" / "c.txt") << "seq\n";
  }

  fs::path tree() const { return dir_ / "tree"; }

  // Makes `name` from the tree with a shell command run in the tree; `{}` is the archive.
  fs::path make(const std::string& name, const std::string& command) {
    // The archive lies beside the tree, not in it, so a command that packs `.` does not pack its
    // own output.
    const fs::path archive = dir_ / name;
    std::string c = command;
    // Replaces the first `{}` alone. The command must contain one: without it find() returns npos
    // and replace() throws.
    c.replace(c.find("{}"), 2, sh_quote(archive.string()));
    EXPECT_EQ(sh("cd " + sh_quote(tree().string()) + " && " + c).exit_code, 0) << c;
    return archive;
  }
  fs::path zip() { return make("a.zip", "zip -qr {} ."); }

  static bool same_tree(const fs::path& a, const fs::path& b) { return cli::testing::same_tree(a, b); }

  ScratchDir dir_;
  ScopedEnv state_, config_, home_;
};

// Runs one in-place extraction per format with no destination given, and checks that the tree
// comes out whole and the archive is gone. Passwords travel in the job, so no question may be
// asked.
TEST_F(JobTest, NewExtractionOfEachFormatEndsWithTheArchiveGone) {
  const struct {
    const char* name;
    const char* file;
    const char* command;
    std::optional<std::string> password;
  } kinds[] = {
      {"zip stored", "a.zip", "zip -q0r {} .", std::nullopt},
      {"zip deflate", "a.zip", "zip -qr {} .", std::nullopt},
      {"zipcrypto", "a.zip", "zip -qr -P pw {} .", "pw"},
      {"aes", "a.zip", "7zz a -tzip -mem=AES256 -ppw -bso0 -bsp0 {} .", "pw"},
      {"7z", "a.7z", "7zz a -bso0 -bsp0 {} .", std::nullopt},
      {"tar.gz", "a.tar.gz", "tar czf {} .", std::nullopt},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // Several rows reuse a.zip. zip and 7zz add to an archive that already exists, so each row
    // depends on the previous extraction having removed it.
    const fs::path archive = make(k.file, k.command);
    Script script;
    // The positional fields are archive, destination, password, space reserve, verify first, keep
    // archive and extract here; some tests add the opened slot as an eighth.
    script.run(ExtractJob{archive, std::nullopt, k.password, 0, false, false, false});
    // Verifying is absent because verify first is off, and PasswordAccepted because a password
    // given by the job is not reported back.
    EXPECT_EQ(script.names(), (Names{"Checking", "SpacePlan", "Extracting", "Extracted"}));
    const auto& done = script.last<event::Extracted>();
    EXPECT_FALSE(done.archive_kept);
    EXPECT_EQ(done.warnings, std::nullopt);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(same_tree(tree(), done.destination));
    EXPECT_EQ(script.incorrect_flags.size(), 0u);
    // Rows with the same archive name can land in the same folder. Files left there would raise a
    // replace question, which the empty script answers by cancelling.
    fs::remove_all(done.destination);
  }
}

TEST_F(JobTest, KeepArchiveLeavesItByteIdentical) {
  const fs::path archive = zip();
  const std::string before = cli::testing::sha256(archive);
  Script script;
  // Verify first adds the Verifying event between SpacePlan and Extracting; keep archive is what
  // leaves the file in place.
  script.run(ExtractJob{archive, dir_ / "out", std::nullopt, 0, true, true, false});
  EXPECT_EQ(script.names(), (Names{"Checking", "SpacePlan", "Verifying", "Extracting", "Extracted"}));
  EXPECT_TRUE(script.last<event::Extracted>().archive_kept);
  EXPECT_EQ(cli::testing::sha256(archive), before);
  EXPECT_TRUE(same_tree(tree(), dir_ / "out"));
}

// The archive opened read-only as the main window opens it, in a slot as the window offers it.
PlanSlotPtr opened_for_viewing(const fs::path& archive) {
  auto resolved = session::resolve_archive(archive);
  EXPECT_TRUE(resolved);
  // The nullopt password means this helper suits unencrypted archives.
  auto opened = session::open_with_password(*resolved, std::nullopt, false, std::nullopt,
                                            std::make_shared<archive::ReadProgress>(), {});
  EXPECT_TRUE(opened) << opened.error().chain();
  auto slot = std::make_shared<PlanSlot>();
  // std::get accepts the New alternative alone and throws for any other kind of session. The
  // archive is moved out, so from here on the slot owns it.
  slot->archive = std::move(std::get<session::Session::New>(opened->session.value).archive);
  EXPECT_FALSE(slot->archive->storage->writable());
  // This record of the archive's files goes with the opening: when it is missing, or the file has
  // changed since, the job reads the archive again.
  slot->parts = session::snapshot_parts(*slot->archive->storage);
  EXPECT_TRUE(slot->parts);
  return slot;
}

// Takes a.txt out of the opened archive's entry list: an extraction that reads the index again
// writes it, one that reuses the opening's list does not.
void drop_a_txt(archive::Archive& archive) {
  // Matches a unit whose single entry is a.txt. A unit that packs several entries together would
  // stay, so the trick needs a format such as zip, where a file is compressed on its own.
  std::erase_if(archive.units, [](const archive::Unit& u) {
    return u.entries.size() == 1 && u.entries.front().path.str() == "a.txt";
  });
}

TEST_F(JobTest, ExtractReusesTheOpenedArchiveWithoutReadingItAgain) {
  const fs::path archive = zip();
  // Kept: the opening's entry list is what is extracted.
  {
    PlanSlotPtr slot = opened_for_viewing(archive);
    // Makes reuse visible: the file on disk still holds a.txt, so its absence from the output
    // shows that the opening's list was used.
    drop_a_txt(*slot->archive);
    const std::string before = cli::testing::sha256(archive);
    Script script;
    script.run(ExtractJob{archive, dir_ / "kept", std::nullopt, 0, false, true, false, slot});
    EXPECT_EQ(script.names(), (Names{"Checking", "SpacePlan", "Extracting", "Extracted"}));
    // The job takes the archive out of the slot, so the window's holder is left empty after the
    // run.
    EXPECT_FALSE(slot->archive);
    EXPECT_FALSE(fs::exists(dir_ / "kept" / "a.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "kept" / "dir" / "sub" / "c.txt"));
    EXPECT_EQ(cli::testing::sha256(archive), before);
  }
  // Extracted in place: the read-only opening becomes a writable one and the archive goes.
  {
    // A fresh opening of the same file, possible because the first block kept the archive. Its
    // list is left whole, since the full tree is compared this time.
    PlanSlotPtr slot = opened_for_viewing(archive);
    Script script;
    script.run(ExtractJob{archive, dir_ / "out", std::nullopt, 0, false, false, false, slot});
    EXPECT_EQ(script.names(), (Names{"Checking", "SpacePlan", "Extracting", "Extracted"}));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(same_tree(tree(), dir_ / "out"));
  }
}

TEST_F(JobTest, ExtractOpensAgainWhenTheOpenedArchiveNoLongerHolds) {
  // Each case spoils the slot in one way after the opening. All of them must lead to a normal
  // extraction from a new reading, not to a failure.
  const struct {
    const char* name;
    std::function<void(const fs::path& archive, PlanSlot& slot)> change;
  } cases[] = {
      {"modified", [](const fs::path& a, PlanSlot&) {
         // The bytes stay the same; a modification time one hour later is enough to make the
         // opening stale.
         fs::last_write_time(a, fs::last_write_time(a) + std::chrono::hours(1));
       }},
      {"replaced", [](const fs::path& a, PlanSlot&) {
         // Copying and renaming over the original puts a different file with identical bytes under
         // the same path.
         fs::copy_file(a, a.string() + ".new");
         fs::rename(a.string() + ".new", a);
       }},
      {"holder failed", [](const fs::path&, PlanSlot& slot) { slot.poisoned = true; }},
      {"no parts recorded", [](const fs::path&, PlanSlot& slot) { slot.parts.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = zip();
    PlanSlotPtr slot = opened_for_viewing(archive);
    // If the job wrongly reused this list, a.txt would be missing from the output below.
    drop_a_txt(*slot->archive);
    c.change(archive, *slot);
    Script script;
    script.run(ExtractJob{archive, dir_ / "out", std::nullopt, 0, false, true, false, slot});
    ASSERT_TRUE(std::holds_alternative<event::Extracted>(script.events.back())) << ::testing::PrintToString(script.names());
    // The slot is emptied even though its archive was not used for the extraction.
    EXPECT_FALSE(slot->archive);
    // Read again: every entry is there.
    EXPECT_TRUE(fs::exists(dir_ / "out" / "a.txt"));
    // Both removals matter for the next case: files left in `out` would raise a replace question,
    // and zip would update the old archive instead of making a new one.
    fs::remove_all(dir_ / "out");
    fs::remove(archive);
  }
}

TEST_F(JobTest, AHugeReserveWritesNothing) {
  const fs::path archive = zip();
  const std::string before = cli::testing::sha256(archive);
  Script script;
  // The reserve is 2^64 - 1, the largest 64-bit value. Adding even 1 byte of need to it wraps to 0
  // in plain unsigned arithmetic, which would seem to fit on any disk; the plan must still say it
  // does not.
  script.run(ExtractJob{archive, dir_ / "out", std::nullopt, 18446744073709551615ULL, false, false, false});
  EXPECT_EQ(script.names(), (Names{"Checking", "InsufficientSpace"}));
  EXPECT_FALSE(script.last<event::InsufficientSpace>().plan.fits);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  // The journal sits next to the archive under this suffix. Its absence shows that the job stopped
  // before recording any progress.
  EXPECT_FALSE(fs::exists(archive.string() + ".corvexia"));
  EXPECT_EQ(cli::testing::sha256(archive), before);
}

TEST_F(JobTest, AWrongThenARightPasswordIsAcceptedOnce) {
  const fs::path archive = make("a.zip", "zip -qr -P right {} .");
  Script script;
  // The first answer is refused and the question comes again. Just the accepted password is
  // reported, once, right after Checking.
  script.passwords = {"wrong", "right"};
  script.run(ExtractJob{archive, std::nullopt, std::nullopt, 0, false, false, false});
  EXPECT_EQ(script.names(), (Names{"Checking", "PasswordAccepted", "SpacePlan", "Extracting", "Extracted"}));
  EXPECT_EQ(std::get<event::PasswordAccepted>(script.events[1]).password, "right");
  EXPECT_EQ(script.incorrect_flags, (std::vector<bool>{false, true}));

  // The right password from the job: no question, nothing accepted.
  const fs::path aes = make("b.zip", "7zz a -tzip -mem=AES256 -pright -bso0 -bsp0 {} .");
  Script given;
  given.run(TestJob{aes, "right"});
  EXPECT_EQ(given.names(), (Names{"Checking", "Verifying", "Tested"}));
  // Folders count as entries: a.txt, dir, dir/b.txt, dir/sub and dir/sub/c.txt make five.
  EXPECT_EQ(given.last<event::Tested>().entry_count, 5u);
}

TEST_F(JobTest, ACancelledPasswordQuestionCancelsTheJob) {
  // With -mhe=on the file list is encrypted too, so neither job can read the archive's contents
  // before it has the password. One archive serves both rounds because a cancelled job leaves it
  // alone.
  const fs::path archive = make("a.7z", "7zz a -mhe=on -pright -bso0 -bsp0 {} .");
  for (bool test : {false, true}) {
    Script script;
    // The cancel comes at the second question, after a wrong answer, which is why the flags below
    // are {false, true}.
    script.passwords = {"wrong", std::nullopt};
    if (test)
      script.run(TestJob{archive, std::nullopt});
    else
      script.run(ExtractJob{archive, std::nullopt, std::nullopt, 0, false, false, false});
    EXPECT_EQ(script.names(), (Names{"Checking", "Failed"}));
    EXPECT_EQ(script.last<event::Failed>().message, test ? "Test cancelled. The archive was not modified."
                                                         : "Extraction cancelled. The archive was not modified.");
    EXPECT_FALSE(script.last<event::Failed>().progress_saved);
    EXPECT_EQ(script.incorrect_flags, (std::vector<bool>{false, true}));
  }
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(JobTest, ReplaceSkipKeepBothAndCancel) {
  const fs::path archive = zip();
  // An in-place extraction uses up its archive, so this copy supplies a new one for each of the
  // three rounds.
  const fs::path copy = dir_ / "copy.zip";
  fs::copy_file(archive, copy);
  const fs::path out = dir_ / "out";
  // Resets the scene for a round: an output folder holding just a different a.txt, and the archive
  // put back from the copy.
  const auto existing = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
    std::ofstream(out / "a.txt") << "mine\n";
    fs::copy_file(copy, archive, fs::copy_options::overwrite_existing);
  };
  const auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  existing();
  Script skip;
  // The path is in the first list: the existing a.txt stays as it is and the archive's version is
  // not written.
  skip.replaces = {ReplaceDecisions{{archive::RelPath::parse("a.txt")}, {}}};
  skip.run(ExtractJob{archive, out, std::nullopt, 0, false, false, false});
  EXPECT_EQ(skip.names(), (Names{"Checking", "SpacePlan", "Extracting", "Extracted"}));
  // An ASSERT, because the next line indexes the first question. One question lists all the
  // collisions, here a.txt alone.
  ASSERT_EQ(skip.replace_questions.size(), 1u);
  EXPECT_EQ(skip.replace_questions[0], std::vector<archive::RelPath>{archive::RelPath::parse("a.txt")});
  EXPECT_EQ(read(out / "a.txt"), "mine\n");
  EXPECT_EQ(read(out / "dir" / "b.txt"), std::string(5000, 'b'));

  existing();
  Script both;
  // The path is in the second list: the existing file keeps its name and the archive's one gets a
  // number before the extension, so a.txt arrives as "a (2).txt".
  both.replaces = {ReplaceDecisions{{}, {archive::RelPath::parse("a.txt")}}};
  both.run(ExtractJob{archive, out, std::nullopt, 0, false, false, false});
  EXPECT_EQ(both.names(), (Names{"Checking", "SpacePlan", "Extracting", "Extracted"}));
  EXPECT_EQ(read(out / "a.txt"), "mine\n");
  EXPECT_EQ(read(out / "a (2).txt"), "hello\n");

  existing();
  const std::string before = cli::testing::sha256(archive);
  Script cancel;
  cancel.replaces = {std::nullopt};
  cancel.run(ExtractJob{archive, out, std::nullopt, 0, false, false, false});
  // SpacePlan is missing because the replace question comes before it, so a cancel here leaves the
  // archive unchanged and no journal.
  EXPECT_EQ(cancel.names(), (Names{"Checking", "Failed"}));
  EXPECT_EQ(cancel.last<event::Failed>().message, "Extraction cancelled. The archive was not modified.");
  EXPECT_FALSE(cancel.last<event::Failed>().progress_saved);
  EXPECT_FALSE(fs::exists(archive.string() + ".corvexia"));
  EXPECT_EQ(cli::testing::sha256(archive), before);
}

// A pause as soon as the extraction runs leaves a journal; the same job then finishes, a test is
// refused meanwhile, and a restore gives back an archive the tools accept.
TEST_F(JobTest, PauseResumeTestRefusalAndRestore) {
  for (const char* kind : {"zip", "7z"}) {
    SCOPED_TRACE(kind);
    const bool is_zip = std::string(kind) == "zip";
    // -ms=off turns solid packing off, so 7zz compresses each file separately instead of in one
    // shared block.
    const fs::path archive = is_zip ? make("p.zip", "zip -qr {} .") : make("p.7z", "7zz a -ms=off -bso0 -bsp0 {} .");
    const fs::path out = dir_ / (std::string("out-") + kind);
    // The same job value is used for the pause and for the resume: nothing in it says that it
    // continues earlier work, the journal beside the archive does.
    const ExtractJob job{archive, out, std::nullopt, 0, false, false, false};
    Script paused;
    // The request is set inside the Extracting callback, so it is in place before that callback
    // returns and the pause does not depend on timing.
    paused.on_event = [](const JobEvent& e, JobControl& control) {
      if (std::holds_alternative<event::Extracting>(e)) control.pause.store(true);
    };
    paused.run(job);
    EXPECT_EQ(paused.names(), (Names{"Checking", "SpacePlan", "Extracting", "Paused"}));
    EXPECT_TRUE(fs::exists(archive.string() + ".corvexia"));

    Script test;
    test.run(TestJob{archive, std::nullopt});
    EXPECT_EQ(test.names(), (Names{"Checking", "Failed"}));
    EXPECT_EQ(test.last<event::Failed>().message,
              "This archive is partially extracted and cannot be tested. Resume or restore it first.");

    Script restored;
    restored.run(RestoreJob{archive});
    ASSERT_EQ(restored.names(), (Names{"Checking", "Restored"}));
    const auto& r = restored.last<event::Restored>();
    // False means the archive was put back together from the extracted data; true is the outcome
    // for a kept archive, whose progress is simply dropped.
    EXPECT_FALSE(r.discarded);
    EXPECT_EQ(r.folder, out);
    EXPECT_EQ(r.replaced_left, 0u);
    EXPECT_FALSE(fs::exists(archive.string() + ".corvexia"));
    // The tool that belongs to the format judges the restored archive, so the check does not rely
    // on the project's own reader.
    const std::string check = is_zip ? "unzip -tq " + sh_quote(archive.string())
                                     : "7zz t -bso0 -bsp0 " + sh_quote(archive.string());
    EXPECT_EQ(sh(check).exit_code, 0);

    // Paused again, then run again to the end.
    paused.run(job);
    EXPECT_EQ(paused.names(), (Names{"Checking", "SpacePlan", "Extracting", "Paused"}));
    Script resumed;
    resumed.run(job);
    EXPECT_EQ(resumed.names(), (Names{"Checking", "SpacePlan", "Extracting", "Extracted"}));
    EXPECT_TRUE(same_tree(tree(), out));
    EXPECT_FALSE(fs::exists(archive));
    // Files written before the pause belong to this job and must not be taken for the user's own,
    // so the resume asks nothing.
    EXPECT_TRUE(resumed.replace_questions.empty());
  }
}

// Only a step that must not be cut off keeps a close waiting: neither the password question of a
// partly extracted archive nor a restore marks the job as writing.
TEST_F(JobTest, NeitherThePasswordQuestionNorARestoreKeepsACloseWaiting) {
  const fs::path archive = make("s.zip", "zip -qr -P pw {} .");
  const ExtractJob with_password{archive, dir_ / "out", std::string("pw"), 0, false, false, false};
  Script paused;
  paused.on_event = [](const JobEvent& e, JobControl& control) {
    if (std::holds_alternative<event::Extracting>(e)) control.pause.store(true);
  };
  paused.run(with_password);
  ASSERT_EQ(paused.names().back(), "Paused");

  // Resumed without the password: the question comes while the journal is there.
  ExtractJob without_password = with_password;
  // Everything else stays equal to the paused job, so this run meets the same journal and lacks
  // just the password.
  without_password.password.reset();
  Script observed;
  // Starts as true so that the check below also fails if the question is never asked.
  bool writing_at_question = true;
  // Calls run_job directly because the password callback has to read the control at the moment of
  // the question, which Script's own callback does not do.
  run_job(
      without_password, observed.control, [](JobEvent) {},
      [&](bool) -> std::optional<std::string> {
        writing_at_question = observed.control->writing.load();
        return std::nullopt;
      },
      [](const std::vector<archive::RelPath>&, const fs::path&, bool) -> std::optional<ReplaceDecisions> {
        return std::nullopt;
      });
  EXPECT_FALSE(writing_at_question);

  Script restored;
  std::vector<bool> writing;
  // Samples the flag at each event. The two events of a restore, Checking and Restored, give the
  // two values compared below.
  restored.on_event = [&writing](const JobEvent&, JobControl& control) { writing.push_back(control.writing.load()); };
  restored.run(RestoreJob{archive});
  ASSERT_EQ(restored.names(), (Names{"Checking", "Restored"}));
  EXPECT_EQ(writing, (std::vector<bool>{false, false}));
}

TEST_F(JobTest, KeepingAnArchiveExtractedInPlaceIsRefused) {
  const fs::path archive = zip();
  const fs::path out = dir_ / "out";
  Script paused;
  paused.on_event = [](const JobEvent& e, JobControl& control) {
    if (std::holds_alternative<event::Extracting>(e)) control.pause.store(true);
  };
  paused.run(ExtractJob{archive, out, std::nullopt, 0, false, false, false});
  ASSERT_EQ(paused.names().back(), "Paused");
  Script keep;
  // The same archive and destination as the paused job, now with keep archive set. The pause
  // happened in place, so the job refuses instead of promising a whole archive.
  keep.run(ExtractJob{archive, out, std::nullopt, 0, false, true, false});
  EXPECT_EQ(keep.names(), (Names{"Checking", "Failed"}));
  EXPECT_EQ(keep.last<event::Failed>().message,
            "This archive is partially extracted in place, so part of it is already removed and it cannot be kept. "
            "Resume without --keep-archive, or run restore first.");
  // The refusal leaves the earlier progress usable, unlike a cancel before any extraction, which
  // reports false here.
  EXPECT_TRUE(keep.last<event::Failed>().progress_saved);
}

TEST_F(JobTest, RestoreOfAKeptExtractionDiscardsItsProgress) {
  const fs::path archive = zip();
  const std::string before = cli::testing::sha256(archive);
  Script paused;
  paused.on_event = [](const JobEvent& e, JobControl& control) {
    if (std::holds_alternative<event::Extracting>(e)) control.pause.store(true);
  };
  // With keep archive set the extraction never takes anything out of the archive, so a later
  // restore has nothing to put back and just discards the progress.
  paused.run(ExtractJob{archive, dir_ / "out", std::nullopt, 0, false, true, false});
  ASSERT_EQ(paused.names().back(), "Paused");
  Script restored;
  restored.run(RestoreJob{archive});
  ASSERT_EQ(restored.names(), (Names{"Checking", "Restored"}));
  EXPECT_TRUE(restored.last<event::Restored>().discarded);
  EXPECT_EQ(cli::testing::sha256(archive), before);

  // The first restore removed the progress, so a second one finds none. It must fail with a
  // message of its own, not the one for a cancelled extraction.
  Script nothing;
  nothing.run(RestoreJob{archive});
  EXPECT_EQ(nothing.names(), (Names{"Checking", "Failed"}));
  EXPECT_NE(nothing.last<event::Failed>().message, "Extraction cancelled. The archive was not modified.");
}

// An extraction stopped once the archive was cut to nothing, with only its finishing left: a
// restore completes it, and the job ends as a finished extraction.
TEST_F(JobTest, RestoreWithOnlyTheFinishingLeftCompletesTheExtraction) {
  const fs::path archive = zip();
  const fs::path out = dir_ / "out";
  // Throws at the moment the archive has been emptied, which stands in for a process that dies
  // there. The extracted files are then the sole copy of the data.
  platform::testing::inject_step([](platform::testing::Step step) {
    if (step == platform::testing::Step::ArchiveEmptied) throw std::runtime_error("stopped at the step");
  });
  Script stopped;
  stopped.run(ExtractJob{archive, out, std::nullopt, 0, false, false, false});
  // Cleared before the ASSERTs, since those can leave the test early and the hook would then still
  // be active in later tests and in the restore below.
  platform::testing::inject_step({});
  ASSERT_EQ(stopped.names().back(), "Failed");
  ASSERT_TRUE(fs::exists(archive.string() + ".corvexia"));

  Script restored;
  restored.run(RestoreJob{archive});
  // The event is Extracted, not Restored: going back is no longer possible, so the job goes
  // forward, and without an Extracting step because the files are already written.
  EXPECT_EQ(restored.names(), (Names{"Checking", "Extracted"}));
  EXPECT_EQ(restored.last<event::Extracted>().destination, out);
  EXPECT_FALSE(restored.last<event::Extracted>().archive_kept);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(archive.string() + ".corvexia"));
  EXPECT_TRUE(same_tree(tree(), out));
}

TEST_F(JobTest, AnSfvMismatchFailsTheTest) {
  const fs::path archive = zip();
  // An SFV line holds a file name and its expected CRC-32 in hex. The file lies beside the
  // archive, where the test job finds it without being told.
  std::ofstream(dir_ / "a.sfv") << "a.zip 00000000\n";
  Script script;
  script.run(TestJob{archive, std::nullopt});
  EXPECT_EQ(script.names(), (Names{"Checking", "Failed"}));
  const std::string& message = script.last<event::Failed>().message;
  // The file name opens the sentence, so the message capitalises it: a.zip becomes "A.zip".
  EXPECT_TRUE(message.starts_with("A.zip does not match its CRC-32 in a.sfv (expected 00000000")) << message;
  EXPECT_TRUE(message.ends_with("Nothing was modified.")) << message;
}

// A damaged entry is reported under one "damaged": the context, then the entry's problem.
TEST_F(JobTest, ADamagedArchiveSaysDamagedOnce) {
  const fs::path archive = zip();
  {
    // The block closes the stream before the jobs run, so they read the changed bytes from disk.
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The local header of dir/b.txt: 30 bytes, the name, the extra field, then the data.
    const size_t name = bytes.find("dir/b.txt");
    ASSERT_NE(name, std::string::npos);
    const size_t header = name - 30;
    // The extra field's length is two bytes at offset 28, low byte first: 0x1c 0x00 means 28. The
    // uint8_t casts keep bytes above 0x7f from turning negative.
    const size_t extra = uint8_t(bytes[header + 28]) | (uint8_t(bytes[header + 29]) << 8);
    // 9 is the length of "dir/b.txt".
    const size_t data = name + 9 + extra;
    // Reads the low two of the four size bytes, enough for 5000 equal letters, which deflate to
    // far less than 64 KiB.
    const size_t packed = uint8_t(bytes[header + 18]) | (uint8_t(bytes[header + 19]) << 8);
    ASSERT_GE(packed, 4u);
    // Leaves the first and last packed byte alone and changes those between; with 4 packed bytes
    // that is two. XOR with a nonzero value alters each byte it touches, and the size stays the
    // same, so the headers still fit.
    for (size_t i = data + 1; i < data + packed - 1; ++i) bytes[i] = char(bytes[i] ^ 0x5a);
    f.seekp(0);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  struct Case {
    Job job;
    const char* lead;
  };
  // The extraction verifies first, so it meets the damage before writing, and its lead says that
  // no files were extracted.
  const Case cases[] = {{TestJob{archive, std::nullopt}, "The archive is damaged:\n  "},
                        {ExtractJob{.archive = archive, .verify_first = true, .keep_archive = true},
                         "The archive is damaged; no files were extracted:\n  "}};
  for (const Case& c : cases) {
    Script script;
    script.run(c.job);
    ASSERT_EQ(script.names().back(), "Failed");
    const std::string& message = script.last<event::Failed>().message;
    EXPECT_TRUE(message.starts_with(c.lead)) << message;
    EXPECT_EQ(message.find("1 damaged"), std::string::npos) << message;
    EXPECT_NE(message.find("b.txt"), std::string::npos) << message;
    // Running it again cannot end otherwise: the view offers no Retry.
    EXPECT_FALSE(script.last<event::Failed>().retryable);
    // Feeds the real failure to the window's state, to check that the flag reaches the view and
    // not just the event.
    TaskViewState view = TaskViewState::new_extract(false, "a.zip");
    JobEvent failed = script.last<event::Failed>();
    view.apply_event(failed);
    EXPECT_FALSE(view.view.retryable);
  }
  // A failure that may pass on another run still offers it.
  TaskViewState view = TaskViewState::new_extract(false, "a.zip");
  JobEvent full = event::Failed{"Disk full.", true};
  view.apply_event(full);
  EXPECT_TRUE(view.view.retryable);
}

// A missing archive fails as one that cannot be resolved, for every kind of job that opens it.
TEST_F(JobTest, AMissingArchiveCannotBeResolved) {
  const fs::path missing = dir_ / "none.zip";
  // Both are wrapped in Job so that the braced list has one element type.
  for (const Job& job : {Job(TestJob{missing, std::nullopt}), Job(ExtractJob{.archive = missing})}) {
    Script script;
    script.run(job);
    ASSERT_EQ(script.names(), (Names{"Checking", "Failed"}));
    const std::string& message = script.last<event::Failed>().message;
    // Only the start is compared; the reason after the colon is left open.
    EXPECT_TRUE(message.starts_with("Resolving " + missing.string() + ": ")) << message;
  }
}

TEST_F(JobTest, ExtractHereFollowsTheArchivesTopLevel) {
  // One top folder: into the archive's own folder.
  fs::create_directories(dir_ / "x");
  const fs::path one = dir_ / "x" / "one.zip";
  // Zipping from the scratch folder puts "tree/" in front of each entry, which gives the archive a
  // single top-level name.
  ASSERT_EQ(sh("cd " + sh_quote(dir_.path().string()) + " && zip -qr x/one.zip tree").exit_code, 0);
  Script script;
  // The last flag asks for extraction here, and no destination is given, so the job picks the
  // folder from the archive's contents.
  script.run(ExtractJob{one, std::nullopt, std::nullopt, 0, false, false, true});
  EXPECT_EQ(script.last<event::Extracted>().destination, dir_ / "x");
  EXPECT_TRUE(same_tree(tree(), dir_ / "x" / "tree"));
  // Several top-level names: into a folder named after the archive.
  const fs::path many = zip();
  Script named;
  named.run(ExtractJob{many, std::nullopt, std::nullopt, 0, false, false, true});
  // This archive has a.txt and dir at its top, so they are gathered in a folder called "a", the
  // name of a.zip without its extension.
  EXPECT_EQ(named.last<event::Extracted>().destination, dir_ / "a");
}

}  // namespace
}  // namespace corvexia::gui

// Every state an in-place extraction can be stopped in at its first and last instants, each made
// by stopping the run at that step as a crash would, against every command of the built program:
// each gives one answer, and following it ends with a finished extraction or a whole archive, with
// no state file and no registry record left.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "platform/platform.h"
#include "process.h"
#include "session/session.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvexia::cli {
namespace {

namespace fs = std::filesystem;
using platform::testing::Step;
using testing::Finished;
using testing::run_corvexia;
using testing::sh;
using testing::sh_quote;

// Thrown from the step hook: nothing after the step runs.
struct StoppedAtStep {};

struct StepHook {
  explicit StepHook(Step at) {
    platform::testing::inject_step([at](Step step) {
      if (step == at) throw StoppedAtStep{};
    });
  }
  ~StepHook() { platform::testing::inject_step({}); }
};

// A tar of plain files, a symbolic link and a hard link, extracted in place (or keeping the
// archive) into its default folder in small batches and stopped at `at`.
struct Stopped {
  ::corvexia::testing::ScratchDir dir;
  std::string state_home = (dir / "state").string();
  ::corvexia::testing::ScopedEnv state{"XDG_STATE_HOME", state_home.c_str()};
  ::corvexia::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  ::corvexia::testing::ScopedEnv home{"HOME", dir.path().c_str()};
  fs::path src = dir / "src";
  fs::path tar = dir / "a.tar";
  fs::path out = dir / "a";
  size_t entries = 0;

  bool keep;

  Stopped(Step at, bool keep) : keep(keep) {
    fs::create_directories(src / "d");
    for (int i = 0; i < 8; ++i) {
      std::ofstream(src / (i % 2 ? "d" : ".") / ("f" + std::to_string(i) + ".txt"))
          << std::string(3000 + 500 * i, static_cast<char>('a' + i));
    }
    fs::create_symlink("f0.txt", src / "ln");
    fs::create_hard_link(src / "f2.txt", src / "hl");
    EXPECT_EQ(sh("tar cf " + sh_quote(tar.string()) + " -C " + sh_quote(src.string()) + " .").exit_code, 0);
    entries = listed().size();
    StepHook hook(at);
    try {
      auto ran = extract();
      ADD_FAILURE() << "the run did not reach its step: " << (ran ? "finished" : ran.error().chain());
    } catch (const StoppedAtStep&) {
    }
  }

  Result<void> extract() {
    const session::ResolvedArchive resolved = CVX_TRY(session::resolve_archive(tar));
    session::Session opened = CVX_TRY(session::open_session(resolved.archive, resolved.state, std::nullopt, true,
                                                            std::nullopt, nullptr));
    auto& fresh = std::get<session::Session::New>(opened.value);
    engine::RunParams p;
    p.journal = CVX_TRY(session::start_extraction(*fresh.archive, resolved.state, fresh.output, keep, std::nullopt));
    p.archive = std::move(fresh.archive);
    p.paths = resolved.state;
    p.tuning.batch_units = 2;
    engine::RunOutcome outcome = engine::run_extraction(std::move(p));
    if (auto* failed = std::get_if<engine::Failed>(&outcome)) return fail(failed->error);
    return {};
  }

  std::vector<std::string> listed() const {
    std::vector<std::string> names;
    std::istringstream lines(sh("tar tf " + sh_quote(tar.string())).out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
  }

  // Every file whose name marks it as a state file, beside the archive or in the state folder.
  std::vector<std::string> state_files() const {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(dir.path())) {
      if (item.path().filename().string().find(".corvexia") != std::string::npos) found.push_back(item.path().string());
    }
    if (fs::exists(dir / "state"))
      for (const auto& item : fs::recursive_directory_iterator(dir / "state"))
        if (item.is_regular_file()) found.push_back(item.path().string());
    return found;
  }

  // The end the answers must lead to: the archive whole, or every entry extracted and the archive
  // gone (or kept); no state left either way. Discarding keeps the archive whole and leaves in the
  // output only what was written before.
  void expect_settled(bool discarded) const {
    if (fs::exists(tar)) {
      EXPECT_EQ(listed().size(), entries);
    }
    if (discarded) {
      EXPECT_TRUE(fs::exists(tar));
    } else if (!fs::exists(tar) || (keep && fs::exists(out))) {
      EXPECT_EQ(sh("diff -r --no-dereference " + sh_quote(src.string()) + " " + sh_quote(out.string())).exit_code, 0);
      EXPECT_EQ(fs::read_symlink(out / "ln"), "f0.txt");
      EXPECT_TRUE(fs::equivalent(out / "hl", out / "f2.txt"));
    }
    EXPECT_EQ(state_files(), std::vector<std::string>{});
  }
};

struct Answer {
  int code;
  const char* says;      // a piece of the output (standard output and error together)
  const char* then;      // the command the answer sends the user to, or nothing
  bool discards = false;  // the progress is dropped: the archive stays, the output is not completed
};

// test, list and check: what inspection says.
using Inspection = std::array<Answer, 3>;

struct Case {
  const char* name;
  Step at;
  bool keep;
  Answer extract;
  Answer restore;
  Inspection inspect;
};

constexpr const char* kCommands[] = {"extract", "restore", "test", "list", "check"};

constexpr Answer kNothingToRestore{1, "is not partially extracted; there is nothing to restore", nullptr};
constexpr Answer kRestoreFinishes{0, "Extraction complete. Every entry of a.tar was already extracted", nullptr};
constexpr Answer kDiscarded{0, "Extraction progress discarded. a.tar was kept and was not modified.", nullptr, true};
constexpr Answer kFinishNote{0, "All entries are already extracted. Run extract to complete the cleanup.", "extract"};
// test and list fail: nothing is left to test or list, which is no success for a script.
constexpr Answer kFinishRefusal{1, "error: all entries are already extracted. Run extract to complete the cleanup",
                                "extract"};
constexpr Answer kGone{1, "a.tar", nullptr};

// The archive is whole and nothing is recorded.
constexpr Inspection kWhole{{{0, "Test passed:", nullptr}, {0, "tar archive", nullptr}, {0, "available", nullptr}}};
// The journal records nothing extracted yet.
constexpr Inspection kStarted{
    {{1, "partially extracted and cannot be tested. Run extract to resume it, or restore to undo it", "restore"},
     {0, "remain of a partly extracted tar archive", "extract"},
     {0, "resuming:", "extract"}}};
// Only the finishing is left.
constexpr Inspection kFinishing{{kFinishRefusal, kFinishRefusal, kFinishNote}};

const Case kCases[] = {
    {"RecordWritten", Step::RecordWritten, false, {0, "Extraction complete:", nullptr}, kNothingToRestore, kWhole},
    {"JournalStarted", Step::JournalStarted, false, {0, "Extraction complete:", nullptr}, {0, "Archive restored.", nullptr},
     kStarted},
    {"LastCommitSaved", Step::LastCommitSaved, false, {0, "Extraction complete.", nullptr}, kRestoreFinishes,
     kFinishing},
    {"ArchiveEmptied", Step::ArchiveEmptied, false, {0, "Extraction complete.", nullptr}, kRestoreFinishes, kFinishing},
    {"ArchiveDeleted", Step::ArchiveDeleted, false, {0, "Extraction complete.", nullptr}, kRestoreFinishes, kFinishing},
    {"JournalRemoved", Step::JournalRemoved, false, kGone, kNothingToRestore, {kGone, kGone, kGone}},
    // The same instants of an extraction that keeps its archive (which is never cut nor deleted).
    {"KeptRecordWritten", Step::RecordWritten, true, {0, "The archive was kept.", nullptr}, kNothingToRestore, kWhole},
    {"KeptJournalStarted", Step::JournalStarted, true, {0, "The archive was kept.", nullptr},
     kDiscarded, kStarted},
    // Every entry is written, but the extraction still keeps its archive: restore discards it.
    {"KeptLastCommitSaved", Step::LastCommitSaved, true, {0, "the archive is kept.", nullptr}, kDiscarded,
     kFinishing},
    // Every file is in place: a new extraction meets them all.
    {"KeptJournalRemoved", Step::JournalRemoved, true, {1, "already exist", nullptr}, kNothingToRestore,
     {{{0, "Test passed:", nullptr}, {0, "tar archive", nullptr}, {0, "already exist in the destination", nullptr}}}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InterruptedStates : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptedStates, EveryCommandLeadsToOneEnd) {
  for (size_t c = 0; c < std::size(kCommands); ++c) {
    const std::string command = kCommands[c];
    SCOPED_TRACE(command);
    Stopped state(GetParam().at, GetParam().keep);
    const Answer& expected = c == 0 ? GetParam().extract : c == 1 ? GetParam().restore : GetParam().inspect[c - 2];
    std::vector<std::string> args{command, state.tar.string()};
    if (command == "extract") args.push_back(GetParam().keep ? "--keep-archive" : "--yes");
    const Finished f = run_corvexia(args);
    EXPECT_EQ(f.exit_code, expected.code) << f.out << f.err;
    EXPECT_NE((f.out + f.err).find(expected.says), std::string::npos) << f.out << f.err;
    if (expected.then != nullptr) {
      std::vector<std::string> next{expected.then, state.tar.string()};
      if (std::string(expected.then) == "extract") next.push_back(GetParam().keep ? "--keep-archive" : "--yes");
      const Finished g = run_corvexia(next);
      EXPECT_EQ(g.exit_code, 0) << g.out << g.err;
    }
    state.expect_settled(expected.discards);
  }
}

// Stopped with the archive emptied, then another archive copied to its path: finishing (by extract
// or restore) completes the extraction and leaves the new file unread, and says so.
TEST(InterruptedStatesThen, AFileCopiedOverTheEmptiedArchiveStays) {
  for (const std::string command : {"extract", "restore"}) {
    SCOPED_TRACE(command);
    Stopped state(Step::ArchiveEmptied, false);
    ASSERT_TRUE(fs::exists(state.tar));  // cut to what lies before its first entry
    const fs::path journal = state.tar.string() + ".corvexia";
    // The copy comes later than the journal's last write.
    fs::last_write_time(journal, fs::last_write_time(journal) - std::chrono::seconds(2));
    const std::string other(700, 'o');
    { std::ofstream(state.tar, std::ios::binary | std::ios::trunc) << other; }
    std::vector<std::string> args{command, state.tar.string()};
    if (command == "extract") args.push_back("--yes");
    const Finished f = run_corvexia(args);
    EXPECT_EQ(f.exit_code, 0) << f.out << f.err;
    EXPECT_NE(f.err.find(state.tar.string() + " changed after this extraction emptied it, so it may be another file "
                                              "and was left as it is. The finished extraction's state was removed"),
              std::string::npos)
        << f.out << f.err;
    std::ifstream in(state.tar, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), other);
    EXPECT_EQ(sh("diff -r --no-dereference " + sh_quote(state.src.string()) + " " + sh_quote(state.out.string())).exit_code,
              0);
    EXPECT_EQ(state.state_files(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptedStates, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvexia::cli

// The task window driven through its real QML: key events into the password prompt, clicks on
// the replace prompt and the task buttons, the close box, with real jobs on real archives.
#include "windows/task/task_window.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <QAccessible>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "process.h"
#include "jobs/runner.h"
#include "support/qml_harness.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "jobs/threads.h"
#include "text/ui_text.h"

namespace corvexia::gui {
namespace {

namespace fs = std::filesystem;
using cli::testing::Finished;
using cli::testing::sh;
using cli::testing::sh_quote;
using corvexia::testing::ScopedEnv;
using corvexia::testing::read_text;
using corvexia::testing::ScratchDir;
using startup::Task;
using startup::TaskKind;

// Runs the UI thread's events until `done` holds (the job threads keep posting until then).
template <class F>
void spin_until(F done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// A job thread that stops right after it reports extracting, until the test opens the gate: the
// window is then in the extracting phase for as long as the test needs.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  // The predicate makes the order of wait and release irrelevant: once open, the gate stays open,
  // so a later job that reports extracting through the same gate passes straight through.
  void wait() {
    std::unique_lock guard(lock);
    opened.wait(guard, [this] { return open; });
  }
  void release() {
    std::lock_guard guard(lock);
    open = true;
    opened.notify_all();
  }
};

// Stands in for the window's usual way of starting jobs. The worker holds its own reference to the
// gate, so the gate outlives the test body if the thread is still running.
std::function<void(std::string, Job, JobControlPtr)> gated_starter(std::shared_ptr<Gate> gate) {
  return [gate](std::string name, Job job, JobControlPtr control) {
    auto started = start_worker([gate, name, job = std::move(job), control] {
      run_job(
          job, control,
          [gate](JobEvent event) {
            // The kind is read before the event is moved away. The event is posted before the
            // worker blocks, because the test waits for the extracting phase to appear and only
            // then opens the gate.
            const bool extracting = std::holds_alternative<event::Extracting>(event);
            post_job_event(std::move(event));
            if (extracting) gate->wait();
          },
          [&name](bool incorrect) { return ask_password(name, incorrect); },
          [](const std::vector<archive::RelPath>& existing, const fs::path& destination, bool removed) {
            return ask_replace(existing, destination, removed);
          });
    });
    ASSERT_TRUE(started);
  };
}

// A scratch folder with its own state, settings and home, and archives made there.
struct Folder {
  // Declared first because the overrides below build their paths from it. Members are destroyed in
  // reverse, so the overrides go before the folder does.
  ScratchDir dir;
  ScopedEnv state{"XDG_STATE_HOME", (dir / "state").c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  ScopedEnv home{"HOME", dir.path().c_str()};

  // A zip of one.txt and two.txt (with `zip_options`, a password for one).
  fs::path zip(const std::string& name, const std::string& zip_options = "") {
    const fs::path src = dir / ("src-" + name);
    fs::create_directories(src);
    std::ofstream(src / "one.txt") << "one from " << name << "\n";
    std::ofstream(src / "two.txt") << std::string(300000, 'y');
    const fs::path path = dir / name;
    // With an archive already there, zip would try to update it rather than start afresh. The
    // queue test depends on this when it replaces a b.zip that holds plain text. Removing a path
    // that does not exist is not an error.
    fs::remove(path);
    // Changing into the source folder first stores the entries as plain "one.txt" and "two.txt",
    // without directories. The options go in unquoted on purpose of splitting, so "-P right"
    // reaches zip as two arguments.
    const Finished made = sh("cd " + sh_quote(src.string()) + " && zip -q " + zip_options + " " +
                             sh_quote(path.string()) + " one.txt two.txt");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }
};

// close_when_done is on by default, and then the window hides itself once the job completes. Tests
// that look at or click in the finished window need it off.
settings::Settings staying_open() {
  settings::Settings s;
  s.close_when_done = false;
  return s;
}

// A built task window, started, shown and active.
struct Window {
  // Owns the built window and runner; the two pointers below are borrowed from it and stay null if
  // the build fails.
  task_window::Built built;
  QQuickWindow* window = nullptr;
  TaskWindowState* state = nullptr;

  // A failed build is recorded with ADD_FAILURE because the ASSERT macros cannot be used in a
  // constructor. With start set to false the window is shown but no job is started, so the layout
  // tests can feed the state by hand.
  Window(Task task, const settings::Settings& settings, std::function<void(std::string, Job, JobControlPtr)> starter = {},
         bool start = true) {
    auto made = task_window::build(std::move(task), settings, std::move(starter));
    if (!made) {
      ADD_FAILURE() << made.error().chain();
      return;
    }
    built = std::move(*made);
    window = built.window->window();
    state = built.window->state();
    window->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    if (start) built.start();
  }
  // A plain int, so that waits can ask for "Complete or later". Failed sorts after Complete, so a
  // failing job ends such a wait and is caught by the check that follows. The waits have no time
  // limit of their own: a phase that is never reached keeps spin_until looping.
  int phase() const { return state->task().phase(); }
  QQuickItem* item(const char* name) const { return find(window->contentItem(), name); }
  // Through the item tree: a window's items have it for their parent, not the QObject tree.
  static QQuickItem* find(QQuickItem* root, const char* name) {
    // Searches depth first, the root included, and returns the first match or null. Tests also use
    // the null result to show that a prompt or notice does not exist, as opposed to being hidden.
    if (root->objectName() == QLatin1String(name)) return root;
    for (QQuickItem* child : root->childItems())
      if (QQuickItem* hit = find(child, name)) return hit;
    return nullptr;
  }
  void click(const char* name) {
    QQuickItem* target = nullptr;
    // The item is looked up again on every pass because it may be created only when its phase or
    // prompt arrives. Visibility, a non-zero width and a finished polish are all required, as a
    // click computed from an unfinished layout could land beside the button.
    spin_until([&] {
      target = item(name);
      if (target == nullptr || !target->isVisible() || target->width() <= 0) return false;
      return QQuickTest::qWaitForPolish(window);
    });
    // The centre is taken in the item's own coordinates and mapped to the window's: a button 100
    // wide and 40 high is clicked 50 right of and 20 below its top left corner.
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }
  void type(const char* field, const QString& text) {
    QQuickItem* target = nullptr;
    spin_until([&] { return (target = item(field)) != nullptr; });
    // Key events go to the window, which hands them to the item with active focus, so the field
    // must have it before the first key. The characters are sent as Latin-1, which limits the text
    // to that set, and Return submits the answer.
    target->forceActiveFocus(Qt::TabFocusReason);
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
    QTest::keyClick(window, Qt::Key_Return);
  }
};

// Where windows cannot be transparent (here, offscreen) the window is shown as it is; it is
// opaque once its first frame is drawn in any case.
TEST(TaskWindowRun, TheWindowIsOpaqueOnceItsFirstFrameIsReady) {
  Folder folder;
  const fs::path zip = folder.zip("a.zip");
  // The starter does nothing, so no job runs and just the window's first appearance is observed.
  auto made = task_window::build(Task{{zip}, TaskKind::ExtractTo, false, {}}, staying_open(),
                                 [](std::string, Job, JobControlPtr) {});
  ASSERT_TRUE(made) << made.error().chain();
  QQuickWindow* window = made->window->window();
  EXPECT_TRUE(window->isVisible());
  bool drawn = false;
  // The frame signal can come from the render thread. Queuing it with the window as context runs
  // the lambda on the window's own thread, and the posted event also wakes the waiting loop.
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [&drawn] { drawn = true; }, Qt::QueuedConnection);
  spin_until([&] { return drawn && window->opacity() == 1.0; });
  EXPECT_EQ(window->opacity(), 1.0);
  install_runner(nullptr);
}

TEST(TaskWindowRun, APasswordTypedWrongThenRight) {
  Folder folder;
  // The option encrypts the entries with the password "right".
  const fs::path zip = folder.zip("secret.zip", "-P right");
  Window w(Task{{zip}, TaskKind::ExtractTo, false, {}}, staying_open());
  spin_until([&] { return w.state->password_visible(); });
  EXPECT_EQ(w.state->password_archive(), "secret.zip");
  EXPECT_FALSE(w.state->password_incorrect());
  w.type("passwordPromptField", "wrong");
  // Both conditions are needed: the prompt was already visible for the first question, and the
  // incorrect flag is what marks the second one.
  spin_until([&] { return w.state->password_visible() && w.state->password_incorrect(); });
  ASSERT_NE(w.item("incorrectPasswordNote"), nullptr);
  w.type("passwordPromptField", "right");
  spin_until([&] { return w.phase() >= int(JobPhase::Complete); });
  EXPECT_EQ(w.phase(), int(JobPhase::Complete)) << w.state->task().message().toStdString();
  EXPECT_FALSE(w.state->password_visible());
  // ExtractTo puts the files in a folder beside the archive, named after it without its extension.
  EXPECT_EQ(read_text(folder.dir / "secret" / "one.txt"), "one from secret.zip\n");
}

TEST(TaskWindowRun, ReplaceChoicesWithAndWithoutTheNextFiles) {
  for (const bool same_for_next : {true, false}) {
    // Each pass gets a fresh folder, since a completed extraction deletes the archive and changes
    // the destination.
    Folder folder;
    const fs::path zip = folder.zip("a.zip");
    const fs::path dest = folder.dir / "dest";
    fs::create_directories(dest);
    // Both names clash with entries of the archive, so without "do the same" the job has to ask
    // twice.
    std::ofstream(dest / "one.txt") << "old one\n";
    std::ofstream(dest / "two.txt") << "old two\n";
    Window w(Task{{zip}, TaskKind::ExtractInto, false, dest}, staying_open());
    spin_until([&] { return w.state->replace_visible(); });
    EXPECT_EQ(w.state->replace_next_label(), "Do the same for the next file");
    const QString first_message = w.state->replace_message();
    // Each answer is the choice and the state of the repeat box. The clicks below fix the numbers:
    // 0 is replace, 1 is skip and 2 is keep both.
    std::vector<std::pair<int, bool>> answers;
    QObject::connect(w.state, &TaskWindowState::replace_chosen,
                     [&](int choice, bool do_same) { answers.emplace_back(choice, do_same); });
    if (same_for_next) {
      // One ticked answer covers both files, so {1, true} is the single entry and the job runs to
      // its end without a second question.
      w.click("replaceRepeatBox");
      w.click("replacePromptSkip");
      EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{1, true}}));
    } else {
      w.click("replacePromptKeepBoth");
      spin_until([&] { return w.state->replace_visible(); });
      EXPECT_EQ(w.state->replace_next_label(), "");  // the last file
      w.click("replacePromptReplace");
      EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{2, false}, {0, false}}));
    }
    spin_until([&] { return w.phase() >= int(JobPhase::Complete); });
    ASSERT_EQ(w.phase(), int(JobPhase::Complete)) << w.state->task().message().toStdString();
    // Skipped files keep their content; in the other case the first file asked about (the plan's
    // order) is kept beside the archive's copy and the second replaced.
    const std::string archive_one = "one from a.zip\n", archive_two(300000, 'y');
    if (same_for_next) {
      EXPECT_TRUE(read_text(dest / "one.txt") == "old one\n");
      EXPECT_TRUE(read_text(dest / "two.txt") == "old two\n");
    } else {
      // The order in which the files are asked about is read from the first message, not assumed.
      // If one.txt came first, it keeps "old one", the archive's copy goes to "one (2).txt", and
      // two.txt is overwritten with the archive's 300000 characters; if two.txt came first, the
      // roles swap.
      const bool one_first = first_message.contains("one.txt");
      const fs::path both = dest / (one_first ? "one (2).txt" : "two (2).txt");
      EXPECT_TRUE(read_text(dest / (one_first ? "one.txt" : "two.txt")) == (one_first ? "old one\n" : "old two\n"));
      EXPECT_TRUE(read_text(both) == (one_first ? archive_one : archive_two));
      EXPECT_TRUE(read_text(dest / (one_first ? "two.txt" : "one.txt")) == (one_first ? archive_two : archive_one));
    }
  }
}

TEST(TaskWindowRun, PauseThenResume) {
  Folder folder;
  const fs::path zip = folder.zip("a.zip");
  auto gate = std::make_shared<Gate>();
  // The default settings matter here: they close the window when done and do not keep the archive,
  // and both effects are checked at the end.
  Window w(Task{{zip}, TaskKind::ExtractTo, false, {}}, settings::Settings{}, gated_starter(gate));
  spin_until([&] { return w.phase() == int(JobPhase::Extracting); });
  w.click("taskViewPauseButton");
  // The worker is still held at the gate and cannot act on the request, so Pausing is certain to
  // be seen here instead of being passed over on the way to Paused.
  EXPECT_EQ(w.phase(), int(JobPhase::Pausing));
  gate->release();
  spin_until([&] { return w.phase() == int(JobPhase::Paused); });
  // Closing when done applies to a completed job; a paused one leaves the window up so that its
  // buttons can be used.
  EXPECT_TRUE(w.window->isVisible());
  w.click("taskViewResumeButton");
  spin_until([&] { return w.phase() >= int(JobPhase::Complete); });
  EXPECT_EQ(w.phase(), int(JobPhase::Complete));
  // The full 300000 characters show that nothing was lost or written twice across the pause.
  EXPECT_EQ(read_text(folder.dir / "a" / "two.txt"), std::string(300000, 'y'));
  EXPECT_FALSE(fs::exists(zip));
  // Closing when done: the window hid itself.
  EXPECT_FALSE(w.window->isVisible());
}

TEST(TaskWindowRun, ClosingWhileExtractingWaitsForThePauseThenQuits) {
  Folder folder;
  const fs::path zip = folder.zip("a.zip");
  auto gate = std::make_shared<Gate>();
  Window w(Task{{zip}, TaskKind::ExtractTo, false, {}}, settings::Settings{}, gated_starter(gate));
  bool quit = false;
  int phase_at_quit = -1;
  // Replaces the real quit action, which lets the test go on after it. The phase is recorded
  // inside the callback because the claim is about the moment of quitting, not about some later
  // state.
  w.built.runner->set_quit([&] {
    quit = true;
    phase_at_quit = w.phase();
  });
  spin_until([&] { return w.phase() == int(JobPhase::Extracting); });
  // Closing during extraction acts as a request to pause. While the gate holds the worker, the
  // window must stay visible and nothing may quit; the quit follows once the job has reached
  // Paused.
  w.window->close();
  EXPECT_TRUE(w.window->isVisible());
  EXPECT_FALSE(quit);
  gate->release();
  spin_until([&] { return quit; });
  EXPECT_EQ(phase_at_quit, int(JobPhase::Paused));
}

TEST(TaskWindowRun, RestoreArchiveAfterAPause) {
  Folder folder;
  const fs::path zip = folder.zip("a.zip");
  auto gate = std::make_shared<Gate>();
  Window w(Task{{zip}, TaskKind::ExtractTo, false, {}}, staying_open(), gated_starter(gate));
  spin_until([&] { return w.phase() == int(JobPhase::Extracting); });
  w.click("taskViewPauseButton");
  gate->release();
  spin_until([&] { return w.phase() == int(JobPhase::Paused); });
  w.click("taskViewRestoreButton");
  // The restore runs as a job of its own and also ends in Complete, so is_restore is checked to
  // make sure the finished job is the restore and not the extraction.
  spin_until([&] { return w.phase() >= int(JobPhase::Complete) && w.built.runner->state()->is_restore; });
  EXPECT_EQ(w.phase(), int(JobPhase::Complete)) << w.state->task().message().toStdString();
  // unzip -t reads every entry and compares its checksum, so exit code 0 means the restored
  // archive is whole again, not merely present.
  const Finished tested = sh("unzip -tq " + sh_quote(zip.string()));
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
}

TEST(TaskWindowRun, AQueueOfThreeWhoseSecondFailsThenRetry) {
  Folder folder;
  const fs::path a = folder.zip("a.zip"), c = folder.zip("c.zip");
  const fs::path b = folder.dir / "b.zip";
  std::ofstream(b) << "this is not an archive";
  Window w(Task{{a, b, c}, TaskKind::ExtractTo, false, {}}, staying_open());
  // Waits for Failed itself and not for "Complete or later", because the first archive completes
  // on the way and would end such a wait too soon.
  spin_until([&] { return w.phase() == int(JobPhase::Failed); });
  // The index counts the archives taken from the queue so far, the current one included: a.zip is
  // done, b.zip has failed and c.zip is untouched, which gives 2.
  EXPECT_EQ(w.built.runner->queue_index(), 2u);
  EXPECT_EQ(w.state->task().queue_text(), "Archive 2 of 3. 1 more archive has not started.");
  // A failure stops the queue, so nothing of the third archive may have been extracted.
  EXPECT_FALSE(fs::exists(folder.dir / "c"));
  // Puts a valid archive in place of the text file under the same path, so the retry of the second
  // entry can succeed and the queue can move on to c.zip.
  folder.zip("b.zip");
  w.click("taskViewRetryButton");
  // Complete alone does not tell which archive ended; only together with index 3 does it mean the
  // last one.
  spin_until([&] { return w.built.runner->queue_index() == 3 && w.phase() >= int(JobPhase::Complete); });
  EXPECT_EQ(w.phase(), int(JobPhase::Complete));
  EXPECT_EQ(w.state->task().queue_text(), "All 3 archives completed.");
  for (const char* name : {"a", "b", "c"})
    EXPECT_EQ(read_text(folder.dir / name / "one.txt"), std::string("one from ") + name + ".zip\n");
}

TEST(TaskWindowRun, ATestOfADamagedArchiveStaysOpenWithTheFailure) {
  Folder folder;
  const fs::path zip = folder.zip("a.zip");
  {
    // The stored text of two.txt deflates to a few bytes; damage them all.
    std::fstream f(zip, std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both reading and writing does not truncate the file, so its whole content can
    // still be read here.
    std::string bytes = read_text(zip);
    // The first match is the name in the entry's local header, which comes ahead of its data; the
    // copy in the central directory at the end stays intact. Adding 7, the length of "two.txt",
    // starts the damage right behind the name. It covers up to 40 bytes, stopping at the end of
    // the file, and the XOR with a non-zero value changes every byte it touches.
    const size_t at = bytes.find("two.txt") + 7;
    for (size_t i = at; i < at + 40 && i < bytes.size(); ++i) bytes[i] = char(bytes[i] ^ 0x5a);
    // Writes everything back over the old content at the same length. The stream closes with this
    // block, so the bytes are in the file before the job opens it.
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  // The settings ask for closing when done, so a window that is still visible afterwards shows
  // that a failure overrides them.
  Window w(Task{{zip}, TaskKind::Test, false, {}}, settings::Settings{});
  spin_until([&] { return w.phase() >= int(JobPhase::Complete); });
  EXPECT_EQ(w.phase(), int(JobPhase::Failed));
  EXPECT_TRUE(w.window->isVisible());
  QQuickItem* status = w.item("taskStatusLine");
  ASSERT_NE(status, nullptr);
  EXPECT_FALSE(status->property("text").toString().isEmpty());
  EXPECT_EQ(status->property("text").toString(), w.state->task().message());
}

// Receives the addresses the desktop would open.
class Opener : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> opened;
 public slots:
  // QDesktopServices calls this slot by its name at run time, so renaming it means changing the
  // string passed to setUrlHandler too. The lookup needs Q_OBJECT, and with it the moc file
  // included at the end.
  void open(const QUrl& url) { opened.push_back(url); }
};

TEST(TaskWindowRun, OpenFolderOpensOnlyAFolder) {
  Opener opener;
  QDesktopServices::setUrlHandler("file", &opener, "open");
  Folder folder;
  const fs::path zip = folder.zip("a.zip");
  Window w(Task{{zip}, TaskKind::ExtractTo, false, {}}, staying_open());
  spin_until([&] { return w.phase() >= int(JobPhase::Complete); });
  w.click("taskViewOpenFolderButton");
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], QUrl::fromLocalFile(QString::fromStdString((folder.dir / "a").string())));

  // A destination that is a file (a journal could name one) is never opened.
  auto runner = Runner::create({}, [](std::string, Job, JobControlPtr) {});
  TaskViewState state = TaskViewState::new_extract(false, "a.zip");
  state.set_destination(folder.dir / "a" / "one.txt");
  // The starter does nothing, so the state stays as set above, with a destination that names a
  // regular file.
  runner->start_job(std::move(state), ExtractJob{zip});
  task_window::open_destination(*runner);
  // Still the one address from the click above: the second request was refused before it reached
  // the handler.
  EXPECT_EQ(opener.opened.size(), 1u);
  // The opener lives on this test's stack, so its registration is dropped before it goes.
  QDesktopServices::unsetUrlHandler("file");
  install_runner(nullptr);
}

// "Open folder" with no program set up to open folders says so over the window, in the error
// colour and the window's language, naming the folder, for as long as the main window's notice.
TEST(TaskWindowRun, OpenFolderWithoutAHandlerSaysSo) {
  Folder folder;
  const fs::path zip = folder.zip("a.zip");
  Window w(Task{{zip}, TaskKind::ExtractTo, false, {}}, staying_open());
  spin_until([&] { return w.phase() >= int(JobPhase::Complete); });
  EXPECT_EQ(w.item("taskNotice"), nullptr);
  // Index 1 is Spanish, as the expected text shows. This object belongs to the window, while the
  // index below is set through a free function and is put back to 0 at the end.
  w.built.window->language()->set_index(1);
  set_language_index(1);
  // The offscreen platform has no program for folders.
  w.click("taskViewOpenFolderButton");
  const std::string path = fs::absolute(folder.dir / "a").string();
  EXPECT_EQ(w.state->notice().toStdString(),
            "No hay ningún programa configurado para abrir carpetas. Los ficheros están en " + path + ".");
  EXPECT_TRUE(w.state->notice_is_error());
  EXPECT_TRUE(QQuickTest::qWaitForPolish(w.window));
  QQuickItem* notice = w.item("taskNotice");
  ASSERT_NE(notice, nullptr);
  // Searched from the notice and not from the window, so the text found is the notice's own even
  // if the name is used elsewhere.
  QQuickItem* text = Window::find(notice, "statusText");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->isVisible());
  EXPECT_EQ(text->property("text").toString(), w.state->notice());
  EXPECT_EQ(text->property("color").value<QColor>(), w.built.window->theme()->errorText());
  QQuickItem* bubble = Window::find(notice, "statusBubble");
  ASSERT_NE(bubble, nullptr);
  // The bubble's right edge keeps 16 from the window's edge, with half a pixel for rounding: in a
  // window 480 wide it may reach 464.5 at most.
  EXPECT_LE(bubble->mapToScene(QPointF(bubble->width(), 0)).x(), w.window->width() - 16 + 0.5);
  EXPECT_EQ(w.state->notice_timer().interval(), 6000);
  // Restarting the timer with 0 makes it fire on the next pass of the event loop, so the expiry is
  // tested without waiting out the 6000 milliseconds.
  w.state->notice_timer().start(0);
  spin_until([&] { return w.state->notice().isEmpty(); });
  EXPECT_TRUE(QQuickTest::qWaitForPolish(w.window));
  EXPECT_EQ(w.item("taskNotice"), nullptr);
  set_language_index(0);
}

TEST(TaskWindowRun, ACancelledFolderQuestionEndsWithoutAWindow) {
  const struct {
    int language;
    const char* title;
  } cases[] = {
      {0, "Select destination folder"},
      {1, "Seleccionar carpeta de destino"},
      {2, "गंतव्य फ़ोल्डर चुनें"},
  };
  for (const auto& c : cases) {
    LanguageScope language(c.language);
    Folder folder;
    const fs::path zip = folder.zip("a.zip");
    std::string asked_title;
    fs::path asked_start;
    // Takes the place of the folder dialog and answers as a user who cancels. It captures the
    // loop's locals by reference, so it is removed again before each pass ends.
    startup::set_folder_question([&](const std::string& title, const fs::path& start) -> std::optional<fs::path> {
      asked_title = title;
      asked_start = start;
      return std::nullopt;
    });
    const size_t windows = QGuiApplication::topLevelWindows().size();
    auto ran = startup::run_task_window(Task{{zip}, TaskKind::ExtractFiles, true, {}});
    // Cancelling counts as a normal end, not as an error.
    EXPECT_TRUE(ran);
    EXPECT_EQ(asked_title, c.title);
    // The question starts in the folder that holds the archive.
    EXPECT_EQ(asked_start, folder.dir.path());
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), windows);
    // No state folder means that nothing was recorded for a job that never began.
    EXPECT_FALSE(fs::exists(folder.dir / "state"));
    EXPECT_TRUE(fs::exists(zip));
    startup::set_folder_question({});
  }
}

// --- layout and lines ----------------------------------------------------------------------

TaskViewData phase_data(JobPhase phase) {
  // Every text is filled in whatever the phase, so a line that is hidden is hidden because of the
  // phase and not for want of content.
  TaskViewData data;
  data.phase = phase;
  data.title = "Extracting a.zip";
  data.detail = "To /home/user";
  data.status = "Checking disk space…";
  data.message = "A message";
  return data;
}

TEST(TaskWindowLayout, SizesAndTheLinesOfEachPhase) {
  Folder folder;
  // The archive is never created. That does no harm because the last argument keeps the job from
  // starting, and the state is set by hand instead.
  Window w(Task{{folder.dir / "a.zip"}, TaskKind::ExtractHere, false, {}}, settings::Settings{}, {}, false);
  EXPECT_EQ(w.window->minimumWidth(), 420);
  EXPECT_EQ(w.window->width(), 480);
  EXPECT_EQ(w.window->height(), 270);
  SpacePlanData plan;
  plan.available_text = "1 GB";
  plan.required_text = "3 GB";
  plan.reserved_text = "2 GB";
  plan.notes = "Free some space.";
  // The plan is set once and stays for all the rows, so the table also shows that having a plan is
  // not enough: its lines appear in InsufficientSpace alone.
  w.state->set_space_plan(plan);
  const struct {
    JobPhase phase;
    bool status, details, space;
  } rows[] = {
      {JobPhase::None, false, false, false},      {JobPhase::Checking, true, false, false},
      {JobPhase::Verifying, false, true, false},  {JobPhase::Extracting, false, true, false},
      {JobPhase::Pausing, false, true, false},    {JobPhase::Paused, false, true, false},
      {JobPhase::Complete, false, false, false},  {JobPhase::Failed, false, false, false},
      {JobPhase::InsufficientSpace, false, false, true},
  };
  for (const auto& row : rows) {
    w.state->set_task(phase_data(row.phase));
    // Layout is settled in the polish step, so each row waits for it before the items are
    // inspected.
    EXPECT_TRUE(QQuickTest::qWaitForPolish(w.window));
    EXPECT_EQ(w.item("taskProgressStatus")->isVisible(), row.status) << int(row.phase);
    EXPECT_EQ(w.item("taskProgressDetails")->isVisible(), row.details) << int(row.phase);
    EXPECT_EQ(w.item("taskSpaceCheckLine")->isVisible(), row.space) << int(row.phase);
    EXPECT_EQ(w.item("taskSpaceNote")->isVisible(), row.space) << int(row.phase);
    EXPECT_EQ(w.item("taskTitle")->property("text").toString(), "Extracting a.zip");
    EXPECT_EQ(w.item("taskDestination")->property("text").toString(), "To /home/user");
    EXPECT_EQ(w.window->title(), "Extracting a.zip");
  }
  // The space line is English in every language.
  w.built.window->language()->set_index(1);
  EXPECT_EQ(w.item("taskSpaceCheckLine")->property("text").toString(),
            "Available: 1 GB. Required: 3 GB, plus 2 GB reserved.");
  // No queue text has been set so far, which is what hides this line; the text set next brings it
  // up.
  EXPECT_FALSE(w.item("taskQueueLine")->isVisible());
  TaskViewData queued = phase_data(JobPhase::Extracting);
  queued.queue_text = "Archive 1 of 2";
  w.state->set_task(queued);
  EXPECT_TRUE(w.item("taskQueueLine")->isVisible());
  // Every text line is an accessible static text named by what it shows.
  QAccessible::setActive(true);
  for (const char* name : {"taskTitle", "taskDestination", "taskQueueLine", "taskStatusLine"}) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w.item(name));
    ASSERT_NE(iface, nullptr) << name;
    EXPECT_EQ(iface->role(), QAccessible::StaticText) << name;
    EXPECT_EQ(iface->text(QAccessible::Name), w.item(name)->property("text").toString()) << name;
  }
  w.built.window->language()->set_index(0);
}

// The line of what the job needs and has ("Required: …. Available: ….") shows under the queue
// line while the job says it; the window is never shorter than its rows, and the rows keep
// their own heights: the spare height goes to the spacer alone.
TEST(TaskWindowLayout, TheSpaceLineAndTheMinimumHeight) {
  Folder folder;
  Window w(Task{{folder.dir / "a.zip"}, TaskKind::ExtractHere, false, {}}, settings::Settings{}, {}, false);
  TaskViewData data = phase_data(JobPhase::Extracting);
  data.progress = 0.4f;
  data.progress_text = "1 MB of 3 MB";
  data.archive_text = "Archive remaining: 2 MB";
  data.queue_text = "Archive 1 of 2";
  w.state->set_task(data);
  EXPECT_TRUE(QQuickTest::qWaitForPolish(w.window));
  EXPECT_FALSE(w.item("taskInfoLine")->isVisible());
  data.space_text = "Required: 3 GB. Available: 9 GB.";
  w.state->set_task(data);
  EXPECT_TRUE(QQuickTest::qWaitForPolish(w.window));
  QQuickItem* info = w.item("taskInfoLine");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->isVisible());
  EXPECT_EQ(info->property("text").toString(), "Required: 3 GB. Available: 9 GB.");
  QQuickItem* queue = w.item("taskQueueLine");
  // Each y is relative to the item's parent. The space line starts 4 below the bottom of the queue
  // line, with half a pixel allowed for rounding.
  EXPECT_NEAR(info->y(), queue->y() + queue->height() + 4, 0.5);

  // Taller than the rows need: the header and the figures keep their heights.
  w.window->resize(480, 600);
  EXPECT_TRUE(QQuickTest::qWaitForPolish(w.window));
  QQuickItem* row = w.item("progressRow");
  QQuickItem* extra = w.item("progressExtraLine");
  ASSERT_TRUE(row && extra);
  EXPECT_NEAR(extra->y(), row->y() + row->height() + 8, 0.5);
  QQuickItem* header = w.item("taskHeader");
  EXPECT_NEAR(header->height(), info->y() + info->height(), 0.5);

  // As short as it may be: every row is inside, the buttons 20 above the bottom edge.
  const int minimum = w.window->minimumHeight();
  EXPECT_GT(minimum, 150);
  w.window->resize(480, minimum);
  EXPECT_TRUE(QQuickTest::qWaitForPolish(w.window));
  QQuickItem* buttons = w.item("taskButtons");
  QQuickItem* status = w.item("taskStatusLine");
  // The status line and the buttons are mapped to the scene so that their positions can be
  // compared whatever items they sit in.
  const QPointF status_bottom = status->mapToScene(QPointF(0, status->height()));
  const QPointF buttons_top = buttons->mapToScene(QPointF(0, 0));
  const QPointF buttons_bottom = buttons->mapToScene(QPointF(0, buttons->height()));
  // At least 12 must separate the two: with the status line ending at 200, the buttons may start
  // no higher than 211.5.
  EXPECT_LE(status_bottom.y() + 12, buttons_top.y() + 0.5);
  EXPECT_LE(buttons_bottom.y(), minimum - 20 + 0.5);
}

// The window as the program makes it keeps a typed password from assistive tools: the field's
// accessible text and value never hold it. (Each test runs in a process of its own, so nothing
// but the window's own set-up can have prepared the accessibility layer here.)
TEST(TaskWindowLayout, APasswordTypedIntoTheRealWindowStaysHidden) {
  Folder folder;
  Window w(Task{{folder.dir / "a.zip"}, TaskKind::ExtractHere, false, {}}, settings::Settings{}, {}, false);
  w.state->show_password("a.zip", false);
  QQuickItem* field = nullptr;
  // The prompt's items may not exist as soon as the state changes, so the field is looked up until
  // it does.
  spin_until([&] { return (field = w.item("passwordPromptField")) != nullptr; });
  corvexia::gui::testing::expect_typed_secret_hidden(*w.window, field, QStringLiteral("hunter2"));
}

// The window as the program makes it tells assistive tools how far the job has got, in the
// notation of the window's language, and that the busy line's spinner runs from 0 to 1 without
// a value.
TEST(TaskWindowLayout, TheIndicatorsTellTheirValues) {
  QAccessible::setActive(true);
  Folder folder;
  Window w(Task{{folder.dir / "a.zip"}, TaskKind::ExtractHere, false, {}}, settings::Settings{}, {}, false);
  w.built.window->language()->set_index(1);
  TaskViewData data = phase_data(JobPhase::Extracting);
  // One half is exact in binary floating point, so the spoken value is a plain "0,5" with no stray
  // digits.
  data.progress = 0.5f;
  w.state->set_task(data);
  EXPECT_TRUE(QQuickTest::qWaitForPolish(w.window));
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(w.item("progressBar"));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
  EXPECT_EQ(bar->text(QAccessible::Value), "0,5");
  ASSERT_NE(bar->valueInterface(), nullptr);
  EXPECT_EQ(bar->valueInterface()->minimumValue().toString(), "0");
  EXPECT_EQ(bar->valueInterface()->maximumValue().toString(), "1");
  // Changing the language alone must renew the text: the same interface now answers with a point,
  // with no new task data set in between.
  w.built.window->language()->set_index(0);
  EXPECT_EQ(bar->text(QAccessible::Value), "0.5");

  w.state->set_task(phase_data(JobPhase::Checking));
  EXPECT_TRUE(QQuickTest::qWaitForPolish(w.window));
  QAccessibleInterface* spinner = QAccessible::queryAccessibleInterface(w.item("progressStatusIndicator"));
  ASSERT_NE(spinner, nullptr);
  EXPECT_EQ(spinner->role(), QAccessible::ProgressBar);
  // An empty value beside a range of 0 to 1 is how a busy indicator differs from a bar that stands
  // at 0.
  EXPECT_TRUE(spinner->text(QAccessible::Value).isEmpty());
  ASSERT_NE(spinner->valueInterface(), nullptr);
  EXPECT_EQ(spinner->valueInterface()->minimumValue().toString(), "0");
  EXPECT_EQ(spinner->valueInterface()->maximumValue().toString(), "1");
}

// The catalogue's roles of the parts the window adds: the task buttons, both prompts' fields,
// buttons, check box and lines, each named by what it shows.
TEST(TaskWindowLayout, AccessibleRolesOfTheButtonsAndPrompts) {
  QAccessible::setActive(true);
  Folder folder;
  Window w(Task{{folder.dir / "a.zip"}, TaskKind::ExtractHere, false, {}}, settings::Settings{}, {}, false);
  // The paused phase with restorable set brings up the restore, cancel and resume buttons that the
  // table looks for.
  TaskViewData paused = phase_data(JobPhase::Paused);
  paused.restorable = true;
  w.state->set_task(paused);
  // Both prompts are raised together, which a real job need not do, so that a single pass can find
  // all their items. The true flag adds the note about an incorrect password.
  w.state->show_password("a.zip", true);
  w.state->show_replace("'a.txt' already exists in /tmp.", "Replace deletes…", "Do the same for the next file");
  EXPECT_TRUE(QQuickTest::qWaitForPolish(w.window));
  const struct {
    const char* item;
    QAccessible::Role role;
  } rows[] = {
      {"taskViewRestoreButton", QAccessible::Button}, {"taskViewCancelButton", QAccessible::Button},
      {"taskViewResumeButton", QAccessible::Button},  {"passwordPromptField", QAccessible::EditableText},
      {"passwordPromptOk", QAccessible::Button},      {"passwordPromptCancel", QAccessible::Button},
      {"incorrectPasswordText", QAccessible::StaticText}, {"replacePromptReplace", QAccessible::Button},
      {"replacePromptSkip", QAccessible::Button},     {"replacePromptKeepBoth", QAccessible::Button},
      {"replacePromptCancel", QAccessible::Button},   {"replaceRepeatBox", QAccessible::CheckBox},
      {"replacePromptMessage", QAccessible::StaticText},
  };
  for (const auto& row : rows) {
    QQuickItem* item = w.item(row.item);
    ASSERT_NE(item, nullptr) << row.item;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
    ASSERT_NE(iface, nullptr) << row.item;
    EXPECT_EQ(iface->role(), row.role) << row.item;
    // The password field is checked for its role alone; the others must also have a name to
    // announce.
    if (row.role != QAccessible::EditableText) EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty()) << row.item;
  }
  EXPECT_NE(w.item("taskPasswordPrompt"), nullptr);
  EXPECT_NE(w.item("taskReplacePrompt"), nullptr);
  // Answering drops the prompt: nothing typed stays behind.
  w.state->hide_password();
  EXPECT_EQ(w.item("taskPasswordPrompt"), nullptr);
}

}  // namespace
}  // namespace corvexia::gui

#include "task_window_test.moc"

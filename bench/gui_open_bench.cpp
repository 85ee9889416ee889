// Opening an archive in the graphical program. By default through the whole main window (its
// controller, its QML pages, the archive page and its disk-space plan), as the File menu's open
// does; with --again the archive is opened once unmeasured and then again, the second opening
// replacing the archive the window shows; with --list-only the entries are read on a worker
// thread and only the entries list shows them. Prints how long until the first frame that shows
// the rows, the time the UI thread spent taking the opened archive in (show_opened_archive), and
// the longest time the UI thread's event loop went without a turn (a 1 ms timer stamps every
// turn), over the opening and 300 ms after the rows are shown.
// Usage: gui_open_bench [--list-only | --again] <archive>, offscreen
// (QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software).
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "jobs/threads.h"
#include "text/language.h"
#include "text/ui_text.h"
#include "windows/main/entries.h"
#include "windows/main/entries_model.h"
#include "windows/main/main_window.h"
#include "windows/main/main_window_state.h"
#include "windows/theme.h"
#include "windows/ui_values.h"

using namespace corvexia;
using namespace corvexia::gui;

namespace {

using Opened = Result<entries::OpenedArchive>;

struct Bench {
  QElapsedTimer clock;
  qint64 last_tick = 0;
  qint64 longest_gap = 0;
  bool measuring = false;
  qint64 loaded_at = -1;
  qint64 taken_in = -1;  // nanoseconds inside show_opened_archive
  qint64 shown_at = -1;
  std::unique_ptr<EntriesModel> model;
  QQuickItem* view = nullptr;
  QQuickWindow* window = nullptr;

  void tick() {
    const qint64 now = clock.nsecsElapsed();
    if (last_tick != 0) longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
  }

  // The rows made by the entries list in the window.
  int rows_made() const {
    int made = 0;
    if (auto* list = window->findChild<QQuickItem*>("entriesList"))
      for (QQuickItem* item : list->property("contentItem").value<QQuickItem*>()->childItems())
        made += item->objectName() == "entryRow" ? 1 : 0;
    return made;
  }

  // Ends the run a few turns after the first frame that shows rows, so that a block right after
  // it is counted too.
  void finish_after_rows_shown() {
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] {
      if (shown_at >= 0 || rows_made() == 0) return;
      // In the main window, the archive page shows once its part does.
      if (auto* part = window->findChild<QQuickItem*>("archiveViewPart"); part && !part->isVisible()) return;
      shown_at = clock.nsecsElapsed();
      QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
    });
    window->requestUpdate();
  }

  // --list-only, on the UI thread: the loader's result becomes the list's model.
  void show(Opened& opened) {
    loaded_at = clock.nsecsElapsed();
    if (!opened) {
      std::fprintf(stderr, "cannot open: %s\n", opened.error().chain().c_str());
      QCoreApplication::exit(1);
      return;
    }
    model = std::make_unique<EntriesModel>(std::move(opened->entries));
    view->setProperty("model", QVariant::fromValue<QObject*>(model.get()));
    taken_in = clock.nsecsElapsed() - loaded_at;
    finish_after_rows_shown();
  }
};

Bench* bench = nullptr;

void start_ticking(QTimer& ticker) {
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [] { bench->tick(); });
  bench->clock.start();
  ticker.start();
}

int list_only(const std::filesystem::path& archive) {
  QQmlEngine engine;
  configure_engine(engine);
  Theme theme;
  Language language;
  QQuickWindow window;
  window.resize(640, 480);
  QQmlComponent component(&engine);
  component.setData("import Corvexia.Ui\nEntriesView {}\n", QUrl());
  if (component.isError()) {
    std::fprintf(stderr, "%s\n", component.errorString().toStdString().c_str());
    return 1;
  }
  std::unique_ptr<QObject> object(component.createWithInitialProperties(
      {{"theme", QVariant::fromValue(&theme)}, {"language", QVariant::fromValue(&language)}}));
  auto* view = qobject_cast<QQuickItem*>(object.get());
  view->setParentItem(window.contentItem());
  view->setSize(QSizeF(640, 480));
  window.show();

  bench->view = view;
  bench->window = &window;
  QTimer ticker;
  QTimer::singleShot(0, [&] {
    start_ticking(ticker);
    auto started = start_worker([archive] {
      auto opened = std::make_shared<Opened>(entries::load_archive_entries(
          archive, std::nullopt, std::make_shared<archive::ReadProgress>(),
          [](const std::string&, bool) { return std::optional<std::string>(); }));
      post_to_ui([opened] { bench->show(*opened); });
    });
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().chain().c_str());
      QCoreApplication::exit(1);
    }
  });
  const int code = QCoreApplication::exec();
  if (code != 0) return code;
  std::printf("rows: %zu, row items made: %d\n", bench->model ? bench->model->row_count() : 0, bench->rows_made());
  return 0;
}

int whole_window(const std::filesystem::path& archive, bool again) {
  register_languages();
  init_ui();
  main_window::Services services = main_window::default_services();
  // The controller's own loader. Right before the controller posts its result, a closure posted
  // here notes the turn in which the UI thread starts taking the result in.
  services.load_entries = [](const std::filesystem::path& path, std::optional<std::string> password,
                             const std::shared_ptr<archive::ReadProgress>& progress) {
    Opened opened = entries::load_archive_entries(path, std::move(password), progress,
                                                  [](const std::string&, bool) { return std::optional<std::string>(); });
    if (!opened) std::fprintf(stderr, "cannot open: %s\n", opened.error().chain().c_str());
    post_to_ui([] {
      if (bench->measuring) bench->taken_in = bench->clock.nsecsElapsed();
    });
    return opened;
  };
  auto built = main_window::build(std::nullopt, nullptr, settings::Settings{}, std::nullopt, std::move(services));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().chain().c_str());
    return 1;
  }
  QQuickWindow* window = built->window->window();
  MainWindowState* state = built->window->state();
  std::shared_ptr<main_window::MainApp> app = built->app;
  bench->window = window;
  QObject::connect(state, &MainWindowState::pageChanged, state, [state] {
    if (state->page() == 3) {
      std::fprintf(stderr, "open failed: %s\n", state->open_error().toStdString().c_str());
      QCoreApplication::exit(1);
    }
    if (state->page() != 2 || !bench->measuring || bench->loaded_at >= 0) return;
    // Set as the last step of show_opened_archive.
    bench->loaded_at = bench->clock.nsecsElapsed();
    bench->taken_in = bench->loaded_at - bench->taken_in;
    bench->finish_after_rows_shown();
  });
  QTimer ticker;
  // The window's first frames are drawn before the clock starts.
  auto measured_open = [&] {
    bench->measuring = true;
    start_ticking(ticker);
    main_window::open_archive(app, archive);
  };
  if (!again) {
    QTimer::singleShot(500, measured_open);
  } else {
    // The first opening is not measured; the second one replaces the archive it showed.
    QTimer::singleShot(500, [&] { main_window::open_archive(app, archive); });
    QObject::connect(state, &MainWindowState::pageChanged, state, [&, state] {
      static bool first = true;
      if (state->page() != 2 || !first) return;
      first = false;
      QTimer::singleShot(1000, measured_open);
    });
  }
  const int code = QCoreApplication::exec();
  if (code != 0) return code;
  EntriesModel* model = state->entries();
  std::printf("rows: %zu, row items made: %d\n", model ? model->row_count() : 0, bench->rows_made());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool only_list = argc == 3 && std::strcmp(argv[1], "--list-only") == 0;
  const bool again = argc == 3 && std::strcmp(argv[1], "--again") == 0;
  if (argc != 2 && !only_list && !again) {
    std::fprintf(stderr, "usage: gui_open_bench [--list-only | --again] <archive>\n");
    return 2;
  }
  const std::filesystem::path archive = argv[argc - 1];
  QGuiApplication app(argc, argv);
  start_posting();
  Bench b;
  bench = &b;
  const int code = only_list ? list_only(archive) : whole_window(archive, again);
  stop_posting();
  if (code != 0) return code;
  std::printf("entries loaded: %.1f ms\n", b.loaded_at / 1e6);
  std::printf("taken in on the UI thread: %.1f ms\n", b.taken_in / 1e6);
  std::printf("list shown: %.1f ms\n", b.shown_at / 1e6);
  std::printf("longest event-loop gap: %.1f ms\n", b.longest_gap / 1e6);
  return 0;
}

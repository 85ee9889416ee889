// Opening an archive in the graphical program: the entries are read on a worker thread, as the
// main window's open does, and the entries list shows them. Prints how long until the first
// frame that shows the rows, and the longest time the UI thread's event loop went without a turn
// (a 1 ms timer stamps every turn). Usage: gui_open_bench <archive>, offscreen
// (QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software).
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "entries.h"
#include "entries_model.h"
#include "language.h"
#include "theme.h"
#include "threads.h"
#include "ui_values.h"

using namespace corvexia;
using namespace corvexia::gui;

namespace {

using Opened = Result<entries::OpenedArchive>;

struct Bench {
  QElapsedTimer clock;
  qint64 last_tick = 0;
  qint64 longest_gap = 0;
  qint64 loaded_at = -1;
  qint64 shown_at = -1;
  std::unique_ptr<EntriesModel> model;
  QQuickItem* view = nullptr;
  QQuickWindow* window = nullptr;

  void tick() {
    const qint64 now = clock.nsecsElapsed();
    if (last_tick != 0) longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
  }

  // On the UI thread: the loader's result becomes the list's model; the next frame shows it.
  void show(Opened& opened) {
    loaded_at = clock.nsecsElapsed();
    if (!opened) {
      std::fprintf(stderr, "cannot open: %s\n", opened.error().chain().c_str());
      QCoreApplication::exit(1);
      return;
    }
    model = std::make_unique<EntriesModel>(std::move(opened->entries));
    view->setProperty("model", QVariant::fromValue<QObject*>(model.get()));
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] {
      if (shown_at >= 0) return;
      shown_at = clock.nsecsElapsed();
      // A few more turns, so that a block right after the frame is counted too.
      QTimer::singleShot(200, [] { QCoreApplication::exit(0); });
    });
    window->requestUpdate();
  }
};

Bench* bench = nullptr;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gui_open_bench <archive>\n");
    return 2;
  }
  const std::filesystem::path archive = argv[1];
  QGuiApplication app(argc, argv);
  start_posting();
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

  Bench b;
  b.view = view;
  b.window = &window;
  bench = &b;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [] { bench->tick(); });

  QTimer::singleShot(0, [&] {
    b.clock.start();
    ticker.start();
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
  const int code = app.exec();
  stop_posting();
  if (code != 0) return code;
  int rows_made = 0;
  if (auto* list = view->findChild<QQuickItem*>("entriesList"))
    for (QQuickItem* item : list->property("contentItem").value<QQuickItem*>()->childItems())
      rows_made += item->objectName() == "entryRow" ? 1 : 0;
  std::printf("rows: %zu, row items made: %d\n", b.model ? b.model->row_count() : 0, rows_made);
  std::printf("entries loaded: %.1f ms\n", b.loaded_at / 1e6);
  std::printf("list shown: %.1f ms\n", b.shown_at / 1e6);
  std::printf("longest event-loop gap: %.1f ms\n", b.longest_gap / 1e6);
  return 0;
}

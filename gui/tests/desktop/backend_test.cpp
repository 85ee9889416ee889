/*
 * Sends made-up drag and drop events to a window and checks which hooks are called and in what
 * order. The hooks append to one list, and a filter on the application calls them as events pass
 * on their way to the window. Each case compares the whole list, so an extra call fails like a
 * missing one.
 */
#include "desktop/backend.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QQuickWindow>
#include <QUrl>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvexia::gui {
namespace {

// What the hooks heard, in order.
struct Heard {
  std::vector<std::string> calls;
  // The hooks keep a pointer to this object, so it has to outlive the filter that calls them.
  DropHooksPtr hooks(bool with_dropped) {
    auto h = std::make_shared<DropHooks>();
    h->hover = [this](bool on) { calls.push_back(on ? "hover on" : "hover off"); };
    if (with_dropped) h->dropped = [this](std::filesystem::path p) { calls.push_back("dropped " + p.string()); };
    return h;
  }
};

void drag_and_drop(QQuickWindow& window, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &enter);
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &drop);
}

TEST(DropHooks, LocalFilesReachTheHooksOnePerFileOnlyWhileDroppedIsSet) {
  const struct {
    bool with_dropped;
    QList<QUrl> urls;
    // A drop ends the hovering before each file is reported, and the web address between the two
    // files adds no call.
    std::vector<std::string> calls;
  } cases[] = {
      {true,
       {QUrl::fromLocalFile("/data/a.zip"), QUrl("https://example.org/b.zip"), QUrl::fromLocalFile("/data/c d.7z")},
       {"hover on", "hover off", "dropped /data/a.zip", "hover off", "dropped /data/c d.7z"}},
      // Only addresses that are not files: the drag is not taken.
      {true, {QUrl("https://example.org/b.zip")}, {}},
      // Nobody takes drops (the task window): nothing at all.
      {false, {QUrl::fromLocalFile("/data/a.zip")}, {}},
  };
  for (const auto& c : cases) {
    Heard heard;
    // On the application, as in the program.
    QObject* filter = backend::install_drop_filter(heard.hooks(c.with_dropped), QCoreApplication::instance());
    QQuickWindow window;
    drag_and_drop(window, c.urls);
    EXPECT_EQ(heard.calls, c.calls);
    // Must go before the next case, or two filters would hear its events, the older one through a
    // Heard that no longer exists.
    delete filter;
  }
}

}  // namespace
}  // namespace corvexia::gui

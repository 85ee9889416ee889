/*
 * Builds the Qt application object, routes files dropped on its windows to callbacks, and ends or
 * restarts the process when the display or renderer fails. start_window_system stores the
 * arguments that a later restart passes on, and reports a fatal Qt message while the object is
 * being built. The drop filter shares its hooks through a pointer, so they can be filled in later.
 * watch_rendering either runs the start action once or falls back to
 * restart_with_software_renderer. The new process finds the renderer variable set and therefore
 * does not restart again.
 */
#include "desktop/backend.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QIcon>
#include <QMimeData>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <fmt/core.h>

#include "platform/platform.h"

namespace corvexia::gui::backend {
namespace {

// In milliseconds: 4000 is the 4 seconds stated in the header, so change both together.
constexpr int kRenderWatchMs = 4000;

// The words after the program name, for a restart.
std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> words;
  return words;
}

// What Qt said before it gave up starting: the most useful line of its failure.
std::string& startup_warning() {
  static std::string text;
  return text;
}

std::string first_line(const QString& message) {
  const std::string text = message.toStdString();
  // Without a newline find gives npos and substr keeps the whole text; "a\nb" gives "a".
  return text.substr(0, text.find('\n'));
}

[[noreturn]] void fail_start(const std::string& text) {
  std::fputs(fmt::format("corvexia-gui: starting the window system: {}\n", text).c_str(), stderr);
  // _Exit runs no destructors or exit handlers and need not flush stdio, so both streams are
  // flushed by hand. This can run inside QApplication's constructor, where no normal unwinding is
  // possible.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// Installed only while the application object is built: Qt aborts when it finds no display; the
// abort becomes our report, and the warnings before it are kept for that report.
void startup_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtFatalMsg) fail_start(startup_warning().empty() ? first_line(message) : startup_warning());
  if (type == QtWarningMsg || type == QtCriticalMsg) {
    // The first warning wins; later ones do not overwrite it. The fatal message itself is reported
    // only when no warning came before it.
    if (startup_warning().empty()) startup_warning() = first_line(message);
  }
}

class DropFilter : public QObject {
 public:
  DropFilter(DropHooksPtr hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both event types.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (!hooks_->dropped || local_files(drag->mimeData()).empty()) return QObject::eventFilter(watched, event);
        drag->acceptProposedAction();
        // Moves repeat while the pointer travels, so hover is switched on at the enter event only.
        if (event->type() == QEvent::DragEnter && hooks_->hover) hooks_->hover(true);
        return true;
      }
      case QEvent::DragLeave:
        if (hooks_->dropped && hooks_->hover) hooks_->hover(false);
        return QObject::eventFilter(watched, event);
      case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const std::vector<std::filesystem::path> files = local_files(drop->mimeData());
        if (!hooks_->dropped || files.empty()) return QObject::eventFilter(watched, event);
        drop->acceptProposedAction();
        for (const auto& file : files) {
          if (hooks_->hover) hooks_->hover(false);
          // Tested again for each file, because the hooks are shared and a callback may have
          // cleared this one.
          if (hooks_->dropped) hooks_->dropped(file);
        }
        return true;
      }
      default:
        return QObject::eventFilter(watched, event);
    }
  }

 private:
  static std::vector<std::filesystem::path> local_files(const QMimeData* data) {
    std::vector<std::filesystem::path> files;
    if (data == nullptr) return files;
    for (const QUrl& url : data->urls())
      if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    return files;
  }

  // Shared, not copied: callbacks set after the filter is installed take effect at the next event.
  DropHooksPtr hooks_;
};

}  // namespace

void set_identity() {
  const QString id = QString::fromUtf8(kApplicationId.data(), qsizetype(kApplicationId.size()));
  QGuiApplication::setDesktopFileName(id);
  QCoreApplication::setApplicationName(id);
}

std::unique_ptr<QApplication> start_window_system(const char* program_name, std::vector<std::string> arguments,
                                                  DropHooksPtr hooks) {
  saved_arguments() = std::move(arguments);
  // QApplication keeps references to argc and argv, so both must outlive it; hence static storage.
  // The count of 1 covers the program name alone, and the null ends the array.
  static int qt_argc = 1;
  static char* qt_argv[] = {const_cast<char*>(program_name), nullptr};
  const QtMessageHandler previous = qInstallMessageHandler(startup_message_handler);
  auto app = std::make_unique<QApplication>(qt_argc, qt_argv);
  // The earlier handler returns as soon as the object exists, so later fatal messages are not
  // reported as start-up failures.
  qInstallMessageHandler(previous);
  set_identity();
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/corvexia/icons/corvexia.png")));
  install_drop_filter(std::move(hooks), app.get());
  return app;
}

QObject* install_drop_filter(DropHooksPtr hooks, QObject* app) {
  auto* filter = new DropFilter(std::move(hooks), app);
  app->installEventFilter(filter);
  return filter;
}

void watch_rendering(QQuickWindow* window, std::function<void()> start) {
  // Held by shared pointer because the signal handler and the timer both use the flag after this
  // function has returned.
  auto rendered = std::make_shared<bool>(false);
  auto action = std::make_shared<std::function<void()>>(std::move(start));
  // The signal comes from the render thread under OpenGL; the queued connection brings it to the
  // UI thread, after the notification has returned.
  QObject::connect(
      window, &QQuickWindow::sceneGraphInitialized, window,
      [rendered, action] {
        if (*rendered) return;
        *rendered = true;
        // The exchange empties the stored action before running it, so whatever it captured is
        // released once it has run.
        if (auto run = std::exchange(*action, {})) run();
      },
      Qt::QueuedConnection);
  // Set to any value counts as forced, including the value that a restart passes on. In that case
  // an error ends the program with a report, which prevents an endless chain of restarts.
  const bool forced = qEnvironmentVariableIsSet(kRendererVariable);
  // Unconnected, this error aborts the program.
  QObject::connect(
      window, &QQuickWindow::sceneGraphError, window,
      [forced](QQuickWindow::SceneGraphError, const QString& message) {
        if (!forced) restart_with_software_renderer();
        fail_start(first_line(message));
      },
      Qt::QueuedConnection);
  if (forced) return;
  // The window is the timer's context object, so closing and destroying it within the 4 seconds
  // cancels the check.
  QTimer::singleShot(kRenderWatchMs, window, [rendered] {
    if (!*rendered) restart_with_software_renderer();
  });
}

void restart_with_software_renderer() {
  std::fputs("corvexia-gui: OpenGL is not available; using the software renderer\n", stderr);
  std::fflush(stderr);
  // Wrapped in a lambda so that a failed path lookup and a failed start end up in the same Result,
  // reported once below.
  auto started = [&]() -> Result<void> {
    const std::filesystem::path self = CVX_TRY(platform::executable_path());
    return platform::start_process(self, saved_arguments(), kRendererVariable, kSoftwareRenderer);
  }();
  std::fflush(stdout);
  if (!started) {
    std::fputs(fmt::format("corvexia-gui: unable to restart: {}\n", started.error().chain()).c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace corvexia::gui::backend

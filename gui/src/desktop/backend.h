// The window system: Qt's application object built with a guard that turns Qt's abort at
// start-up into our one-line report, the program's icon and identifier, the drag-and-drop
// hooks, and the renderer watch that falls back to the software renderer when OpenGL does not
// come up.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

class QApplication;
class QObject;
class QQuickWindow;

namespace corvexia::gui {

// The program's reverse-domain identifier: the desktop entries' names and the windows' class.
inline constexpr std::string_view kApplicationId = "org.corvexia.Corvexia";

// The two callbacks through which files dragged onto a window reach the main window; both unset
// until the main window sets them (never in task mode). UI thread only.
struct DropHooks {
  std::function<void(std::filesystem::path)> dropped;
  std::function<void(bool)> hover;
};
using DropHooksPtr = std::shared_ptr<DropHooks>;

namespace backend {

// The software renderer's value of Qt's renderer-selection variable.
inline constexpr const char* kRendererVariable = "QT_QUICK_BACKEND";
inline constexpr const char* kSoftwareRenderer = "software";

// Gives the application the identifier: the desktop entry's name (the window's app id under
// Wayland) and the application name, which is the windows' class under X11 (the desktop entry's
// StartupWMClass), so that a dock shows the windows under the entry's icon.
void set_identity();

// Builds the application object (it sees only the program name), sets the identifier and the
// icon, and installs the drop filter. Qt's abort while it looks for a display becomes
// "corvexia-gui: starting the window system: ..." on standard error and exit code 1.
// `arguments` are the words after the program name, kept for a restart.
std::unique_ptr<QApplication> start_window_system(const char* program_name, std::vector<std::string> arguments,
                                                  DropHooksPtr hooks);

// Hands files dragged onto any window to the hooks: an application-wide filter on `app` that
// takes a drag only while `dropped` is set and the drag holds local files, then calls `hover`
// and `dropped` for each file in order. Other addresses are ignored. The filter (returned)
// belongs to `app`.
QObject* install_drop_filter(DropHooksPtr hooks, QObject* app);

// Runs `start` once the window's scene graph is set up for its first frame. Unless the renderer
// is chosen by the variable, a window that is not set up 4 seconds later, or whose scene graph
// reports an error, restarts the program with the software renderer.
void watch_rendering(QQuickWindow* window, std::function<void()> start);

// Writes the fallback line, starts this program again with the same arguments and the software
// renderer, and ends this process (0, or 1 when the new one cannot be started).
[[noreturn]] void restart_with_software_renderer();

}  // namespace backend
}  // namespace corvexia::gui

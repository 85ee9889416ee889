// The graphical program's tests run inside one Qt application object on the main thread, which
// is the UI thread that posted closures and timers run on. It is a graphical application on
// Qt's offscreen platform with the software renderer, so QML components load without a screen
// (also when the tests are only listed).
#include <QGuiApplication>
#include <gtest/gtest.h>

#include "jobs/threads.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QGuiApplication app(qt_argc, qt_argv);
  corvexia::gui::start_posting();
  const int result = RUN_ALL_TESTS();
  corvexia::gui::stop_posting();
  return result;
}

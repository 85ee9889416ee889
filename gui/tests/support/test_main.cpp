// The graphical program's tests run inside one Qt application object on the main thread, which
// is the UI thread that posted closures and timers run on.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "threads.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QCoreApplication app(qt_argc, qt_argv);
  corvexia::gui::start_posting();
  const int result = RUN_ALL_TESTS();
  corvexia::gui::stop_posting();
  return result;
}

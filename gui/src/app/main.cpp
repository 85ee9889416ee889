// corvexia-gui: the graphical program's entry.
#include "app/startup.h"

int main(int argc, char** argv) { return corvexia::gui::startup::gui_main(argc, argv); }

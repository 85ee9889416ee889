// corvexia-gui: the graphical program's entry.
#include "startup.h"

int main(int argc, char** argv) { return corvexia::gui::startup::gui_main(argc, argv); }

// Writes the graphical program's manual page (roff) on standard output; run at build time.
#include <cstdio>

#include "app/startup.h"

int main() {
  const std::string page = corvexia::gui::startup::man_page();
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}

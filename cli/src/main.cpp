#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "corvexia: no subcommands yet\n");
  return 2;
}

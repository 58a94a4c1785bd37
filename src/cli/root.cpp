#include "cli/root.hpp"

#include <cstdio>
#include <cstring>

namespace kivo::cli {

int Execute(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("kivo 0.5.0\n");
    return 0;
  }
  std::fprintf(stderr, "usage: kivo version\n");
  return 2;
}

}  // namespace kivo::cli

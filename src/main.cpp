// kivo's entry point: runs the command tree and exits with the classified exit code.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/root.hpp"

int main(int argc, char** argv) {
  int code = kivo::cli::runProgram(argc, argv);
  // Everything the command owns has been released by now; what is left are the process-wide tables of
  // the libraries (protocol-buffer defaults, gRPC and OpenSSL state), whose teardown costs a short
  // command a noticeable part of its run and changes nothing outside the process. Flush the standard
  // streams and leave without it.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
}

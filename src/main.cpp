// kivo's entry point: runs the command tree and exits with the classified exit code.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/root.hpp"

namespace {

// The heap a command starts with. A short command's heap grows a page at a time, and the first touch
// of each page is a page fault; asking the kernel for the pages in one call costs about half as much
// per page on a virtual machine, so the first kStartupHeap bytes are made present at once (Linux 5.14
// and later; elsewhere they fault in as before). `kivo version` uses about 120 KiB, `kivo hook` 170 KiB,
// `kivo contact list` over 100 contacts 415 KiB.
constexpr size_t kStartupHeap = 512 << 10;
// Blocks below kHeapMapThreshold come from the heap rather than from a mapping of their own: unmapping
// a block of a few dozen pages is the dearest thing a short command does (the kernel flushes the
// processor's address cache page by page). Free memory at the heap's top goes back to the system once
// it exceeds kHeapTrimThreshold.
constexpr size_t kHeapMapThreshold = 4 << 20;
constexpr size_t kHeapTrimThreshold = 8 << 20;

void prepareHeap() {
  mallopt(M_MMAP_THRESHOLD, kHeapMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  void* block = std::malloc(kStartupHeap);
  if (block == nullptr) return;
  madvise(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(block) & ~uintptr_t{4095}), kStartupHeap,
          MADV_POPULATE_WRITE);
  std::free(block);
}

}  // namespace

int main(int argc, char** argv) {
  prepareHeap();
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

#include <malloc.h>

#include "velora_lib/lib.hpp"

int main(int argc, char** argv) {
  // Every tool call runs on a thread of its own, and an answer of a few megabytes of small
  // allocations (a page read of thousands of elements, parsed, copied into the answer and written
  // out) was handed back to the system when the call ended, so the next one took all its memory
  // again page by page: tens of milliseconds a read on a busy machine. Freed memory up to 16 MiB is
  // kept for the next call, and blocks below 4 MiB come from the heap rather than from maps of
  // their own.
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  return velora_lib::run(argc, argv);
}

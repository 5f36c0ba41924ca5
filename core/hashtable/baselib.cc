// Counted allocation: every container block goes through here so that the
// two counters show a leak as a difference.
#include "core/hashtable/baselib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hashtable/check.h"
#include "core/src/diagnostics.h"

int newMemoryCount = 0;
int freeMemoryCount = 0;

void *NewMemory(size_t size) {
  void *ptr = std::malloc(size);
  CORE_CHECK_AS(ptr != nullptr, "ptr != NULL", "core/hashtable/baselib");
  std::memset(ptr, 0, size);
  newMemoryCount++;
  return ptr;
}

void FreeMemory(void *ptr) {
  std::free(ptr);
  freeMemoryCount++;
}

void PrintMemoryCount() {
  DiagnosticPrint("newMemoryCount=%d freeMemoryCount=%d\n", newMemoryCount,
                  freeMemoryCount);
}

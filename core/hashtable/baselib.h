// Counted allocation for the containers' own blocks.
#ifndef CORE_HASHTABLE_BASELIB_H
#define CORE_HASHTABLE_BASELIB_H

#include <cstddef>

// Blocks handed out by NewMemory and calls of FreeMemory, since load.  Plain
// counters without atomics: the containers run under their users' locks.
extern int newMemoryCount;
extern int freeMemoryCount;

// A zero-filled block of size bytes; never null (stops the process instead).
void *NewMemory(size_t size);
// Releases a block of NewMemory; null is accepted and counted too.
void FreeMemory(void *ptr);
// Writes "newMemoryCount=%d freeMemoryCount=%d\n" to standard output.
void PrintMemoryCount();

#endif  // CORE_HASHTABLE_BASELIB_H

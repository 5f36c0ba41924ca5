// Array: slots grow by doubling into a new block; items are never owned.
#include "core/hashtable/arraylib.h"

#include <cstring>

#include "core/hashtable/baselib.h"
#include "core/hashtable/check.h"

// Keeps a growable list of untyped pointers through a record and a separate slot block, both from
// NewMemory. A push that finds no free slot moves the pointers to a block twice the size, so a
// saved items pointer goes stale. Pops only lower the count; the block never shrinks.
Array *ArrayCreate(int initialSize) {
  if (initialSize < 1) initialSize = 1;
  Array *array = static_cast<Array *>(NewMemory(sizeof(Array)));
  array->size = initialSize;
  array->count = 0;
  array->items = static_cast<void **>(
      NewMemory(sizeof(void *) * static_cast<size_t>(initialSize)));
  return array;
}

void ArrayDestroy(Array *array, ArrayVisitor visitor) {
  if (array == nullptr) return;
  // The visitor may free the items, so it runs while the slot block that lists them still exists.
  if (visitor != nullptr) ArrayForEach(array, visitor);
  FreeMemory(array->items);
  FreeMemory(array);
}

void ArrayPush(Array *array, void *item) {
  CORE_CHECK(array->count <= array->size, "core/hashtable/arraylib");
  if (array->count == array->size) {
    int newSize = array->size * 2;
    void **items = static_cast<void **>(
        NewMemory(sizeof(void *) * static_cast<size_t>(newSize)));
    // Here count equals size, so the whole block is live and must be copied before its release.
    // With 4 of 4 slots used, 4 pointers move into 8 slots.
    std::memcpy(items, array->items,
                sizeof(void *) * static_cast<size_t>(array->size));
    FreeMemory(array->items);
    array->items = items;
    array->size = newSize;
  }
  array->items[array->count] = item;
  array->count++;
}

void *ArrayPop(Array *array) {
  CORE_CHECK(array->count>0, "core/hashtable/arraylib");
  array->count--;
  return array->items[array->count];
}

void *ArrayLast(Array *array) {
  CORE_CHECK(array->count > 0, "core/hashtable/arraylib");
  return array->items[array->count - 1];
}

int ArrayFind(Array *array, void *key, ArrayCompare compare) {
  for (int i = 0; i < array->count; i++) {
    if (compare(array->items[i], key) == 0) return i;
  }
  return -1;
}

void ArrayForEach(Array *array, ArrayVisitor visitor) {
  for (int i = 0; i < array->count; i++) visitor(array->items[i]);
}

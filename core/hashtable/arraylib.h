// Array: a growable array of untyped item pointers.  It never owns its items.
#ifndef CORE_HASHTABLE_ARRAYLIB_H
#define CORE_HASHTABLE_ARRAYLIB_H

struct Array {
  int size;     // item slots in items
  int count;    // items held, in slots 0 .. count - 1
  void **items;
};

typedef int (*ArrayCompare)(void *item, void *key);  // 0 when they match
typedef int (*ArrayVisitor)(void *item);             // result ignored

// A new Array with initialSize slots, all null (an initial size below 1 gives
// one slot, so doubling always makes room).
Array *ArrayCreate(int initialSize);
// Runs visitor (if any) over the items, then releases the block and the record.
void ArrayDestroy(Array *array, ArrayVisitor visitor);
// Appends item, doubling the block (new block, copy, release) when full.
void ArrayPush(Array *array, void *item);
// Removes and returns the last item; the Array must not be empty.
void *ArrayPop(Array *array);
// Returns the last item; the Array must not be empty.
void *ArrayLast(Array *array);
// Index of the first item for which compare(item, key) is 0, or -1.
int ArrayFind(Array *array, void *key, ArrayCompare compare);
// Calls visitor for each item from slot 0 upward.
void ArrayForEach(Array *array, ArrayVisitor visitor);

#endif  // CORE_HASHTABLE_ARRAYLIB_H

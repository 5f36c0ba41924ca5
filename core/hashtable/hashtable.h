// HashTable: text keys to untyped values in a fixed number of buckets.
// There is no removal: a key set to null stays, with a null value.
#ifndef CORE_HASHTABLE_HASHTABLE_H
#define CORE_HASHTABLE_HASHTABLE_H

#include "core/hashtable/arraylib.h"

#define KEY_ENTRY_KEY_SIZE 80

struct KeyEntry {
  char key[KEY_ENTRY_KEY_SIZE];  // at most 79 characters
  void *value;                   // the caller's; may be null
};

// The table is an Array of buckets (size == count == bucket count); each
// bucket is an Array of KeyEntry pointers in the order first added.  Walks
// go bucket 0 upward, then in that order.
typedef Array HashTable;

HashTable *HashTableCreate(int bucketCount);
// Releases buckets and entries; the values are left alone.
void HashTableDestroy(HashTable *table);
// The value under key, or null (missing and null-valued read the same).
void *HashTableGet(HashTable *table, const char *key);
// Overwrites the value of an existing key in place, or appends a new entry.
// A key longer than 79 characters is stored cut to 79.
void HashTableSet(HashTable *table, const char *key, void *value);
// Calls visitor with every entry's value, null ones included, in walk order.
void HashTableForEachValue(HashTable *table, ArrayVisitor visitor);
// The bucket of key among bucketCount buckets.
unsigned int HashKey(const char *key, int bucketCount);

#endif  // CORE_HASHTABLE_HASHTABLE_H

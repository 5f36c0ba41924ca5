// HashTable: text keys to untyped values in a fixed number of buckets.
// A key set to null stays, with a null value, until HashTableCompact
// releases the null entries.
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
// go bucket 0 upward, then in that order.  Only these functions touch the
// buckets; callers walk, append and compact through them.
typedef Array HashTable;

// A walk's visitor: 0 goes on, anything else ends the walk there.
typedef int (*HashTableVisitor)(const char *key, void *value, void *context);
// A compaction's report of an entry that stays (it may have moved within its
// bucket's slots, never to another bucket or another address).
typedef void (*KeyEntryVisitor)(KeyEntry *entry, void *context);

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
// Calls visit with every entry's key and value, null ones included, in walk
// order, until visit returns nonzero.
void HashTableForEach(HashTable *table, HashTableVisitor visit, void *context);
// Appends a new entry for key at the end of its bucket, without the scan
// for an existing one: the caller knows key is absent (if it is not, the
// walk shows it twice and lookups find the first).  key must fit whole (at
// most 79 characters), checked.  Returns the entry, which keeps its address
// until a compaction drops it or the table is destroyed.
KeyEntry *HashTableAppend(HashTable *table, const char *key, void *value);
// Releases every entry whose value is null; the others keep their walk
// order and their address, and kept (if any) is called for each of them in
// walk order.  Bucket blocks keep their size.  Returns the entries released.
int HashTableCompact(HashTable *table, KeyEntryVisitor kept, void *context);
// The bucket of key among bucketCount buckets.
unsigned int HashKey(const char *key, int bucketCount);

#endif  // CORE_HASHTABLE_HASHTABLE_H

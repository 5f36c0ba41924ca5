// One registry table: the HashTable that fixes the walk order, and beside
// it an index from key to entry, so that a lookup costs the same whatever
// the bucket holds.  The caller holds RegistryMutex for every call, checked
// at the entry of each in every build.
#ifndef CORE_SRC_REGISTRY_TABLE_H
#define CORE_SRC_REGISTRY_TABLE_H

#include <cstddef>

#include "core/hashtable/hashtable.h"
#include "core/src/registry_mutex.h"
#include "core/src/siphash.h"

// Removed (null) entries are taken out once they outnumber the live ones by
// more than this.
#define REGISTRY_COMPACT_SLACK 1024

// One place of the index: an entry of the table and the hash of its key;
// no entry, an empty place.
struct RegistryIndexSlot {
  size_t hash;
  KeyEntry *entry;
};

struct RegistryTable {
  HashTable *table;
  SipKey hashKey;  // the index's, drawn when the table is created
  // Every entry of table, removed ones included, in open addressing with
  // linear probing: a lookup reads one place and the entry it names, where
  // a node-based map read three or four blocks scattered over the heap,
  // each a cache miss once the services outgrow the caches.
  RegistryIndexSlot *slots;
  size_t capacity;  // 0, or a power of two
  size_t indexed;   // places in use
  size_t live;      // entries with a value
  size_t removed;   // entries set to null
};

// Creates the HashTable with bucketCount buckets (the containers stop the
// process when memory runs out) and an empty index with a key of its own.
void RegistryTableCreate(RegistryTable *t, int bucketCount) REQUIRES(RegistryMutex);
// Destroys the HashTable and the index; values are the caller's to free.
void RegistryTableDestroy(RegistryTable *t) REQUIRES(RegistryMutex);

// The value under key, or null.
void *RegistryTableGet(const RegistryTable *t, const char *key) REQUIRES(RegistryMutex);
// Stores value under key: in place when the key has an entry, else at the
// end of its bucket.  A new key of KEY_ENTRY_KEY_SIZE bytes or more is a
// fault of the caller (the registry's are at most 63): a check stops the
// process.  Setting null removes the key; when removed entries
// then outnumber live ones by more than REGISTRY_COMPACT_SLACK, every
// removed entry is taken out, the live ones keeping their walk order.
void RegistryTableSet(RegistryTable *t, const char *key, void *value) REQUIRES(RegistryMutex);
// Entries in the index (live and removed).
size_t RegistryTableIndexed(const RegistryTable *t) REQUIRES(RegistryMutex);

// Walks the table and its index and stops the process (a check, in every
// build) at the first disagreement: an entry outside its key's bucket or
// not found through the index, places in use beyond the table's entries,
// counts that do not add up.  Then calls visit with the key and value of
// every live entry, in walk order.
typedef void (*RegistryEntryVisitor)(const char *key, void *value, void *context);
void RegistryTableCheck(const RegistryTable *t, RegistryEntryVisitor visit, void *context)
    REQUIRES(RegistryMutex);

// For the tests: the index's hash of key, and the places a lookup of key
// reads (its entry's included, or the empty place that ends it).
size_t RegistryTableHashOf(const RegistryTable *t, const char *key) REQUIRES(RegistryMutex);
size_t RegistryTableProbes(const RegistryTable *t, const char *key) REQUIRES(RegistryMutex);

#endif  // CORE_SRC_REGISTRY_TABLE_H

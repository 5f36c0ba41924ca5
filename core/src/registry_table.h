// One registry table: the HashTable that fixes the walk order, and beside
// it an index from key to entry, so that a lookup costs the same whatever
// the bucket holds.  The caller holds RegistryMutex for every call.
#ifndef CORE_SRC_REGISTRY_TABLE_H
#define CORE_SRC_REGISTRY_TABLE_H

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "core/hashtable/hashtable.h"

// Removed (null) entries are taken out once they outnumber the live ones by
// more than this.
#define REGISTRY_COMPACT_SLACK 1024

struct RegistryTable {
  HashTable *table;
  // Every entry of table, removed ones included; the keys view the entries'
  // own key text, which lives as long as the entry.
  std::unordered_map<std::string_view, KeyEntry *> index;
  size_t live;     // entries with a value
  size_t removed;  // entries set to null
};

// Creates the HashTable with bucketCount buckets; false when it could not.
bool RegistryTableCreate(RegistryTable *t, int bucketCount);
// Destroys the HashTable and the index; values are the caller's to free.
void RegistryTableDestroy(RegistryTable *t);

// The value under key, or null.
void *RegistryTableGet(const RegistryTable *t, const char *key);
// Stores value under key: in place when the key has an entry, else at the
// end of its bucket.  Setting null removes the key; when removed entries
// then outnumber live ones by more than REGISTRY_COMPACT_SLACK, every
// removed entry is taken out, the live ones keeping their walk order.
void RegistryTableSet(RegistryTable *t, const char *key, void *value);

#endif  // CORE_SRC_REGISTRY_TABLE_H

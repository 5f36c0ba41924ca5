// One registry table: the HashTable that fixes the walk order, and beside
// it an index from key to entry, so that a lookup costs the same whatever
// the bucket holds.  The caller holds RegistryMutex for every call.
#ifndef CORE_SRC_REGISTRY_TABLE_H
#define CORE_SRC_REGISTRY_TABLE_H

#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "core/hashtable/hashtable.h"

// Removed (null) entries are taken out once they outnumber the live ones by
// more than this.
#define REGISTRY_COMPACT_SLACK 1024

// The index's keys are the entries' own terminated key texts.  A plain
// pointer and a hash that is not cached keep each index node at 24 bytes,
// the smallest block the heap hands out: the index is most of what a
// service costs beyond its capability.
struct RegistryKeyHash {
  size_t operator()(const char *key) const noexcept {
    return std::hash<std::string_view>()(std::string_view(key));
  }
};
struct RegistryKeyEqual {
  bool operator()(const char *a, const char *b) const noexcept { return std::strcmp(a, b) == 0; }
};
typedef std::unordered_map<const char *, KeyEntry *, RegistryKeyHash, RegistryKeyEqual>
    RegistryIndex;

struct RegistryTable {
  HashTable *table;
  // Every entry of table, removed ones included; the keys point at the
  // entries' own key text, which lives as long as the entry.
  RegistryIndex index;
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

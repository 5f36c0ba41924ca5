// A registry table and its index.  Entries never move while they live, so
// the index points at them and views their keys.
#include "core/src/registry_table.h"

#include <cstring>

#include "core/hashtable/baselib.h"

namespace {

// Keys are stored cut to the entry's width; a longer key matches nothing,
// as in the HashTable's own lookup.
bool KeyFits(std::string_view key) { return key.size() < KEY_ENTRY_KEY_SIZE; }

void Compact(RegistryTable *t) {
  HashTable *table = t->table;
  for (int b = 0; b < table->count; b++) {
    Array *bucket = static_cast<Array *>(table->items[b]);
    int kept = 0;
    for (int i = 0; i < bucket->count; i++) {
      KeyEntry *entry = static_cast<KeyEntry *>(bucket->items[i]);
      if (entry->value != nullptr) {
        bucket->items[kept++] = entry;
        continue;
      }
      t->index.erase(entry->key);
      FreeMemory(entry);
    }
    bucket->count = kept;
  }
  t->removed = 0;
}

}  // namespace

bool RegistryTableCreate(RegistryTable *t, int bucketCount) {
  t->table = HashTableCreate(bucketCount);
  t->index.clear();
  t->live = 0;
  t->removed = 0;
  return t->table != nullptr;
}

void RegistryTableDestroy(RegistryTable *t) {
  // The index first: it hashes the entries' keys, which the table frees.
  // Give its memory back, not only its elements.
  RegistryIndex().swap(t->index);
  if (t->table != nullptr) HashTableDestroy(t->table);
  t->table = nullptr;
  t->live = 0;
  t->removed = 0;
}

void *RegistryTableGet(const RegistryTable *t, const char *key) {
  auto found = t->index.find(key);
  return found == t->index.end() ? nullptr : found->second->value;
}

void RegistryTableSet(RegistryTable *t, const char *key, void *value) {
  std::string_view view(key);
  auto found = t->index.find(key);
  if (found != t->index.end()) {
    KeyEntry *entry = found->second;
    if (entry->value == nullptr && value != nullptr) {
      t->removed--;
      t->live++;
    } else if (entry->value != nullptr && value == nullptr) {
      t->live--;
      t->removed++;
    }
    entry->value = value;
  } else {
    if (!KeyFits(view)) {
      // Never made by the registry (its keys are at most 63 characters);
      // the table's own rules decide, and the index does not follow.
      HashTableSet(t->table, key, value);
      return;
    }
    // Known absent, so append without the bucket's scan.
    Array *bucket = static_cast<Array *>(t->table->items[HashKey(key, t->table->count)]);
    KeyEntry *entry = static_cast<KeyEntry *>(NewMemory(sizeof(KeyEntry)));
    std::memset(entry->key, 0, sizeof entry->key);
    std::memcpy(entry->key, key, view.size());
    entry->value = value;
    ArrayPush(bucket, entry);
    t->index.emplace(entry->key, entry);
    if (value != nullptr) {
      t->live++;
    } else {
      t->removed++;
    }
  }
  if (value == nullptr && t->removed > t->live + REGISTRY_COMPACT_SLACK) Compact(t);
}

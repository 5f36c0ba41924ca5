// A registry table and its index.  Entries never move while they live, so
// the index points at them and compares their keys.
#include "core/src/registry_table.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/hashtable/check.h"
#include "platform/platform.h"

namespace {

#define REGISTRY_TABLE_SOURCE "core/src/registry_table"

// At the entry of every function: one atomic load.
#define CHECK_HELD() \
  CORE_CHECK_AS(RegistryMutex.HeldByCaller(), "RegistryMutex held by the caller", \
                REGISTRY_TABLE_SOURCE)

// Keys are stored cut to the entry's width; a longer key matches nothing,
// as in the HashTable's own lookup.
bool KeyFits(size_t length) { return length < KEY_ENTRY_KEY_SIZE; }

// The index's hash.  Its keys are devIDs and names that anyone on the
// broker picks, so it is keyed: with a fixed, public hash (std::hash is
// one, and every step of it can be inverted) they can make all their keys
// share one probe run, and every announcement and every message of a
// service in that run then costs a walk of it.  The key is drawn per table
// from the system's random source when the table is created, so no set of
// colliding keys can be made offline.
void DrawHashKey(RegistryTable *t) {
  unsigned char bytes[16];
  PlatformRandomBytes(bytes, sizeof bytes);  // falls back to a weaker source
  uint64_t k0 = 0, k1 = 0;
  for (int i = 7; i >= 0; i--) {
    k0 = (k0 << 8) | bytes[i];
    k1 = (k1 << 8) | bytes[8 + i];
  }
  t->hashKey = {k0, k1};
}

size_t KeyHash(const RegistryTable *t, std::string_view key) {
  return static_cast<size_t>(SipHash13(t->hashKey, key.data(), key.size()));
}

// The place of key: its entry's, or the empty one where it would go.
//
// The probe has no cap.  With the hash keyed, which keys share a run is
// chance, whatever outsiders send, and Reserve keeps at most three quarters
// of the places in use: at that load a lookup reads 2.5 places on average
// when it finds its key and 8.5 when it does not, and the longest run grows
// only with the log of the entries.  A cap would need an action when hit,
// and growing on it hands back the lever the key takes away: a table grown
// for every long run, on whatever anybody sends.
size_t FindSlot(const RegistryTable *t, const char *key, size_t hash, size_t *probes = nullptr) {
  size_t mask = t->capacity - 1;
  size_t read = 0;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    read++;
    const RegistryIndexSlot &slot = t->slots[i];
    if (slot.entry == nullptr || (slot.hash == hash && std::strcmp(slot.entry->key, key) == 0)) {
      if (probes != nullptr) *probes = read;
      return i;
    }
  }
}

void Place(RegistryTable *t, KeyEntry *entry, size_t hash) {
  size_t i = FindSlot(t, entry->key, hash);
  t->slots[i] = {hash, entry};
  t->indexed++;
}

// Makes room for one more entry: at most three quarters of the places are
// used, so a probe ends soon.  A failed allocation keeps the old places
// while one is still free, like the containers stops the process otherwise.
void Reserve(RegistryTable *t) {
  if ((t->indexed + 1) * 4 <= t->capacity * 3) return;
  size_t capacity = t->capacity == 0 ? 64 : t->capacity * 2;
  RegistryIndexSlot *slots =
      static_cast<RegistryIndexSlot *>(std::calloc(capacity, sizeof(RegistryIndexSlot)));
  if (slots == nullptr) {
    if (t->indexed + 1 < t->capacity) return;
    std::abort();
  }
  RegistryIndexSlot *old = t->slots;
  size_t oldCapacity = t->capacity;
  t->slots = slots;
  t->capacity = capacity;
  t->indexed = 0;
  for (size_t i = 0; i < oldCapacity; i++)
    if (old[i].entry != nullptr) Place(t, old[i].entry, old[i].hash);
  std::free(old);
}

// The index's place for an entry that a compaction keeps.
void Replace(KeyEntry *entry, void *context) {
  RegistryTable *t = static_cast<RegistryTable *>(context);
  size_t length = strnlen(entry->key, sizeof entry->key);
  if (KeyFits(length)) Place(t, entry, KeyHash(t, std::string_view(entry->key, length)));
}

void Compact(RegistryTable *t) {
  // The index is built again from the entries that stay, in bucket order.
  // Outsiders choose that order (the HashTable's hash is fixed), but not
  // where the keyed hash puts their keys, so the order only decides which
  // entry of a chance run comes first: the sum of the probes is the same
  // for any order of insertion, and nobody can aim a key at a victim's run.
  if (t->capacity > 0) std::memset(t->slots, 0, t->capacity * sizeof(RegistryIndexSlot));
  t->indexed = 0;
  HashTableCompact(t->table, Replace, t);
  t->removed = 0;
}

}  // namespace

void RegistryTableCreate(RegistryTable *t, int bucketCount) {
  CHECK_HELD();
  t->table = HashTableCreate(bucketCount);
  DrawHashKey(t);
  t->slots = nullptr;
  t->capacity = 0;
  t->indexed = 0;
  t->live = 0;
  t->removed = 0;
}

void RegistryTableDestroy(RegistryTable *t) {
  CHECK_HELD();
  std::free(t->slots);
  t->slots = nullptr;
  t->capacity = 0;
  t->indexed = 0;
  if (t->table != nullptr) HashTableDestroy(t->table);
  t->table = nullptr;
  t->live = 0;
  t->removed = 0;
  t->hashKey = {0, 0};
}

void *RegistryTableGet(const RegistryTable *t, const char *key) {
  CHECK_HELD();
  if (t->capacity == 0) return nullptr;
  const RegistryIndexSlot &slot = t->slots[FindSlot(t, key, KeyHash(t, key))];
  return slot.entry == nullptr ? nullptr : slot.entry->value;
}

void RegistryTableSet(RegistryTable *t, const char *key, void *value) {
  CHECK_HELD();
  std::string_view view(key);
  size_t hash = KeyHash(t, view);
  KeyEntry *found = t->capacity == 0 ? nullptr : t->slots[FindSlot(t, key, hash)].entry;
  if (found != nullptr) {
    if (found->value == nullptr && value != nullptr) {
      t->removed--;
      t->live++;
    } else if (found->value != nullptr && value == nullptr) {
      t->live--;
      t->removed++;
    }
    found->value = value;
  } else {
    // The registry's keys are at most 63 characters; a longer one would be
    // stored cut, under a key that the index does not know.
    CORE_CHECK_AS(KeyFits(view.size()), "a new key shorter than KEY_ENTRY_KEY_SIZE",
                  REGISTRY_TABLE_SOURCE);
    Reserve(t);
    // Known absent, so append without the bucket's scan.
    Place(t, HashTableAppend(t->table, key, value), hash);
    if (value != nullptr) {
      t->live++;
    } else {
      t->removed++;
    }
  }
  if (value == nullptr && t->removed > t->live + REGISTRY_COMPACT_SLACK) Compact(t);
}

size_t RegistryTableIndexed(const RegistryTable *t) {
  CHECK_HELD();
  return t->indexed;
}

size_t RegistryTableHashOf(const RegistryTable *t, const char *key) {
  CHECK_HELD();
  return KeyHash(t, key);
}

size_t RegistryTableProbes(const RegistryTable *t, const char *key) {
  CHECK_HELD();
  if (t->capacity == 0) return 0;
  size_t probes = 0;
  FindSlot(t, key, KeyHash(t, key), &probes);
  return probes;
}

void RegistryTableCheck(const RegistryTable *t, RegistryEntryVisitor visit, void *context) {
  CHECK_HELD();
  CORE_CHECK_AS(t->table != nullptr, "a table beside its index", REGISTRY_TABLE_SOURCE);
  CORE_CHECK_AS(t->indexed * 4 <= t->capacity * 3, "an index at most three quarters full",
                REGISTRY_TABLE_SOURCE);
  const HashTable *table = t->table;
  size_t entries = 0, live = 0;
  for (int b = 0; b < table->count; b++) {
    const Array *bucket = static_cast<const Array *>(table->items[b]);
    for (int i = 0; i < bucket->count; i++) {
      const KeyEntry *entry = static_cast<const KeyEntry *>(bucket->items[i]);
      size_t length = strnlen(entry->key, sizeof entry->key);
      CORE_CHECK_AS(KeyFits(length), "a terminated key", REGISTRY_TABLE_SOURCE);
      CORE_CHECK_AS(HashKey(entry->key, table->count) == static_cast<unsigned int>(b),
                    "every entry in its key's bucket", REGISTRY_TABLE_SOURCE);
      // Keys are unique, so two entries cannot both be the one found.
      size_t hash = KeyHash(t, std::string_view(entry->key, length));
      CORE_CHECK_AS(t->capacity > 0 && t->slots[FindSlot(t, entry->key, hash)].entry == entry,
                    "the index finds every entry of its table", REGISTRY_TABLE_SOURCE);
      entries++;
      if (entry->value != nullptr) live++;
    }
  }
  size_t used = 0;
  for (size_t i = 0; i < t->capacity; i++) used += t->slots[i].entry != nullptr;
  CORE_CHECK_AS(used == entries && t->indexed == entries,
                "the index holds the table's entries and nothing else", REGISTRY_TABLE_SOURCE);
  CORE_CHECK_AS(t->live == live && t->removed == entries - live,
                "live and removed entries counted as they are", REGISTRY_TABLE_SOURCE);
  for (int b = 0; b < table->count; b++) {
    const Array *bucket = static_cast<const Array *>(table->items[b]);
    for (int i = 0; i < bucket->count; i++) {
      const KeyEntry *entry = static_cast<const KeyEntry *>(bucket->items[i]);
      if (entry->value != nullptr) visit(entry->key, entry->value, context);
    }
  }
}

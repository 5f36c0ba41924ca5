// HashTable over Arrays: fixed buckets, entries kept in insertion order.
#include "core/hashtable/hashtable.h"

#include <cstring>

#include "core/hashtable/baselib.h"
#include "core/hashtable/check.h"

// Maps text keys to caller-owned values by hashing a key to one bucket and scanning that bucket's
// entries in order. Get and Set share one lookup, while Append skips it and trusts the caller that
// the key is new. Entries are allocated one by one and buckets hold pointers to them, so a growing
// or compacted bucket leaves entry addresses unchanged. Setting a value to null keeps the entry in
// place until compaction releases it.
#define HASHTABLE_SOURCE "core/hashtable/hashtable"

// Each step shifts out the top byte of a 32-bit value, so without the early stop only the last
// four bytes count. "ab" gives 97 * 256 + 98 = 24930, which is bucket 2 of 16. bucketCount must
// not be zero.
unsigned int HashKey(const char *key, int bucketCount) {
  unsigned int h = 0;
  for (const char *p = key; *p != '\0'; p++) {
    if (h == 0xFFFFFFFFu) break;
    // Each byte is added as a signed value, so bytes from 0x80 up borrow.
    h = (h << 8) + static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(*p)));
  }
  return h % static_cast<unsigned int>(bucketCount);
}

HashTable *HashTableCreate(int bucketCount) {
  HashTable *table = ArrayCreate(bucketCount);
  // Filling every slot makes count equal the bucket count, which lookups use as the modulus;
  // changing it later would send keys to other buckets.
  for (int i = 0; i < bucketCount; i++) ArrayPush(table, ArrayCreate(1));
  return table;
}

static int FreeEntry(void *entry) {
  FreeMemory(entry);
  return 0;
}

void HashTableDestroy(HashTable *table) {
  for (int i = 0; i < table->count; i++) {
    ArrayDestroy(static_cast<Array *>(table->items[i]), FreeEntry);
  }
  // No visitor here: the loop has already released each bucket.
  ArrayDestroy(table, nullptr);
}

// The lookup key is the given key cut to 80 characters: stored keys hold at
// most 79, so a longer key matches nothing.
struct LookupKey {
  char text[KEY_ENTRY_KEY_SIZE + 1];
};

static int CompareEntryKey(void *item, void *key) {
  return std::strcmp(static_cast<KeyEntry *>(item)->key,
                     static_cast<LookupKey *>(key)->text);
}

static KeyEntry *FindEntry(HashTable *table, const char *key, Array **bucketOut) {
  Array *bucket = static_cast<Array *>(
      table->items[HashKey(key, table->count)]);
  if (bucketOut != nullptr) *bucketOut = bucket;
  LookupKey lookup;
  std::strncpy(lookup.text, key, KEY_ENTRY_KEY_SIZE);
  // strncpy writes no terminator when the key fills all 80 characters.
  lookup.text[KEY_ENTRY_KEY_SIZE] = '\0';
  int index = ArrayFind(bucket, &lookup, CompareEntryKey);
  return index < 0 ? nullptr : static_cast<KeyEntry *>(bucket->items[index]);
}

void *HashTableGet(HashTable *table, const char *key) {
  KeyEntry *entry = FindEntry(table, key, nullptr);
  return entry == nullptr ? nullptr : entry->value;
}

void HashTableSet(HashTable *table, const char *key, void *value) {
  Array *bucket = nullptr;
  KeyEntry *entry = FindEntry(table, key, &bucket);
  if (entry != nullptr) {
    entry->value = value;
    return;
  }
  entry = static_cast<KeyEntry *>(NewMemory(sizeof(KeyEntry)));
  // At most 79 characters are copied, so the last byte stays zero from NewMemory and ends the
  // text.
  std::strncpy(entry->key, key, KEY_ENTRY_KEY_SIZE - 1);
  entry->value = value;
  ArrayPush(bucket, entry);
}

void HashTableForEachValue(HashTable *table, ArrayVisitor visitor) {
  for (int i = 0; i < table->count; i++) {
    Array *bucket = static_cast<Array *>(table->items[i]);
    for (int j = 0; j < bucket->count; j++) {
      visitor(static_cast<KeyEntry *>(bucket->items[j])->value);
    }
  }
}

void HashTableForEach(HashTable *table, HashTableVisitor visit, void *context) {
  for (int i = 0; i < table->count; i++) {
    Array *bucket = static_cast<Array *>(table->items[i]);
    for (int j = 0; j < bucket->count; j++) {
      KeyEntry *entry = static_cast<KeyEntry *>(bucket->items[j]);
      if (visit(entry->key, entry->value, context) != 0) return;
    }
  }
}

KeyEntry *HashTableAppend(HashTable *table, const char *key, void *value) {
  // The scan stops at 80, so a key that is too long yields 80 and fails the check below.
  size_t length = strnlen(key, KEY_ENTRY_KEY_SIZE);
  CORE_CHECK(length < KEY_ENTRY_KEY_SIZE, HASHTABLE_SOURCE);
  Array *bucket = static_cast<Array *>(table->items[HashKey(key, table->count)]);
  KeyEntry *entry = static_cast<KeyEntry *>(NewMemory(sizeof(KeyEntry)));
  std::memcpy(entry->key, key, length);  // the rest is NewMemory's zeros
  entry->value = value;
  ArrayPush(bucket, entry);
  return entry;
}

int HashTableCompact(HashTable *table, KeyEntryVisitor kept, void *context) {
  int released = 0;
  for (int i = 0; i < table->count; i++) {
    Array *bucket = static_cast<Array *>(table->items[i]);
    int keep = 0;
    for (int j = 0; j < bucket->count; j++) {
      KeyEntry *entry = static_cast<KeyEntry *>(bucket->items[j]);
      if (entry->value == nullptr) {
        FreeMemory(entry);
        released++;
        continue;
      }
      // keep never passes j, so this overwrites no unread entry. With values A, null, C, entry C
      // moves from slot 2 to slot 1 and slot 2 is then cleared.
      bucket->items[keep++] = entry;
      if (kept != nullptr) kept(entry, context);
    }
    // The freed slots read null, as fresh ones do.
    for (int j = keep; j < bucket->count; j++) bucket->items[j] = nullptr;
    bucket->count = keep;
  }
  return released;
}

// Counted allocation, Array and HashTable: growth, counters, the hash with
// its signed-byte arithmetic, walk order, the walk, append and compaction
// the registry uses, and the checks that stop the process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/hashtable/arraylib.h"
#include "core/hashtable/baselib.h"
#include "core/hashtable/hashtable.h"

namespace {

// Counter movement since construction.
struct CounterDelta {
  // The counters are process-wide and other tests move them too, so tests compare differences,
  // never absolute values. The starting values are read when the object is constructed: declare it
  // directly before the calls to be measured, and declare another one to start a new count.
  int new0 = newMemoryCount;
  int free0 = freeMemoryCount;
  int News() const { return newMemoryCount - new0; }
  int Frees() const { return freeMemoryCount - free0; }
};

// Distinct item pointers without allocating.
char itemPool[512];
// Valid for i from 0 to 511; the largest index used here is 128, in the 129-push case. The
// pointers serve only as identities, so they must not be handed to FreeItem or FreeMemory.
void *Item(int i) { return &itemPool[i]; }

// Keys of the table in walk order, read straight from the buckets.
std::vector<std::string> WalkKeys(HashTable *table) {
  // Keys are copied into strings, so the result stays usable after entries are released or the
  // table is destroyed. Reading the buckets directly keeps this order independent of the
  // HashTableForEach functions that it is compared with.
  std::vector<std::string> keys;
  for (int b = 0; b < table->count; b++) {
    Array *bucket = static_cast<Array *>(table->items[b]);
    for (int i = 0; i < bucket->count; i++)
      keys.push_back(static_cast<KeyEntry *>(bucket->items[i])->key);
  }
  return keys;
}

// The table's count is its number of buckets, not of entries, and it is the modulus given to
// HashKey. The result is therefore a valid index into items.
Array *Bucket(HashTable *table, const char *key) {
  return static_cast<Array *>(table->items[HashKey(key, table->count)]);
}

// Shared by several tests and never emptied by the visitor, so each test clears it before a walk
// whose visits it checks.
std::vector<void *> visited;
int RecordVisit(void *item) {
  visited.push_back(item);
  return 7;  // ignored by every walk
}

// ---------------------------------------------------------------- Array

TEST(Array, FreshArrayIsEmptyWithNullSlotsAndCostsTwoBlocks) {
  // Taken before ArrayCreate so that both the Array record and its separate slot block are
  // counted.
  CounterDelta delta;
  Array *array = ArrayCreate(4);
  EXPECT_EQ(delta.News(), 2);
  EXPECT_EQ(array->count, 0);
  EXPECT_EQ(array->size, 4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(array->items[i], nullptr) << "slot " << i;
  ArrayDestroy(array, nullptr);
  EXPECT_EQ(delta.Frees(), 2);
}

// Each push is measured by itself, which pins the growth to the exact push that finds the block
// full. From size 1, push 2 gives 2 slots, push 3 gives 4, push 4 fits, and push 5 gives 8. Pushes
// not listed in growths must leave the size and both counters alone.
TEST(Array, GrowsByDoublingIntoANewBlockAndKeepsItems) {
  struct Case {
    const char *why;
    int initial;
    int pushes;
    // The pushes that grow the block, with the size after each.  A row of
    // initial size 0 names none: what it does is the implementation's, as
    // long as nothing is stored past the end.
    std::vector<std::pair<int, int>> growths;
  };
  const Case cases[] = {
      {"size 1 doubles at each push onto a full block", 1, 5, {{2, 2}, {3, 4}, {5, 8}}},
      {"the 129th push onto size 128 makes 256", 128, 129, {{129, 256}}},
      {"initial size 0 still takes pushes", 0, 3, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Array *array = ArrayCreate(c.initial);
    int size = c.initial;
    for (int i = 0; i < c.pushes; i++) {
      const int push = i + 1;
      CounterDelta delta;
      // Kept only to compare addresses. After a growth it points to a released block and must not
      // be read through.
      void **before = array->items;
      ArrayPush(array, Item(i));
      EXPECT_EQ(array->count, push);
      // Doubling 0 gives 0 again, so this row can't follow the doubling rule. It only requires
      // room for what was pushed and skips the exact size and counter checks.
      if (c.initial == 0) {
        EXPECT_GE(array->size, push);
        continue;
      }
      // The expected size carries over from push to push and changes only at a listed growth, so a
      // row names just the growing pushes.
      bool grew = false;
      for (const auto &g : c.growths) {
        if (g.first == push) {
          grew = true;
          size = g.second;
        }
      }
      EXPECT_EQ(array->size, size) << "push " << push;
      EXPECT_EQ(delta.News(), grew ? 1 : 0) << "push " << push;
      EXPECT_EQ(delta.Frees(), grew ? 1 : 0) << "push " << push;
      if (grew) {
        EXPECT_NE(array->items, before) << "growth must not reuse the old block";
      }
    }
    for (int i = 0; i < c.pushes; i++) EXPECT_EQ(array->items[i], Item(i)) << "slot " << i;
    // Growth must leave the unused part of the new block null. After 5 pushes from size 1 these
    // are slots 5 to 7 of 8; after 129 pushes from 128 they are slots 129 to 255.
    for (int i = c.pushes; i < array->size; i++) EXPECT_EQ(array->items[i], nullptr) << "fresh slot " << i;
    ArrayDestroy(array, nullptr);
  }
}

TEST(Array, PopReturnsLastPushedAndLastPeeksWithoutRemoving) {
  Array *array = ArrayCreate(1);
  ArrayPush(array, Item(1));
  ArrayPush(array, Item(2));
  EXPECT_EQ(ArrayPop(array), Item(2));
  EXPECT_EQ(array->count, 1);
  // Called twice because one call could return the right item and still remove it. The unchanged
  // count afterwards confirms the peek.
  EXPECT_EQ(ArrayLast(array), Item(1));
  EXPECT_EQ(ArrayLast(array), Item(1));
  EXPECT_EQ(array->count, 1);
  ArrayDestroy(array, nullptr);
}

std::vector<std::pair<void *, void *>> compared;
// Zero means a match, as with strcmp. The arguments are logged as received, so a test can check
// their order as well as how many comparisons were made.
int CompareSame(void *item, void *key) {
  compared.emplace_back(item, key);
  return item == key ? 0 : 1;
}

TEST(Array, FindReturnsLowestMatchingIndexAndPassesItemFirst) {
  Array *array = ArrayCreate(1);
  compared.clear();
  // The Array has one slot but no items, so the scan must be bounded by count. Bounded by size, it
  // would pass the null slot to the comparison.
  EXPECT_EQ(ArrayFind(array, Item(1), CompareSame), -1);
  EXPECT_TRUE(compared.empty()) << "an empty Array never calls the comparison";

  ArrayPush(array, Item(0));
  ArrayPush(array, Item(1));
  ArrayPush(array, Item(1));
  compared.clear();
  // Item(1) sits in slots 1 and 2. The lower index is returned after two comparisons, one with
  // slot 0 and one with slot 1.
  EXPECT_EQ(ArrayFind(array, Item(1), CompareSame), 1);
  ASSERT_EQ(compared.size(), 2u) << "the scan stops at the first match";
  EXPECT_EQ(compared[0], std::make_pair(Item(0), Item(1)));
  EXPECT_EQ(ArrayFind(array, Item(9), CompareSame), -1);
  ArrayDestroy(array, nullptr);
}

// Adapts FreeMemory to the visitor signature, which returns an int.
int FreeItem(void *item) {
  FreeMemory(item);
  return 0;
}

TEST(Array, DestroyVisitsItemsInOrderThenReleasesBothBlocks) {
  Array *array = ArrayCreate(1);
  for (int i = 0; i < 3; i++) ArrayPush(array, Item(i));
  visited.clear();
  // Started after the pushes, because growing from 1 slot to 4 has already released two old
  // blocks. What remains to count is the record and the current slot block.
  CounterDelta delta;
  ArrayDestroy(array, RecordVisit);
  EXPECT_EQ(visited, (std::vector<void *>{Item(0), Item(1), Item(2)}));
  EXPECT_EQ(delta.Frees(), 2);

  // A visitor that releases counted items adds its own releases.
  array = ArrayCreate(2);
  ArrayPush(array, NewMemory(8));
  ArrayPush(array, NewMemory(8));
  // Started once the items exist, so it sees 2 item releases plus the Array's own 2. The slots
  // must still be readable while the visitor runs, since the item pointers are stored there.
  CounterDelta withItems;
  ArrayDestroy(array, FreeItem);
  EXPECT_EQ(withItems.Frees(), 4);
}

TEST(Array, DestroyOfNullDoesNothingAndNullVisitorLeavesItems) {
  visited.clear();
  CounterDelta delta;
  // A null Array must return before reaching FreeMemory, which counts even a null release and
  // would make the delta nonzero.
  ArrayDestroy(nullptr, RecordVisit);
  EXPECT_TRUE(visited.empty());
  EXPECT_EQ(delta.Frees(), 0);

  Array *array = ArrayCreate(1);
  void *item = NewMemory(16);
  // A pattern other than zero makes the later check of the last byte meaningful, since NewMemory
  // hands out zeroed blocks.
  std::memset(item, 0x5A, 16);
  ArrayPush(array, item);
  CounterDelta destroy;
  ArrayDestroy(array, nullptr);
  EXPECT_EQ(destroy.Frees(), 2) << "the item is not the Array's to release";
  EXPECT_EQ(static_cast<unsigned char *>(item)[15], 0x5A);
  FreeMemory(item);
}

// ---------------------------------------------------------------- allocator

TEST(CountedAllocation, BlocksAreZeroFilledAndEveryFreeIsCounted) {
  CounterDelta delta;
  unsigned char *block = static_cast<unsigned char *>(NewMemory(64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(block[i], 0) << "byte " << i;
  FreeMemory(block);
  FreeMemory(nullptr);
  EXPECT_EQ(delta.News(), 1);
  // As null releases count, freeMemoryCount can exceed newMemoryCount, and equal totals alone
  // don't prove that every block was released.
  EXPECT_EQ(delta.Frees(), 2) << "a null release is counted too";
}

TEST(CountedAllocation, PrintMemoryCountWritesNewThenFree) {
  void *block = NewMemory(1);
  FreeMemory(block);
  FreeMemory(nullptr);  // makes the two counters differ
  // Built from the current values because earlier tests in the same process may have moved the
  // counters. No counted call may come between this line and PrintMemoryCount.
  std::string expected = "newMemoryCount=" + std::to_string(newMemoryCount) +
                         " freeMemoryCount=" + std::to_string(freeMemoryCount) + "\n";
  testing::internal::CaptureStdout();
  PrintMemoryCount();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// ---------------------------------------------------------------- HashTable

struct HashCase {
  const char *key;
  int buckets;
  unsigned int bucket;
  const char *reason;
};

// Each step multiplies the hash by 256 and adds the next byte as a signed value. As 256 is a
// multiple of 128, earlier bytes vanish from the bucket number with 128 buckets and the last byte
// usually decides: "x1" and "y1" both give '1' = 49. The rows with 1000 buckets make the earlier
// bytes visible. A leading 0xFF is the exception, fixing the result at 0xFFFFFFFF whatever
// follows.
TEST(HashTable, HashKeyMatchesTheSignedByteArithmetic) {
  // 100 characters, ending in 'c' = 99. It must outlive the table of cases, which stores its c_str
  // pointer.
  const std::string longKey = std::string(99, 'a') + "c";
  // In the literals, "\xFF" is kept apart from "abc" because a, b and c are hex digits and would
  // otherwise be read as part of the escape.
  const HashCase cases[] = {
      {"abc", 128, 99, "0x00616263: the last byte, 'c'"},
      {"x1", 128, 49, "shares the bucket of y1"},
      {"y1", 128, 49, "shares the bucket of x1"},
      {"", 128, 0, "the empty key"},
      {"a\xE9", 128, 105, "0xE9 is added as -23"},
      {"\xE9", 128, 105, "a lone negative byte wraps to 0xFFFFFFE9"},
      {"\xFF" "abc", 128, 127, "0xFF first gives 0xFFFFFFFF; the rest is ignored"},
      {"\xFF", 128, 127, "0xFFFFFFFF"},
      {"abc", 1000, 179, "0x616263 = 6382179, modulo the bucket count"},
      {"a\xE9", 1000, 809, "0x6100 - 23 = 24809: the borrow shows beside 256"},
      {"\xFF" "abc", 1000, 295, "4294967295 mod 1000"},
      {longKey.c_str(), 128, 99, "the hash runs past the 80 bytes of a KeyEntry"},
      {"abcde", 1, 0, "one bucket takes every key"},
  };
  for (const HashCase &c : cases)
    EXPECT_EQ(HashKey(c.key, c.buckets), c.bucket) << c.reason;
}

TEST(HashTable, CreateAndDestroyCountEveryBlock) {
  CounterDelta delta;
  HashTable *table = HashTableCreate(128);
  EXPECT_EQ(delta.News(), 258) << "bucket list and 128 buckets, two blocks each";
  EXPECT_EQ(table->count, 128);
  EXPECT_EQ(table->size, 128);
  // One slot per bucket is what later counts build on: the first key in a bucket costs only its
  // entry, and the second also costs a growth.
  for (int b = 0; b < 128; b++) {
    Array *bucket = static_cast<Array *>(table->items[b]);
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(bucket->size, 1);
    EXPECT_EQ(bucket->count, 0);
  }
  HashTableDestroy(table);
  EXPECT_EQ(delta.Frees(), 258);
}

TEST(HashTable, EntriesAndBucketGrowthAddToTheCounts) {
  int values[3] = {1, 2, 3};
  HashTable *table = HashTableCreate(128);
  // Started after creation, so the table's own 258 blocks are missing from News but appear in
  // Frees once the table is destroyed. The 3 further releases are the outgrown one-slot block and
  // the two entries.
  CounterDelta delta;
  HashTableSet(table, "x1", &values[0]);
  EXPECT_EQ(delta.News(), 1) << "one KeyEntry";
  HashTableSet(table, "y1", &values[1]);
  EXPECT_EQ(delta.News(), 3) << "a KeyEntry and the growth of bucket 49 to 2 slots";
  EXPECT_EQ(delta.Frees(), 1) << "the old one-slot block of bucket 49";
  HashTableSet(table, "x1", &values[2]);
  EXPECT_EQ(delta.News(), 3) << "overwriting allocates nothing";
  HashTableDestroy(table);
  EXPECT_EQ(delta.Frees(), 258 + 3) << "entries, bucket blocks and records; values untouched";
  // The values live on the stack, so the table must neither release nor alter what its value
  // pointers refer to.
  EXPECT_EQ(values[0] + values[1] + values[2], 6);
}

TEST(HashTable, WalkGoesByBucketThenByInsertion) {
  int s2 = 2, s1 = 1, t1 = 3;
  HashTable *table = HashTableCreate(128);
  // "s2" goes in first but hashes to bucket 50, behind bucket 49 where "s1" and "t1" land.
  // Insertion order counts only within a bucket.
  HashTableSet(table, "s2", &s2);
  HashTableSet(table, "s1", &s1);
  HashTableSet(table, "t1", &t1);
  EXPECT_EQ(WalkKeys(table), (std::vector<std::string>{"s1", "t1", "s2"}));
  visited.clear();
  HashTableForEachValue(table, RecordVisit);
  EXPECT_EQ(visited, (std::vector<void *>{&s1, &t1, &s2}));
  HashTableDestroy(table);
}

TEST(HashTable, SettingAKeyAgainOverwritesInPlace) {
  int a = 1, b = 2, c = 3;
  HashTable *table = HashTableCreate(128);
  HashTableSet(table, "s1", &a);
  HashTableSet(table, "t1", &b);
  // Only the value pointer of the existing entry changes. Removing and adding again would put "s1"
  // behind "t1" in their shared bucket 49.
  HashTableSet(table, "s1", &c);
  EXPECT_EQ(HashTableGet(table, "s1"), &c);
  EXPECT_EQ(HashTableGet(table, "t1"), &b);
  EXPECT_EQ(WalkKeys(table), (std::vector<std::string>{"s1", "t1"}));
  HashTableDestroy(table);
}

TEST(HashTable, SettingNullKeepsKeyInWalk) {
  int a = 1, b = 2;
  HashTable *table = HashTableCreate(128);
  HashTableSet(table, "s1", &a);
  HashTableSet(table, "t1", &b);
  HashTableSet(table, "s1", nullptr);
  // A null result from HashTableGet doesn't tell an absent key from one stored with null. Only the
  // walk shows that the entry is still there.
  EXPECT_EQ(HashTableGet(table, "s1"), nullptr);
  EXPECT_EQ(WalkKeys(table), (std::vector<std::string>{"s1", "t1"}));
  visited.clear();
  HashTableForEachValue(table, RecordVisit);
  EXPECT_EQ(visited, (std::vector<void *>{nullptr, &b}));

  // An absent key set to null is added as an entry.
  CounterDelta delta;
  // Bucket 49 already holds "s1" and "t1" in 2 slots, so a third entry makes it grow to 4.
  HashTableSet(table, "u1", nullptr);
  EXPECT_EQ(delta.News(), 2) << "a KeyEntry and the growth of bucket 49";
  EXPECT_EQ(WalkKeys(table), (std::vector<std::string>{"s1", "t1", "u1"}));
  // A later value reuses the entry.
  HashTableSet(table, "s1", &b);
  EXPECT_EQ(HashTableGet(table, "s1"), &b);
  EXPECT_EQ(WalkKeys(table).size(), 3u);
  HashTableDestroy(table);
}

TEST(HashTable, KeysMatchExactlyAndCaseSensitively) {
  int upper = 1, lower = 2;
  HashTable *table = HashTableCreate(128);
  HashTableSet(table, "Abc", &upper);
  HashTableSet(table, "abc", &lower);
  EXPECT_EQ(HashTableGet(table, "Abc"), &upper);
  EXPECT_EQ(HashTableGet(table, "abc"), &lower);
  // "ABC" ends in 'C' = 67 and is looked up in another bucket. "Abc" and "abc" share bucket 99, so
  // they are the pair that tests the comparison of letter case.
  EXPECT_EQ(HashTableGet(table, "ABC"), nullptr);
  EXPECT_EQ(HashTableGet(table, "bc"), nullptr) << "same bucket, shorter key";
  EXPECT_EQ(HashTableGet(table, "xabc"), nullptr) << "same bucket, longer key";
  EXPECT_EQ(Bucket(table, "abc")->count, 2);
  HashTableDestroy(table);
}

TEST(HashTable, SeventyNineCharacterKeyIsKeptAndLongerKeysMatchNothing) {
  int value = 1;
  // 79 characters and the terminator fill the 80 bytes of the entry's key exactly.
  const std::string key79 = std::string(78, 'k') + "c";
  // It ends in 'c' too, so it is looked up in the bucket that holds key79. A comparison limited to
  // the stored length would wrongly report a match.
  const std::string key80 = key79 + "c";  // its first 79 characters are key79
  HashTable *table = HashTableCreate(128);
  HashTableSet(table, key79.c_str(), &value);
  EXPECT_EQ(HashTableGet(table, key79.c_str()), &value);
  EXPECT_EQ(WalkKeys(table), std::vector<std::string>{key79});
  EXPECT_EQ(HashTableGet(table, key80.c_str()), nullptr);
  EXPECT_EQ(HashTableGet(table, (key80 + "c").c_str()), nullptr);
  HashTableDestroy(table);
}

TEST(HashTable, OverlongKeyStaysInsideTheEntry) {
  int value = 1;
  const std::string key(200, 'z');
  HashTable *table = HashTableCreate(128);
  HashTableSet(table, key.c_str(), &value);
  Array *bucket = Bucket(table, key.c_str());
  // Fatal on failure, because slot 0 is read next.
  ASSERT_EQ(bucket->count, 1);
  const KeyEntry *entry = static_cast<KeyEntry *>(bucket->items[0]);
  // strnlen stops at the end of the field even without a terminator and then returns the full
  // size, which fails this check rather than reading beyond the entry.
  EXPECT_LT(strnlen(entry->key, KEY_ENTRY_KEY_SIZE), static_cast<size_t>(KEY_ENTRY_KEY_SIZE));
  EXPECT_EQ(entry->value, &value);
  EXPECT_EQ(HashTableGet(table, key.c_str()), nullptr) << "80 characters or more match nothing";
  HashTableDestroy(table);
}

// Keys and values of a HashTableForEach walk, which ends after stopAfter
// visits (0: never).
struct WalkLog {
  std::vector<std::string> keys;
  std::vector<void *> values;
  // The comparison takes place after a key is logged, when the log holds at least one, so 0 can't
  // match and the walk runs to its end.
  size_t stopAfter = 0;
};

// The entry is logged before the decision to stop, so the entry that ends the walk appears in the
// log. The context must be a WalkLog.
int LogEntry(const char *key, void *value, void *context) {
  WalkLog *log = static_cast<WalkLog *>(context);
  log->keys.push_back(key);
  log->values.push_back(value);
  return log->keys.size() == log->stopAfter ? 1 : 0;
}

TEST(HashTable, ForEachPassesKeyValueAndContextInWalkOrderUntilTold) {
  int s2 = 2, s1 = 1, t1 = 3;
  HashTable *table = HashTableCreate(128);
  HashTableSet(table, "s2", &s2);
  HashTableSet(table, "s1", &s1);
  HashTableSet(table, "u1", nullptr);
  HashTableSet(table, "t1", &t1);
  // "s1", "u1" and "t1" share bucket 49 in insertion order and "s2" is in bucket 50. Stopping
  // after 1 leaves two entries of the same bucket unvisited; stopping after 3 leaves only "s2".
  const std::vector<std::string> order = {"s1", "u1", "t1", "s2"};
  const std::vector<void *> values = {&s1, nullptr, &t1, &s2};
  struct Case {
    size_t stopAfter;
    // Signed, because it is added to vector iterators to cut the expected lists.
    std::ptrdiff_t visits;
    const char *why;
  };
  const Case cases[] = {
      {0, 4, "zero all the way: every entry, the null one too"},
      {1, 1, "nonzero at the first entry ends the walk there"},
      {3, 3, "nonzero inside a bucket skips the rest of it and the later buckets"},
      {4, 4, "nonzero at the last entry"},
  };
  for (const Case &c : cases) {
    WalkLog log;
    log.stopAfter = c.stopAfter;
    HashTableForEach(table, LogEntry, &log);
    EXPECT_EQ(log.keys, std::vector<std::string>(order.begin(), order.begin() + c.visits)) << c.why;
    EXPECT_EQ(log.values, std::vector<void *>(values.begin(), values.begin() + c.visits)) << c.why;
  }
  EXPECT_EQ(WalkKeys(table), order) << "the walk changes nothing";
  HashTableDestroy(table);

  WalkLog empty;
  // Four buckets without entries: the callback must not run for an empty bucket's null slot.
  table = HashTableCreate(4);
  HashTableForEach(table, LogEntry, &empty);
  EXPECT_TRUE(empty.keys.empty());
  HashTableDestroy(table);
}

TEST(HashTable, AppendAddsAtTheBucketsEndWithoutLookingForTheKey) {
  int a = 1, b = 2, c = 3;
  // The final '1' sends this key to bucket 49 as well, so all entries of this test share one
  // bucket and their append order can be read off the walk.
  const std::string key79 = std::string(78, 'k') + "1";
  HashTable *table = HashTableCreate(128);
  HashTableSet(table, "x1", &a);
  CounterDelta delta;
  // The returned pointer is the stored entry itself. Bucket growth replaces the block of pointers,
  // not the entries, so it stays usable until the entry is released.
  KeyEntry *entry = HashTableAppend(table, "y1", &b);
  EXPECT_EQ(delta.News(), 2) << "a KeyEntry and the growth of bucket 49 to 2 slots";
  EXPECT_EQ(delta.Frees(), 1);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->key, "y1");
  EXPECT_EQ(entry->value, &b);
  EXPECT_EQ(Bucket(table, "y1")->items[1], entry) << "after x1, its bucket-mate";
  EXPECT_EQ(HashTableGet(table, "y1"), &b);

  KeyEntry *kept = HashTableAppend(table, key79.c_str(), nullptr);
  EXPECT_EQ(std::string(kept->key), key79) << "79 characters fit whole";
  EXPECT_EQ(kept->key[79], '\0');
  EXPECT_EQ(kept->value, nullptr);

  // The caller's word is taken: a present key is appended once more, and
  // lookups keep finding the first.
  HashTableAppend(table, "x1", &c);
  EXPECT_EQ(WalkKeys(table), (std::vector<std::string>{"x1", "y1", key79, "x1"}));
  // The lookup takes the lowest matching slot, so the second "x1" with &c is reachable by a walk
  // but hidden from HashTableGet.
  EXPECT_EQ(HashTableGet(table, "x1"), &a);
  HashTableDestroy(table);
}

// Entries that a compaction reports as kept, in the order reported.
void LogKept(KeyEntry *entry, void *context) {
  // The context must be a vector of KeyEntry pointers. Storing addresses rather than keys lets the
  // test see whether an entry was moved or recreated.
  static_cast<std::vector<KeyEntry *> *>(context)->push_back(entry);
}

TEST(HashTable, CompactReleasesNullEntriesAndKeepsTheRestInPlaceAndOrder) {
  struct Case {
    const char *why;
    // Appended in this order; a key with a '-' in front gets a null value.
    std::vector<std::string> keys;
  };
  // Names ending in '1' share bucket 49, those ending in '2' share bucket 50, and "abc" goes to
  // bucket 99. Keys within one case must be distinct, because the expected entries are found by
  // name.
  const Case cases[] = {
      {"nothing null: nothing released", {"x1", "s2", "y1"}},
      {"null first, inside and last in one bucket", {"-a1", "x1", "-b1", "y1", "-c1"}},
      {"null entries over several buckets", {"s2", "-x1", "t2", "y1", "-u2", "-abc"}},
      {"every entry null: the buckets empty", {"-x1", "-s2", "-y1"}},
      {"an empty table", {}},
  };
  int value = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    HashTable *table = HashTableCreate(128);
    struct Appended {
      std::string key;
      KeyEntry *entry;  // released by the compaction when removed
      bool removed;
    };
    std::vector<Appended> appended;
    for (const std::string &key : c.keys) {
      bool removed = key[0] == '-';
      std::string name = removed ? key.substr(1) : key;
      appended.push_back({name, HashTableAppend(table, name.c_str(), removed ? nullptr : &value), removed});
    }
    // What should stay: the live entries, in walk order before the compaction.
    std::vector<KeyEntry *> live;
    // Walk order differs from append order. In the third case the walk gives x1, y1, s2, t2, u2,
    // abc, and dropping the null ones leaves y1, s2, t2 as live, with 3 nulls.
    for (const std::string &key : WalkKeys(table))
      for (const auto &a : appended)
        if (a.key == key && !a.removed) live.push_back(a.entry);
    std::vector<std::string> liveKeys;
    // Copied before the compaction, so the expected names don't depend on the entries it works on.
    for (KeyEntry *entry : live) liveKeys.push_back(entry->key);
    int nulls = static_cast<int>(appended.size() - live.size());
    // With five entries the bucket has grown 1, 2, 4, 8. Compaction then leaves 2 entries in 8
    // slots, and slots 2 to 7 must be null.
    int sizeOf49 = Bucket(table, "x1")->size;

    CounterDelta delta;
    std::vector<KeyEntry *> kept;
    EXPECT_EQ(HashTableCompact(table, LogKept, &kept), nulls);
    EXPECT_EQ(delta.Frees(), nulls) << "one release per null entry, nothing else";
    // Survivors are shifted within their existing block, without a temporary or smaller one.
    EXPECT_EQ(delta.News(), 0);
    EXPECT_EQ(kept, live) << "each kept entry reported once, in walk order, at its address";
    EXPECT_EQ(WalkKeys(table), liveKeys);
    EXPECT_EQ(Bucket(table, "x1")->size, sizeOf49) << "bucket blocks keep their size";
    for (int i = Bucket(table, "x1")->count; i < sizeOf49; i++)
      EXPECT_EQ(Bucket(table, "x1")->items[i], nullptr) << "slot " << i << " past the end";
    // Looks up by name and leaves a.entry alone, since it dangles for removed keys. Null values
    // already read as null before the compaction, so it is the walk above that proves the removal.
    for (const auto &a : appended)
      EXPECT_EQ(HashTableGet(table, a.key.c_str()), a.removed ? nullptr : &value) << a.key;

    // A second compaction finds nothing, and a released key comes back at
    // the end of its bucket.
    EXPECT_EQ(HashTableCompact(table, nullptr, nullptr), 0);
    // In the second case "a1" was first in bucket 49 before its removal, so finding it last shows
    // that a new entry was made.
    HashTableSet(table, "a1", &value);
    Array *bucket = Bucket(table, "a1");
    EXPECT_STREQ(static_cast<KeyEntry *>(bucket->items[bucket->count - 1])->key, "a1");
    HashTableDestroy(table);
  }
}

// ---------------------------------------------------------------- checks

// Death tests run in a re-executed child, which is safe beside threads and
// starts with the counters as they are at load.
class ContainerCheck : public testing::Test {
 protected:
  // The child runs the test again from its start up to the death statement, so it builds its own
  // containers. The parent's copies are untouched by the child's end and still have to be
  // destroyed.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ContainerCheck, CountersAreZeroAtLoad) {
  // The pattern is matched against standard error only, so the child sends standard output there,
  // flushing first so that text buffered earlier stays out. The anchors demand that nothing else
  // is printed. Neither the fixture nor this test may make a counted call beforehand, or the zeros
  // would no longer hold.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        PrintMemoryCount();
        std::fflush(stdout);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^newMemoryCount=0 freeMemoryCount=0\n$");
}

TEST_F(ContainerCheck, PopOfEmptyArrayStops) {
  Array *array = ArrayCreate(1);
  EXPECT_DEATH(ArrayPop(array),
               "Assertion failed: array->count>0, file core/hashtable/arraylib, line [0-9]+");
  ArrayDestroy(array, nullptr);
}

TEST_F(ContainerCheck, LastOfEmptyArrayStops) {
  Array *array = ArrayCreate(1);
  // Pushing and popping leaves a slot behind with a count of 0, so the check must go by count and
  // not by the slots available.
  ArrayPush(array, Item(0));
  ArrayPop(array);
  EXPECT_DEATH(ArrayLast(array),
               "Assertion failed: array->count > 0, file core/hashtable/arraylib, line [0-9]+");
  ArrayDestroy(array, nullptr);
}

TEST_F(ContainerCheck, PushOntoCorruptedArrayStops) {
  Array *array = ArrayCreate(2);
  // The count is damaged inside the statement, which runs only in the child, so the parent's Array
  // stays consistent for ArrayDestroy. A count equal to size is legal, as it means a full block;
  // here 3 exceeds 2.
  EXPECT_DEATH(
      {
        array->count = array->size + 1;
        ArrayPush(array, Item(0));
      },
      "Assertion failed: array->count <= array->size, file core/hashtable/arraylib, "
      "line [0-9]+");
  ArrayDestroy(array, nullptr);
}

TEST_F(ContainerCheck, AppendOfAKeyThatDoesNotFitStops) {
  HashTable *table = HashTableCreate(8);
  // 80 characters need 81 bytes with the terminator. HashTableSet accepts such a key, but
  // HashTableAppend refuses it.
  const std::string key80(80, 'k');
  EXPECT_DEATH(HashTableAppend(table, key80.c_str(), nullptr),
               "Assertion failed: length < KEY_ENTRY_KEY_SIZE, file core/hashtable/hashtable, "
               "line [0-9]+");
  HashTableDestroy(table);
}

// Sanitizer allocators stop on an impossible request unless told to return
// null; the death test's child is a fresh process and reads these at start.
class AllocatorsMayReturnNull {
 public:
  AllocatorsMayReturnNull() {
    for (const char *name : kNames) {
      const char *old = std::getenv(name);
      // Presence is stored beside the text because an unset variable and an empty one must be
      // restored differently. Both this and the next line copy the text before setenv, which may
      // invalidate the pointer from getenv.
      saved_.emplace_back(old != nullptr, old != nullptr ? old : "");
      std::string value = old != nullptr ? std::string(old) + ":" : std::string();
      setenv(name, (value + "allocator_may_return_null=1").c_str(), 1);
    }
  }
  // saved_ is filled in the order of kNames, so the same index pairs a name with its old value.
  ~AllocatorsMayReturnNull() {
    for (size_t i = 0; i < saved_.size(); i++) {
      if (saved_[i].first)
        setenv(kNames[i], saved_[i].second.c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }

 private:
  static constexpr const char *kNames[] = {"ASAN_OPTIONS", "TSAN_OPTIONS", "MSAN_OPTIONS"};
  std::vector<std::pair<bool, std::string>> saved_;
};

TEST_F(ContainerCheck, FailedAllocationStops) {
  // Must be alive before the death statement, because the child inherits the environment when it
  // is started.
  AllocatorsMayReturnNull scope;
  EXPECT_DEATH(NewMemory(SIZE_MAX / 2),
               "Assertion failed: ptr != NULL, file core/hashtable/baselib, line [0-9]+");
}

}  // namespace

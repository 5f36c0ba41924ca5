// The registry index: its keyed hash against the published vectors, a key
// per table, keys built to collide under std::hash costing no more probes
// than random ones, before and after a compaction, and the check of a table
// against its index firing on each kind of disagreement.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/hashtable/arraylib.h"
#include "core/src/registry_table.h"
#include "core/src/service_registry.h"
#include "core/src/siphash.h"
#include "tests/support/std_hash_collisions.h"

namespace {

// The outputs for key 00 01 .. 0f over the inputs 00 01 .. (n - 1), n from 0
// to 63: SipHash-2-4's from its authors' reference, SipHash-1-3's as the
// Rust standard library's tests pin them; each read as little-endian.
const uint64_t kVectors[64][2] = {
    // SipHash-1-3, SipHash-2-4
    {0xabac0158050fc4dcull, 0x726fdb47dd0e0e31ull},
    {0xc9f49bf37d57ca93ull, 0x74f839c593dc67fdull},
    {0x82cb9b024dc7d44dull, 0x0d6c8009d9a94f5aull},
    {0x8bf80ab8e7ddf7fbull, 0x85676696d7fb7e2dull},
    {0xcf75576088d38328ull, 0xcf2794e0277187b7ull},
    {0xdef9d52f49533b67ull, 0x18765564cd99a68dull},
    {0xc50d2b50c59f22a7ull, 0xcbc9466e58fee3ceull},
    {0xd3927d989bb11140ull, 0xab0200f58b01d137ull},
    {0x369095118d299a8eull, 0x93f5f5799a932462ull},
    {0x25a48eb36c063de4ull, 0x9e0082df0ba9e4b0ull},
    {0x79de85ee92ff097full, 0x7a5dbbc594ddb9f3ull},
    {0x70c118c1f94dc352ull, 0xf4b32f46226bada7ull},
    {0x78a384b157b4d9a2ull, 0x751e8fbc860ee5fbull},
    {0x306f760c1229ffa7ull, 0x14ea5627c0843d90ull},
    {0x605aa111c0f95d34ull, 0xf723ca908e7af2eeull},
    {0xd320d86d2a519956ull, 0xa129ca6149be45e5ull},
    {0xcc4fdd1a7d908b66ull, 0x3f2acc7f57c29bdbull},
    {0x9cf2689063dbd80cull, 0x699ae9f52cbe4794ull},
    {0x8ffc389cb473e63eull, 0x4bc1b3f0968dd39cull},
    {0xf21f9de58d297d1cull, 0xbb6dc91da77961bdull},
    {0xc0dc2f46a6cce040ull, 0xbed65cf21aa2ee98ull},
    {0xb992abfe2b45f844ull, 0xd0f2cbb02e3b67c7ull},
    {0x7ffe7b9ba320872eull, 0x93536795e3a33e88ull},
    {0x525a0e7fdae6c123ull, 0xa80c038ccd5ccec8ull},
    {0xf464aeb267349c8cull, 0xb8ad50c6f649af94ull},
    {0x45cd5928705b0979ull, 0xbce192de8a85b8eaull},
    {0x3a3e35e3ca9913a5ull, 0x17d835b85bbb15f3ull},
    {0xa91dc74e4ade3b35ull, 0x2f2e6163076bcfadull},
    {0xfb0bed02ef6cd00dull, 0xde4daaaca71dc9a5ull},
    {0x88d93cb44ab1e1f4ull, 0xa6a2506687956571ull},
    {0x540f11d643c5e663ull, 0xad87a3535c49ef28ull},
    {0x2370dd1f8c21d1bcull, 0x32d892fad841c342ull},
    {0x81157b6c16a7b60dull, 0x7127512f72f27cceull},
    {0x4d54b9e57a8ff9bfull, 0xa7f32346f95978e3ull},
    {0x759f12781f2a753eull, 0x12e0b01abb051238ull},
    {0xcea1a3bebf186b91ull, 0x15e034d40fa197aeull},
    {0x2cf508d3ada26206ull, 0x314dffbe0815a3b4ull},
    {0xb6101c2da3c33057ull, 0x027990f029623981ull},
    {0xb3f47496ae3a36a1ull, 0xcadcd4e59ef40c4dull},
    {0x626b57547b108392ull, 0x9abfd8766a33735cull},
    {0xc1d2363299e41531ull, 0x0e3ea96b5304a7d0ull},
    {0x667cc1923f1ad944ull, 0xad0c42d6fc585992ull},
    {0x65704ffec8138825ull, 0x187306c89bc215a9ull},
    {0x24f280d1c28949a6ull, 0xd4a60abcf3792b95ull},
    {0xc2ca1cedfaf8876bull, 0xf935451de4f21df2ull},
    {0xc2164bfc9f042196ull, 0xa9538f0419755787ull},
    {0xa16e9c9368b1d623ull, 0xdb9acddff56ca510ull},
    {0x49fb169c8b5114fdull, 0xd06c98cd5c0975ebull},
    {0x9f3143f8df074c46ull, 0xe612a3cb9ecba951ull},
    {0xc6fdaf2412cc86b3ull, 0xc766e62cfcadaf96ull},
    {0x7eaf49d10a52098full, 0xee64435a9752fe72ull},
    {0x1cf313559d292f9aull, 0xa192d576b245165aull},
    {0xc44a30dda2f41f12ull, 0x0a8787bf8ecb74b2ull},
    {0x36fae98943a71ed0ull, 0x81b3e73d20b49b6full},
    {0x318fb34c73f0bce6ull, 0x7fa8220ba3b2eceaull},
    {0xa27abf3670a7e980ull, 0x245731c13ca42499ull},
    {0xb4bcc0db243c6d75ull, 0xb78dbfaf3a8d83bdull},
    {0x23f8d852fdb71513ull, 0xea1ad565322a1a0bull},
    {0x8f035f4da67d8a08ull, 0x60e61c23a3795013ull},
    {0xd89cd0e5b7e8f148ull, 0x6606d7e446282b93ull},
    {0xf6f4e6bcf7a644eeull, 0x6ca4ecb15c5f91e1ull},
    {0xaec59ad80f1837f2ull, 0x9f626da15c9625f3ull},
    {0xc3b2f6154b6694e0ull, 0xe51b38608ef25f57ull},
    {0x9d199062b7bbb3a8ull, 0x958a324ceb064572ull},
};

TEST(SipHash, MatchesThePublishedVectorsForEveryLengthUpTo63) {
  const SipKey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  unsigned char input[64];
  for (int i = 0; i < 64; i++) input[i] = static_cast<unsigned char>(i);
  for (size_t n = 0; n < 64; n++) {
    EXPECT_EQ(SipHash13(key, input, n), kVectors[n][0]) << n << " bytes, 1-3";
    EXPECT_EQ(SipHash24(key, input, n), kVectors[n][1]) << n << " bytes, 2-4";
  }
}

const int kValue = 1;
void *const kSome = const_cast<int *>(&kValue);

std::vector<std::string> RandomKeys(size_t count) {
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> keys(count, std::string(16, ' '));
  for (std::string &key : keys)
    for (char &c : key) c = static_cast<char>(letter(engine));
  return keys;
}

// The table functions require RegistryMutex: the registry exists for the
// whole run, and each test holds the mutex.
class RegistryMutexEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(RegistryCreate(), 0); }
  void TearDown() override { RegistryDestroy(); }
};
testing::Environment *const kRegistryMutex =
    testing::AddGlobalTestEnvironment(new RegistryMutexEnvironment);

// A RegistryTable for one test.
struct Table {
  Table() {
    RegistryHold hold;
    RegistryTableCreate(&t, 64);
  }
  ~Table() {
    RegistryHold hold;
    RegistryTableDestroy(&t);
  }
  void Fill(const std::vector<std::string> &keys) {
    RegistryHold hold;
    for (const std::string &key : keys) RegistryTableSet(&t, key.c_str(), kSome);
  }
  // The places a lookup of each key reads, on average.
  double MeanProbes(const std::vector<std::string> &keys) const {
    RegistryHold hold;
    size_t sum = 0;
    for (const std::string &key : keys) sum += RegistryTableProbes(&t, key.c_str());
    return static_cast<double>(sum) / static_cast<double>(keys.size());
  }
  // Stops the process if the table and its index disagree; returns the
  // live entries it visited.
  size_t Check() const {
    RegistryHold hold;
    size_t live = 0;
    RegistryTableCheck(
        &t, [](const char *, void *, void *count) { ++*static_cast<size_t *>(count); }, &live);
    return live;
  }
  RegistryTable t;
};

TEST(RegistryTable, EachTableHashesWithAKeyOfItsOwn) {
  Table a, b;
  RegistryHold hold;
  int same = 0;
  for (const std::string &key : RandomKeys(8)) {
    EXPECT_EQ(RegistryTableHashOf(&a.t, key.c_str()), RegistryTableHashOf(&a.t, key.c_str()));
    same += RegistryTableHashOf(&a.t, key.c_str()) == RegistryTableHashOf(&b.t, key.c_str());
  }
  EXPECT_EQ(same, 0) << "two tables drew the same key, or the hash ignores it";
  EXPECT_NE(RegistryTableHashOf(&a.t, "device-1"),
            std::hash<std::string_view>()(std::string_view("device-1")));
}

class CollidingKeys : public testing::Test {
 protected:
  void SetUp() override {
    if (!std_hash_collisions::Applies()) GTEST_SKIP() << "std::hash is not the modelled one";
    using std_hash_collisions::StdHash;
    colliding_ = std_hash_collisions::Colliding(StdHash(kVictim), kCount);
    for (const std::string &key : colliding_) ASSERT_EQ(StdHash(key), StdHash(kVictim));
  }
  // 2,000 keys fill half of 4,096 places: a lookup reads about 1.5.
  static constexpr size_t kCount = 2000;
  static constexpr const char *kVictim = "b8-27-eb-4f-a2-1c";
  std::vector<std::string> colliding_;
};

TEST_F(CollidingKeys, ProbeAsFewPlacesAsRandomKeys) {
  std::vector<std::string> random = RandomKeys(kCount);
  Table flooded, clean;
  RegistryHold hold;
  flooded.Fill(colliding_);
  clean.Fill(random);
  double floodedProbes = flooded.MeanProbes(colliding_);
  double cleanProbes = clean.MeanProbes(random);
  // One shared run would read 1,000 places on average.
  EXPECT_LT(floodedProbes, 3.0);
  EXPECT_LT(cleanProbes, 3.0);
  EXPECT_LT(floodedProbes, cleanProbes * 1.3 + 0.2);
}

TEST_F(CollidingKeys, VictimAfterTheFloodAndAfterACompactionProbesFewPlaces) {
  Table table;
  RegistryHold hold;
  table.Fill(colliding_);
  RegistryTableSet(&table.t, kVictim, kSome);
  // The run the flood would make is 2,001 long; a chance run of that length
  // at this load does not happen.
  EXPECT_LT(RegistryTableProbes(&table.t, kVictim), 100u);

  // Removing 1,600 takes the removed past the live by more than the slack:
  // the compaction re-places the rest in bucket order, which outsiders pick.
  std::vector<std::string> kept(colliding_.begin() + 1600, colliding_.end());
  for (size_t i = 0; i < 1600; i++) RegistryTableSet(&table.t, colliding_[i].c_str(), nullptr);
  ASSERT_LT(RegistryTableIndexed(&table.t), kCount + 1 - 1600 + REGISTRY_COMPACT_SLACK)
      << "the compaction ran";
  EXPECT_EQ(RegistryTableGet(&table.t, kVictim), kSome);
  EXPECT_LT(RegistryTableProbes(&table.t, kVictim), 100u);
  EXPECT_LT(table.MeanProbes(kept), 3.0);
  table.Check();
}

// ------------------------------------------------- the check of table and index

class TableCheck : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    keys_ = RandomKeys(50);
    table_.Fill(keys_);
    RegistryHold hold;
    for (size_t i = 0; i < 10; i++) RegistryTableSet(&table_.t, keys_[i].c_str(), nullptr);
  }
  // The first entry of the first bucket that has one.
  KeyEntry *SomeEntry() {
    RegistryHold hold;
    for (int b = 0; b < table_.t.table->count; b++) {
      Array *bucket = static_cast<Array *>(table_.t.table->items[b]);
      if (bucket->count > 0) return static_cast<KeyEntry *>(bucket->items[0]);
    }
    return nullptr;
  }
  std::vector<std::string> keys_;
  Table table_;
};

TEST_F(TableCheck, AWholeTableVisitsEachLiveEntryOnce) {
  EXPECT_EQ(table_.Check(), 40u);
}

// Each corruption breaks one rule, made in the dying child only.
TEST_F(TableCheck, EachDisagreementWithTheIndexStopsTheProcess) {
  RegistryTable *t = &table_.t;
  KeyEntry *entry = SomeEntry();
  ASSERT_NE(entry, nullptr);
  const struct {
    std::function<void()> corrupt;
    const char *message;
  } cases[] = {
      {[t] { HashTableSet(t->table, "past the index", kSome); },
       "the index finds every entry of its table"},
      {[t, entry] {
         // Out of its bucket into the next, still indexed.
         unsigned int b = HashKey(entry->key, t->table->count);
         Array *from = static_cast<Array *>(t->table->items[b]);
         unsigned int next = (b + 1) % static_cast<unsigned int>(t->table->count);
         Array *to = static_cast<Array *>(t->table->items[next]);
         for (int i = 0; i < from->count; i++) {
           if (from->items[i] == entry) from->items[i] = from->items[--from->count];
         }
         ArrayPush(to, entry);
       },
       "every entry in its key's bucket"},
      {[t] {
         // A second place naming an entry: one more place in use than the
         // table has entries, while each lookup still finds its own.
         RegistryIndexSlot *used = nullptr, *empty = nullptr;
         for (size_t i = 0; i < t->capacity; i++) {
           RegistryIndexSlot &slot = t->slots[i];
           if (slot.entry != nullptr && used == nullptr) used = &slot;
           if (slot.entry == nullptr && empty == nullptr) empty = &slot;
         }
         *empty = *used;
       },
       "the index holds the table's entries and nothing else"},
      {[t] { t->live++; }, "live and removed entries counted as they are"},
      {[t] { t->indexed = t->capacity; }, "an index at most three quarters full"},
  };
  for (const auto &c : cases) {
    EXPECT_DEATH(
        {
          c.corrupt();
          table_.Check();
        },
        c.message);
  }
  EXPECT_EQ(table_.Check(), 40u) << "the parent's table is whole";
}

TEST_F(TableCheck, ANewKeyTooLongForAnEntryStopsTheProcess) {
  const std::string longest(KEY_ENTRY_KEY_SIZE - 1, 'k');
  const std::string tooLong(KEY_ENTRY_KEY_SIZE, 'k');
  {
    RegistryHold hold;
    RegistryTableSet(&table_.t, longest.c_str(), kSome);
    EXPECT_EQ(RegistryTableGet(&table_.t, longest.c_str()), kSome);
    // Looking one up is harmless: no entry has it.
    EXPECT_EQ(RegistryTableGet(&table_.t, tooLong.c_str()), nullptr);
  }
  EXPECT_DEATH(
      {
        RegistryHold hold;
        RegistryTableSet(&table_.t, tooLong.c_str(), kSome);
      },
      "a new key shorter than KEY_ENTRY_KEY_SIZE");
  EXPECT_EQ(table_.Check(), 41u);
}

}  // namespace

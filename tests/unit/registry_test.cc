// The service registry: lookups both ways, the list text, name/devID pairing,
// RegistryMutex around every operation, and RegistryCheck, which every test
// runs after each announcement and at its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hashtable/baselib.h"
#include "core/src/mqtt_connection.h"
#include "core/src/registry_table.h"
#include "core/src/service_registry.h"
#include "platform/platform.h"

namespace {

// Gives each test a registry of its own, made before the body and destroyed after it. The registry
// is process-wide state, so the helpers are static and need no object; tests call them with or
// without holding RegistryMutex. The block counters noted at the start are compared once the
// registry is gone, which turns each test into a leak test as well.
class Registry : public testing::Test {
 protected:
  void SetUp() override {
    // Noted before RegistryCreate, so that the blocks it allocates are part of the balance too.
    // The counters run on from test to test, hence differences rather than totals.
    new0_ = newMemoryCount;
    free0_ = freeMemoryCount;
    ASSERT_EQ(RegistryCreate(), 0);
    ASSERT_TRUE(RegistryExists());
  }
  // The order matters: the check needs a live registry, and the counters balance only after the
  // destroy has given back what the tables held. With leak_ set, all of it is skipped and the
  // registry stays as it is.
  void TearDown() override {
    if (leak_) return;  // a worker thread may still be inside the registry
    RegistryCheck();
    RegistryDestroy();
    EXPECT_FALSE(RegistryExists());
    EXPECT_EQ(newMemoryCount - new0_, freeMemoryCount - free0_)
        << "every counted block goes back at destroy";
  }

  // Returns the list text and, through result, what GetServiceList returned. The buffer starts
  // full of 'X' and strnlen stops at its end, so a missing terminator yields a string with
  // trailing X's instead of a read past the buffer.
  static std::string List(size_t length = 4096, int *result = nullptr) {
    std::vector<char> buffer(length, 'X');
    int n = GetServiceList(buffer.data(), length);
    if (result != nullptr) *result = n;
    return std::string(buffer.data(), strnlen(buffer.data(), length));
  }
  // Gives "" for a name that is not registered. That works only because the lookup writes an empty
  // string on a miss: the 'X' fill has no terminator, so an untouched buffer could not pass for
  // "".
  static std::string DevIDOf(const char *name) {
    char devID[DEVID_SIZE];
    std::memset(devID, 'X', sizeof devID);
    GetDevIDByServiceName(name, devID);
    return devID;
  }
  // The opposite direction to DevIDOf, with the same fill and the same "" for a miss.
  static std::string NameOf(const char *devID) {
    char name[SERVICE_NAME_SIZE];
    std::memset(name, 'X', sizeof name);
    GetServiceNameByDevID(devID, name);
    return name;
  }
  // *cleared gets the name the announcement took from the list, "" if none.
  static int Add(const char *devID, const char *name, std::string *cleared = nullptr,
                 bool *wasCleared = nullptr) {
    // Filled with a pattern so that fields AddService left alone are not mistaken for a cleared,
    // empty result.
    ClearedName clearedName;
    std::memset(&clearedName, 'X', sizeof clearedName);
    int result = AddService(devID, name, &clearedName);
    // Runs whatever AddService returned, so a refused announcement must leave the tables
    // consistent too.
    RegistryCheck();
    if (cleared != nullptr)
      *cleared = clearedName.cleared
                     ? std::string(clearedName.name, strnlen(clearedName.name, sizeof clearedName.name))
                     : std::string();
    // The text alone cannot tell "nothing was cleared" from "the empty name was cleared", as both
    // give ""; the flag can.
    if (wasCleared != nullptr) *wasCleared = clearedName.cleared;
    return result;
  }

  int new0_ = 0;
  int free0_ = 0;
  // Set by a test whose Worker did not finish, before its FAIL returns, so that TearDown does not
  // destroy a registry that a thread is still using.
  bool leak_ = false;
};

TEST_F(Registry, EmptyListIsOneBlank) {
  int result = 0;
  EXPECT_EQ(List(64, &result), " ");
  EXPECT_EQ(result, 1);
  // Two bytes: the blank and its terminator.
  EXPECT_EQ(List(2, &result), " ") << "the smallest buffer holds it";
  EXPECT_EQ(result, 1);
}

TEST_F(Registry, FreshServiceIsAnnouncedFoundBothWaysAndListed) {
  std::string cleared = "?";
  ASSERT_EQ(Add("dev1", "svcA", &cleared), 0);
  EXPECT_EQ(cleared, "");
  EXPECT_EQ(DevIDOf("svcA"), "dev1");
  EXPECT_EQ(NameOf("dev1"), "svcA");
  EXPECT_EQ(IsServiceReady("dev1"), 0);
  {
    // A record pointer points into the registry, so the hold must last as long as the pointer is
    // used. The scope ends here before the heartbeat, and the record is looked up anew afterwards.
    RegistryHold hold;
    ServiceRecord *record = GetServiceByDevID("dev1");
    ASSERT_NE(record, nullptr);
    // The same pointer, not merely equal contents: both lookups lead to one record.
    EXPECT_EQ(GetServiceByName("svcA"), record);
    EXPECT_STREQ(record->ServiceName, "svcA");
    EXPECT_STREQ(record->devID, "dev1");
    EXPECT_EQ(record->status, SERVICE_ANNOUNCED);
    EXPECT_TRUE(record->capability == nullptr || record->capability[0] == '\0');
    EXPECT_EQ(record->heartbeatTime, 0);
  }
  // The clock may tick between the calls, so the stored time is bounded from both sides instead of
  // compared for equality: with 100 before and 101 after, either is right.
  int64_t before = PlatformTimeSeconds();
  EXPECT_EQ(UpdateServiceHeartbeat("dev1"), 1);
  int64_t after = PlatformTimeSeconds();
  {
    RegistryHold hold;
    ServiceRecord *record = GetServiceByDevID("dev1");
    ASSERT_NE(record, nullptr);
    EXPECT_GE(record->heartbeatTime, before);
    EXPECT_LE(record->heartbeatTime, after);
  }
  int result = 0;
  EXPECT_EQ(List(4096, &result), "{\"n\":\"svcA\"}");
  // {"n":"svcA"} is 8 characters around a 4-character name; the terminator is not counted.
  EXPECT_EQ(result, 12);
}

TEST_F(Registry, UnknownServiceReadsAsAbsent) {
  ASSERT_EQ(Add("dev1", "svcA"), 0);  // same buckets as the unknown ones below
  EXPECT_EQ(NameOf("xev1"), "");
  EXPECT_EQ(DevIDOf("xvcA"), "");
  EXPECT_EQ(UpdateServiceHeartbeat("xev1"), 0);
  EXPECT_EQ(SetServiceCapability("xev1", "{\"quilCommData\":{}}"), 0);
  EXPECT_EQ(IsServiceReady("xev1"), 0);
  // These lookups run without a hold because they find nothing. One that does hand out a record
  // without it stops the process, as RegistryChecks shows.
  EXPECT_EQ(GetServiceByDevID("xev1"), nullptr);
  EXPECT_EQ(GetServiceByName("xvcA"), nullptr);
  EXPECT_EQ(GetServiceByDevID("svcA"), nullptr) << "a name is not a devID";
  EXPECT_EQ(List(), "{\"n\":\"svcA\"}") << "nothing was added by the lookups";
}

TEST_F(Registry, NullArgumentsAreRefused) {
  EXPECT_EQ(AddService(nullptr, "svcA", nullptr), -1);
  EXPECT_EQ(AddService("dev1", nullptr, nullptr), -1);
  // Looked at before the first valid announcement, so a half-done refused one would show.
  EXPECT_EQ(List(), " ");
  ASSERT_EQ(Add("dev1", "svcA"), 0);
  EXPECT_EQ(RemoveService(nullptr, "svcA"), -1);
  EXPECT_EQ(RemoveService("dev1", nullptr), -1);
  EXPECT_EQ(GetServiceByDevID(nullptr), nullptr);
  EXPECT_EQ(GetServiceByName(nullptr), nullptr);
  // A null key still empties the output buffer; otherwise the 'X' fill would come back.
  EXPECT_EQ(NameOf(nullptr), "");
  EXPECT_EQ(DevIDOf(nullptr), "");
  EXPECT_EQ(IsServiceReady(nullptr), 0);
  EXPECT_EQ(UpdateServiceHeartbeat(nullptr), 0);
  EXPECT_EQ(SetServiceCapability(nullptr, "x"), 0);
  EXPECT_EQ(List(), "{\"n\":\"svcA\"}") << "the refused removals changed nothing";
}

TEST_F(Registry, ListFollowsBucketsNotAnnouncementOrder) {
  ASSERT_EQ(Add("devB", "B"), 0);
  ASSERT_EQ(Add("devA", "A"), 0);
  int result = 0;
  EXPECT_EQ(List(4096, &result), "{\"n\":\"A\"},{\"n\":\"B\"}");
  // Two entries of 9 characters and one comma.
  EXPECT_EQ(result, 19);
  // "a2" is bucket 50, "b1" bucket 49: neither alphabetical nor as added.
  ASSERT_EQ(Add("dev2", "a2"), 0);
  ASSERT_EQ(Add("dev3", "b1"), 0);
  EXPECT_EQ(List(), "{\"n\":\"b1\"},{\"n\":\"a2\"},{\"n\":\"A\"},{\"n\":\"B\"}");
}

TEST_F(Registry, RemovalForgetsTheServiceAndRepeatingItIsHarmless) {
  ASSERT_EQ(Add("dev1", "svcA"), 0);
  ASSERT_EQ(Add("dev2", "svcB"), 0);
  EXPECT_EQ(RemoveService("dev1", "svcA"), 0);
  EXPECT_EQ(List(), "{\"n\":\"svcB\"}");
  EXPECT_EQ(GetServiceByName("svcA"), nullptr);
  EXPECT_EQ(GetServiceByDevID("dev1"), nullptr);
  EXPECT_EQ(DevIDOf("svcA"), "");
  EXPECT_EQ(NameOf("dev1"), "");
  EXPECT_EQ(IsServiceReady("dev1"), 0);

  // Noted after the first removal, so the count covers the two repeated ones alone: removing what
  // is not there must not create an entry for it.
  int news = newMemoryCount;
  EXPECT_EQ(RemoveService("dev1", "svcA"), 0);
  EXPECT_EQ(RemoveService("nodev", "noname"), 0);
  EXPECT_EQ(newMemoryCount, news);
  EXPECT_EQ(List(), "{\"n\":\"svcB\"}");
  EXPECT_EQ(DevIDOf("svcB"), "dev2");
}

TEST_F(Registry, AddingAgainAfterRemovalReusesBothEntries) {
  ASSERT_EQ(Add("dev1", "svcA"), 0);
  ASSERT_EQ(RemoveService("dev1", "svcA"), 0);
  // Removal leaves the entries of both tables in place without a value, so announcing the same
  // pair again fills them in and allocates no counted block.
  int news = newMemoryCount;
  ASSERT_EQ(Add("dev1", "svcA"), 0);
  EXPECT_EQ(newMemoryCount, news) << "no new KeyEntry or bucket block";
  EXPECT_EQ(List(), "{\"n\":\"svcA\"}");
  EXPECT_EQ(DevIDOf("svcA"), "dev1");
  RegistryHold hold;
  EXPECT_NE(GetServiceByName("svcA"), nullptr);
}

// Moves capability, status and heartbeat away from their initial values, then announces the same
// pair again and expects all three to be reset.
TEST_F(Registry, AnnouncingAgainGivesAFreshRecord) {
  ASSERT_EQ(Add("dev1", "svcA"), 0);
  ASSERT_EQ(SetServiceCapability("dev1", "{\"infoSpec\":1}"), 1);
  {
    RegistryHold hold;
    // Set by hand, since SetServiceCapability stores the text but leaves the status at
    // SERVICE_ANNOUNCED.
    GetServiceByDevID("dev1")->status = SERVICE_READY;
  }
  ASSERT_EQ(UpdateServiceHeartbeat("dev1"), 1);
  ASSERT_EQ(IsServiceReady("dev1"), 1);

  std::string cleared = "?";
  ASSERT_EQ(Add("dev1", "svcA", &cleared), 0);
  EXPECT_EQ(cleared, "") << "the name stays the service's";
  EXPECT_EQ(IsServiceReady("dev1"), 0);
  {
    RegistryHold hold;
    ServiceRecord *record = GetServiceByDevID("dev1");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->status, SERVICE_ANNOUNCED);
    EXPECT_TRUE(record->capability == nullptr || record->capability[0] == '\0');
    EXPECT_EQ(record->heartbeatTime, 0);
  }
  EXPECT_EQ(List(), "{\"n\":\"svcA\"}");
}

TEST_F(Registry, CapabilityIsKeptWholeAndReplaced) {
  ASSERT_EQ(Add("dev1", "svcA"), 0);
  // The 15 is the wrapping: 13 characters before the run of c's and 2 after it, which leaves 4985
  // c's in a text of 5000.
  const std::string big = "{\"infoSpec\":\"" + std::string(5000 - 15, 'c') + "\"}";
  ASSERT_EQ(big.size(), 5000u);
  EXPECT_EQ(SetServiceCapability("dev1", big.c_str()), 1);
  {
    RegistryHold hold;
    ServiceRecord *record = GetServiceByDevID("dev1");
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->capability, nullptr);
    // Compared in full, so a text cut at some fixed buffer size would fail.
    EXPECT_EQ(std::string(record->capability), big);
    EXPECT_EQ(record->status, SERVICE_ANNOUNCED) << "readiness is the dispatcher's move";
  }
  EXPECT_EQ(SetServiceCapability("dev1", "{}"), 1);
  RegistryHold hold;
  // The 2-character text replaces one of 5000; anything left over from the old one would show
  // behind it.
  EXPECT_STREQ(GetServiceByDevID("dev1")->capability, "{}");
}

TEST_F(Registry, NewNameForADevIDClearsTheOldName) {
  ASSERT_EQ(Add("dev1", "old"), 0);
  ASSERT_EQ(Add("dev2", "other"), 0);
  std::string cleared;
  ASSERT_EQ(Add("dev1", "new", &cleared), 0);
  EXPECT_EQ(cleared, "old");
  EXPECT_EQ(List(), "{\"n\":\"other\"},{\"n\":\"new\"}");
  EXPECT_EQ(DevIDOf("old"), "");
  EXPECT_EQ(GetServiceByName("old"), nullptr);
  EXPECT_EQ(DevIDOf("new"), "dev1");
  EXPECT_EQ(NameOf("dev1"), "new");
  // Removing the new name must not bring the old one back, which the next list proves.
  ASSERT_EQ(RemoveService("dev1", "new"), 0);
  EXPECT_EQ(List(), "{\"n\":\"other\"}");
}

// The case that ClearedName's flag exists for: the name taken off the list is itself "".
TEST_F(Registry, RenamingFromTheEmptyNameClearsIt) {
  ASSERT_EQ(Add("dev1", ""), 0);
  bool wasCleared = false;
  ASSERT_EQ(Add("dev1", "o", nullptr, &wasCleared), 0);
  EXPECT_TRUE(wasCleared) << "the empty name was taken from the list";
  EXPECT_EQ(List(), "{\"n\":\"o\"}");
  EXPECT_EQ(DevIDOf(""), "");
  EXPECT_EQ(DevIDOf("o"), "dev1");
}

TEST_F(Registry, NameAnnouncedByAnotherDevIDMovesWithItsRegistration) {
  ASSERT_EQ(Add("dev1", "svcA"), 0);
  ASSERT_EQ(Add("dev9", "other"), 0);
  std::string cleared = "?";
  char former[DEVID_SIZE];
  // Filled so that the comparison with "dev1" proves the call wrote both the devID and its
  // terminator.
  std::memset(former, 'X', sizeof former);
  ClearedName clearedName;
  // Calls AddService itself, because the Add helper does not pass the fourth argument, the buffer
  // for the former holder's devID.
  ASSERT_EQ(AddService("dev2", "svcA", &clearedName, former), 0);
  EXPECT_FALSE(clearedName.cleared) << "the name stays listed";
  EXPECT_STREQ(former, "dev1");
  EXPECT_EQ(DevIDOf("svcA"), "dev2");
  EXPECT_EQ(List(), "{\"n\":\"svcA\"},{\"n\":\"other\"}");
  EXPECT_EQ(NameOf("dev1"), "") << "dev1 is no longer registered";
  EXPECT_EQ(UpdateServiceHeartbeat("dev1"), 0) << "so its heartbeat draws the reconnect";
  // dev1's late leave changes nothing; dev2's takes the name off the list.
  ASSERT_EQ(RemoveService("dev1", "svcA"), 0);
  EXPECT_EQ(DevIDOf("svcA"), "dev2");
  // dev1 was dropped when dev2 took the name, so this is a new registration that takes it back.
  ASSERT_EQ(AddService("dev1", "svcA", &clearedName, former), 0);
  EXPECT_STREQ(former, "dev2") << "and back again";
  ASSERT_EQ(RemoveService("dev1", "svcA"), 0);
  EXPECT_EQ(List(), "{\"n\":\"other\"}");
  ASSERT_EQ(AddService("dev3", "new", &clearedName, former), 0);
  // former still held "dev2" from the takeover before, so "" here means the call emptied it.
  EXPECT_STREQ(former, "") << "emptied when nobody held the name";
}

TEST_F(Registry, EarlierDevIDRenamingLeavesTheSharedNameAlone) {
  ASSERT_EQ(Add("dev1", "svcA"), 0);
  ASSERT_EQ(Add("dev2", "svcA"), 0);
  std::string cleared = "?";
  // dev1 lost its registration to dev2 one step earlier and comes in as a new service, with no old
  // name of its own to give up.
  ASSERT_EQ(Add("dev1", "svcB", &cleared), 0);
  EXPECT_EQ(cleared, "") << "svcA maps to dev2 now, so it is not dev1's to clear";
  EXPECT_EQ(DevIDOf("svcA"), "dev2");
  EXPECT_EQ(DevIDOf("svcB"), "dev1");
  EXPECT_EQ(List(), "{\"n\":\"svcA\"},{\"n\":\"svcB\"}");
  ASSERT_EQ(RemoveService("dev1", "svcB"), 0);
  EXPECT_EQ(List(), "{\"n\":\"svcA\"}");
}

// Steps against the bounds, each with what it must return and the count
// and sum it must leave.  A capability step stores through the dispatcher's
// step (StoreServiceCapability).
struct BoundStep {
  // Shown by SCOPED_TRACE when a step fails, which is how to find the step in the table.
  const char *why;
  char op;  // 'a' announce, 'r' remove, 'c' capability of `size` bytes
  const char *devID;
  // Null in capability steps, which go by devID alone.
  const char *name;
  // Read by 'c' steps only; the others put 0.
  size_t size;
  // What the operation must return. For a stored capability that is the status the service had
  // before: SERVICE_ANNOUNCED the first time, SERVICE_READY when it replaces one.
  int result;
  size_t services;
  // The registry's total after the step, not the change it made; the same holds for services.
  size_t bytes;
};

// Runs the steps in order on the one registry, each starting from what the last one left, so
// inserting or moving a step changes the expected totals of those after it.
void RunBoundSteps(const std::vector<BoundStep> &steps) {
  for (const BoundStep &s : steps) {
    SCOPED_TRACE(s.why);
    int result = 0;
    if (s.op == 'a') {
      result = AddService(s.devID, s.name, nullptr);
    } else if (s.op == 'r') {
      result = RemoveService(s.devID, s.name);
    } else {
      // An output buffer the call requires; the steps do not look at it.
      char name[SERVICE_NAME_SIZE];
      // The temporary string lives until the call returns, long enough for the pointer passed in.
      result = StoreServiceCapability(s.devID, std::string(s.size, 'c').c_str(), name);
    }
    EXPECT_EQ(result, s.result);
    // Checked after refused steps too, where both totals must equal those of the step before.
    EXPECT_EQ(RegistryServiceCount(), s.services);
    EXPECT_EQ(RegistryCapabilityBytes(), s.bytes);
  }
}

TEST_F(Registry, MaxServicesRefusesOnlyWhatWouldAddAService) {
  // Two services and no limit on capability bytes, as 0 stands for no bound. When dev4 takes svcA
  // from dev1 the count goes 2 - 1 + 1 and stays within the bound, whereas dev5 with a free name
  // would make 3.
  RegistrySetBounds(RegistryBounds{2, 0});
  RunBoundSteps({
      {"first", 'a', "dev1", "svcA", 0, 0, 1, 0},
      {"second reaches the bound", 'a', "dev2", "svcB", 0, 0, 2, 0},
      {"a third devID is refused", 'a', "dev3", "svcC", 0, SERVICE_REFUSED, 2, 0},
      {"a registered devID announces again", 'a', "dev1", "svcA", 0, 0, 2, 0},
      {"or renames itself", 'a', "dev2", "svcB2", 0, 0, 2, 0},
      {"a new devID takes over a name: its holder goes", 'a', "dev4", "svcA", 0, 0, 2, 0},
      {"a name nobody holds is still refused", 'a', "dev5", "svcA2", 0, SERVICE_REFUSED, 2, 0},
      {"a leave makes room", 'r', "dev4", "svcA", 0, 0, 1, 0},
      {"for one", 'a', "dev5", "svcA2", 0, 0, 2, 0},
  });
  // svcB2 comes first because the two names share a bucket, where entries stand in the order they
  // were added.
  EXPECT_EQ(List(), "{\"n\":\"svcB2\"},{\"n\":\"svcA2\"}");
  EXPECT_EQ(DevIDOf("svcC"), "") << "the refused one left nothing behind";
  EXPECT_EQ(NameOf("dev3"), "");
}

TEST_F(Registry, MaxCapabilityBytesCountsAReplacementInPlaceOfTheOldOne) {
  // The bound applies to the total after the replacement. With 400 and 600 stored, 401 for dev1
  // would give 1000 - 400 + 401 = 1001 and is refused, while 400 gives 1000 and fits. Later, 900
  // for dev1 beside dev2's 100 lands on the bound again.
  RegistrySetBounds(RegistryBounds{0, 1000});
  RunBoundSteps({
      {"a", 'a', "dev1", "svcA", 0, 0, 1, 0},
      {"b", 'a', "dev2", "svcB", 0, 0, 2, 0},
      {"400 bytes", 'c', "dev1", nullptr, 400, SERVICE_ANNOUNCED, 2, 400},
      {"600 more reach the bound", 'c', "dev2", nullptr, 600, SERVICE_ANNOUNCED, 2, 1000},
      {"401 in place of 400 passes it", 'c', "dev1", nullptr, 401, SERVICE_REFUSED, 2, 1000},
      {"400 in place of 400 does not", 'c', "dev1", nullptr, 400, SERVICE_READY, 2, 1000},
      {"smaller in place of larger", 'c', "dev2", nullptr, 100, SERVICE_READY, 2, 500},
      {"one over the bound alone", 'c', "dev1", nullptr, 1001, SERVICE_REFUSED, 2, 500},
      {"the whole bound for one", 'c', "dev1", nullptr, 900, SERVICE_READY, 2, 1000},
      {"announcing again frees it", 'a', "dev1", "svcA", 0, 0, 2, 100},
      {"a takeover frees the holder's", 'a', "dev3", "svcB", 0, 0, 2, 0},
      {"an unregistered devID stores nothing", 'c', "dev2", nullptr, 10, 0, 2, 0},
      {"the empty capability", 'c', "dev3", nullptr, 0, SERVICE_ANNOUNCED, 2, 0},
      {"stored again", 'c', "dev3", nullptr, 1000, SERVICE_READY, 2, 1000},
      {"a leave frees it", 'r', "dev3", "svcB", 0, 0, 1, 0},
  });
  // A refusal leaves the old capability and the state as they were.
  char name[SERVICE_NAME_SIZE];
  // The steps end with dev1 registered, without a capability, and a total of 0. These 700 bytes
  // leave room for 300, so dev4's 301 below is the smallest size that must be refused.
  const std::string kept(700, 'o');
  ASSERT_EQ(StoreServiceCapability("dev1", kept.c_str(), name), SERVICE_ANNOUNCED);
  EXPECT_EQ(StoreServiceCapability("dev1", std::string(1001, 'x').c_str(), name), SERVICE_REFUSED);
  ASSERT_EQ(AddService("dev4", "svcD", nullptr), 0);
  EXPECT_EQ(StoreServiceCapability("dev4", std::string(301, 'x').c_str(), name), SERVICE_REFUSED);
  // SetServiceCapability obeys the same bound but reports the refusal as 0, the answer it also
  // gives for an unknown devID.
  EXPECT_EQ(SetServiceCapability("dev4", std::string(301, 'x').c_str()), 0);
  EXPECT_EQ(IsServiceReady("dev1"), 1);
  EXPECT_EQ(IsServiceReady("dev4"), 0) << "still waiting for a capability";
  RegistryHold hold;
  // The text is compared, not only the state: the refused 1001 bytes must not have replaced or cut
  // it.
  EXPECT_EQ(GetServiceByDevID("dev1")->capability, kept);
  EXPECT_EQ(GetServiceByDevID("dev4")->capability, nullptr);
}

TEST_F(Registry, ZeroBoundsBoundNothing) {
  RegistrySetBounds(RegistryBounds{0, 0});
  char name[SERVICE_NAME_SIZE];
  // 1 MiB for each of 300 services, so the test really holds about 300 MiB at its end.
  const std::string big(1 << 20, 'c');
  for (int i = 0; i < 300; i++) {
    std::string devID = "dev" + std::to_string(i);
    ASSERT_EQ(AddService(devID.c_str(), ("svc" + std::to_string(i)).c_str(), nullptr), 0);
    ASSERT_EQ(StoreServiceCapability(devID.c_str(), big.c_str(), name), SERVICE_ANNOUNCED);
  }
  // The count is well above the bounds the other tests set, and the total below is exact, so
  // nothing was refused or stored short.
  EXPECT_EQ(RegistryServiceCount(), 300u);
  EXPECT_EQ(RegistryCapabilityBytes(), 300u * big.size());
}

// Makes the longest names for the escape cases: 31 characters are what fits SERVICE_NAME_SIZE
// beside the terminator.
std::string Repeat(const std::string &piece, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

// Runs each name alone through the list. The return value counts escaped characters: the one-byte
// name \x01 becomes 6 characters and its entry 14, and 31 of them make an entry of 186 + 8 = 194.
TEST_F(Registry, NamesAreEscapedInTheList) {
  const struct {
    std::string name;
    std::string escaped;
    const char *reason;
  } cases[] = {
      {"svc-1_x.y", "svc-1_x.y", "nothing to escape"},
      {"a\"b", "a\\\"b", "quote"},
      {"a\\b", "a\\\\b", "backslash"},
      {"\x01", "\\u0001", "control byte"},
      {"\x1f", "\\u001f", "last control byte, lower-case hex"},
      {"a\nb\tc", "a\\u000ab\\u0009c", "line feed and tab as \\u00xx"},
      {"\x7f", "\x7f", "DEL is not below 0x20"},
      {"\x80\xff", "\x80\xff", "high bytes copied unchanged"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "UTF-8 copied unchanged"},
      {Repeat("\"", 31), Repeat("\\\"", 31), "a longest name of quotes"},
      {Repeat("\x01", 31), Repeat("\\u0001", 31), "a longest name of control bytes"},
  };
  int i = 0;
  for (const auto &c : cases) {
    // Each case gets a devID of its own, so no case is a rename of the one before it.
    std::string devID = "dev" + std::to_string(i++);
    ASSERT_EQ(Add(devID.c_str(), c.name.c_str()), 0) << c.reason;
    const std::string expected = "{\"n\":\"" + c.escaped + "\"}";
    int result = 0;
    EXPECT_EQ(List(4096, &result), expected) << c.reason;
    EXPECT_EQ(result, static_cast<int>(expected.size())) << c.reason;
    // Takes the name off again, since the next case expects a list with its own entry only.
    ASSERT_EQ(RemoveService(devID.c_str(), c.name.c_str()), 0);
  }
}

TEST_F(Registry, EmptyNameIsRegisteredAndListed) {
  ASSERT_EQ(Add("dev1", ""), 0);
  int result = 0;
  EXPECT_EQ(List(4096, &result), "{\"n\":\"\"}");
  EXPECT_EQ(result, 8);
  EXPECT_EQ(DevIDOf(""), "dev1");
}

// Splits a list text into its entries; false when a piece is not one.
bool Entries(const std::string &text, std::vector<std::string> *names) {
  names->clear();
  if (text.empty()) return true;
  size_t at = 0;
  while (true) {
    // With less than 6 characters left the comparison simply fails, which also rejects a comma at
    // the end of the text.
    if (text.compare(at, 6, "{\"n\":\"") != 0) return false;
    size_t close = text.find("\"}", at + 6);
    if (close == std::string::npos) return false;
    names->push_back(text.substr(at + 6, close - at - 6));
    // Steps past the quote and the brace. For {"n":"A"} the name starts at 6, close is 7 and this
    // gives 9, the end of the text.
    at = close + 2;
    if (at == text.size()) return true;
    if (text[at] != ',') return false;
    at++;
  }
}

TEST_F(Registry, BoundedListHoldsWholeEntriesOnly) {
  ASSERT_EQ(Add("devA", "A"), 0);
  ASSERT_EQ(Add("devB", "BB"), 0);
  ASSERT_EQ(Add("devC", "CCC"), 0);
  const std::string full = "{\"n\":\"A\"},{\"n\":\"BB\"},{\"n\":\"CCC\"}";
  const std::vector<std::string> order = {"A", "BB", "CCC"};
  // Tries each size from the smallest buffer to a few bytes more than needed. The full text is 9 +
  // 1 + 10 + 1 + 11 = 32 characters, so it fits from length 33 on.
  for (size_t length = 2; length <= full.size() + 4; length++) {
    // Exactly `length` bytes, then guard bytes that must stay as they are.
    std::vector<char> buffer(length + 8, 'G');
    int result = GetServiceList(buffer.data(), length);
    for (size_t g = length; g < buffer.size(); g++)
      ASSERT_EQ(buffer[g], 'G') << "write past " << length << " bytes";
    size_t text = strnlen(buffer.data(), length);
    ASSERT_LT(text, length) << "unterminated within " << length << " bytes";
    std::string written(buffer.data(), text);
    // The return value is the length actually written, not the length the whole list would need.
    EXPECT_EQ(result, static_cast<int>(text)) << length;
    std::vector<std::string> names;
    if (written == " ") continue;  // nothing fitted
    ASSERT_TRUE(Entries(written, &names)) << "broken entry in \"" << written << "\"";
    // Names in walk order, each once.
    size_t next = 0;
    // Accepts a list with gaps but not one out of order: A then CCC passes, while CCC then A, or A
    // twice, runs next off the end.
    for (const std::string &name : names) {
      while (next < order.size() && order[next] != name) next++;
      ASSERT_LT(next, order.size()) << "out of order or repeated: " << written;
      next++;
    }
    // Strictly greater, because the terminator needs a byte as well.
    if (length > full.size()) {
      EXPECT_EQ(written, full) << length;
    }
  }
  // The buffer that just fits the first two entries holds both.
  EXPECT_EQ(List(21), "{\"n\":\"A\"},{\"n\":\"BB\"}");
}

TEST_F(Registry, LargeBufferListsEveryOneOfTwoHundredServices) {
  std::set<std::string> expected;
  for (int i = 0; i < 200; i++) {
    char name[SERVICE_NAME_SIZE];
    std::snprintf(name, sizeof name, "service-with-a-long-name-%06d", i);
    // Guards the arithmetic below, which relies on each name being exactly 31 characters long.
    ASSERT_EQ(std::strlen(name), 31u);
    ASSERT_EQ(Add(("dev" + std::to_string(i)).c_str(), name), 0);
    expected.insert(name);
  }
  int result = 0;
  std::string text = List(200 * 40 + 16, &result);
  EXPECT_EQ(result, static_cast<int>(text.size()));
  // An entry is 31 + 8 = 39 characters, 40 with its comma, and the last one has no comma: 7999 in
  // all.
  EXPECT_EQ(text.size(), 200u * 40u - 1u) << "beyond any fixed 2048 bytes";
  std::vector<std::string> names;
  ASSERT_TRUE(Entries(text, &names));
  EXPECT_EQ(names.size(), 200u);
  // Compared as sets because the list follows buckets. Together with the count of 200 this also
  // rules out a name listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

// ---------------------------------------------------------------- RegistryMutex

// Runs op on another thread; the flag outlives the Worker should the thread
// have to be abandoned.
class Worker {
 public:
  // The thread starts in the constructor. It holds its own reference to the flag and no pointer to
  // the Worker, so it can outlive the object; whatever op refers to must live as long.
  explicit Worker(std::function<void()> op)
      : done_(std::make_shared<std::atomic<bool>>(false)),
        thread_([done = done_, op] {
          op();
          *done = true;
        }) {}
  // Destroying a std::thread that is still joinable ends the process, so one that was not joined
  // is let go here.
  ~Worker() {
    if (thread_.joinable()) thread_.detach();
  }
  // Polls until the flag is set or ms have passed, so a blocked operation fails its test instead
  // of hanging it. Once it has joined the thread, do not call it again: a thread can be joined
  // only once.
  bool FinishesWithin(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!*done_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (*done_) thread_.join();
    return *done_;
  }
  // A look at the flag without waiting, for use while the caller itself holds what the thread
  // waits for.
  bool done() const { return *done_; }

 private:
  // Must stay declared before thread_: members are initialised in this order, and the thread
  // copies this pointer as it starts.
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

// Takes RegistryMutex twice in one scope, which the analysis does not
// model (it knows no recursive capability).
void UseWhileLockedTwice(const std::function<void()> &use) NO_THREAD_SAFETY_ANALYSIS {
  RegistryLock();
  RegistryLock();
  // The operations inside take the mutex once more on their own, so the lock is at least three
  // deep while they run.
  use();
  // One unlock per lock. With one too few, this thread would remain the owner and others would
  // wait for ever.
  RegistryUnlock();
  RegistryUnlock();
}

TEST_F(Registry, MutexIsRecursiveForItsOwner) {
  UseWhileLockedTwice([] {
    EXPECT_EQ(Add("dev1", "svcA"), 0);
    EXPECT_EQ(List(), "{\"n\":\"svcA\"}");
    EXPECT_EQ(UpdateServiceHeartbeat("dev1"), 1);
  });
  // Released as often as taken: another thread gets it.
  Worker other([] { AddService("dev2", "svcB", nullptr); });
  if (!other.FinishesWithin(10000)) {
    // Before the FAIL, which returns from the test at once.
    leak_ = true;
    FAIL() << "the mutex stayed held after two unlocks";
  }
  EXPECT_EQ(DevIDOf("svcB"), "dev2");
}

TEST_F(Registry, EveryOperationWaitsForTheHolder) {
  ASSERT_EQ(Add("dev1", "svcA"), 0);
  const struct {
    const char *name;
    // Each op runs on the other thread. The two record lookups take a hold themselves because they
    // require it of their caller, so it is that hold which has to wait.
    std::function<void()> op;
  } ops[] = {
      {"AddService", [] { AddService("dev2", "svcB", nullptr); }},
      {"RemoveService", [] { RemoveService("dev2", "svcB"); }},
      {"GetServiceByDevID", [] { RegistryHold h; GetServiceByDevID("dev1"); }},
      {"GetServiceByName", [] { RegistryHold h; GetServiceByName("svcA"); }},
      {"GetServiceNameByDevID", [] { char n[SERVICE_NAME_SIZE]; GetServiceNameByDevID("dev1", n); }},
      {"GetDevIDByServiceName", [] { char d[DEVID_SIZE]; GetDevIDByServiceName("svcA", d); }},
      {"IsServiceReady", [] { IsServiceReady("dev1"); }},
      {"SetServiceCapability", [] { SetServiceCapability("dev1", "{}"); }},
      {"UpdateServiceHeartbeat", [] { UpdateServiceHeartbeat("dev1"); }},
      {"GetServiceList", [] { char b[256]; GetServiceList(b, sizeof b); }},
  };
  for (const auto &o : ops) {
    // Taken before the Worker exists, so its operation cannot slip in ahead of the lock.
    RegistryLock();
    Worker other(o.op);
    // Time enough for an operation that ignores the mutex to finish. On a slow machine a short
    // wait can only miss such an operation; it cannot make a correct one fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Read before the unlock, since afterwards the operation is free to finish and the answer
    // would mean nothing.
    bool finishedWhileHeld = other.done();
    RegistryUnlock();
    EXPECT_FALSE(finishedWhileHeld) << o.name << " ran while another thread held the mutex";
    if (!other.FinishesWithin(10000)) {
      leak_ = true;
      FAIL() << o.name << " did not finish after the release";
    }
  }
}

}  // namespace

namespace {

// Adds a way to pile up removed entries. The keys end in 1 like those of the live services, so all
// of them share a bucket and the order within it can be watched.
class RegistryChurn : public Registry {
 protected:
  // Announces and removes `count` services whose keys share bucket '1'.
  static void Churn(int count, int round) {
    for (int i = 0; i < count; i++) {
      // The round is part of the key, so a later round makes new entries instead of filling in
      // removed ones: round 0, item 5 is gone-0-5-1 with the name g0-5-1.
      std::string devID = "gone-" + std::to_string(round) + "-" + std::to_string(i) + "-1";
      std::string name = "g" + std::to_string(round) + "-" + std::to_string(i) + "-1";
      ASSERT_EQ(AddService(devID.c_str(), name.c_str(), nullptr), 0);
      ASSERT_EQ(RemoveService(devID.c_str(), name.c_str()), 0);
    }
    // Once per call rather than once per announcement, after the thousands of changes are done.
    RegistryCheck();
  }
};

TEST_F(RegistryChurn, RemovedEntriesAreTakenOutKeepingTheLiveOnesInOrder) {
  ASSERT_EQ(Add("live-a1", "A1"), 0);
  Churn(600, 0);
  ASSERT_EQ(Add("live-b1", "B1"), 0);
  Churn(600, 1);
  // Two live, so at most 1026 removed entries stay beside them.
  EXPECT_LE(RegistryDeviceEntries(), 2u + 1026u);
  EXPECT_LE(RegistryNameEntries(), 2u + 1026u);
  // Without a compaction the table would hold all 1200 removed entries and the 2 live ones.
  EXPECT_LT(RegistryDeviceEntries(), 1202u) << "something was taken out";
  EXPECT_EQ(List(), "{\"n\":\"A1\"},{\"n\":\"B1\"}") << "live entries keep their walk order";
  EXPECT_EQ(DevIDOf("A1"), "live-a1");
  EXPECT_EQ(NameOf("live-b1"), "B1");

  // A removed name keeps its place until a compaction takes it out; then it
  // comes back at the end of its bucket.
  ASSERT_EQ(RemoveService("live-a1", "A1"), 0);
  ASSERT_EQ(Add("live-a1", "A1"), 0);
  EXPECT_EQ(List(), "{\"n\":\"A1\"},{\"n\":\"B1\"}");
  ASSERT_EQ(RemoveService("live-a1", "A1"), 0);
  // Enough removals to set off another compaction, which this time takes out the removed A1 as
  // well.
  Churn(1100, 2);
  ASSERT_EQ(Add("live-a1", "A1"), 0);
  // A1 had lost its place and was appended behind B1, the reverse of the order above.
  EXPECT_EQ(List(), "{\"n\":\"B1\"},{\"n\":\"A1\"}");
}

TEST_F(RegistryChurn, RoundsOfChurnDoNotGrowTheTables) {
  // The first round brings the tables to their steady size; what follows is measured against it.
  Churn(3000, 0);
  size_t devices = RegistryDeviceEntries();
  size_t names = RegistryNameEntries();
  // The difference is the number of counted blocks in use now, not of those ever made.
  int news = newMemoryCount - freeMemoryCount;
  for (int round = 1; round < 3; round++) Churn(3000, round);
  // Entries pile up between compactions and drop at each, so this comparison depends on where in
  // that rise a round ends. Changing the 3000 or the number of rounds can shift it.
  EXPECT_LE(RegistryDeviceEntries(), devices);
  EXPECT_LE(RegistryNameEntries(), names);
  EXPECT_LE(newMemoryCount - freeMemoryCount, news + 2) << "counted blocks stay level";
  EXPECT_EQ(List(), " ");
}

}  // namespace

// ------------------------------------------------------------- the checks fire

namespace {

class RegistryChecks : public Registry {
 protected:
  void SetUp() override {
    // In this style the dying child starts the test program afresh and runs this test up to the
    // death statement, so SetUp also runs in the child and builds the same two services there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // First, because the announcements need the registry it creates.
    Registry::SetUp();
    ASSERT_EQ(Add("dev1", "svcA"), 0);
    ASSERT_EQ(Add("dev2", "svcB"), 0);
  }
};

// A devID copy as the name table keeps them.
char *Copy(const char *text) {
  // One more for the terminator. The block comes from malloc and is handed over to the table with
  // the entry.
  size_t size = std::strlen(text) + 1;
  char *copy = static_cast<char *>(std::malloc(size));
  std::memcpy(copy, text, size);
  return copy;
}

// Each corruption breaks one rule, made in the dying child only, so the
// parent's registry stays whole for its TearDown.
TEST_F(RegistryChecks, EachDisagreementBetweenTheTablesStopsTheProcess) {
  const struct {
    std::function<void()> corrupt;
    // Matched against what the dying process prints, so a case passes only if the check for its
    // own rule is the one that fires.
    const char *message;
  } cases[] = {
      {[] { RegistryHold h; RegistryTableSet(RegistryNamesForTest(), "ghost", Copy("nodev")); },
       "every name maps to a devID with a record"},
      {[] { RegistryHold h; RegistryTableSet(RegistryNamesForTest(), "alias", Copy("dev1")); },
       "every name maps to a devID whose record has that name"},
      {[] {
         // The record is complete and stored under its own devID. Only the name table lacks
         // "unnamed", so the other rules still hold and the intended one is hit.
         RegistryHold h;
         // Zeroed, so the fields not set below read as no capability and no heartbeat.
         auto *record = static_cast<ServiceRecord *>(std::calloc(1, sizeof(ServiceRecord)));
         std::strcpy(record->ServiceName, "unnamed");
         std::strcpy(record->devID, "dev9");
         RegistryTableSet(RegistryDevicesForTest(), "dev9", record);
       },
       "every record's name maps back to its devID"},
      {[] { RegistryHold h; std::strcpy(GetServiceByDevID("dev2")->devID, "dev3"); },
       "every record stored under its own devID"},
      {[] { RegistryHold h; HashTableSet(RegistryDevicesForTest()->table, "unindexed", nullptr); },
       "the index finds every entry of its table"},
  };
  for (const auto &c : cases) {
    // Corruption and check sit in the same statement because both must happen in the child; a
    // corruption made outside would damage the parent's registry.
    EXPECT_DEATH(
        {
          c.corrupt();
          RegistryCheck();
        },
        c.message);
  }
}

// What the analysis forbids at compile time, done anyway: the checks that
// stay in every build catch it at run time.
void IndexedWithoutTheMutex() NO_THREAD_SAFETY_ANALYSIS {
  // The result is of no interest: the call is expected to end the process before it returns.
  RegistryTableIndexed(RegistryDevicesForTest());
}
// Takes RegistryMutex and keeps it until the process ends.
void HoldAndWait(std::atomic<bool> *held) NO_THREAD_SAFETY_ANALYSIS {
  // Locked before the flag is set, so whoever sees held as true knows the mutex is taken.
  RegistryLock();
  *held = true;
  std::this_thread::sleep_for(std::chrono::seconds(60));  // the dying process ends first
}
void RaiseWhileHeld() NO_THREAD_SAFETY_ANALYSIS {
  // Still held when the event is raised on the next line, which is the combination the check
  // forbids.
  RegistryHold hold;
  MqttHal_RaiseEvent(SV_EVT_SERVICE_DISCONNECTED, "svcA", "", 0);
}

// Covers a mutex nobody holds, one held by another thread, and a record lookup without a hold. In
// the second, a holder that does not get the mutex within 10 seconds leaves the statement alive,
// and the test fails rather than passing for the wrong reason.
TEST_F(RegistryChecks, ATableCallWithoutTheMutexStopsTheProcess) {
  EXPECT_DEATH(IndexedWithoutTheMutex(), "RegistryMutex held by the caller");
  // Held, but by another thread: the check asks for the caller.
  EXPECT_DEATH(
      {
        static std::atomic<bool> held{false};  // outlives the holder, whatever happens
        std::thread holder(HoldAndWait, &held);
        holder.detach();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!held && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (held) IndexedWithoutTheMutex();
      },
      "RegistryMutex held by the caller");
  // A record handed out of the registry without a hold.
  EXPECT_DEATH(GetServiceByDevID("dev1"), "RegistryHeldByCaller");
}

// The same event is raised with and without the hold, so the mutex is the only thing that can
// account for the difference.
TEST_F(RegistryChecks, AnEventRaisedUnderRegistryMutexStopsTheProcess) {
  EXPECT_DEATH(RaiseWhileHeld(), "RegistryMutex not held while an event is raised");
  // Without the hold it passes the check (and, the layer not running, raises
  // nothing).
  MqttHal_RaiseEvent(SV_EVT_SERVICE_DISCONNECTED, "svcA", "", 0);
}

}  // namespace

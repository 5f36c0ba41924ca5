// The bounds on what outsiders can make a host keep (MaxServices,
// MaxCapabilityBytes), against a real broker: what passes a bound is
// refused with one line a minute, and what was registered goes on as it
// was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "hardening_support.h"
#include "support/test_process.h"
#include "support/test_stdout.h"

namespace svtest {
namespace {

const std::string kWhere = "[core/src/ostmqtthal][MqttHal_Message_Process] ";

std::string ServicesRefused(int bound, int count) {
  // The whole line with its newline, so a count of matches also pins the bound and the number
  // refused.
  return kWhere + "New service refused: MaxServices " + std::to_string(bound) + " reached (" +
         std::to_string(count) + " refused since the last line)\n";
}
std::string CapabilitiesRefused(int bound, int count) {
  return kWhere + "Capability refused: MaxCapabilityBytes " + std::to_string(bound) +
         " would be passed (" + std::to_string(count) + " refused since the last line)\n";
}

// A capability message of exactly `size` bytes.
std::string CapabilityOfSize(size_t size, char fill = 'c') {
  // The message around an empty text is measured and the rest is filled up. A size below that
  // frame gives the bare frame, so the result is then longer than asked.
  size_t frame = Capability("").size();
  return Capability(std::string(size > frame ? size - frame : 0, fill));
}

std::string CapabilityOf(const std::string& name) {
  std::vector<char> buffer(1 << 20);
  // A failed read becomes a text of its own, so that a missing capability can be compared like a
  // stored one.
  if (SV_GetCapability(name.c_str(), buffer.data(), static_cast<unsigned>(buffer.size())) != 0)
    return "(none)";
  return buffer.data();
}

std::vector<std::string> SortedList() {
  std::vector<std::string> names;
  // A reply that does not parse becomes a name no test registers, so comparing it with an expected
  // list fails and shows why.
  if (!ParseList(ServiceList(), &names)) names = {"(not a list)"};
  std::sort(names.begin(), names.end());
  return names;
}

// The broker starts first because its port goes into the INI file, and the file is written before
// the library starts. A failed ASSERT leaves only this helper, so each caller checks
// HasFatalFailure() afterwards.
void StartWithIni(Harness* rig, const std::string& ini) {
  ASSERT_TRUE(StartBrokerAndClients(rig, HardeningOptions()));
  ASSERT_TRUE(rig->work->WriteIni(BrokerIni(rig->broker.port) + ini));
  ASSERT_TRUE(StartLibrary(rig));
}

// Data from a ready service still reaches the host.
bool Delivers(Harness* rig, const std::string& dev, const std::string& name) {
  // Counted before publishing, so that an earlier report cannot satisfy the wait.
  size_t before = rig->rec.Count(SV_EVT_AUTOREPORT, name.c_str());
  return rig->agent.Publish(AgentTopic(dev, "deviceinfo"), "{\"d\":1}") &&
         rig->rec.WaitForCount(SV_EVT_AUTOREPORT, before + 1, kLongMs, name.c_str());
}

// The same burst of 20 new devIDs meets three registered services in each row. Only the row that
// sets a bound may refuse them; the other two must take all 20 with their capabilities.
TEST(Bounds, MaxServicesRefusesNewDevIDsWithOneLineAndZeroBoundsNothing) {
  struct Row {
    const char* why;
    std::string ini;
    bool bounded;
  };
  const Row rows[] = {
      {"MaxServices=3", "MaxServices=3\n", true},
      {"both 0", "MaxServices=0\nMaxCapabilityBytes=0\n", false},
      {"both absent", "", false},
  };
  // Equal to the bound in the first row, so the very first new devID is already one too many.
  const int kKept = 3;
  const int kNew = 20;
  const std::string big = CapabilityOfSize(64 << 10);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    StdoutCapture out;
    ASSERT_TRUE(out.ok);
    Harness rig;
    StartWithIni(&rig, row.ini);
    if (HasFatalFailure()) return;
    TestMqttClient hostile;
    ASSERT_TRUE(hostile.Connect(rig.broker.port));
    std::vector<std::string> kept;
    for (int i = 0; i < kKept; i++) {
      kept.push_back("kept-" + std::to_string(i));
      ASSERT_TRUE(MakeReady(&rig, "kdev-" + std::to_string(i), kept.back(), big));
    }

    // Only what is printed from here on is checked; start-up and the kept services' output stay
    // out of the counts.
    size_t mark = out.Text().size();
    for (int i = 0; i < kNew; i++) {
      std::string n = std::to_string(i);
      ASSERT_TRUE(hostile.Publish(AgentTopic("ndev-" + n, "agentinfoack"), Announcement("new-" + n)));
    }
    // The checks below read the output and the observer at once, without waiting, so this has to
    // come before them.
    ASSERT_TRUE(Sync(&rig, &hostile));
    std::string lines = out.Text().substr(mark);
    size_t asked = 0;
    for (int i = 0; i < kNew; i++) asked += rig.observer.CountOn(CallbackTopic("ndev-" + std::to_string(i)));

    if (!row.bounded) {
      EXPECT_EQ(CountOf(lines, "refused: "), 0u) << lines;
      EXPECT_EQ(asked, static_cast<size_t>(kNew)) << "each asked for its capability";
      // And their capabilities are kept whole beside the others'.
      for (int i = 0; i < kNew; i++) {
        std::string n = std::to_string(i);
        ASSERT_TRUE(hostile.Publish(AgentTopic("ndev-" + n, "agentactionreq"), big));
      }
      // 3 kept and 20 new services make 23 events.
      ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_SERVICE_CONNECTED, kKept + kNew, kLongMs));
      EXPECT_EQ(SortedList().size(), static_cast<size_t>(kKept + kNew));
      EXPECT_EQ(CapabilityOf("new-" + std::to_string(kNew - 1)), big);
      continue;
    }

    // The first refusal is printed at once with a count of 1; the other 19 are only counted.
    EXPECT_EQ(CountOf(lines, ServicesRefused(3, 1)), 1u) << lines;
    EXPECT_EQ(CountOf(lines, "refused: "), 1u) << "one line for the burst: " << lines;
    EXPECT_EQ(asked, 0u) << "a refused devID is not asked for a capability";
    // The kept names were added in ascending order, so they compare directly with the sorted list.
    EXPECT_EQ(SortedList(), kept);
    for (int i = 0; i < kKept; i++) {
      EXPECT_TRUE(Delivers(&rig, "kdev-" + std::to_string(i), kept[static_cast<size_t>(i)]));
      EXPECT_EQ(CapabilityOf(kept[static_cast<size_t>(i)]), big);
    }
    EXPECT_TRUE(HeartbeatAnswered(&rig, "ndev-0")) << "not registered: told to reconnect";

    // A takeover adds no service, so the bound lets it through.
    ASSERT_TRUE(hostile.Publish(AgentTopic("thief-dev", "agentinfoack"), Announcement("kept-1")));
    EXPECT_TRUE(WaitForMessage(&rig.observer, CallbackTopic("thief-dev"), kCapabilityRequest, kLongMs));
    EXPECT_EQ(SortedList(), kept);
    // A leave makes room for one.
    ASSERT_TRUE(rig.agent.Publish(AgentTopic("kdev-0", "agentinfoack"), Announcement("kept-0", "0")));
    // The leave and the next announcement come over different connections, so the leave must have
    // taken effect before new-0 asks for the free place. After that 3 are registered again and
    // new-1 is refused.
    ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 1, kLongMs, "kept-0"));
    ASSERT_TRUE(MakeReady(&rig, "ndev-0", "new-0", Capability("n"), &hostile));
    ASSERT_TRUE(hostile.Publish(AgentTopic("ndev-1", "agentinfoack"), Announcement("new-1")));
    ASSERT_TRUE(Sync(&rig, &hostile));
    EXPECT_EQ(SortedList(), (std::vector<std::string>{"kept-1", "kept-2", "new-0"}));
    EXPECT_EQ(CountOf(out.Text().substr(mark), "refused: "), 1u) << "the next refusal is counted only";
  }
}

TEST(Bounds, MaxCapabilityBytesRefusesWhatWouldPassTheSumInPlaceOfTheOldOne) {
  StdoutCapture out;
  ASSERT_TRUE(out.ok);
  Harness rig;
  StartWithIni(&rig, "MaxCapabilityBytes=1000\n");
  if (HasFatalFailure()) return;
  for (const char* n : {"a", "b", "c"}) {
    ASSERT_TRUE(rig.agent.Publish(AgentTopic(std::string("dev-") + n, "agentinfoack"),
                                  Announcement(std::string("svc-") + n)));
    // Each service is registered, but without a capability, before the steps begin, so the sum
    // starts at 0.
    ASSERT_TRUE(WaitForMessage(&rig.observer, CallbackTopic(std::string("dev-") + n),
                               kCapabilityRequest, kLongMs));
  }
  const int kNone = -1;
  struct Step {
    const char* why;
    const char* who;  // a, b or c
    int size;         // 0: it leaves
    int event;        // raised for it, or kNone
  };
  // The sums against 1000 run: 400; 1000, allowed since the bound may be reached; 1100 refused;
  // 401 + 600 = 1001 refused; 300 + 600 = 900; 1000; b's 1001 refused whatever the others hold;
  // 400 once b has left; 300 + 700 = 1000. A replacement is counted without the text it replaces,
  // or c's 700 would make 1100.
  const Step steps[] = {
      {"a: 400", "a", 400, SV_EVT_SERVICE_CONNECTED},
      {"b: 600 reach the bound", "b", 600, SV_EVT_SERVICE_CONNECTED},
      {"c: 100 would pass it", "c", 100, kNone},
      {"a: 401 in place of 400 would pass it", "a", 401, kNone},
      {"a: 300 in place of 400", "a", 300, SV_EVT_CAPABILITY},
      {"c: 100 fit now", "c", 100, SV_EVT_SERVICE_CONNECTED},
      {"b: 1001 alone would pass it", "b", 1001, kNone},
      {"b leaves: its 600 go", "b", 0, SV_EVT_SERVICE_DISCONNECTED},
      {"c: 700 in place of 100", "c", 700, SV_EVT_CAPABILITY},
  };
  // A refused step does not touch this map, so the service's previous text, or none, stays
  // expected.
  std::map<std::string, std::string> stored;  // what each service's capability must read
  size_t mark = out.Text().size();
  char fill = 'a';
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    std::string dev = std::string("dev-") + s.who;
    std::string name = std::string("svc-") + s.who;
    size_t events = rig.rec.Events().size();
    // The letter moves on at each step, so texts of equal size still differ: c's refused 100 bytes
    // are filled with 'c', its accepted 100 with 'f'.
    std::string text = CapabilityOfSize(static_cast<size_t>(s.size), fill++);
    if (s.size == 0) {
      ASSERT_TRUE(rig.agent.Publish(AgentTopic(dev, "agentinfoack"), Announcement(name, "0")));
      stored.erase(name);
    } else {
      // The sums hold only if the size is exact; one smaller than the message's frame would fail
      // here.
      ASSERT_EQ(text.size(), static_cast<size_t>(s.size));
      ASSERT_TRUE(rig.agent.Publish(AgentTopic(dev, "agentactionreq"), text));
      if (s.event != kNone) stored[name] = text;
    }
    ASSERT_TRUE(Sync(&rig));
    std::vector<HostEvent> all = rig.rec.Events();
    std::vector<int> raised;
    for (size_t i = events; i < all.size(); i++) {
      EXPECT_EQ(all[i].name, name);
      raised.push_back(all[i].event);
    }
    // Exactly one event, or none when refused. A service's first accepted capability raises the
    // connected event, a later one the capability event.
    EXPECT_EQ(raised, s.event == kNone ? std::vector<int>{} : std::vector<int>{s.event});
    // All three are read after each step, so a refusal or a replacement that disturbed another
    // service would show.
    for (const char* n : {"a", "b", "c"}) {
      std::string other = std::string("svc-") + n;
      EXPECT_EQ(CapabilityOf(other), stored.count(other) ? stored[other] : "(none)") << other;
    }
  }
  std::string lines = out.Text().substr(mark);
  // Three steps are refused, but only the first prints; the other two wait for the minute to pass.
  EXPECT_EQ(CountOf(lines, CapabilitiesRefused(1000, 1)), 1u) << lines;
  EXPECT_EQ(CountOf(lines, "refused: "), 1u) << "one line within the minute: " << lines;
  EXPECT_TRUE(Delivers(&rig, "dev-a", "svc-a")) << "a refused capability leaves its service working";
  EXPECT_EQ(SortedList(), (std::vector<std::string>{"svc-a", "svc-c"}));
}

// A minute long: the refusals counted after each first line are said once
// the minute has passed, without a further refusal to carry them.
TEST(Bounds, RefusalLinesComeOnceAMinuteWithTheirCount) {
  StdoutCapture out;
  ASSERT_TRUE(out.ok);
  Harness rig;
  StartWithIni(&rig, "MaxServices=1\nMaxCapabilityBytes=100\n");
  if (HasFatalFailure()) return;
  const std::string small = Capability("one");
  ASSERT_TRUE(MakeReady(&rig, "one-dev", "one", small));
  size_t mark = out.Text().size();
  // Five refusals over the service bound: one is printed at once and four are left to count.
  for (int i = 0; i < 5; i++) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(rig.agent.Publish(AgentTopic("more-" + n, "agentinfoack"), Announcement("more" + n)));
  }
  for (int i = 0; i < 3; i++) {
    // 200 bytes pass the bound of 100 even in place of the old text, so all three are refused: one
    // printed, two left to count.
    ASSERT_TRUE(rig.agent.Publish(AgentTopic("one-dev", "agentactionreq"), CapabilityOfSize(200)));
  }
  ASSERT_TRUE(Sync(&rig));
  std::string first = out.Text().substr(mark);
  EXPECT_EQ(CountOf(first, ServicesRefused(1, 1)), 1u) << first;
  EXPECT_EQ(CountOf(first, CapabilitiesRefused(100, 1)), 1u) << first;
  // Each bound has its own line and its own count, so a refusal under one does not silence the
  // other.
  EXPECT_EQ(CountOf(first, "refused: "), 2u) << first;

  EXPECT_TRUE(WaitUntil(
      [&] {
        std::string text = out.Text().substr(mark);
        return CountOf(text, ServicesRefused(1, 4)) == 1 && CountOf(text, CapabilitiesRefused(100, 2)) == 1;
      },
      120000))
      << out.Text().substr(mark);
  // Two first lines and two later ones. The counts add up to what was sent, 1 + 4 services and 1 +
  // 2 capabilities, so no refusal is lost or told twice.
  EXPECT_EQ(CountOf(out.Text().substr(mark), "refused: "), 4u);
  EXPECT_EQ(SortedList(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(CapabilityOf("one"), small);
  // The stored capability came with the connected event, and the refused replacements raise
  // nothing.
  EXPECT_EQ(rig.rec.Count(SV_EVT_CAPABILITY), 0u);
}

}  // namespace
}  // namespace svtest

// Two parts of svctl on their own: how watch writes readings and events for
// a person, and the TCP probe of a broker the library did not reach.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "event_format.h"
#include "support/test_refused_port.h"
#include "support/test_silent_port.h"
#include "tools/common/console.h"

namespace {

// Feeds hand-made events to ReadingsForm and compares the line it returns, then probes local ports
// in three states. LearnUnits files a capability's units in a SensorUnits under the service's
// name, and ReadingsForm looks them up there, so learning has to come before formatting. An empty
// result means the event has no readable form. In this capability the last sensor's unit is a
// number, which must not stop the other units from being learned.
const char kCapability[] =
    "{\"quilCommData\":{\"commCmd\":2052,\"infoSpec\":{\"hostname\":\"alpha\",\"sensors\":["
    "{\"name\":\"load1\",\"unit\":\"1\"},{\"name\":\"memUsed\",\"unit\":\"MiB\"},"
    "{\"name\":\"temperature\",\"unit\":\"Cel\"},{\"name\":\"bad\",\"unit\":7}]}}}";

// The default service is the one whose units the tests learn; a case passes "beta" to get a
// service without known units.
Event Of(int code, const std::string &data, const std::string &service = "alpha") {
  Event e;
  e.code = code;
  e.service = service;
  e.data = data;
  return e;
}

// The event code decides as well as the shape: code 5 is read through "readings" and code 7
// through "event", while code 6 gives "" even with valid readings in its data.
TEST(WatchReadings, ReadingsAndEventsOfTheSampleShapeReadByName) {
  SensorUnits units;
  LearnUnits(&units, "alpha", kCapability);
  struct Case {
    Event event;
    std::string shown;  // "" : the line keeps the data's short form
    const char *why;
  } const cases[] = {
      {Of(5, "{\"quilCommData\":{\"commCmd\":2055,\"seq\":4,\"readings\":{\"load1\":0.2,"
             "\"memUsed\":357.1,\"uptime\":689,\"temperature\":21.4}}}"),
       "load1=0.2, memUsed=357.1 MiB, uptime=689, temperature=21.4 Cel",
       "units from the capability; none for a count (1) or an unlisted sensor"},
      {Of(5, "{\"quilCommData\":{\"readings\":{\"temperature\":null,\"state\":\"on\","
             "\"nested\":{\"a\":1},\"flag\":true}}}"),
       "temperature=null, state=on, flag=true", "a gap has no unit; objects are left out"},
      {Of(5, "{\"quilCommData\":{\"readings\":{\"temperature\":1}}}", "beta"),
       "temperature=1", "units belong to their own service"},
      {Of(5, "{\"quilCommData\":{\"readings\":{\"a\\nb\":\"x\\u001by\"}}}", "beta"),
       "a b=x?y", "an agent's control bytes never reach the terminal"},
      {Of(5, "{\"quilCommData\":{\"readings\":{}}}"), "-", "no readings at all"},
      {Of(5, "{\"quilCommData\":{\"readings\":[1,2]}}"), "", "another shape"},
      {Of(5, "not json"), "", "not JSON"},
      {Of(7, "{\"quilCommData\":{\"commCmd\":2059,\"event\":{\"sensor\":\"temperature\","
             "\"state\":\"above\",\"severity\":\"warning\",\"value\":60,\"unit\":\"Cel\","
             "\"threshold\":50,\"msg\":\"temperature rose above 50 Cel\"}}}"),
       "sensor=temperature state=above value=60 Cel severity=warning", "the threshold event"},
      {Of(7, "{\"quilCommData\":{\"event\":{\"state\":\"below\"}}}"), "state=below",
       "what an event has of the four"},
      {Of(7, "{\"quilCommData\":{\"event\":\"x\"}}"), "", "another shape"},
      {Of(6, "{\"quilCommData\":{\"readings\":{\"load1\":1}}}"), "", "a reply keeps its text"},
  };
  for (const Case &c : cases) EXPECT_EQ(ReadingsForm(c.event, units), c.shown) << c.why;

  // A later capability of another shape forgets the units.
  LearnUnits(&units, "alpha", "{}");
  // The table above printed memUsed with MiB, so the bare number here shows that the second
  // LearnUnits replaced alpha's units and did not merge into them.
  EXPECT_EQ(ReadingsForm(Of(5, "{\"quilCommData\":{\"readings\":{\"memUsed\":1}}}"), units),
            "memUsed=1");
}

// The 1000 distinct names and the 100-byte units each exceed the limit of 64 checked below.
TEST(WatchReadings, AnAgentsCapabilityCannotGrowTheUnitsWithoutBound) {
  std::string sensors;
  for (int i = 0; i < 1000; i++)
    sensors += std::string(i ? "," : "") + "{\"name\":\"s" + std::to_string(i) +
               "\",\"unit\":\"" + std::string(100, 'u') + "\"}";
  SensorUnits units;
  LearnUnits(&units, "alpha", "{\"quilCommData\":{\"infoSpec\":{\"sensors\":[" + sensors + "]}}}");
  // This has to precede the lookup: operator[] inserts an empty entry for a missing key, so the
  // size would be 1 even if nothing was learned.
  ASSERT_EQ(units.byService.size(), 1u);
  const auto &known = units.byService["alpha"];
  EXPECT_LE(known.size(), 64u);
  for (const auto &k : known) EXPECT_LE(k.second.size(), 64u) << k.first;
}

TEST(BrokerProbe, TellsARefusedPortFromASilentOneAndAListeningOne) {
  svtest::RefusedPort refused;
  ASSERT_GT(refused.port, 0);
  EXPECT_EQ(ConsoleProbeTcp("127.0.0.1", refused.port, 5000), ConsoleProbe::kRefused);

  svtest::ListeningPort listening;
  ASSERT_GT(listening.port, 0);
  EXPECT_EQ(ConsoleProbeTcp("127.0.0.1", listening.port, 5000), ConsoleProbe::kAccepted);
  EXPECT_EQ(ConsoleProbeTcp("localhost", listening.port, 5000), ConsoleProbe::kAccepted)
      << "a name, resolved";

  svtest::SilentPort silent;
  // Unlike the two helpers above, this one is opened explicitly, and its port is read only
  // afterwards. The probe's limit is short because no answer will end it early.
  ASSERT_TRUE(silent.Open()) << silent.error;
  EXPECT_EQ(ConsoleProbeTcp("127.0.0.1", silent.port, 300), ConsoleProbe::kNoAnswer);
}

}  // namespace

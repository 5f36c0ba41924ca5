// Integration harness: start-up in a fixed order and the Sync barrier.
#include "harness.h"

#include <vector>

namespace svtest {

const std::string kCapabilityRequest =
    "{\"quilCommData\":{\"requestID\":1001,\"catalogID\": 4,\"commCmd\":2051,\"handlerName\":\"general\"}}";
const std::string kReconnectResponse =
    "{\"quilCommData\":{\"commCmd\":125,\"handlerName\":\"general\",\"response\":{\"statuscode\":4,"
    "\"msg\": \"Reconnect\"}}}";

bool StartBrokerAndClients(Harness* h, const BrokerOptions& options) {
  if (!h->broker.Start(options)) return false;
  h->work.reset(new ScopedWorkDir(h->broker.port));
  if (!h->work->ok) return false;
  if (!options.allow_anonymous) return true;  // no client gets in
  return h->observer.Connect(h->broker.port) && h->observer.Subscribe("/korrit/admin/#") &&
         h->agent.Connect(h->broker.port);
}

bool StartLibrary(Harness* h) {
  size_t connected = h->rec.Count(SV_EVT_BROKER_CONNECTED);
  if (SV_Initialize(RecordHostEvent, &h->rec) != 0) return false;
  return h->rec.WaitForCount(SV_EVT_BROKER_CONNECTED, connected + 1, kLongMs) &&
         WaitLibraryListening(h);
}

bool StartAll(Harness* h, const BrokerOptions& options) {
  return StartBrokerAndClients(h, options) && StartLibrary(h);
}

bool Sync(Harness* h, TestMqttClient* via, int timeout_ms) {
  return HeartbeatBarrier(&h->observer, via ? via : &h->agent, &h->probes, timeout_ms);
}

bool WaitLibraryListening(Harness* h, int timeout_ms) {
  return WaitHeartbeatAnswered(&h->observer, &h->agent, &h->probes, timeout_ms);
}

bool MakeReady(Harness* h, const std::string& dev, const std::string& name, const std::string& capability) {
  return AnnounceAndAnswer(&h->observer, &h->agent, &h->rec, dev, name, capability);
}

bool HeartbeatAnswered(Harness* h, const std::string& dev) {
  return h->agent.Publish(AgentTopic(dev, "notify"), "{}") &&
         WaitForMessage(&h->observer, CallbackTopic(dev), kReconnectResponse, kLongMs);
}

std::string ServiceList() {
  std::vector<char> buf(1 << 20, 'x');
  if (SV_Query_Service(buf.data(), static_cast<int>(buf.size())) != 0) return "(failed)";
  return std::string(buf.data());
}

std::string ListOf(const std::vector<std::string>& names) {
  std::string inner;
  for (const std::string& n : names) inner += (inner.empty() ? "" : ",") + ("{\"n\":\"" + n + "\"}");
  return "{\"Service\":{\"e\":[" + (inner.empty() ? std::string(" ") : inner) + "]} }";
}

bool Listed(const std::string& name) {
  return ServiceList().find("{\"n\":\"" + name + "\"}") != std::string::npos;
}

}  // namespace svtest

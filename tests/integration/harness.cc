// Integration harness: start-up in a fixed order and the Sync barrier.
#include "harness.h"

#include <chrono>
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
  std::string dev = "probe-" + std::to_string(h->probes++);
  return (via ? via : &h->agent)->Publish(AgentTopic(dev, "notify"), "{}") &&
         h->observer.WaitForCount(CallbackTopic(dev), 1, timeout_ms);
}

bool WaitLibraryListening(Harness* h, int timeout_ms) {
  // Any answered probe will do: a slow library (valgrind) may answer each
  // one later than a single short wait.
  std::vector<std::string> sent;
  auto answered = [&sent](const std::vector<ReceivedMessage>& all) {
    for (const ReceivedMessage& m : all) {
      for (const std::string& t : sent) {
        if (m.topic == t) return true;
      }
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string dev = "probe-" + std::to_string(h->probes++);
    sent.push_back(CallbackTopic(dev));
    if (!h->agent.Publish(AgentTopic(dev, "notify"), "{}")) return false;
    if (h->observer.WaitFor(answered, 250)) return true;
  }
  return h->observer.WaitFor(answered, 0);
}

std::string Announcement(const std::string& name, const std::string& status, const std::string& type) {
  return "{\"quilCommData\":{\"type\":\"" + type + "\",\"hostname\":\"" + name + "\",\"status\":" + status +
         "}}";
}

std::string Capability(const std::string& tag) {
  return "{\"quilCommData\":{\"infoSpec\":{\"tag\":\"" + tag + "\"}}}";
}

std::string CallbackTopic(const std::string& dev) { return AgentTopic(dev, "agentcallbackreq"); }

bool MakeReady(Harness* h, const std::string& dev, const std::string& name, const std::string& capability) {
  size_t requests = h->observer.CountOn(CallbackTopic(dev));
  size_t ready = h->rec.Count(SV_EVT_SERVICE_CONNECTED, name.c_str());
  return h->agent.Publish(AgentTopic(dev, "agentinfoack"), Announcement(name)) &&
         h->observer.WaitForCount(CallbackTopic(dev), requests + 1, kLongMs) &&
         h->agent.Publish(AgentTopic(dev, "agentactionreq"), capability) &&
         h->rec.WaitForCount(SV_EVT_SERVICE_CONNECTED, ready + 1, kLongMs, name.c_str());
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

// Agent texts and the heartbeat barrier.
#include "support/test_agent_protocol.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "serviceapi.h"

namespace svtest {

// Name and type are pasted in without escaping, so a quote or backslash in them changes the JSON.
std::string Announcement(const std::string& name, const std::string& status,
                         const std::string& type) {
  return "{\"quilCommData\":{\"type\":\"" + type + "\",\"hostname\":\"" + name +
         "\",\"status\":" + status + "}}";
}

std::string Capability(const std::string& tag) {
  return "{\"quilCommData\":{\"infoSpec\":{\"tag\":\"" + tag + "\"}}}";
}

std::string CallbackTopic(const std::string& dev) { return AgentTopic(dev, "agentcallbackreq"); }

bool HeartbeatBarrier(TestMqttClient* observer, TestMqttClient* via, int* probes,
                      int timeout_ms) {
  // The counter moves on even if the publish fails, so no devID is used twice. That is why a count
  // of 1 on the callback topic proves this very probe was answered; callers sharing an observer
  // must share the counter too.
  std::string dev = "probe-" + std::to_string((*probes)++);
  return via->Publish(AgentTopic(dev, "notify"), "{}") &&
         observer->WaitForCount(CallbackTopic(dev), 1, timeout_ms);
}

bool WaitHeartbeatAnswered(TestMqttClient* observer, TestMqttClient* agent, int* probes,
                           int timeout_ms) {
  // Any answered probe will do: a slow run (valgrind) may answer each one
  // later than one short wait.  Probes sent before the subscriptions are
  // lost, so the first waits are short.
  std::vector<std::string> sent;
  // The waits double from 10 ms up to 320 and then stay at 500. The deadline is checked only
  // between waits, so the last one may overrun it.
  int window_ms = 10;
  // sent is captured by reference, so probes added later are matched as well.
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
    std::string dev = "probe-" + std::to_string((*probes)++);
    sent.push_back(CallbackTopic(dev));
    agent->Publish(AgentTopic(dev, "notify"), "{}");  // may fail while reconnecting
    if (observer->WaitFor(answered, window_ms)) return true;
    window_ms = std::min(window_ms * 2, 500);
  }
  // A last look without waiting. With a timeout of 0 no probe was sent, and the result is false.
  return observer->WaitFor(answered, 0);
}

bool AnnounceAndAnswer(TestMqttClient* observer, TestMqttClient* agent, EventRecorder* rec,
                       const std::string& dev, const std::string& name,
                       const std::string& capability) {
  // Both counts are taken before the announcement, so when a device or name is announced again,
  // the waits need a new request and a new event, not earlier ones.
  size_t requests = observer->CountOn(CallbackTopic(dev));
  size_t ready = rec->Count(SV_EVT_SERVICE_CONNECTED, name.c_str());
  return agent->Publish(AgentTopic(dev, "agentinfoack"), Announcement(name)) &&
         observer->WaitForCount(CallbackTopic(dev), requests + 1, kLongMs) &&
         agent->Publish(AgentTopic(dev, "agentactionreq"), capability) &&
         rec->WaitForCount(SV_EVT_SERVICE_CONNECTED, ready + 1, kLongMs, name.c_str());
}

}  // namespace svtest

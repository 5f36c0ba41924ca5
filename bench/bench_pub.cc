// sv-bench-pub: the agents' side of the benchmark.  Announces N services,
// answers the library's capability requests, then publishes stamped
// deviceinfo messages (QoS 0, round robin over the services) at full speed
// or at a fixed rate.  Driven by commands on stdin, one per line; answers on
// stdout:
//   announce N SHAPE CAPSIZE ANSWER   -> "announced"
//   flood SIZE COUNT                  -> "sent COUNT"
//   rate SIZE PER_SECOND SECONDS      -> "sent COUNT"
//   quit
#include <mosquitto.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_payload.h"

namespace {

using svbench::DevIdShape;

// State shared by the command loop on the main thread and the mosquitto callbacks on the network
// thread. Announce sets up the tables and the reply, OnMessage looks them up, and Flood sends over
// deviceTopics. The mutex covers only answered, which holds service indexes.
struct Publisher {
  mosquitto* client = nullptr;
  std::atomic<bool> connected{false};
  std::atomic<long> published{0};  // QoS 0 messages handed to the socket
  std::vector<std::string> devIDs;
  std::vector<std::string> deviceTopics;
  std::unordered_map<std::string, int> indexOf;
  std::mutex answerMutex;
  std::unordered_set<int> answered;
  std::string capability;
  bool answer = false;
};

Publisher pub;

void OnConnect(mosquitto* client, void*, int rc) {
  if (rc != 0) return;
  // Subscribing here rather than in main renews the subscription after a reconnect, since the
  // client uses a clean session. The flag is set after the subscribe call because main waits for
  // it before it accepts commands.
  mosquitto_subscribe(client, nullptr, "/korrit/admin/+/agentcallbackreq", 0);
  pub.connected = true;
}

void OnPublish(mosquitto*, void*, int) { pub.published.fetch_add(1, std::memory_order_relaxed); }

// The library's capability request: "/korrit/admin/<devID>/agentcallbackreq"
// with commCmd 2051.  Only services of this run are answered.
void OnMessage(mosquitto* client, void*, const mosquitto_message* message) {
  if (!pub.answer || message->payloadlen <= 0) return;
  // A plain text search, not a JSON parse: the digits count wherever they stand in the payload.
  if (std::strstr(static_cast<const char*>(message->payload), "2051") == nullptr) return;
  std::string topic = message->topic;
  const std::string head = "/korrit/admin/";
  size_t end = topic.rfind('/');
  // The devID is what lies between the head and the last slash. In
  // /korrit/admin/f4a7c1500000/agentcallbackreq the head is 14 characters and the last slash is at
  // 26, which leaves the 12 digits. An empty devID puts that slash at 13 or 14 and is refused.
  if (topic.compare(0, head.size(), head) != 0 || end == std::string::npos || end <= head.size())
    return;
  auto found = pub.indexOf.find(topic.substr(head.size(), end - head.size()));
  if (found == pub.indexOf.end()) return;
  {
    std::lock_guard<std::mutex> lock(pub.answerMutex);
    // A set, so a repeated request marks its service once, though each request gets a reply.
    pub.answered.insert(found->second);
  }
  std::string reply = svbench::Topic(found->first, "agentactionreq");
  mosquitto_publish(client, nullptr, reply.c_str(), static_cast<int>(pub.capability.size()),
                    pub.capability.data(), 0, false);
}

void Publish(const std::string& topic, const std::string& payload) {
  mosquitto_publish(pub.client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 0, false);
}

void Announce(int count, DevIdShape shape, size_t capSize, bool answer) {
  pub.devIDs.clear();
  pub.deviceTopics.clear();
  pub.indexOf.clear();
  {
    std::lock_guard<std::mutex> lock(pub.answerMutex);
    pub.answered.clear();
  }
  for (int i = 0; i < count; i++) {
    pub.devIDs.push_back(svbench::DevId(shape, i));
    pub.deviceTopics.push_back(svbench::Topic(pub.devIDs.back(), "deviceinfo"));
    pub.indexOf.emplace(pub.devIDs.back(), i);
  }
  // The reply and the flag, like the tables above, are set before the first announcement goes out,
  // because the requests it causes arrive on the network thread and are answered from them.
  pub.capability = svbench::Capability(capSize);
  pub.answer = answer;
  for (int i = 0; i < count; i++)
    Publish(svbench::Topic(pub.devIDs[static_cast<size_t>(i)], "agentinfoack"),
            svbench::Announcement(svbench::ServiceName(i)));
}

// Announces again the services whose capability request has not come (an
// announcement can pass the library's subscription on the way).
void Reannounce() {
  // The indexes are collected under the lock and published after it is released, so OnMessage is
  // not held up by the sends. When answering is off nothing is ever marked, and every service is
  // announced again.
  std::vector<int> missing;
  {
    std::lock_guard<std::mutex> lock(pub.answerMutex);
    for (int i = 0; i < static_cast<int>(pub.devIDs.size()); i++)
      if (pub.answered.count(i) == 0) missing.push_back(i);
  }
  for (int i : missing)
    Publish(svbench::Topic(pub.devIDs[static_cast<size_t>(i)], "agentinfoack"),
            svbench::Announcement(svbench::ServiceName(i)));
}

// Waits until every publication so far has been written to the socket.
void Drain(long target) {
  for (int i = 0; i < 60000 && pub.published.load() < target; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Serves both commands: a perSecond of 0 sends count messages unpaced, while a positive one
// replaces count by rate times duration, so 500 per second for 2.5 seconds gives 1250. With no
// services announced it returns 0, which also keeps the modulo below from dividing by zero.
long Flood(size_t size, long count, double perSecond, double seconds) {
  if (pub.devIDs.empty()) return 0;
  if (perSecond > 0) count = static_cast<long>(perSecond * seconds);
  std::string payload = svbench::Payload(size);
  long before = pub.published.load();
  uint64_t start = svbench::NowNs();
  size_t n = pub.devIDs.size();
  for (long i = 0; i < count; i++) {
    if (perSecond > 0) {
      // Each due time is counted from start, not from the previous send, so one late message does
      // not shift the rest. At 1000 per second message 250 is due 250 ms after start; a time
      // already past makes the sleep return at once.
      uint64_t due = start + static_cast<uint64_t>(static_cast<double>(i) * 1e9 / perSecond);
      timespec at{static_cast<time_t>(due / 1000000000ull), static_cast<long>(due % 1000000000ull)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    // Stamped after the pacing sleep, so the wait does not count as latency.
    svbench::StampPayload(&payload[0], static_cast<uint32_t>(i), svbench::NowNs());
    Publish(pub.deviceTopics[static_cast<size_t>(i) % n], payload);
  }
  Drain(before + count);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 1883;
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[++i]);
  // A piped stdout would otherwise be fully buffered, and an answer could stay here while the
  // driver waits for it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  mosquitto_lib_init();
  pub.client = mosquitto_new(nullptr, true, nullptr);
  if (pub.client == nullptr) return 1;
  // Turns off Nagle's algorithm, which could hold small messages back and add to the measured
  // latency.
  mosquitto_int_option(pub.client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(pub.client, OnConnect);
  mosquitto_publish_callback_set(pub.client, OnPublish);
  mosquitto_message_callback_set(pub.client, OnMessage);
  if (mosquitto_connect(pub.client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(pub.client) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "sv-bench-pub: cannot connect to 127.0.0.1:%d\n", port);
    return 1;
  }
  // A successful mosquitto_connect does not yet mean that the broker accepted the client;
  // OnConnect reports that from the network thread. The wait is about ten seconds.
  for (int i = 0; i < 10000 && !pub.connected; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!pub.connected) return 1;
  std::printf("connected\n");

  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char word[32] = {0}, shapeText[16] = {0};
    long a = 0, b = 0;
    double rate = 0, seconds = 0;
    int answer = 0;
    std::sscanf(line, "%31s", word);
    // The skipped command word is not counted by sscanf, so 4 means that all arguments were read.
    // A command with missing arguments falls through to the error answer.
    if (std::strcmp(word, "announce") == 0 &&
        std::sscanf(line, "%*s %ld %15s %ld %d", &a, shapeText, &b, &answer) == 4) {
      DevIdShape shape;
      if (!svbench::ParseShape(shapeText, &shape)) return 2;
      Announce(static_cast<int>(a), shape, static_cast<size_t>(b), answer != 0);
      std::printf("announced\n");
    } else if (std::strcmp(word, "reannounce") == 0) {
      Reannounce();
      std::printf("announced\n");
    } else if (std::strcmp(word, "flood") == 0 && std::sscanf(line, "%*s %ld %ld", &a, &b) == 2) {
      std::printf("sent %ld\n", Flood(static_cast<size_t>(a), b, 0, 0));
    } else if (std::strcmp(word, "rate") == 0 &&
               std::sscanf(line, "%*s %ld %lf %lf", &a, &rate, &seconds) == 3) {
      std::printf("sent %ld\n", Flood(static_cast<size_t>(a), 0, rate, seconds));
    } else if (std::strcmp(word, "quit") == 0) {
      break;
    } else {
      std::printf("error %s", line);
    }
  }
  // The disconnect must come first: without force, mosquitto_loop_stop waits for the network
  // thread, which ends once the client has disconnected.
  mosquitto_disconnect(pub.client);
  mosquitto_loop_stop(pub.client, false);
  mosquitto_destroy(pub.client);
  mosquitto_lib_cleanup();
  return 0;
}

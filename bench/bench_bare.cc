// sv-bench-bare: consumer B of the benchmark, the least a subscriber can do:
// libmosquitto's threaded loop on the library's five topics, and cJSON_Parse
// plus cJSON_Delete of every payload.  Deviceinfo messages are counted like
// the host's auto-report events, announcements like its ready services.
#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "consumer_control.h"

namespace {

// In each pattern the + takes one topic level, so one subscription covers the messages of one kind
// from whatever agent sends them.
const char* const kTopics[] = {
    "/korrit/admin/+/notify",         "/korrit/admin/+/deviceinfo",
    "/korrit/admin/+/agentinfoack",   "/korrit/admin/+/agentactionreq",
    "/korrit/admin/+/eventnotify",
};
constexpr int kTopicCount = sizeof kTopics / sizeof kTopics[0];

bool EndsWith(const char* text, const char* tail) {
  size_t n = std::strlen(text), m = std::strlen(tail);
  return n >= m && std::memcmp(text + n - m, tail, m) == 0;
}

// Subscribing here and not once in main also covers a reconnect by the loop thread: with a clean
// session the broker keeps no subscriptions to restore.
void OnConnect(mosquitto* client, void*, int rc) {
  if (rc != 0) return;
  mosquitto_subscribe_multiple(client, nullptr, kTopicCount, const_cast<char* const*>(kTopics), 0, 0,
                               nullptr);
}

// Answers only once the broker has acknowledged the subscriptions, so the driver does not start
// the publisher before they stand. The five topics go out in one request, hence one
// acknowledgement and one answer.
void OnSubscribe(mosquitto*, void*, int, int, const int*) { svbench::ConsumerReply("connected"); }

// The parse comes before the counting, so a payload that is empty or not JSON is counted nowhere.
void OnMessage(mosquitto*, void*, const mosquitto_message* message) {
  if (message->payloadlen <= 0) return;
  cJSON* document = cJSON_Parse(static_cast<const char*>(message->payload));
  if (document == nullptr) return;
  cJSON_Delete(document);
  if (EndsWith(message->topic, "/deviceinfo")) {
    svbench::ConsumerOnData(static_cast<const char*>(message->payload),
                            static_cast<size_t>(message->payloadlen));
  } else if (EndsWith(message->topic, "/agentinfoack")) {
    svbench::ConsumerOnService();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 1883;
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[++i]);
  if (!svbench::ConsumerOpenControl()) {
    std::fprintf(stderr, "sv-bench-bare: fd 3 is not open (run by sv-bench)\n");
    return 2;
  }
  mosquitto_lib_init();
  // libmosquitto makes up a client id for a null one, which it allows only with a clean session.
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  if (client == nullptr) return 1;
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);  // as the library does
  mosquitto_connect_callback_set(client, OnConnect);
  mosquitto_subscribe_callback_set(client, OnSubscribe);
  mosquitto_message_callback_set(client, OnMessage);
  if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "sv-bench-bare: cannot connect to 127.0.0.1:%d\n", port);
    return 1;
  }
  svbench::ConsumerControlLoop();
  mosquitto_disconnect(client);
  // Without force the stop waits for the loop thread to end, which needs the disconnect above to
  // come first.
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return 0;
}

// A real libmosquitto client for tests: plays agents and observers, keeps a
// log of what it receives and waits on it with bounds.
#ifndef SV_TESTS_SUPPORT_TEST_MQTT_CLIENT_H
#define SV_TESTS_SUPPORT_TEST_MQTT_CLIENT_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace svtest {

struct ReceivedMessage {
  std::string topic;
  std::string payload;  // exact bytes
  int qos = 0;
  bool retain = false;
};

using MessagePredicate = std::function<bool(const std::vector<ReceivedMessage>&)>;

// Not copyable: libmosquitto calls back into it on the client's network
// thread, a thread of our own (the client library's threaded loop can miss
// a disconnect that races with its reconnect and then never ends).
// Filters given to Subscribe are subscribed again after every reconnection
// (clean session), so an observer survives a broker restart.
struct TestMqttClient {
  explicit TestMqttClient(const std::string& client_id = std::string(), bool mqtt5 = false);
  ~TestMqttClient();
  TestMqttClient(const TestMqttClient&) = delete;
  TestMqttClient& operator=(const TestMqttClient&) = delete;

  // Only before Connect. QoS 0, no retain.
  bool SetWill(const std::string& topic, const std::string& payload);
  // Only before Connect: the user name and password to log in with.
  bool SetLogin(const std::string& user, const std::string& password);
  // Connects to 127.0.0.1:port and waits for a CONNACK that accepts.
  bool Connect(int port, int timeout_ms = 10000);
  // Subscribes at QoS 0 and waits for the SUBACK.
  bool Subscribe(const std::string& filter, int timeout_ms = 10000);
  // QoS 0, no retain; the bytes of `payload` exactly (may be empty).
  bool Publish(const std::string& topic, const std::string& payload);
  // Waits until connected again and every filter is subscribed again.
  bool WaitReady(int timeout_ms);
  // MQTT v5 only: DISCONNECT with reason 0x04, so the broker sends the will.
  bool DisconnectWithWill();
  void Disconnect();

  bool WaitFor(const MessagePredicate& pred, int timeout_ms);
  // Waits until at least `n` messages on exactly `topic` arrived.
  bool WaitForCount(const std::string& topic, size_t n, int timeout_ms);
  std::vector<ReceivedMessage> Messages();
  std::vector<ReceivedMessage> MessagesOn(const std::string& topic);
  size_t CountOn(const std::string& topic);
  void Clear();

  // Called by the libmosquitto callbacks.
  void OnConnect(int rc);
  void OnDisconnect();
  void OnSubscribe(int mid);
  void OnMessage(const mosquitto_message* msg);

  // The network thread: runs the loop and reconnects until stopped.
  void RunLoop();
  void StopLoop();

  mosquitto* mosq = nullptr;
  std::string id;
  std::thread loop;
  std::atomic<bool> stop{false};

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool connected = false;
  int connect_rc = -1;
  int connects = 0;
  std::vector<std::string> filters;
  std::set<int> pending_subs;
  std::vector<ReceivedMessage> received;
};

// "/korrit/admin/<dev>/<kind>"
std::string AgentTopic(const std::string& dev, const std::string& kind);

// Waits until `client` received exactly `payload` on exactly `topic`.
bool WaitForMessage(TestMqttClient* client, const std::string& topic, const std::string& payload,
                    int timeout_ms);

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_MQTT_CLIENT_H

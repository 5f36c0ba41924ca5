// libmosquitto client for agents and observers in tests.
#include "support/test_mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace svtest {
namespace {

// Held for the whole process, so a library under test that inits and cleans
// up libmosquitto at every start and stop never tears it down under us.
void InitLibOnce() {
  // The initializer of a local static runs once even when several threads create their first
  // clients together.
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

std::string FreshId() {
  static std::atomic<int> counter{0};
  // A broker drops the older of two clients with the same id. The process id separates test
  // programs running at once and the counter separates clients within one, as in "svtest-4711-0"
  // and "svtest-4711-1".
  return "svtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

TestMqttClient* Self(void* obj) { return static_cast<TestMqttClient*>(obj); }

void OnConnectCb(mosquitto*, void* obj, int rc) { Self(obj)->OnConnect(rc); }
void OnDisconnectCb(mosquitto*, void* obj, int) { Self(obj)->OnDisconnect(); }
void OnSubscribeCb(mosquitto*, void* obj, int mid, int, const int*) { Self(obj)->OnSubscribe(mid); }
void OnMessageCb(mosquitto*, void* obj, const mosquitto_message* msg) { Self(obj)->OnMessage(msg); }

std::chrono::milliseconds Ms(int ms) { return std::chrono::milliseconds(ms); }

}  // namespace

std::string AgentTopic(const std::string& dev, const std::string& kind) {
  return "/korrit/admin/" + dev + "/" + kind;
}

bool WaitForMessage(TestMqttClient* client, const std::string& topic, const std::string& payload,
                    int timeout_ms) {
  return client->WaitFor(
      [&](const std::vector<ReceivedMessage>& all) {
        for (const ReceivedMessage& m : all) {
          if (m.topic == topic && m.payload == payload) return true;
        }
        return false;
      },
      timeout_ms);
}

TestMqttClient::TestMqttClient(const std::string& client_id, bool mqtt5) {
  InitLibOnce();
  id = client_id.empty() ? FreshId() : client_id;
  // true asks for a clean session, so the broker keeps no subscriptions between connections and
  // OnConnect has to renew them. this comes back as obj in the callbacks above.
  mosq = mosquitto_new(id.c_str(), true, this);
  if (!mosq) return;
  if (mqtt5) mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_threaded_set(mosq, true);  // test threads publish while the loop runs
  mosquitto_connect_callback_set(mosq, OnConnectCb);
  mosquitto_disconnect_callback_set(mosq, OnDisconnectCb);
  mosquitto_subscribe_callback_set(mosq, OnSubscribeCb);
  mosquitto_message_callback_set(mosq, OnMessageCb);
}

TestMqttClient::~TestMqttClient() {
  // Ends the network thread before mosq is destroyed, since that thread uses it and a std::thread
  // must be joined before it goes.
  Disconnect();
  if (mosq) mosquitto_destroy(mosq);
}

bool TestMqttClient::SetWill(const std::string& topic, const std::string& payload) {
  // The will travels in the CONNECT packet, so it must be set before Connect to take effect on
  // that connection.
  return mosq && mosquitto_will_set(mosq, topic.c_str(), static_cast<int>(payload.size()),
                                    payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
}

bool TestMqttClient::SetLogin(const std::string& user, const std::string& password) {
  return mosq && mosquitto_username_pw_set(mosq, user.c_str(), password.c_str()) == MOSQ_ERR_SUCCESS;
}

bool TestMqttClient::Connect(int port, int timeout_ms) {
  if (!mosq) return false;
  {
    std::lock_guard<std::mutex> lock(mu);
    // -1 stands for no answer yet. Resetting it before connecting keeps the result of an earlier
    // connection from ending the wait below at once.
    connect_rc = -1;
  }
  if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
  // The broker's answer is read only by the loop thread. A first Connect, or one after Disconnect,
  // starts that thread; otherwise the running one serves the new connection.
  if (!loop.joinable()) {
    stop = false;
    loop = std::thread([this] { RunLoop(); });
  }
  std::unique_lock<std::mutex> lock(mu);
  // A refusal also ends the wait, with false and without using up the timeout.
  return cv.wait_for(lock, Ms(timeout_ms), [this] { return connect_rc != -1; }) && connect_rc == 0;
}

bool TestMqttClient::Subscribe(const std::string& filter, int timeout_ms) {
  if (!mosq) return false;
  std::unique_lock<std::mutex> lock(mu);
  int mid = 0;
  // Under the lock, so the SUBACK cannot be handled before the mid is pending.
  if (mosquitto_subscribe(mosq, &mid, filter.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
  // Kept for the client's lifetime, so OnConnect can subscribe again after a reconnection.
  filters.push_back(filter);
  pending_subs.insert(mid);
  // Waiting releases mu, which lets OnSubscribe take the mid out. A reconnection also clears it
  // and puts a new mid in its place.
  return cv.wait_for(lock, Ms(timeout_ms), [this, mid] { return pending_subs.count(mid) == 0; });
}

bool TestMqttClient::Publish(const std::string& topic, const std::string& payload) {
  // True means the library took the message, not that it was delivered: QoS 0 has no
  // acknowledgement. Tests that need it to have arrived wait for it at a receiver.
  return mosq && mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
}

bool TestMqttClient::WaitReady(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu);
  // OnConnect sets connected and fills pending_subs under one lock, so this cannot see a new
  // connection whose subscriptions have not been requested yet.
  return cv.wait_for(lock, Ms(timeout_ms), [this] { return connected && pending_subs.empty(); });
}

void TestMqttClient::RunLoop() {
  int rc = MOSQ_ERR_SUCCESS;
  while (!stop) {
    if (rc == MOSQ_ERR_SUCCESS) {
      // Handles network traffic and runs the callbacks on this thread. The 100 ms bound lets the
      // loop notice stop even when nothing arrives.
      rc = mosquitto_loop(mosq, 100, 1);
      continue;
    }
    // Paces reconnection attempts while the broker is away.
    std::this_thread::sleep_for(Ms(100));
    // stop may have been set during the sleep, and no new connection should begin then. A failed
    // attempt leaves rc as an error, so the next round pauses and tries again.
    if (!stop) rc = mosquitto_reconnect(mosq);
  }
}

// Lets a queued DISCONNECT go out (the loop closes the socket once it has
// written it), then ends the network thread.
void TestMqttClient::StopLoop() {
  // Nothing to do if no thread was started or an earlier call joined it, as when the destructor
  // follows an explicit Disconnect.
  if (!loop.joinable()) return;
  auto deadline = std::chrono::steady_clock::now() + Ms(2000);
  // If the loop ended before DISCONNECT was written, the broker would see a lost connection and
  // publish the will. The 2 s bound keeps an unresponsive broker from holding the test.
  while (mosquitto_socket(mosq) >= 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(Ms(5));
  stop = true;
  loop.join();
}

bool TestMqttClient::DisconnectWithWill() {
  if (!mosq) return false;
  // This reason code makes the broker publish the will although the client leaves in good order.
  // Reason codes exist only in MQTT 5, so the client has to be created with mqtt5 set.
  bool ok = mosquitto_disconnect_v5(mosq, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr) == MOSQ_ERR_SUCCESS;
  StopLoop();
  return ok;
}

void TestMqttClient::Disconnect() {
  if (!mosq) return;
  mosquitto_disconnect(mosq);
  StopLoop();
}

bool TestMqttClient::WaitFor(const MessagePredicate& pred, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu);
  // pred runs under mu, so it must not call Messages, CountOn or other methods that lock it.
  // Messages already received count, which means a reply that beats the call is not missed.
  return cv.wait_for(lock, Ms(timeout_ms), [&] { return pred(received); });
}

bool TestMqttClient::WaitForCount(const std::string& topic, size_t n, int timeout_ms) {
  return WaitFor(
      [&](const std::vector<ReceivedMessage>& all) {
        size_t count = 0;
        for (const ReceivedMessage& m : all) count += m.topic == topic;
        return count >= n;
      },
      timeout_ms);
}

std::vector<ReceivedMessage> TestMqttClient::Messages() {
  std::lock_guard<std::mutex> lock(mu);
  return received;
}

std::vector<ReceivedMessage> TestMqttClient::MessagesOn(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<ReceivedMessage> out;
  for (const ReceivedMessage& m : received) {
    if (m.topic == topic) out.push_back(m);
  }
  return out;
}

size_t TestMqttClient::CountOn(const std::string& topic) { return MessagesOn(topic).size(); }

void TestMqttClient::Clear() {
  std::lock_guard<std::mutex> lock(mu);
  received.clear();
}

void TestMqttClient::OnConnect(int rc) {
  std::lock_guard<std::mutex> lock(mu);
  // Set for refusals too, since Connect waits for a value other than -1.
  connect_rc = rc;
  if (rc == 0) {
    connected = true;
    ++connects;
    // Clean session: a reconnection starts without subscriptions.
    pending_subs.clear();
    for (const std::string& f : filters) {
      int mid = 0;
      // Only requests the library accepted become pending; a mid that never went out would keep
      // WaitReady waiting until its timeout.
      if (mosquitto_subscribe(mosq, &mid, f.c_str(), 0) == MOSQ_ERR_SUCCESS) pending_subs.insert(mid);
    }
  }
  cv.notify_all();
}

void TestMqttClient::OnDisconnect() {
  std::lock_guard<std::mutex> lock(mu);
  connected = false;
  cv.notify_all();
}

void TestMqttClient::OnSubscribe(int mid) {
  std::lock_guard<std::mutex> lock(mu);
  pending_subs.erase(mid);
  cv.notify_all();
}

void TestMqttClient::OnMessage(const mosquitto_message* msg) {
  ReceivedMessage m;
  m.topic = msg->topic ? msg->topic : "";
  if (msg->payload && msg->payloadlen > 0) {
    // The payload has a length and no promised terminator, and the library frees the message after
    // the callback, so the bytes are copied by count.
    m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  }
  m.qos = msg->qos;
  m.retain = msg->retain;
  // Locked only once the copy is built, so waiting test threads are held up just for the append.
  std::lock_guard<std::mutex> lock(mu);
  received.push_back(std::move(m));
  cv.notify_all();
}

}  // namespace svtest

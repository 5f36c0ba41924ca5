// The broker connection from start to stop.  One client, one network thread
// of our own that drives the client library's loop, reconnects paced at one
// attempt a second, and never gives up while the layer runs.
#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "core/src/agent_protocol.h"
#include "core/src/broker_config.h"
#include "core/src/diagnostics.h"
#include "core/src/message_dispatch.h"
#include "core/src/ostmqtthal.h"
#include "core/src/service_registry.h"
#include "platform/platform.h"

namespace {

#define KEEPALIVE_SECONDS 60
#define RECONNECT_DELAY_SECONDS 1
#define LOOP_TIMEOUT_MS 1000
#define DRAIN_ROUNDS 20  // up to ~1 s to hand our DISCONNECT to the broker

// The layer's state.  Kept on the heap for the life of the process, so that
// a host that exits without stopping the library runs no destructor under a
// live network thread.
struct HalState {
  std::atomic<mosquitto *> client{nullptr};
  std::atomic<int> started{0};          // 1 from a successful start to the stop
  std::atomic<bool> stopping{false};    // stop requested: callbacks do nothing
  std::atomic<bool> selfStopped{false}; // stop requested on the network thread
  HalEventCallback eventCallback = nullptr;  // written before the thread runs
  void *eventContext = nullptr;
  bool connected = false;  // network thread only: an accepted connection is up
  std::thread *network = nullptr;  // written by host-side start and stop only
  std::atomic<std::thread::id> networkId{};

  std::mutex wakeMutex;  // with wake: ends a pacing wait at the stop
  std::condition_variable wake;

  // Host-side uses (shared) against freeing the layer's state (exclusive).
  std::shared_mutex useGate;

  std::mutex reapMutex;  // guards reapPending
  std::condition_variable reaped;
  bool reapPending = false;  // a self-stopped instance still winding down
};
HalState &hal = *new HalState;

void MqttHal_Subscribe(mosquitto *client) {
  if (client == nullptr) return;
  for (size_t i = 0; i < kAgentTopicFilterCount; i++) {
    mosquitto_subscribe(client, nullptr, kAgentTopicFilters[i], 0);
  }
}

// An accepted connection ended: every service goes, then the host hears it.
void ConnectionLost() {
  hal.connected = false;
  DropAllServices();
  MqttHal_RaiseEvent(HAL_EVT_DISCONNECTED, "", nullptr, 0);
}

void MqttHal_Connect_Callback(mosquitto *client, void *, int result) {
  DiagnosticPrint("MqttHal_Connect_Callback code=%d\n", result);
  if (hal.stopping.load() || result != 0) return;
  hal.connected = true;
  MqttHal_RaiseEvent(HAL_EVT_CONNECTED, "", nullptr, 0);
  if (!hal.stopping.load()) MqttHal_Subscribe(client);
}

// Also follows every refused or failed attempt; only the loss of an
// accepted connection matters.
void MqttHal_Disconnect_Callback(mosquitto *, void *, int) {
  if (hal.stopping.load() || !hal.connected) return;
  ConnectionLost();
}

void MqttHal_Message_Callback(mosquitto *client, void *, const mosquitto_message *message) {
  if (hal.stopping.load() || message == nullptr) return;
  MqttHal_Message_Process(client, message);
}

void MqttHal_Publish_Callback(mosquitto *, void *, int) {}

// Waits one reconnect delay; true when the stop ended the wait.
bool PacedWait() {
  std::unique_lock<std::mutex> lock(hal.wakeMutex);
  return hal.wake.wait_for(lock, std::chrono::seconds(RECONNECT_DELAY_SECONDS),
                           [] { return hal.stopping.load(); });
}

// Detaches our callbacks once the network thread has left its loop.  Not
// under useGate: the setters take the client library's callback lock, which
// a callback holds while it may wait for useGate.
void DetachCallbacks(mosquitto *client) {
  mosquitto_connect_callback_set(client, nullptr);
  mosquitto_disconnect_callback_set(client, nullptr);
  mosquitto_message_callback_set(client, nullptr);
  mosquitto_publish_callback_set(client, nullptr);
}

// Releases the client, the client library and the registry.  No callback
// runs or can run any more; host-side uses have ended (useGate held).
void Teardown(mosquitto *client) {
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  hal.client = nullptr;
  RegistryDestroy();
  DiagnosticsClose();
}

void NetworkMain(mosquitto *client, int firstResult) {
  hal.networkId = std::this_thread::get_id();
  int rc = firstResult;
  int drain = DRAIN_ROUNDS;
  auto nextExpiry = std::chrono::steady_clock::now();
  for (;;) {
    if (hal.stopping.load()) {
      // Let our DISCONNECT reach the broker before the client goes.
      if (mosquitto_socket(client) < 0 || drain-- == 0) break;
      mosquitto_loop(client, LOOP_TIMEOUT_MS / DRAIN_ROUNDS, 1);
      continue;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = mosquitto_loop(client, LOOP_TIMEOUT_MS, 1);
      if (hal.connected && std::chrono::steady_clock::now() >= nextExpiry) {
        nextExpiry = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        DropStaleServices();
      }
      continue;
    }
    // A loop error that closed no session through the callback still ends it.
    if (hal.connected) ConnectionLost();
    if (PacedWait()) continue;
    rc = mosquitto_reconnect(client);
  }
  if (!hal.selfStopped.load()) return;  // the host-side stop joins and frees

  // Stopped from a callback of ours: wind down here, outside any callback.
  DetachCallbacks(client);
  {
    std::unique_lock<std::shared_mutex> gate(hal.useGate);
    Teardown(client);
  }
  std::lock_guard<std::mutex> lock(hal.reapMutex);
  hal.network->detach();
  delete hal.network;
  hal.network = nullptr;
  hal.networkId = std::thread::id();
  hal.reapPending = false;
  hal.reaped.notify_all();
}

void WaitForReap() {
  std::unique_lock<std::mutex> lock(hal.reapMutex);
  hal.reaped.wait(lock, [] { return !hal.reapPending; });
}

}  // namespace

int MqttHal_Initialize(const char *clientId, HalEventCallback callback, void *context) {
  if (MqttHal_OnNetworkThread()) return -1;
  WaitForReap();
  if (hal.started.load()) return -1;

  hal.client = nullptr;
  hal.stopping = false;
  hal.selfStopped = false;
  hal.connected = false;
  hal.eventCallback = nullptr;
  hal.eventContext = nullptr;
  if (RegistryCreate() != 0) return -1;

  mosquitto_lib_init();
  mosquitto *client = mosquitto_new(clientId, true, nullptr);
  if (client == nullptr) {
    RegistryDestroy();
    mosquitto_lib_cleanup();
    return -1;
  }
  // Host threads publish while our thread runs the loop.
  mosquitto_threaded_set(client, true);
  // Requests and answers are small messages in quick succession: without
  // this each waits for the previous one's acknowledgement.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_reconnect_delay_set(client, RECONNECT_DELAY_SECONDS, RECONNECT_DELAY_SECONDS, false);
  mosquitto_connect_callback_set(client, MqttHal_Connect_Callback);
  mosquitto_disconnect_callback_set(client, MqttHal_Disconnect_Callback);
  mosquitto_message_callback_set(client, MqttHal_Message_Callback);
  mosquitto_publish_callback_set(client, MqttHal_Publish_Callback);
  hal.client = client;
  hal.eventCallback = callback;
  hal.eventContext = context;

  BrokerConfig config;
  ReadBrokerConfig(&config);
  DispatchConfigure(config.szIniConfigPath[0] != '\0' ? config.szIniConfigPath : nullptr);
  if (config.port < 1 || config.port > 65535) {
    DiagnosticPrint("[%s][%s] Port %d out of range 1..65535\n", MQTTHAL_SOURCE,
                    "MqttHal_Initialize", config.port);
  }
  DiagnosticPrint("Broker IP:%s Port:%d\n", config.szBrokerIP, config.port);
  PrintConfigSource(&config);
  // A broker that is not up yet is reached later by the network thread.
  int firstResult = mosquitto_connect(client, config.szBrokerIP, config.port, KEEPALIVE_SECONDS);

  std::thread *network = nullptr;
  int loopError = MOSQ_ERR_NOMEM;
  try {
    network = new std::thread(NetworkMain, client, firstResult);
  } catch (const std::system_error &e) {
    loopError = e.code().value();
  } catch (...) {
  }
  if (network == nullptr) {
    DiagnosticPrintError("Unable to start loop: %i\n", loopError);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    hal.client = nullptr;
    RegistryDestroy();
    DiagnosticsClose();
    return -1;
  }
  hal.network = network;
  hal.started = 1;
  return 0;
}

void MqttHal_Uninitialize() {
  mosquitto *client = hal.client.load();
  if (client == nullptr || !hal.started.load()) return;
  hal.started = 0;  // host-side requests refuse from here on
  {
    std::lock_guard<std::mutex> lock(hal.wakeMutex);
    hal.stopping = true;
  }
  hal.wake.notify_all();

  if (MqttHal_OnNetworkThread()) {
    // Inside a callback: the client library holds its callback lock and our
    // thread is below us on the stack.  Disconnect only; the thread frees
    // everything once the callback has returned.
    {
      std::lock_guard<std::mutex> lock(hal.reapMutex);
      hal.reapPending = true;
    }
    hal.selfStopped = true;
    mosquitto_disconnect(client);
    return;
  }

  mosquitto_disconnect(client);
  hal.network->join();
  delete hal.network;
  hal.network = nullptr;
  hal.networkId = std::thread::id();
  DetachCallbacks(client);
  std::unique_lock<std::shared_mutex> gate(hal.useGate);
  Teardown(client);
}

bool MqttHal_OnNetworkThread() {
  return hal.networkId.load() == std::this_thread::get_id();
}

bool MqttHal_Running() { return !hal.stopping.load(); }

void MqttHal_RaiseEvent(int event, const char *serviceName, const char *data, int dataLength) {
  if (hal.stopping.load() || hal.eventCallback == nullptr) return;
  hal.eventCallback(event, serviceName, data, dataLength, hal.eventContext);
}

MqttHal_Use::MqttHal_Use() {
  hal.useGate.lock_shared();
  ok = hal.started.load() != 0;
}

MqttHal_Use::~MqttHal_Use() { hal.useGate.unlock_shared(); }

mosquitto *MqttHal_Client() { return hal.client.load(); }

// The broker connection from start to stop.  One client, one network thread
// of our own that drives the client library's loop, reconnects paced at one
// attempt a second, and never gives up while the layer runs.
//
// Threads
// - Host threads call the exports.  The start (MqttHal_Initialize) and the
//   stop (MqttHal_Uninitialize) run on the host thread that asked; the
//   requests (service_requests.cc) publish from host threads too.
// - The network thread (NetworkMain) runs every callback of the client
//   library, hence every dispatch and every host event, one at a time.  It
//   also makes every connection attempt after the first, which the start
//   makes itself (blocking), sends the capability requests that waited out
//   their spread and the subscription probe, and sends the stop's
//   DISCONNECT out.
//
// Life of an instance: one word, hal.life, says where it stands.
//   kIdle          not started, or fully stopped: nothing exists.
//   kRunning       started: the network thread works; requests are served.
//                  This is the host's "initialised".
//   kStoppingHost  a host thread is stopping it: it joins the network
//                  thread, then frees everything itself.
//   kStoppingSelf  stopped from inside a callback (on the network thread):
//                  the thread frees everything itself once the callback
//                  has returned.
//   kReaping       that thread has freed everything and is ending; the
//                  next host-side start or stop joins it (hal.network).
// A stop changes the word (under lifeMutex) and wakes the network thread;
// the thread says goodbye to the broker (Drain).  Nothing but kRunning
// serves requests, raises events or makes attempts.
//
// Locks, one row each, in the order in which they may be taken: a row's lock
// is taken only with none of the rows below it held.  "Client calls" are
// calls into the client library made while holding it.  The annotations
// (platform/thread_annotations.h) hold what clang can check of this.
//
// lock            guards                taken by                 under it        client calls
// --------------- --------------------- ------------------------ --------------- ---------------
// hostMutex       hal.network; one      host threads: the start, every row       yes: lib_init,
//                 start, stop or reap   the host-side stop,      below           new, setters,
//                 at a time             MqttHal_Reap, each                       ReadBrokerAccess,
//                                       across its join of the                   the first
//                                       network thread, which                    (blocking)
//                                       never takes it (each                     connect (no
//                                       returns first there)                     callback runs
//                                                                                before the
//                                                                                thread starts),
//                                                                                unsubscribe,
//                                                                                destroy,
//                                                                                lib_cleanup
// callback lock   one callback of ours  the client library,      every row       the callbacks'
// (the client     at a time             around each callback     below (useGate  subscribe and
// library's)                            (network thread); our    shared only)    publish
//                                       callback setters (the
//                                       start, DetachCallbacks)
// useGate         the client, the       shared: each             the handshake   shared: publish;
//                 registry and the      MqttHal_Use (the         (user),         exclusive:
//                 addresses, against    requests, on host        RegistryMutex,  destroy,
//                 being freed           threads or in the        diagnostics     lib_cleanup (no
//                 (Teardown needs it    host's callback);                        callback can
//                 exclusive)            exclusive: Teardown's                    run then)
//                                       callers
// subscribeMutex  goodbyeQueued,        the connect callback,    the handshake   yes: subscribe,
//                 goodbyeSent,          QueueGoodbye (the        (user)          unsubscribe,
//                 probeTopic: the       host-side stop, Drain),                  the probe's
//                 SUBSCRIBEs after an   Drain, the start, the                    publish
//                 acceptance come       probe's rounds and
//                 before the stop's     renewals
//                 UNSUBSCRIBE
// hal.switching   the client while      user side (clientUsers): RegistryMutex,  user: publish,
// and             each attempt after    each MqttHal_Use of the  diagnostics     unsubscribe;
// hal.clientUsers the first remakes it  client, QueueGoodbye; it                 switch:
// (a handshake)   under a client id of  refuses while switching.                 reinitialise,
//                 its own (and renews   Switch side:                             its setters,
//                 its wake-up pipe)     NextAttempt, on the                      connect (async)
//                                       network thread outside
//                                       callbacks, spins
//                                       until no user is left.
//                                       Sound only because both
//                                       atomics are sequentially
//                                       consistent: each side
//                                       stores, then loads the
//                                       other's
// RegistryMutex   the registry's tables any thread: every        none of ours    never; no event
// (recursive)     and records           registry operation;      (its creation:  is raised under
//                                       GetServiceCapability     the platform's  it (checked)
//                                       holds it across its copy random source
//                                                                lock, when the
//                                                                system's fails)
// lifeMutex       with wake: a stop's   the host-side stop, a    nothing         never
//                 change of hal.life    stop from the host's
//                 against the pacing    callback, NextAttempt's
//                 wait's check          wait
//                 (kRunning, kReaping
//                 and kIdle are stored
//                 without it)
// tlsErrorMutex   tlsError              TlsLog (the library's    nothing         never
//                                       log callback, on the
//                                       thread whose call logged
//                                       it: a host thread in the
//                                       first connect, or the
//                                       network thread),
//                                       ClearTlsError,
//                                       NoteFailedAttempt
// diagnostics     the lines' target     every diagnostic line,   nothing         never
// mutex           and file; one line    any thread
// (diagnostics.cc) at a time
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "core/hashtable/check.h"
#include "core/src/agent_protocol.h"
#include "core/src/broker_access.h"
#include "core/src/broker_config.h"
#include "core/src/broker_texts.h"
#include "core/src/capability_requests.h"
#include "core/src/client_id.h"
#include "core/src/diagnostics.h"
#include "core/src/message_dispatch.h"
#include "core/src/mqtt_connection.h"
#include "core/src/service_registry.h"
#include "core/src/subscription_probe.h"
#include "platform/mutex.h"
#include "platform/platform.h"

namespace {

#define KEEPALIVE_SECONDS 60
#define RECONNECT_DELAY_SECONDS 1
#define LOOP_TIMEOUT_MS 250  // a stop not woken by its UNSUBSCRIBE is seen by then
#define EXPIRY_INTERVAL_MS 1000
// How long the stop lets our DISCONNECT go out: a session the broker
// accepted, or one whose answer may still be on its way.
#define DRAIN_CONNECTED_MS 1000
#define DRAIN_PENDING_MS 200
#define DRAIN_STEP_MS 50
#define DRAIN_QUIET_MS 5  // no message for this long after the answer: none is coming
#define REASON_SIZE 256

enum Life : int { kIdle, kRunning, kStoppingHost, kStoppingSelf, kReaping };

// The layer's state.  On the heap, and freed at unload or exit only when no
// instance runs, so that a host that exits without stopping the library
// runs no destructor under a live network thread.
struct HalState {
  std::atomic<int> life{kIdle};
  std::atomic<mosquitto *> client{nullptr};
  // Written by the start before the network thread runs.
  HalEventCallback eventCallback = nullptr;
  void *eventContext = nullptr;
  BrokerAccess access;

  // Network thread only.
  bool connected = false;  // an accepted connection is up
  size_t current = 0;      // index of the address of the latest attempt
  char lastReason[REASON_SIZE] = {0};  // the refusal reason printed last
  // The start's client id, and the number of the latest attempt: each
  // attempt after the first is a client made anew under an id of its own.
  char szClientId[CLIENT_ID_SIZE] = {0};
  unsigned long attempts = 0;

  // The stop's goodbye.  Its UNSUBSCRIBE is queued once per instance, by
  // the host-side stop (which wakes the network thread with it) or by the
  // network thread, under subscribeMutex, which also holds the subscribing
  // after an acceptance, so it always follows every SUBSCRIBE.
  Mutex subscribeMutex;
  bool goodbyeQueued GUARDED_BY(subscribeMutex) = false;
  bool goodbyeSent GUARDED_BY(subscribeMutex) = false;
  // The current attempt's probe topic (empty: no probe); written by the
  // network thread only.
  char probeTopic[PROBE_TOPIC_SIZE] GUARDED_BY(subscribeMutex) = {0};
  // Network thread only: the broker's answer, and when the latest packet
  // came in during the stop.
  bool goodbyeAnswered = false;
  std::chrono::steady_clock::time_point lastArrival;

  // Host threads only, under hostMutex.  From the start until a host
  // thread has joined the network thread.
  std::thread *network GUARDED_BY(hostMutex) = nullptr;
  std::atomic<std::thread::id> networkId{};

  Mutex hostMutex;
  Mutex lifeMutex;  // with wake: ends a pacing wait at the stop
  CondVar wake;
  SharedMutex useGate;
  std::atomic<int> clientUsers{0};      // host-side uses under way
  std::atomic<bool> switching{false};   // the broker address is changing

  // The first error line the client library logged in the current attempt
  // (TLS only), from whichever thread made the call that logged it.
  Mutex tlsErrorMutex;
  char tlsError[REASON_SIZE] GUARDED_BY(tlsErrorMutex) = {0};
};
HalState &hal = *new HalState;

// Frees the state when the library is unloaded (or the process ends) after
// its last stop.  With an instance still running it stays: its network
// thread may still be using it.
struct HalStateOwner {
  HalStateOwner() = default;
  HalStateOwner(const HalStateOwner &) = delete;
  HalStateOwner &operator=(const HalStateOwner &) = delete;
  // At unload or exit, after the last stop: nobody takes hostMutex any
  // more, and a host thread that still held it would be a fault of the host.
  ~HalStateOwner() NO_THREAD_SAFETY_ANALYSIS {
    if (hal.life.load() == kIdle && hal.network == nullptr) delete &hal;
  }
} halOwner;

bool Running() { return hal.life.load() == kRunning; }

void MqttHal_Subscribe(mosquitto *client) REQUIRES(hal.subscribeMutex) {
  if (client == nullptr) return;
  for (size_t i = 0; i < kAgentTopicFilterCount; i++) {
    mosquitto_subscribe(client, nullptr, kAgentTopicFilters[i], 0);
  }
  if (hal.probeTopic[0] != '\0') mosquitto_subscribe(client, nullptr, hal.probeTopic, 0);
}

// Every filter subscribed, in one UNSUBSCRIBE.
int UnsubscribeAll(mosquitto *client) REQUIRES(hal.subscribeMutex) {
  const char *filters[kAgentTopicFilterCount + 1];
  int count = 0;
  for (size_t i = 0; i < kAgentTopicFilterCount; i++) filters[count++] = kAgentTopicFilters[i];
  if (hal.probeTopic[0] != '\0') filters[count++] = hal.probeTopic;
  return mosquitto_unsubscribe_multiple(client, nullptr, count,
                                        const_cast<char *const *>(filters), nullptr);
}

// Prints why the broker would not have us, when that differs from what was
// printed last.  Only with a login or TLS set: without them the lines stay
// as they always were.
void ReportReason(const char *function, const char *reason) {
  if (!hal.access.secured || std::strcmp(hal.lastReason, reason) == 0) return;
  std::snprintf(hal.lastReason, sizeof hal.lastReason, "%s", reason);
  DiagnosticPrint("[%s][%s] %s\n", MQTTHAL_SOURCE, function, reason);
}

void TlsLog(mosquitto *, void *, int level, const char *text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  MutexLock lock(hal.tlsErrorMutex);
  if (hal.tlsError[0] == '\0') std::snprintf(hal.tlsError, sizeof hal.tlsError, "%s", text);
}

void ClearTlsError() {
  MutexLock lock(hal.tlsErrorMutex);
  hal.tlsError[0] = '\0';
}

// An attempt that ended before the broker answered: with TLS, says why.
void NoteFailedAttempt(int rc) {
  if (!hal.access.tls) return;
  char error[REASON_SIZE];
  {
    MutexLock lock(hal.tlsErrorMutex);
    std::snprintf(error, sizeof error, "%s", hal.tlsError);
    hal.tlsError[0] = '\0';
  }
  // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify
  // failed": the text after the last colon says it.  The client library's
  // own checks read "Error: host name verification failed."
  char *reason = nullptr;
  if (std::strncmp(error, "OpenSSL Error", 13) == 0) {
    reason = std::strrchr(error, ':') + 1;
  } else if (rc == MOSQ_ERR_TLS || std::strncmp(error, "Error: ", 7) == 0) {
    if (error[0] == '\0') std::snprintf(error, sizeof error, "%s", mosquitto_strerror(rc));
    reason = std::strncmp(error, "Error: ", 7) == 0 ? error + 7 : error;
  }
  if (reason == nullptr) return;
  while (*reason == ' ') reason++;
  size_t length = std::strlen(reason);
  if (length > 0 && reason[length - 1] == '.') reason[--length] = '\0';
  if (length == 0) return;
  char line[REASON_SIZE + 32];
  std::snprintf(line, sizeof line, "TLS handshake failed: %s", reason);
  ReportReason("MqttHal_Network_Loop", line);
}

// An accepted connection ended: every service goes, then the host hears it.
void ConnectionLost() {
  hal.connected = false;
  SubscriptionProbeStop();
  CapabilityRequestsReset();
  DropAllServices();
  MqttHal_RaiseEvent(HAL_EVT_DISCONNECTED, "", nullptr, 0);
}

void MqttHal_Connect_Callback(mosquitto *client, void *, int result) {
  DiagnosticPrint("MqttHal_Connect_Callback code=%d\n", result);
  if (!Running()) return;
  if (result != 0) {
    // Refused: the network loop tries again after the pacing delay.
    const char *text = ConnackRefusalText(result);
    char reason[64];
    if (text != nullptr) {
      std::snprintf(reason, sizeof reason, "Broker refused the connection: %s", text);
    } else {
      std::snprintf(reason, sizeof reason, "Broker refused the connection: code %d", result);
    }
    ReportReason("MqttHal_Connect_Callback", reason);
    return;
  }
  hal.connected = true;
  hal.lastReason[0] = '\0';
  ClearTlsError();
  MqttHal_RaiseEvent(HAL_EVT_CONNECTED, "", nullptr, 0);
  MutexLock lock(hal.subscribeMutex);
  if (!Running()) return;
  MqttHal_Subscribe(client);
  SubscriptionProbeStart(hal.probeTopic, RegistryNowMs());
}

// Also follows every refused or failed attempt; only the loss of an
// accepted connection matters.
void MqttHal_Disconnect_Callback(mosquitto *, void *, int) {
  if (!Running() || !hal.connected) return;
  ConnectionLost();
}

void MqttHal_Message_Callback(mosquitto *client, void *, const mosquitto_message *message) {
  if (!Running()) {
    hal.lastArrival = std::chrono::steady_clock::now();
    return;
  }
  if (message == nullptr || SubscriptionProbeMessage(message)) return;
  // Requests due before this message go first, so that what we send keeps
  // the order of what we were sent.
  RunDueCapabilityRequests(client);
  if (!Running()) return;
  MqttHal_Message_Process(client, message);
}

void MqttHal_Publish_Callback(mosquitto *, void *, int) {}

void MqttHal_Unsubscribe_Callback(mosquitto *, void *, int) {
  hal.goodbyeAnswered = true;
  hal.lastArrival = std::chrono::steady_clock::now();
}

// The options and callbacks of our client, after its making and each
// remaking.
void PrepareClient(mosquitto *client) {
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
  mosquitto_unsubscribe_callback_set(client, MqttHal_Unsubscribe_Callback);
}

// The first step of the stop's goodbye, once the life word has left
// kRunning: asks the broker to stop sending, once per instance, after every
// SUBSCRIBE.  Not during a change of broker address (the client's wake-up
// pipe is being renewed; nothing is connected then).
void QueueGoodbye(mosquitto *client) {
  MutexLock lock(hal.subscribeMutex);
  if (hal.goodbyeQueued) return;
  hal.clientUsers++;
  if (!hal.switching.load()) {
    hal.goodbyeQueued = true;
    hal.goodbyeSent = UnsubscribeAll(client) == MOSQ_ERR_SUCCESS;
  }
  hal.clientUsers--;
}

// Waits one reconnect delay, then makes the next attempt: to the same
// broker, or with fall-back addresses to the next one in the list.  The
// attempt does not wait for the broker; the loop sees its outcome.
int NextAttempt(mosquitto *client) {
  {
    MutexLock lock(hal.lifeMutex);
    if (hal.wake.WaitFor(hal.lifeMutex, std::chrono::seconds(RECONNECT_DELAY_SECONDS),
                         [] { return !Running(); }))
      return MOSQ_ERR_NO_CONN;
  }
  const std::vector<BrokerAddress> &addresses = hal.access.addresses;
  if (addresses.empty()) return MOSQ_ERR_NO_CONN;  // a setting forbids it
  ClearTlsError();
  if (addresses.size() > 1) {
    hal.current = (hal.current + 1) % addresses.size();
    DiagnosticPrint("Broker IP:%s Port:%d\n", addresses[hal.current].szHost,
                    addresses[hal.current].port);
  }
  const BrokerAddress &next = addresses[hal.current];
  // A client id of its own for each connection: a broker that is still
  // cleaning up after our last one (a cluster node's routes, say) may
  // otherwise take the new one for it.  Remaking the client renews its
  // wake-up pipe and drops its login and TLS, so host-side uses refuse
  // meanwhile; between sessions no service is registered, so none has
  // anything to send.
  char szClientId[CLIENT_ID_SIZE];
  MakeConnectionClientId(hal.szClientId, ++hal.attempts, szClientId, sizeof szClientId);
  hal.switching = true;
  while (hal.clientUsers.load() != 0) std::this_thread::yield();
  int rc = mosquitto_reinitialise(client, szClientId, true, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) {
    PrepareClient(client);
    if (hal.access.tls) mosquitto_log_callback_set(client, TlsLog);
    rc = ApplyBrokerAccess(&hal.access, client);
    if (rc != MOSQ_ERR_SUCCESS) {
      char reason[128];
      std::snprintf(reason, sizeof reason, "Login or TLS refused by the client library (%s)",
                    mosquitto_strerror(rc));
      ReportReason("MqttHal_Network_Loop", reason);
    }
  }
  {
    MutexLock lock(hal.subscribeMutex);
    MakeProbeTopic(szClientId, hal.probeTopic);
  }
  // Never a connection with less than was asked for.
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_connect_async(client, next.szHost, next.port, KEEPALIVE_SECONDS);
  hal.switching = false;
  return rc;
}

// The stop's goodbye to the broker, on the network thread once its loop has
// ended: the UNSUBSCRIBE first, so that once the broker has answered (and
// the messages ahead of its answer have come in) the socket closes after our
// DISCONNECT with nothing unread; unread data would make the close a reset,
// which the broker may act on before it reads the DISCONNECT.  Then the
// DISCONNECT; the client library closes the socket once it is written.
// Bounded, whatever the broker does.
void Drain(mosquitto *client) {
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto deadline = now() + std::chrono::milliseconds(hal.connected ? DRAIN_CONNECTED_MS
                                                                  : DRAIN_PENDING_MS);
  auto quietBy = now() + std::chrono::milliseconds(DRAIN_CONNECTED_MS / 2);
  QueueGoodbye(client);
  bool asked;
  {
    MutexLock lock(hal.subscribeMutex);
    asked = hal.connected && hal.goodbyeSent;
  }
  while (asked && mosquitto_socket(client) >= 0 && now() < quietBy) {
    if (hal.goodbyeAnswered &&
        now() - hal.lastArrival >= std::chrono::milliseconds(DRAIN_QUIET_MS))
      break;
    if (mosquitto_loop(client, DRAIN_QUIET_MS, 1) != MOSQ_ERR_SUCCESS) break;
  }
  mosquitto_disconnect(client);
  while (mosquitto_socket(client) >= 0 && now() < deadline) {
    if (mosquitto_loop(client, DRAIN_STEP_MS, 1) != MOSQ_ERR_SUCCESS) break;
  }
}

// Detaches our callbacks once the network thread has left its loop.  Not
// under useGate: the setters take the client library's callback lock, which
// a callback holds while it may wait for useGate.
void DetachCallbacks(mosquitto *client) {
  mosquitto_connect_callback_set(client, nullptr);
  mosquitto_disconnect_callback_set(client, nullptr);
  mosquitto_message_callback_set(client, nullptr);
  mosquitto_publish_callback_set(client, nullptr);
  mosquitto_unsubscribe_callback_set(client, nullptr);
  mosquitto_log_callback_set(client, nullptr);
}

// Releases the client, the client library and the registry.  No callback
// runs or can run any more; host-side uses have ended (useGate held).
void Teardown(mosquitto *client) REQUIRES(hal.useGate) {
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  hal.client = nullptr;
  ForgetBrokerAccess(&hal.access);
  CapabilityRequestsReset();
  SubscriptionProbeStop();
  RegistryDestroy();
  DiagnosticsClose();
}

// A round of the subscription probe: true when the connection is to end as
// lost (already told to the host).
bool ProbeRound(mosquitto *client) {
  switch (SubscriptionProbeTick(client, RegistryNowMs())) {
    case kProbeNothing:
      return false;
    case kProbeRenew: {
      MutexLock lock(hal.subscribeMutex);
      if (!Running() || hal.goodbyeQueued) return false;
      UnsubscribeAll(client);
      MqttHal_Subscribe(client);
      SubscriptionProbeSend(client);
      return false;
    }
    case kProbeReconnect:
      ConnectionLost();
      return true;
  }
  return false;
}

void NetworkMain(mosquitto *client, int firstResult) {
  hal.networkId = std::this_thread::get_id();
  int rc = firstResult;
  auto lastExpiry = std::chrono::steady_clock::now();
  while (Running()) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastExpiry >= std::chrono::milliseconds(EXPIRY_INTERVAL_MS)) {
      lastExpiry = now;
      ReportRefusals();
      if (hal.connected) DropStaleServices();
      if (hal.connected && Running() && ProbeRound(client)) rc = MOSQ_ERR_CONN_LOST;
      continue;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      int timeout = LOOP_TIMEOUT_MS;
      int due = hal.connected ? RunDueCapabilityRequests(client) : -1;
      if (due >= 0 && due < timeout) timeout = due > 0 ? due : 1;
      rc = mosquitto_loop(client, timeout, 1);
      continue;
    }
    // A loop error that closed no session through the callback still ends it.
    if (hal.connected) {
      ConnectionLost();
    } else {
      NoteFailedAttempt(rc);
    }
    rc = NextAttempt(client);
  }
  Drain(client);
  if (hal.life.load() != kStoppingSelf) return;  // the host-side stop frees

  // Stopped from a callback of ours: wind down here, outside any callback.
  DetachCallbacks(client);
  {
    ExclusiveLock gate(hal.useGate);
    Teardown(client);
  }
  hal.life = kReaping;
}

// Joins a network thread that stopped itself.  Host thread, hostMutex held,
// the instance not running.
void ReapLocked() REQUIRES(hal.hostMutex) {
  if (hal.network == nullptr) return;
  hal.network->join();
  delete hal.network;
  hal.network = nullptr;
  hal.networkId = std::thread::id();
  hal.life = kIdle;
}

}  // namespace

int MqttHal_Initialize(const char *clientId, HalEventCallback callback, void *context) {
  if (MqttHal_OnNetworkThread()) return -1;
  MutexLock host(hal.hostMutex);
  if (!Running()) ReapLocked();
  if (hal.life.load() != kIdle) return -1;

  hal.client = nullptr;
  hal.connected = false;
  hal.current = 0;
  hal.attempts = 0;
  std::snprintf(hal.szClientId, sizeof hal.szClientId, "%s", clientId != nullptr ? clientId : "");
  hal.lastReason[0] = '\0';
  {
    MutexLock lock(hal.subscribeMutex);
    hal.goodbyeQueued = false;
    hal.goodbyeSent = false;
  }
  hal.goodbyeAnswered = false;
  hal.eventCallback = nullptr;
  hal.eventContext = nullptr;
  ClearTlsError();
  if (RegistryCreate() != 0) return -1;

  mosquitto_lib_init();
  mosquitto *client = mosquitto_new(clientId, true, nullptr);
  if (client == nullptr) {
    RegistryDestroy();
    mosquitto_lib_cleanup();
    return -1;
  }
  PrepareClient(client);
  hal.client = client;
  hal.eventCallback = callback;
  hal.eventContext = context;

  BrokerConfig config;
  ReadBrokerConfig(&config);
  RegistrySetBounds(RegistryBounds{config.maxServices, config.maxCapabilityBytes});
  const char *szIniConfigPath = config.szIniConfigPath[0] != '\0' ? config.szIniConfigPath : nullptr;
  DispatchConfigure(szIniConfigPath);
  CapabilityRequestsConfigure(szIniConfigPath);
  SubscriptionProbeConfigure(szIniConfigPath);
  {
    MutexLock lock(hal.subscribeMutex);
    MakeProbeTopic(hal.szClientId, hal.probeTopic);
  }
  ReadBrokerAccess(&config, client, &hal.access);
  // The reasons for a failed handshake come through the client's log.
  if (hal.access.tls) mosquitto_log_callback_set(client, TlsLog);
  int firstResult = MOSQ_ERR_NO_CONN;
  if (!hal.access.addresses.empty()) {
    if (config.port < 1 || config.port > 65535) {
      DiagnosticPrint("[%s][%s] Port %d out of range 1..65535\n", MQTTHAL_SOURCE,
                      "MqttHal_Initialize", config.port);
    }
    DiagnosticPrint("Broker IP:%s Port:%d\n", config.szBrokerIP, config.port);
    PrintConfigSource(&config);
    // A broker that is not up yet is reached later by the network thread.
    firstResult = mosquitto_connect(client, config.szBrokerIP, config.port, KEEPALIVE_SECONDS);
  } else {
    PrintConfigSource(&config);
  }

  hal.life = kRunning;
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
    hal.life = kIdle;
    DetachCallbacks(client);
    ExclusiveLock gate(hal.useGate);
    Teardown(client);
    return -1;
  }
  hal.network = network;
  return 0;
}

int MqttHal_Uninitialize() {
  if (MqttHal_OnNetworkThread()) {
    // Inside a callback: the client library holds its callback lock and our
    // thread is below us on the stack.  Mark it only; the thread says goodbye
    // and frees everything once the callback has returned.
    MutexLock lock(hal.lifeMutex);
    if (!Running()) return -1;
    hal.life = kStoppingSelf;
    return 0;
  }

  MutexLock host(hal.hostMutex);
  mosquitto *client = hal.client.load();
  bool running;
  {
    MutexLock lock(hal.lifeMutex);
    running = Running();
    if (running) hal.life = kStoppingHost;  // host-side requests refuse from here on
  }
  if (!running) {
    // Perhaps stopped from inside the callback: wait until that is over, so
    // that the host may unload the library once this returns.
    ReapLocked();
    return -1;
  }
  hal.wake.NotifyAll();
  QueueGoodbye(client);  // also wakes the network thread from its socket wait
  hal.network->join();
  delete hal.network;
  hal.network = nullptr;
  hal.networkId = std::thread::id();
  DetachCallbacks(client);
  {
    ExclusiveLock gate(hal.useGate);
    Teardown(client);
  }
  hal.life = kIdle;
  return 0;
}

void MqttHal_Reap() {
  if (MqttHal_OnNetworkThread()) return;
  MutexLock host(hal.hostMutex);
  if (!Running()) ReapLocked();
}

bool MqttHal_OnNetworkThread() {
  return hal.networkId.load() == std::this_thread::get_id();
}

bool MqttHal_Running() { return Running(); }

void MqttHal_RaiseEvent(int event, const char *serviceName, const char *data, int dataLength) {
  // The host's callback may call back into the registry from here, or
  // block: never with a hold of ours.
  CORE_CHECK_AS(!RegistryMutex.HeldByCaller(), "RegistryMutex not held while an event is raised",
                MQTTHAL_SOURCE);
  if (!Running() || hal.eventCallback == nullptr) return;
  hal.eventCallback(event, serviceName, data, dataLength, hal.eventContext);
}

// useGate is held shared for the object's life, from the constructor to the
// destructor, which the analysis cannot follow.
MqttHal_Use::MqttHal_Use(MqttHal_UseKind kind) NO_THREAD_SAFETY_ANALYSIS
    : client(kind == MQTTHAL_USE_CLIENT) {
  hal.useGate.LockShared();
  // Only users of the client take part in the switching handshake: a
  // registry read goes on while the client is remade.
  if (client) hal.clientUsers++;
  ok = Running() && (!client || !hal.switching.load());
}

MqttHal_Use::~MqttHal_Use() NO_THREAD_SAFETY_ANALYSIS {
  if (client) hal.clientUsers--;
  hal.useGate.UnlockShared();
}

mosquitto *MqttHal_Client() { return hal.client.load(); }

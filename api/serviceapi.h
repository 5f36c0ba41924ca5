/*
 * serviceapi.h - the host's whole contract with the service library.
 *
 * The library keeps one MQTT connection to a broker, learns which agents on
 * the broker are services, keeps each service's latest capability text and
 * hands what the services send to one host callback.
 *
 * Conventions
 * - Results: 0 success, -1 failure; SV_Initialize also returns 1 when the
 *   library is already initialised.  No export throws.
 * - Diagnostics: the library (its exports and its network thread) prints
 *   short lines of its own, such as the broker address at the start and
 *   messages it rejects: by default on the process's standard output, and
 *   one line, "Unable to start loop: N", on standard error.  The "Log" key
 *   of section "Diagnostics" in the configuration file can send them
 *   elsewhere; see the README.  A host that keeps its standard output for
 *   data of its own redirects it or sets that key.
 * - Texts are single-byte and zero-terminated.  Every write into a host
 *   buffer is bounded by the size the host gives and always terminated.
 * - The broker address comes from the file that the environment variable
 *   DRAVINET_CONFIG names when it is set and not empty, else from
 *   "DravinetConfig.ini" in the process's working directory, read at each
 *   SV_Initialize (section "MQTT_Broker", keys "IP" and "Port"; defaults
 *   127.0.0.1 and 1883).  A named file that cannot be read gives the
 *   defaults; no other file is looked for.  Optional keys of the same
 *   section add a login, TLS and brokers to fall back on (README); a refused
 *   login or TLS handshake is no event, only a line.
 *
 * The callback
 * - It is called on the library's single network thread, never on a thread
 *   that called an export.  Calls never overlap and arrive in the order the
 *   library raises them.
 * - It must return quickly: while it runs no message is read and no
 *   keep-alive is sent, and a network thread blocked past the broker's
 *   keep-alive (60 s) loses the connection and with it every service.
 * - serviceName and data live only during the call; copy what you keep.
 *   data is never null ("" with dataLength 0 where there is no payload) and
 *   is followed by a zero byte that dataLength does not count.
 * - From inside the callback a host may call SV_GetServiceStatus,
 *   SV_GetVersion, SV_Query_Service, SV_GetCapability, SV_AutoReportStart,
 *   SV_AutoReportStop, SV_Action and SV_Uninitialize.  SV_Uninitialize from
 *   inside the callback returns 0 at once and no further callback is made;
 *   the network thread is wound down in the background once the callback
 *   has returned.  A later SV_Uninitialize or SV_Initialize from a host
 *   thread waits for that wind-down to end (SV_Uninitialize then returns
 *   -1: nothing is initialised), so "call SV_Uninitialize before unloading"
 *   holds in that case too.  SV_Initialize from inside the callback of an
 *   instance being stopped returns -1.
 * - During the callback for a broker event (0 or 1), SV_GetServiceStatus
 *   still reports the status from before the event.
 * - On the loss of the broker connection every known service goes first:
 *   one event 3 each, then event 0.  SV_GetServiceStatus reads 2
 *   (SV_STATUS_CONNECTED) while they arrive, until event 0's callback has
 *   returned.
 *
 * Threads
 * - Every export may be called from any host thread.  SV_Initialize and
 *   SV_Uninitialize must not overlap each other; an export racing with
 *   SV_Uninitialize completes or returns -1, it never touches freed state.
 * - SV_Initialize and SV_Uninitialize may wait: the start resolves the
 *   broker's host name and makes the first connect attempt, which can take
 *   as long as the operating system gives a connect to an unreachable host.
 *   Later attempts never hold up the stop: it returns within about a second
 *   whatever the broker does (it lets the library's DISCONNECT out first),
 *   unless the broker's host name is being looked up at that moment.
 * - Call SV_Uninitialize before unloading the library.
 *
 * Services and their names
 * - A service is an agent's devID announcing a name ("hostname").  A name
 *   has at most 31 bytes: a longer one is cut to 31, before any UTF-8
 *   sequence the cut would split.
 * - A name belongs to one devID at a time.  When another devID announces a
 *   name already registered, the name moves to it without an event (the
 *   name stays listed) and the first devID is no longer registered: its
 *   messages raise nothing, its next heartbeat is answered with a reconnect
 *   request and it may announce itself again.  So an agent restarted under
 *   a new devID takes over its name, and two live agents with one name take
 *   turns.  Event 3 comes only when a name leaves the list; after it, no
 *   event for that name comes before a new event 2.
 * - Optional keys of "MQTT_Broker": MaxMessageSize (bytes, default 4194304,
 *   0 for no bound): a longer message is dropped, except a will.
 *   HeartbeatTimeout (seconds, default 0 = off): a service whose devID sent
 *   nothing for longer is ended with event 3.  MaxServices (default 0 = no
 *   bound): an announcement that would register more services is refused.
 *   MaxCapabilityBytes (default 0 = no bound): a capability that would take
 *   the sum of those kept past it is refused (the service keeps its
 *   previous one, without an event).
 *
 * Capabilities
 * - The library keeps a service's capability text whole.  SV_GetCapability
 *   copies it only when it fits, so a buffer must be longer than the
 *   dataLength of the latest event 2 or 4 for that service (and at least
 *   101 bytes); -1 can mean "buffer too small".
 */
#ifndef SERVICEAPI_H
#define SERVICEAPI_H

#ifdef __cplusplus
extern "C" {
#endif

/* The version this header declares, as SV_GetVersion writes it:
 * "v" MAJOR "." MINOR "." PATCH. */
#define SV_VERSION_MAJOR 1
#define SV_VERSION_MINOR 0
#define SV_VERSION_PATCH 3

/* Calling convention of the exports and of the host callback. */
#if defined(_WIN32) && !defined(_WIN64)
#define SV_CALL __stdcall
#else
#define SV_CALL
#endif

/* Linkage of the exports. */
#if defined(_WIN32)
#if defined(SERVICEAPI_BUILD)
#define SV_API __declspec(dllexport)
#else
#define SV_API __declspec(dllimport)
#endif
#elif defined(SERVICEAPI_BUILD)
#define SV_API __attribute__((visibility("default")))
#else
#define SV_API
#endif

/* Host event codes. */
#define SV_EVT_BROKER_DISCONNECTED  0 /* serviceName "ServiceSystem", data "" */
#define SV_EVT_BROKER_CONNECTED     1 /* serviceName "ServiceSystem", data "" */
#define SV_EVT_SERVICE_CONNECTED    2 /* first capability: data is the message */
#define SV_EVT_SERVICE_DISCONNECTED 3 /* the service went away; data "" */
#define SV_EVT_CAPABILITY           4 /* a later capability: data is the message */
#define SV_EVT_AUTOREPORT           5 /* auto-report data: data is the message */
#define SV_EVT_ACTION_RESULT        6 /* reply to a request: data is the message */
#define SV_EVT_EVENT_NOTIFY         7 /* an event of the service: data is the message */

/* Connection status, as SV_GetServiceStatus reports it. */
#define SV_STATUS_UNINITIALIZED 0
#define SV_STATUS_CONNECTING    1
#define SV_STATUS_CONNECTED     2
#define SV_STATUS_DISCONNECTED  3

/* The host's callback; its result is not used by the library. */
typedef int (SV_CALL *ServiceEventCallback)(int event, const char *serviceName,
                                            const char *data, int dataLength,
                                            void *userData);

/* Starts the library: 0 started (also when the broker is not reachable yet;
 * the library keeps trying), 1 already initialised (nothing changes),
 * -1 failed.  A null callback is accepted: no callback is made. */
SV_API int SV_CALL SV_Initialize(ServiceEventCallback callback, void *userData);

/* Stops the library: 0 stopped, -1 not initialised.  No callback runs or
 * starts after it returns.  From a host thread it waits for a callback that
 * is running to return, so a host must not call it while holding a lock
 * that its callback takes: the two would wait for each other for ever. */
SV_API int SV_CALL SV_Uninitialize(void);

/* One of the SV_STATUS_ values. */
SV_API int SV_CALL SV_GetServiceStatus(void);

/* Writes the version text "v1.0.3", cut to size - 1 characters; returns 0. */
SV_API int SV_CALL SV_GetVersion(char *buffer, int size);

/* Writes the service list {"Service":{"e":[{"n":"name"},...]} }, with a
 * single blank between the brackets when there is none, cut to size - 1
 * characters.  0 written, -1 for a null buffer or a size below 1. */
SV_API int SV_CALL SV_Query_Service(char *buffer, int size);

/* Copies a ready service's capability text with its terminator: 0 copied,
 * -1 otherwise (unknown or not ready, length of 100 or less, text does not
 * fit, not initialised).  The buffer is untouched on -1.  The text is kept
 * whole, so length must be more than the dataLength of the service's latest
 * event 2 or 4 (its text and the terminator); a host that keeps the largest
 * dataLength it saw has a size that always fits. */
SV_API int SV_CALL SV_GetCapability(const char *serviceName, char *buffer,
                                    unsigned int length);

/* Publish the host's request text unchanged to the named service: 0 handed
 * to the connection, -1 otherwise (unknown name, null argument, length 0 for
 * the two auto-report requests, publish failed, not initialised).  The
 * request's own text length is published; length is only checked.
 * request must end in a zero byte: length is no bound, the text is read up
 * to its terminator however long it is, and a buffer without one is read
 * past its end. */
SV_API int SV_CALL SV_AutoReportStart(const char *serviceName,
                                      const char *request, int length);
SV_API int SV_CALL SV_AutoReportStop(const char *serviceName,
                                     const char *request, int length);
SV_API int SV_CALL SV_Action(const char *serviceName, const char *request,
                             int length);

/* The exports as pointer types, for a host that loads the library at run
 * time (LoadLibrary and GetProcAddress, dlopen and dlsym).  They carry
 * SV_CALL, so on 32-bit Windows a pointer declared without it does not
 * convert silently.  From GetProcAddress, convert through a plain function
 * pointer type, which -Wcast-function-type accepts:
 *   SV_Initialize_fn init =
 *       (SV_Initialize_fn)(void (*)(void))GetProcAddress(dll, "SV_Initialize");
 */
typedef int (SV_CALL *SV_Initialize_fn)(ServiceEventCallback callback, void *userData);
typedef int (SV_CALL *SV_Uninitialize_fn)(void);
typedef int (SV_CALL *SV_GetServiceStatus_fn)(void);
typedef int (SV_CALL *SV_GetVersion_fn)(char *buffer, int size);
typedef int (SV_CALL *SV_Query_Service_fn)(char *buffer, int size);
typedef int (SV_CALL *SV_GetCapability_fn)(const char *serviceName, char *buffer,
                                           unsigned int length);
typedef int (SV_CALL *SV_AutoReportStart_fn)(const char *serviceName, const char *request,
                                             int length);
typedef int (SV_CALL *SV_AutoReportStop_fn)(const char *serviceName, const char *request,
                                            int length);
typedef int (SV_CALL *SV_Action_fn)(const char *serviceName, const char *request, int length);

#ifdef __cplusplus
}
#endif

#endif /* SERVICEAPI_H */

// The service registry: one record per service, found by devID
// (DeviceTable) or by name (NameTable), all under RegistryMutex.  A name
// belongs to one devID at a time.
#ifndef CORE_SRC_SERVICE_REGISTRY_H
#define CORE_SRC_SERVICE_REGISTRY_H

#include <cstddef>
#include <cstdint>

#include "core/hashtable/hashtable.h"
#include "core/src/agent_protocol.h"
#include "core/src/registry_mutex.h"

struct RegistryTable;

#define SERVICE_ANNOUNCED 1
#define SERVICE_READY 2

struct ServiceRecord {
  char ServiceName[SERVICE_NAME_SIZE];
  char devID[DEVID_SIZE];
  char *capability;  // the latest capability message, kept whole; null until one
  size_t capabilityLength;  // its length, counted in the registry's sum
  int64_t heartbeatTime;
  int status;  // SERVICE_ANNOUNCED or SERVICE_READY
  int64_t lastHeardMs;  // RegistryNowMs() of the devID's last message
  // This host's capability requests with a spread (capability_requests.cc):
  // the ticket of the one waiting (0: none), when the last went out (0: never).
  uint64_t requestTicket;
  int64_t lastRequestMs;
};

// Creates RegistryMutex, NameTable and DeviceTable: 0, or -1 with nothing left.
// No bounds until RegistrySetBounds.
int RegistryCreate();
// Frees every record and devID copy, the tables and the mutex.  The caller
// guarantees no other thread uses the registry any more.
void RegistryDestroy();
bool RegistryExists();

// RegistryMutex, recursive for its owner.
void RegistryLock() ACQUIRE(RegistryMutex);
void RegistryUnlock() RELEASE(RegistryMutex);
// True when the calling thread holds RegistryMutex.
bool RegistryHeldByCaller();
struct SCOPED_CAPABILITY RegistryHold {
  RegistryHold() ACQUIRE(RegistryMutex) { RegistryLock(); }
  ~RegistryHold() RELEASE() { RegistryUnlock(); }
  RegistryHold(const RegistryHold &) = delete;
  RegistryHold &operator=(const RegistryHold &) = delete;
};

// A steady clock in milliseconds, for the last-heard times.
int64_t RegistryNowMs();

// What outsiders can make the registry keep ("MaxServices",
// "MaxCapabilityBytes"); 0 for no bound.  Set at a start, before the
// network thread runs.
struct RegistryBounds {
  int maxServices;         // registered services
  int maxCapabilityBytes;  // sum of the stored capabilities' lengths
};
void RegistrySetBounds(RegistryBounds bounds);
RegistryBounds RegistryGetBounds();

// The result of a change that a bound refused: the registry is unchanged.
#define SERVICE_REFUSED (-2)

// The name an announcement took from the list (the empty name is a name).
struct ClearedName {
  bool cleared;
  char name[SERVICE_NAME_SIZE];
};

// Registers a fresh SERVICE_ANNOUNCED record under devID and serviceName,
// replacing one under devID.  When this devID was registered under another
// name that still maps to it, that name is cleared and reported in *cleared
// (may be null).  When serviceName is registered to another devID, that
// devID's registration ends and the devID is written to formerDevID (a
// DEVID_SIZE buffer, may be null; emptied when no other devID held it).
// One hold of RegistryMutex.  0 done; -1 for a null argument or a failed
// allocation, SERVICE_REFUSED when it would register more services than
// MaxServices (registry unchanged either way).  A devID already registered
// is never refused, nor one that takes over a name, since the devID that
// held it goes.
int AddService(const char *devID, const char *serviceName, ClearedName *cleared,
               char *formerDevID = nullptr);
// Removes the record under devID, and the name if it maps to devID: 0, or -1
// for a null argument.
int RemoveService(const char *devID, const char *serviceName);
// Removes the service registered under devID if it was last heard before
// heardBeforeMs (INT64_MAX: whenever), copying its name into serviceName
// (SERVICE_NAME_SIZE bytes) first: true removed, false not registered or
// heard since.  One hold.
bool RemoveServiceHeardBefore(const char *devID, int64_t heardBeforeMs, char *serviceName);

// Records.  The caller holds RegistryMutex, checked in every build whenever
// a record is returned, and uses the record only while it keeps holding.
ServiceRecord *GetServiceByDevID(const char *devID);
ServiceRecord *GetServiceByName(const char *serviceName);

// Copies into SERVICE_NAME_SIZE / DEVID_SIZE buffers; empty when unknown.
void GetServiceNameByDevID(const char *devID, char *serviceName);
void GetDevIDByServiceName(const char *serviceName, char *devID);

// 1 when registered and SERVICE_READY, else 0.
int IsServiceReady(const char *devID);
// Keeps text whole as the capability: 1 stored, 0 not registered (or out of
// memory, or past MaxCapabilityBytes: the old capability stays).
int SetServiceCapability(const char *devID, const char *text);
// Stamps the heartbeat time: 1 registered, 0 not.
int UpdateServiceHeartbeat(const char *devID);

// The dispatcher's steps, each in one hold; each notes that the devID was
// heard from when it is registered.
// The record's status (0 when not registered); the name is copied into
// serviceName (SERVICE_NAME_SIZE bytes, may be null), empty when unknown.
int HeardFromService(const char *devID, char *serviceName);
// A heartbeat: stamps the heartbeat time; the status, 0 when not registered.
int HeartbeatFromService(const char *devID);
// A capability: stores text, makes the service ready and copies its name;
// the status it had before (0: not registered, nothing stored), or
// SERVICE_REFUSED when the sum of the stored capabilities, this one in
// place of the service's old one, would pass MaxCapabilityBytes: the
// service stays as it was, though heard from.
int StoreServiceCapability(const char *devID, const char *text, char *serviceName);

// This host's capability requests with a spread, each in one hold.
// Marks a request waiting under ticket (not 0) for devID: 1 marked; 0 one
// is waiting already; -1 not registered.
int MarkCapabilityRequestWaiting(const char *devID, uint64_t ticket);
// The request waiting under ticket came due: true when it is to go out
// (devID still waits under that ticket and is SERVICE_ANNOUNCED), and then
// nowMs is noted as its time; the mark goes either way.
bool TakeCapabilityRequest(const char *devID, uint64_t ticket, int64_t nowMs);
// A repeat: true when devID is SERVICE_ANNOUNCED, no request waits, and the
// last went out at least paceMs before nowMs (or never); nowMs is then noted.
bool PaceCapabilityRequest(const char *devID, int64_t nowMs, int64_t paceMs);

// Calls visit with the devID of every registered service last heard before
// heardBeforeMs (INT64_MAX: every one), in DeviceTable walk order, while
// holding RegistryMutex; visit must not call back into the registry's
// changing operations.
typedef void (*RegistryDevIDVisitor)(const char *devID, void *context);
void ForEachServiceDevID(int64_t heardBeforeMs, RegistryDevIDVisitor visit, void *context);

// Writes the registered names as {"n":"<name>"} entries joined by commas,
// names JSON-escaped, whole entries only and terminated within length bytes.
// " " when no name is registered.  Returns the length of the text written.
int GetServiceList(char *buffer, size_t length);
// The bytes GetServiceList needs to list every registered name.
size_t ServiceListSize();

// Frees every present value of the table (null is ignored) with freeValue,
// which knows what the table holds.  The caller holds RegistryMutex.
void FreeTableValues(HashTable *table, ArrayVisitor freeValue) REQUIRES(RegistryMutex);

// Entries of DeviceTable and NameTable, removed ones included, for checks
// of the tables' growth.
size_t RegistryDeviceEntries();
size_t RegistryNameEntries();
// Registered services, and the sum of their stored capabilities' lengths.
size_t RegistryServiceCount();
size_t RegistryCapabilityBytes();

// Walks both tables and their indexes and stops the process (a check, in
// every build) at the first disagreement: besides each table's own (see
// RegistryTableCheck), a name that maps to a devID with no record or with
// a record of another name, a record whose name does not map back to its
// devID, a record that is not stored under its own devID.  One hold.
void RegistryCheck();

// For the tests of RegistryCheck only: the tables, to put them out of step
// on purpose.
RegistryTable *RegistryNamesForTest() REQUIRES(RegistryMutex);
RegistryTable *RegistryDevicesForTest() REQUIRES(RegistryMutex);

#endif  // CORE_SRC_SERVICE_REGISTRY_H

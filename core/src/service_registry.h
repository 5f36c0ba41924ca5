// The service registry: one record per service, found by devID
// (DeviceTable) or by name (NameTable), all under RegistryMutex.
#ifndef CORE_SRC_SERVICE_REGISTRY_H
#define CORE_SRC_SERVICE_REGISTRY_H

#include <cstddef>
#include <cstdint>

#include "core/hashtable/hashtable.h"
#include "core/src/agent_protocol.h"

#define SERVICE_ANNOUNCED 1
#define SERVICE_READY 2

struct ServiceRecord {
  char ServiceName[SERVICE_NAME_SIZE];
  char devID[DEVID_SIZE];
  char *capability;  // the latest capability message, kept whole; null until one
  int64_t heartbeatTime;
  int status;  // SERVICE_ANNOUNCED or SERVICE_READY
};

// Creates RegistryMutex, NameTable and DeviceTable: 0, or -1 with nothing left.
int RegistryCreate();
// Frees every record and devID copy, the tables and the mutex.  The caller
// guarantees no other thread uses the registry any more.
void RegistryDestroy();
bool RegistryExists();

// RegistryMutex, recursive for its owner.
void RegistryLock();
void RegistryUnlock();
struct RegistryHold {
  RegistryHold() { RegistryLock(); }
  ~RegistryHold() { RegistryUnlock(); }
  RegistryHold(const RegistryHold &) = delete;
  RegistryHold &operator=(const RegistryHold &) = delete;
};

// The device table for walks; only while RegistryMutex is held.
HashTable *RegistryDeviceTable();

// The name an announcement took from the list (the empty name is a name).
struct ClearedName {
  bool cleared;
  char name[SERVICE_NAME_SIZE];
};

// Registers a fresh SERVICE_ANNOUNCED record under devID and serviceName,
// replacing one under devID.  When this devID was registered under another
// name that still maps to it, that name is cleared and reported in *cleared
// (may be null).  0 done; -1 for a null argument or a failed allocation
// (registry unchanged).
int AddService(const char *devID, const char *serviceName, ClearedName *cleared);
// Removes the record under devID, and the name if it maps to devID: 0, or -1
// for a null argument.
int RemoveService(const char *devID, const char *serviceName);

// Records; valid only while the caller holds RegistryMutex.
ServiceRecord *GetServiceByDevID(const char *devID);
ServiceRecord *GetServiceByName(const char *serviceName);

// Copies into SERVICE_NAME_SIZE / DEVID_SIZE buffers; empty when unknown.
void GetServiceNameByDevID(const char *devID, char *serviceName);
void GetDevIDByServiceName(const char *serviceName, char *devID);

// 1 when registered and SERVICE_READY, else 0.
int IsServiceReady(const char *devID);
// Keeps text whole as the capability: 1 stored, 0 not registered (or out of
// memory: the old capability stays).
int SetServiceCapability(const char *devID, const char *text);
// Stamps the heartbeat time: 1 registered, 0 not.
int UpdateServiceHeartbeat(const char *devID);

// Writes the registered names as {"n":"<name>"} entries joined by commas,
// names JSON-escaped, whole entries only and terminated within length bytes.
// " " when no name is registered.  Returns the length of the text written.
int GetServiceList(char *buffer, size_t length);

// Frees every present value of the table (null is ignored).  The caller
// holds RegistryMutex.
void FreeTableValues(HashTable *table);

#endif  // CORE_SRC_SERVICE_REGISTRY_H

// The service registry.  Every table access and every record field is used
// under RegistryMutex; records and devID copies come from malloc and belong
// to the registry, never to the tables.  Each table keeps an index beside
// it (registry_table.h), changed in the same hold.
#include "core/src/service_registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/hashtable/check.h"
#include "core/src/diagnostics.h"
#include "core/src/registry_table.h"
#include "platform/platform.h"

namespace {

#define REGISTRY_SOURCE "core/src/service_registry"

// Created and destroyed by the MQTT layer's start and stop; the handles are
// written only then, with no other thread using the registry.  Plain
// pointers: zero at load, nothing to destroy at exit or at an unload.
struct RegistryState {
  RegistryTable *names PT_GUARDED_BY(RegistryMutex);    // NameTable: name -> malloc'd devID copy
  RegistryTable *devices PT_GUARDED_BY(RegistryMutex);  // DeviceTable: devID -> ServiceRecord
  RegistryBounds bounds GUARDED_BY(RegistryMutex);
  size_t capabilityBytes GUARDED_BY(RegistryMutex);  // sum of every record's capabilityLength
};
RegistryState registry;

#define REGISTRY_BUCKETS 128

void CopyCut(char *out, size_t size, const char *text) {
  std::snprintf(out, size, "%s", text);
}

// Every record leaves through here, so the sum stays the sum.
void FreeRecord(ServiceRecord *record) REQUIRES(RegistryMutex) {
  if (record == nullptr) return;
  registry.capabilityBytes -= record->capabilityLength;
  std::free(record->capability);
  std::free(record);
}

int FreeDeviceValue(void *value) REQUIRES(RegistryMutex) {
  FreeRecord(static_cast<ServiceRecord *>(value));
  return 0;
}

int FreeNameValue(void *value) {
  std::free(value);
  return 0;
}

ServiceRecord *FindRecord(const char *devID) REQUIRES(RegistryMutex) {
  if (devID == nullptr) return nullptr;
  return static_cast<ServiceRecord *>(RegistryTableGet(registry.devices, devID));
}

char *FindDevIDCopy(const char *serviceName) REQUIRES(RegistryMutex) {
  if (serviceName == nullptr) return nullptr;
  return static_cast<char *>(RegistryTableGet(registry.names, serviceName));
}

// A record pointer leaves the registry only into a hold of RegistryMutex:
// the caller's, read before the lookup takes its own.
ServiceRecord *Handed(ServiceRecord *record, bool callerHolds) {
  if (record != nullptr) CORE_CHECK_AS(callerHolds, "RegistryHeldByCaller()", REGISTRY_SOURCE);
  return record;
}

// Takes the record under devID and its name out of both tables and frees
// them.  The name goes only if it maps to this devID.
void Unregister(const char *devID, const char *serviceName) REQUIRES(RegistryMutex) {
  ServiceRecord *record = FindRecord(devID);
  char *copy = FindDevIDCopy(serviceName);
  // Compare before devID, which may be the record's own field, is freed.
  bool nameIsOurs = copy != nullptr && std::strcmp(copy, devID) == 0;
  if (record != nullptr) {
    RegistryTableSet(registry.devices, devID, nullptr);
    FreeRecord(record);
  }
  if (nameIsOurs) {
    RegistryTableSet(registry.names, serviceName, nullptr);
    std::free(copy);
  }
}

}  // namespace

RecursiveMutex RegistryMutex;

int RegistryCreate() {
  registry.names = new (std::nothrow) RegistryTable();
  registry.devices = new (std::nothrow) RegistryTable();
  if (registry.names == nullptr || registry.devices == nullptr || !RegistryMutex.Create()) {
    delete registry.names;
    delete registry.devices;
    RegistryMutex.Close();
    registry = RegistryState();
    return -1;
  }
  RegistryHold hold;
  RegistryTableCreate(registry.names, REGISTRY_BUCKETS);
  RegistryTableCreate(registry.devices, REGISTRY_BUCKETS);
  return 0;
}

void RegistryDestroy() {
  if (!RegistryMutex.Exists()) return;
  RegistryMutex.Lock();
  FreeTableValues(registry.names->table, FreeNameValue);
  FreeTableValues(registry.devices->table, FreeDeviceValue);
  RegistryTableDestroy(registry.names);
  RegistryTableDestroy(registry.devices);
  RegistryMutex.Unlock();
  delete registry.names;
  delete registry.devices;
  RegistryMutex.Close();
  registry = RegistryState();
}

bool RegistryExists() { return RegistryMutex.Exists(); }

void RegistrySetBounds(RegistryBounds bounds) {
  RegistryHold hold;
  registry.bounds = bounds;
}

RegistryBounds RegistryGetBounds() {
  RegistryHold hold;
  return registry.bounds;
}

void RegistryLock() { RegistryMutex.Lock(); }
void RegistryUnlock() { RegistryMutex.Unlock(); }
bool RegistryHeldByCaller() { return RegistryMutex.HeldByCaller(); }

int64_t RegistryNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FreeTableValues(HashTable *table, ArrayVisitor freeValue) {
  if (table == nullptr) return;
  HashTableForEachValue(table, freeValue);
}

int AddService(const char *devID, const char *serviceName, ClearedName *cleared,
               char *formerDevID) {
  if (cleared != nullptr) *cleared = ClearedName();
  if (formerDevID != nullptr) formerDevID[0] = '\0';
  if (devID == nullptr || serviceName == nullptr) return -1;
  size_t devIDLength = std::strlen(devID);
  ServiceRecord *record = static_cast<ServiceRecord *>(std::calloc(1, sizeof(ServiceRecord)));
  char *devIDCopy = static_cast<char *>(std::calloc(devIDLength + 1, 1));
  if (record == nullptr || devIDCopy == nullptr) {
    // No line end, as it always was: the text runs into the next line,
    // which is never one that says anything about the broker.
    DiagnosticPrint("%s", DiagnosticText(devID).c_str());
    std::free(record);
    std::free(devIDCopy);
    return -1;
  }
  std::memcpy(devIDCopy, devID, devIDLength);
  CopyCut(record->ServiceName, sizeof record->ServiceName, serviceName);
  CopyCut(record->devID, sizeof record->devID, devID);
  record->status = SERVICE_ANNOUNCED;
  record->lastHeardMs = RegistryNowMs();

  // Both tables change in one hold, so no reader sees a half-made service.
  RegistryHold hold;
  ServiceRecord *old = FindRecord(devID);
  if (old == nullptr && registry.bounds.maxServices > 0 &&
      registry.devices->live >= static_cast<size_t>(registry.bounds.maxServices)) {
    // One service more, unless this takes over a name whose devID goes.
    const char *holder = FindDevIDCopy(record->ServiceName);
    const ServiceRecord *former = FindRecord(holder);
    if (former == nullptr || std::strcmp(former->ServiceName, record->ServiceName) != 0) {
      std::free(record);
      std::free(devIDCopy);
      return SERVICE_REFUSED;
    }
  }
  if (old != nullptr) {
    // This host's requests to the devID outlive its announcements.
    record->requestTicket = old->requestTicket;
    record->lastRequestMs = old->lastRequestMs;
  }
  if (old != nullptr && std::strcmp(old->ServiceName, record->ServiceName) != 0) {
    // Keep name and devID paired: the old name goes if it still maps here.
    char *oldDevID = FindDevIDCopy(old->ServiceName);
    if (oldDevID != nullptr && std::strcmp(oldDevID, devID) == 0) {
      RegistryTableSet(registry.names, old->ServiceName, nullptr);
      std::free(oldDevID);
      if (cleared != nullptr) {
        cleared->cleared = true;
        CopyCut(cleared->name, sizeof cleared->name, old->ServiceName);
      }
    }
  }
  char *holder = FindDevIDCopy(record->ServiceName);
  if (holder != nullptr && std::strcmp(holder, devID) != 0) {
    // The name moves: the devID that held it is no longer registered.
    ServiceRecord *former = FindRecord(holder);
    if (former != nullptr && std::strcmp(former->ServiceName, record->ServiceName) == 0) {
      RegistryTableSet(registry.devices, holder, nullptr);
      FreeRecord(former);
    }
    if (formerDevID != nullptr) CopyCut(formerDevID, DEVID_SIZE, holder);
  }
  RegistryTableSet(registry.devices, devID, record);
  FreeRecord(old);
  RegistryTableSet(registry.names, record->ServiceName, devIDCopy);
  std::free(holder);
  return 0;
}

int RemoveService(const char *devID, const char *serviceName) {
  if (devID == nullptr || serviceName == nullptr) return -1;
  RegistryHold hold;
  Unregister(devID, serviceName);
  return 0;
}

bool RemoveServiceHeardBefore(const char *devID, int64_t heardBeforeMs, char *serviceName) {
  serviceName[0] = '\0';
  RegistryHold hold;
  ServiceRecord *record = FindRecord(devID);
  if (record == nullptr || record->lastHeardMs >= heardBeforeMs) return false;
  CopyCut(serviceName, SERVICE_NAME_SIZE, record->ServiceName);
  Unregister(devID, serviceName);
  return true;
}

ServiceRecord *GetServiceByDevID(const char *devID) {
  if (devID == nullptr) return nullptr;
  bool callerHolds = RegistryHeldByCaller();
  RegistryHold hold;
  return Handed(FindRecord(devID), callerHolds);
}

ServiceRecord *GetServiceByName(const char *serviceName) {
  if (serviceName == nullptr) return nullptr;
  bool callerHolds = RegistryHeldByCaller();
  RegistryHold hold;
  return Handed(FindRecord(FindDevIDCopy(serviceName)), callerHolds);
}

void GetServiceNameByDevID(const char *devID, char *serviceName) {
  serviceName[0] = '\0';
  RegistryHold hold;
  ServiceRecord *record = FindRecord(devID);
  if (record != nullptr) CopyCut(serviceName, SERVICE_NAME_SIZE, record->ServiceName);
}

void GetDevIDByServiceName(const char *serviceName, char *devID) {
  devID[0] = '\0';
  if (serviceName == nullptr) return;
  RegistryHold hold;
  const char *copy = FindDevIDCopy(serviceName);
  if (copy != nullptr) CopyCut(devID, DEVID_SIZE, copy);
}

int IsServiceReady(const char *devID) {
  RegistryHold hold;
  ServiceRecord *record = FindRecord(devID);
  return record != nullptr && record->status == SERVICE_READY ? 1 : 0;
}

enum KeepResult { KEPT, KEEP_REFUSED, KEEP_NO_MEMORY };

// Replaces the record's capability with a copy of text, unless the sum of
// the stored ones, this one in place of the record's old one, would pass
// MaxCapabilityBytes.  The old one stays when it is not replaced.
static KeepResult KeepCapability(ServiceRecord *record, const char *text)
    REQUIRES(RegistryMutex) {
  size_t length = std::strlen(text);
  size_t bound = static_cast<size_t>(registry.bounds.maxCapabilityBytes);
  // The sum always holds the old one, so it cannot go below zero.
  if (bound > 0 && registry.capabilityBytes - record->capabilityLength + length > bound)
    return KEEP_REFUSED;
  char *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy == nullptr) return KEEP_NO_MEMORY;
  std::memcpy(copy, text, length + 1);
  std::free(record->capability);
  registry.capabilityBytes = registry.capabilityBytes - record->capabilityLength + length;
  record->capability = copy;
  record->capabilityLength = length;
  return KEPT;
}

int SetServiceCapability(const char *devID, const char *text) {
  if (text == nullptr) return 0;
  RegistryHold hold;
  ServiceRecord *record = FindRecord(devID);
  if (record == nullptr) return 0;
  return KeepCapability(record, text) == KEPT ? 1 : 0;
}

int UpdateServiceHeartbeat(const char *devID) {
  return HeartbeatFromService(devID) != 0 ? 1 : 0;
}

int HeardFromService(const char *devID, char *serviceName) {
  if (serviceName != nullptr) serviceName[0] = '\0';
  RegistryHold hold;
  ServiceRecord *record = FindRecord(devID);
  if (record == nullptr) return 0;
  record->lastHeardMs = RegistryNowMs();
  if (serviceName != nullptr) CopyCut(serviceName, SERVICE_NAME_SIZE, record->ServiceName);
  return record->status;
}

int HeartbeatFromService(const char *devID) {
  RegistryHold hold;
  ServiceRecord *record = FindRecord(devID);
  if (record == nullptr) return 0;
  record->heartbeatTime = PlatformTimeSeconds();
  record->lastHeardMs = RegistryNowMs();
  return record->status;
}

int StoreServiceCapability(const char *devID, const char *text, char *serviceName) {
  serviceName[0] = '\0';
  RegistryHold hold;
  ServiceRecord *record = FindRecord(devID);
  if (record == nullptr || text == nullptr) return 0;
  record->lastHeardMs = RegistryNowMs();
  if (KeepCapability(record, text) == KEEP_REFUSED) return SERVICE_REFUSED;
  int before = record->status;
  record->status = SERVICE_READY;
  CopyCut(serviceName, SERVICE_NAME_SIZE, record->ServiceName);
  return before;
}

int MarkCapabilityRequestWaiting(const char *devID, uint64_t ticket) {
  RegistryHold hold;
  ServiceRecord *record = FindRecord(devID);
  if (record == nullptr) return -1;
  if (record->requestTicket != 0) return 0;
  record->requestTicket = ticket;
  return 1;
}

bool TakeCapabilityRequest(const char *devID, uint64_t ticket, int64_t nowMs) {
  RegistryHold hold;
  ServiceRecord *record = FindRecord(devID);
  if (record == nullptr || record->requestTicket != ticket) return false;
  record->requestTicket = 0;
  if (record->status != SERVICE_ANNOUNCED) return false;
  record->lastRequestMs = nowMs;
  return true;
}

bool PaceCapabilityRequest(const char *devID, int64_t nowMs, int64_t paceMs) {
  RegistryHold hold;
  ServiceRecord *record = FindRecord(devID);
  if (record == nullptr || record->status != SERVICE_ANNOUNCED || record->requestTicket != 0)
    return false;
  if (record->lastRequestMs != 0 && nowMs - record->lastRequestMs < paceMs) return false;
  record->lastRequestMs = nowMs;
  return true;
}

namespace {

struct DevIDWalk {
  int64_t heardBeforeMs;
  RegistryDevIDVisitor visit;
  void *context;
};

int VisitHeardBefore(const char *, void *value, void *context) {
  const DevIDWalk *walk = static_cast<const DevIDWalk *>(context);
  const ServiceRecord *record = static_cast<const ServiceRecord *>(value);
  if (record != nullptr && record->lastHeardMs < walk->heardBeforeMs)
    walk->visit(record->devID, walk->context);
  return 0;
}

}  // namespace

void ForEachServiceDevID(int64_t heardBeforeMs, RegistryDevIDVisitor visit, void *context) {
  DevIDWalk walk = {heardBeforeMs, visit, context};
  RegistryHold hold;
  HashTableForEach(registry.devices->table, VisitHeardBefore, &walk);
}

size_t RegistryDeviceEntries() {
  RegistryHold hold;
  return RegistryTableIndexed(registry.devices);
}

size_t RegistryNameEntries() {
  RegistryHold hold;
  return RegistryTableIndexed(registry.names);
}

size_t RegistryServiceCount() {
  RegistryHold hold;
  return registry.devices->live;
}

size_t RegistryCapabilityBytes() {
  RegistryHold hold;
  return registry.capabilityBytes;
}

namespace {

// names[n] == d exactly when devices[d]'s name is n: each walk checks one
// direction.  Called back from RegistryTableCheck, which requires
// RegistryMutex; the analysis does not follow a hold into a callback.
void CheckName(const char *name, void *value, void *) NO_THREAD_SAFETY_ANALYSIS {
  const char *devID = static_cast<const char *>(value);
  const ServiceRecord *record = FindRecord(devID);
  CORE_CHECK_AS(record != nullptr, "every name maps to a devID with a record", REGISTRY_SOURCE);
  CORE_CHECK_AS(std::strcmp(record->ServiceName, name) == 0,
                "every name maps to a devID whose record has that name", REGISTRY_SOURCE);
}

// context: the running sum of the records' capability lengths.
void CheckRecord(const char *devID, void *value, void *context) NO_THREAD_SAFETY_ANALYSIS {
  const ServiceRecord *record = static_cast<const ServiceRecord *>(value);
  *static_cast<size_t *>(context) += record->capabilityLength;
  CORE_CHECK_AS(std::strcmp(record->devID, devID) == 0,
                "every record stored under its own devID", REGISTRY_SOURCE);
  const char *owner = FindDevIDCopy(record->ServiceName);
  CORE_CHECK_AS(owner != nullptr && std::strcmp(owner, devID) == 0,
                "every record's name maps back to its devID", REGISTRY_SOURCE);
}

}  // namespace

void RegistryCheck() {
  RegistryHold hold;
  RegistryTableCheck(registry.names, CheckName, nullptr);
  size_t capabilityBytes = 0;
  RegistryTableCheck(registry.devices, CheckRecord, &capabilityBytes);
  CORE_CHECK_AS(capabilityBytes == registry.capabilityBytes,
                "the capability sum is the sum of the records' capabilities", REGISTRY_SOURCE);
}

RegistryTable *RegistryNamesForTest() { return registry.names; }
RegistryTable *RegistryDevicesForTest() { return registry.devices; }

// Writes name as a JSON string body into out (room for at most 6 bytes per
// input byte); returns the bytes written.
static size_t EscapeName(const char *name, char *out) {
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    if (*p == '"' || *p == '\\') {
      out[n++] = '\\';
      out[n++] = static_cast<char>(*p);
    } else if (*p < 0x20) {
      n += static_cast<size_t>(std::snprintf(out + n, 7, "\\u%04x", *p));
    } else {
      out[n++] = static_cast<char>(*p);
    }
  }
  return n;
}

// An entry: {"n":"<name>"} and the comma that joins it to the next; the
// last comma becomes the terminator.
#define LIST_ENTRY_SIZE (8 + KEY_ENTRY_KEY_SIZE * 6 + 2)

static int AddListedSize(const char *name, void *value, void *context) {
  char entry[LIST_ENTRY_SIZE];
  if (value != nullptr) *static_cast<size_t *>(context) += 9 + EscapeName(name, entry);
  return 0;
}

size_t ServiceListSize() {
  size_t total = 2;  // " " and its terminator when nothing is listed
  size_t used = 0;
  RegistryHold hold;
  HashTableForEach(registry.names->table, AddListedSize, &used);
  return used > total ? used : total;
}

namespace {

struct ListWalk {
  char *buffer;
  size_t length;
  size_t used;
  bool anyRegistered;
};

// Appends one whole entry, or ends the walk at the first that does not fit.
int ListName(const char *name, void *value, void *context) {
  if (value == nullptr) return 0;
  ListWalk *walk = static_cast<ListWalk *>(context);
  walk->anyRegistered = true;
  char entry[LIST_ENTRY_SIZE];
  std::memcpy(entry, "{\"n\":\"", 6);
  size_t n = 6 + EscapeName(name, entry + 6);
  std::memcpy(entry + n, "\"},", 3);
  n += 3;
  if (walk->used + n > walk->length) return 1;
  std::memcpy(walk->buffer + walk->used, entry, n);
  walk->used += n;
  return 0;
}

}  // namespace

int GetServiceList(char *buffer, size_t length) {
  if (buffer == nullptr || length == 0) return 0;
  if (length == 1) {
    buffer[0] = '\0';
    return 0;
  }
  ListWalk walk = {buffer, length, 0, false};
  RegistryHold hold;
  HashTableForEach(registry.names->table, ListName, &walk);
  size_t used = walk.used;
  if (used == 0) {
    if (walk.anyRegistered) {
      buffer[0] = '\0';
      return 0;
    }
    buffer[0] = ' ';
    buffer[1] = '\0';
    return 1;
  }
  buffer[used - 1] = '\0';
  return static_cast<int>(used - 1);
}

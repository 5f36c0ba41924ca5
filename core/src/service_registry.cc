// The service registry.  Every table access and every record field is used
// under RegistryMutex; records and devID copies come from malloc and belong
// to the registry, never to the tables.
#include "core/src/service_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/src/diagnostics.h"
#include "platform/platform.h"

namespace {

// Created and destroyed by the MQTT layer's start and stop; the handles are
// written only then, with no other thread using the registry.
struct RegistryState {
  PlatformMutex *RegistryMutex;
  HashTable *NameTable;    // name -> malloc'd devID copy
  HashTable *DeviceTable;  // devID -> ServiceRecord
};
RegistryState registry;

#define REGISTRY_BUCKETS 128

void CopyCut(char *out, size_t size, const char *text) {
  std::snprintf(out, size, "%s", text);
}

void FreeRecord(ServiceRecord *record) {
  if (record == NULL) return;
  std::free(record->capability);
  std::free(record);
}

int FreeDeviceValue(void *value) {
  FreeRecord(static_cast<ServiceRecord *>(value));
  return 0;
}

int FreeNameValue(void *value) {
  std::free(value);
  return 0;
}

}  // namespace

int RegistryCreate() {
  registry.RegistryMutex = PlatformMutexCreate();
  if (registry.RegistryMutex == NULL) return -1;
  registry.NameTable = HashTableCreate(REGISTRY_BUCKETS);
  registry.DeviceTable = HashTableCreate(REGISTRY_BUCKETS);
  return 0;
}

void RegistryDestroy() {
  if (registry.RegistryMutex == NULL) return;
  PlatformMutexLock(registry.RegistryMutex);
  FreeTableValues(registry.NameTable);
  FreeTableValues(registry.DeviceTable);
  PlatformMutexUnlock(registry.RegistryMutex);
  if (registry.NameTable != NULL) HashTableDestroy(registry.NameTable);
  if (registry.DeviceTable != NULL) HashTableDestroy(registry.DeviceTable);
  PlatformMutexClose(registry.RegistryMutex);
  registry = RegistryState();
}

bool RegistryExists() { return registry.RegistryMutex != NULL; }

void RegistryLock() { PlatformMutexLock(registry.RegistryMutex); }
void RegistryUnlock() { PlatformMutexUnlock(registry.RegistryMutex); }

HashTable *RegistryDeviceTable() { return registry.DeviceTable; }

void FreeTableValues(HashTable *table) {
  if (table == NULL) return;
  // The two tables hold different kinds of values.
  HashTableForEachValue(table,
                        table == registry.DeviceTable ? FreeDeviceValue : FreeNameValue);
}

int AddService(const char *devID, const char *serviceName, ClearedName *cleared) {
  if (cleared != NULL) *cleared = ClearedName();
  if (devID == NULL || serviceName == NULL) return -1;
  size_t devIDLength = std::strlen(devID);
  ServiceRecord *record = static_cast<ServiceRecord *>(std::calloc(1, sizeof(ServiceRecord)));
  char *devIDCopy = static_cast<char *>(std::calloc(devIDLength + 1, 1));
  if (record == NULL || devIDCopy == NULL) {
    DiagnosticPrint("%s", devID);
    std::free(record);
    std::free(devIDCopy);
    return -1;
  }
  std::memcpy(devIDCopy, devID, devIDLength);
  CopyCut(record->ServiceName, sizeof record->ServiceName, serviceName);
  CopyCut(record->devID, sizeof record->devID, devID);
  record->status = SERVICE_ANNOUNCED;

  // Both tables change in one hold, so no reader sees a half-made service.
  RegistryHold hold;
  ServiceRecord *old = static_cast<ServiceRecord *>(HashTableGet(registry.DeviceTable, devID));
  if (old != NULL && std::strcmp(old->ServiceName, record->ServiceName) != 0) {
    // Keep name and devID paired: the old name goes if it still maps here.
    char *oldDevID = static_cast<char *>(HashTableGet(registry.NameTable, old->ServiceName));
    if (oldDevID != NULL && std::strcmp(oldDevID, devID) == 0) {
      HashTableSet(registry.NameTable, old->ServiceName, NULL);
      std::free(oldDevID);
      if (cleared != NULL) {
        cleared->cleared = true;
        CopyCut(cleared->name, sizeof cleared->name, old->ServiceName);
      }
    }
  }
  HashTableSet(registry.DeviceTable, devID, record);
  FreeRecord(old);
  char *oldCopy = static_cast<char *>(HashTableGet(registry.NameTable, record->ServiceName));
  HashTableSet(registry.NameTable, record->ServiceName, devIDCopy);
  std::free(oldCopy);
  return 0;
}

int RemoveService(const char *devID, const char *serviceName) {
  if (devID == NULL || serviceName == NULL) return -1;
  RegistryHold hold;
  ServiceRecord *record = static_cast<ServiceRecord *>(HashTableGet(registry.DeviceTable, devID));
  char *copy = static_cast<char *>(HashTableGet(registry.NameTable, serviceName));
  // The name goes only if it maps to this devID; a name taken over by
  // another service stays with it.  Compare before devID may be freed.
  bool nameIsOurs = copy != NULL && std::strcmp(copy, devID) == 0;
  if (record != NULL) {
    HashTableSet(registry.DeviceTable, devID, NULL);
    FreeRecord(record);
  }
  if (nameIsOurs) {
    HashTableSet(registry.NameTable, serviceName, NULL);
    std::free(copy);
  }
  return 0;
}

ServiceRecord *GetServiceByDevID(const char *devID) {
  if (devID == NULL) return NULL;
  RegistryHold hold;
  return static_cast<ServiceRecord *>(HashTableGet(registry.DeviceTable, devID));
}

ServiceRecord *GetServiceByName(const char *serviceName) {
  if (serviceName == NULL) return NULL;
  RegistryHold hold;
  const char *devID = static_cast<const char *>(HashTableGet(registry.NameTable, serviceName));
  if (devID == NULL) return NULL;
  return static_cast<ServiceRecord *>(HashTableGet(registry.DeviceTable, devID));
}

void GetServiceNameByDevID(const char *devID, char *serviceName) {
  serviceName[0] = '\0';
  RegistryHold hold;
  ServiceRecord *record = GetServiceByDevID(devID);
  if (record != NULL) CopyCut(serviceName, SERVICE_NAME_SIZE, record->ServiceName);
}

void GetDevIDByServiceName(const char *serviceName, char *devID) {
  devID[0] = '\0';
  if (serviceName == NULL) return;
  RegistryHold hold;
  const char *copy = static_cast<const char *>(HashTableGet(registry.NameTable, serviceName));
  if (copy != NULL) CopyCut(devID, DEVID_SIZE, copy);
}

int IsServiceReady(const char *devID) {
  RegistryHold hold;
  ServiceRecord *record = GetServiceByDevID(devID);
  return record != NULL && record->status == SERVICE_READY ? 1 : 0;
}

int SetServiceCapability(const char *devID, const char *text) {
  if (text == NULL) return 0;
  RegistryHold hold;
  ServiceRecord *record = GetServiceByDevID(devID);
  if (record == NULL) return 0;
  size_t length = std::strlen(text);
  char *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy == NULL) return 0;
  std::memcpy(copy, text, length + 1);
  std::free(record->capability);
  record->capability = copy;
  return 1;
}

int UpdateServiceHeartbeat(const char *devID) {
  RegistryHold hold;
  ServiceRecord *record = GetServiceByDevID(devID);
  if (record == NULL) return 0;
  record->heartbeatTime = PlatformTimeSeconds();
  return 1;
}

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

int GetServiceList(char *buffer, size_t length) {
  if (buffer == NULL || length == 0) return 0;
  if (length == 1) {
    buffer[0] = '\0';
    return 0;
  }
  // An entry: {"n":"<name>"} and the comma that joins it to the next; the
  // last comma becomes the terminator.
  char entry[8 + KEY_ENTRY_KEY_SIZE * 6 + 2];
  size_t used = 0;
  bool anyRegistered = false;
  bool full = false;
  RegistryHold hold;
  HashTable *table = registry.NameTable;
  for (int b = 0; b < table->count && !full; b++) {
    Array *bucket = static_cast<Array *>(table->items[b]);
    for (int i = 0; i < bucket->count; i++) {
      KeyEntry *key = static_cast<KeyEntry *>(bucket->items[i]);
      if (key->value == NULL) continue;
      anyRegistered = true;
      std::memcpy(entry, "{\"n\":\"", 6);
      size_t n = 6 + EscapeName(key->key, entry + 6);
      std::memcpy(entry + n, "\"},", 3);
      n += 3;
      if (used + n > length) {
        full = true;
        break;
      }
      std::memcpy(buffer + used, entry, n);
      used += n;
    }
  }
  if (used == 0) {
    if (anyRegistered) {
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

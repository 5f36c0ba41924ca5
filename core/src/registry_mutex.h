// RegistryMutex: the service registry's one lock, recursive for its owner.
// service_registry.cc makes, takes and closes it; the registry table's
// functions require it, and no event is raised while the caller holds it.
#ifndef CORE_SRC_REGISTRY_MUTEX_H
#define CORE_SRC_REGISTRY_MUTEX_H

#include "platform/mutex.h"

extern RecursiveMutex RegistryMutex;

#endif  // CORE_SRC_REGISTRY_MUTEX_H

// The codes by which the MQTT layer reports to the API layer, and the
// callback that carries them.  2..7 are the host's own event codes.
#ifndef CORE_SRC_HAL_EVENTS_H
#define CORE_SRC_HAL_EVENTS_H

#include "api/serviceapi.h"

#define HAL_EVT_CONNECTED 0
#define HAL_EVT_DISCONNECTED 1

typedef int (*HalEventCallback)(int event, const char *serviceName,
                                const char *data, int dataLength,
                                void *context);

#endif  // CORE_SRC_HAL_EVENTS_H

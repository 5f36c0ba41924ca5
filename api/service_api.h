// The API layer's router, for tests: turns the MQTT layer's reports into
// calls of the host's callback.
#ifndef API_SERVICE_API_H
#define API_SERVICE_API_H

int ServiceAPI(int event, const char *serviceName, const char *data,
               int dataLength, void *context);

#endif  // API_SERVICE_API_H

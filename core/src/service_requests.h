// The operations behind the host's requests; they run on host threads.
#ifndef CORE_SRC_SERVICE_REQUESTS_H
#define CORE_SRC_SERVICE_REQUESTS_H

// 0 when the ready service's capability fits length bytes with its
// terminator and was copied; -1 otherwise (buffer untouched).  length must
// be above 100.
int GetServiceCapability(const char *serviceName, char *buffer,
                         unsigned int length);
// The service list text (see GetServiceList) in buffer of size bytes: 0, or
// -1 when the layer is not started or the arguments are bad.
int QueryServiceList(char *buffer, int size);
// SV_Query_Service: the list in its envelope {"Service":{"e":[...]} }, cut
// to size - 1 characters; the empty envelope when the layer is not started.
// 0, or -1 for a null buffer, a size below 1 or no memory for the list.
int QueryServiceEnvelope(char *buffer, int size);
// Publish request unchanged to the named service: 0 published, -1 otherwise.
// The auto-report requests refuse length 0; SendAction ignores length.
int SendAutoReportStart(const char *serviceName, const char *request, int length);
int SendAutoReportStop(const char *serviceName, const char *request, int length);
int SendAction(const char *serviceName, const char *request, int length);

#endif  // CORE_SRC_SERVICE_REQUESTS_H

// The MQTT client id the library connects with.
#ifndef CORE_SRC_CLIENT_ID_H
#define CORE_SRC_CLIENT_ID_H

#include <cstddef>

#define CLIENT_ID_SIZE 64

// Writes "0000008899C5%02xFE805D%02x" with two values 0..32767 of the
// platform's random source (the second drawn fills the first field), cut to
// size - 1 characters.
void MakeClientId(char *clientId, size_t size);

// The id of the connection numbered connection (0 the first) of a start
// whose id is clientId: clientId itself for the first, "<clientId>-<n>"
// after it.  The id never holds '-', so no later id of one host is the id
// of another host's connection.  Cut to size - 1 characters.
void MakeConnectionClientId(const char *clientId, unsigned long connection, char *out,
                            size_t size);

#endif  // CORE_SRC_CLIENT_ID_H

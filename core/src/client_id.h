// The MQTT client id the library connects with.
#ifndef CORE_SRC_CLIENT_ID_H
#define CORE_SRC_CLIENT_ID_H

#include <cstddef>

#define CLIENT_ID_SIZE 64

// Writes "0000008899C5%02xFE805D%02x" with two values 0..32767 of the
// platform's random source (the second drawn fills the first field), cut to
// size - 1 characters.
void MakeClientId(char *clientId, size_t size);

#endif  // CORE_SRC_CLIENT_ID_H

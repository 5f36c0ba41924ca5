// SipHash, a keyed hash: without the 128-bit key nobody can tell which
// inputs collide, so tables filled by outsiders hash with it.
#ifndef CORE_SRC_SIPHASH_H
#define CORE_SRC_SIPHASH_H

#include <cstddef>
#include <cstdint>

struct SipKey {
  uint64_t k0, k1;  // the key's bytes 0-7 and 8-15, little-endian
};

// The 64-bit SipHash of length bytes at data under key: SipHash13 with one
// compression and three finalization rounds (for hash tables), SipHash24
// with two and four (the original).
uint64_t SipHash13(const SipKey &key, const void *data, size_t length);
uint64_t SipHash24(const SipKey &key, const void *data, size_t length);

#endif  // CORE_SRC_SIPHASH_H

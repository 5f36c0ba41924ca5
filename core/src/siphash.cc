// SipHash-c-d on 64-bit words, the input read as little-endian whatever the
// host's order.
#include "core/src/siphash.h"

namespace {

// bits must stay within 1 to 63: at 0 the right shift would be by 64, which is undefined. Round
// passes 13 to 32.
inline uint64_t Rotate(uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

// Reading bytewise lets p be unaligned. Each byte is widened first, since shifting an int by 32 or
// more is undefined.
inline uint64_t LoadLittle(const unsigned char *p) {
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
         static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24 |
         static_cast<uint64_t>(p[4]) << 32 | static_cast<uint64_t>(p[5]) << 40 |
         static_cast<uint64_t>(p[6]) << 48 | static_cast<uint64_t>(p[7]) << 56;
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  // The order matters: later steps read words that earlier ones have just changed.
  void Round() {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
  }
};

template <int C, int D>
uint64_t SipHash(const SipKey &key, const void *data, size_t length) {
  SipState s = {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const unsigned char *p = static_cast<const unsigned char *>(data);
  // Rounds length down to whole words: 13 gives 8, leaving 5 bytes for the last block. Below 8 the
  // loop is skipped.
  const unsigned char *end = p + (length & ~size_t{7});
  for (; p != end; p += 8) {
    uint64_t m = LoadLittle(p);
    s.v3 ^= m;
    for (int i = 0; i < C; i++) s.Round();
    s.v0 ^= m;
  }
  // The last block: the remaining bytes, the length's low byte on top.
  uint64_t m = static_cast<uint64_t>(length & 0xFF) << 56;
  // With 5 bytes left, entry at case 5 takes p[4] down to p[0] and never reads past the input.
  // With none left, m holds just the length byte.
  switch (length & 7) {
    case 7: m |= static_cast<uint64_t>(p[6]) << 48; [[fallthrough]];
    case 6: m |= static_cast<uint64_t>(p[5]) << 40; [[fallthrough]];
    case 5: m |= static_cast<uint64_t>(p[4]) << 32; [[fallthrough]];
    case 4: m |= static_cast<uint64_t>(p[3]) << 24; [[fallthrough]];
    case 3: m |= static_cast<uint64_t>(p[2]) << 16; [[fallthrough]];
    case 2: m |= static_cast<uint64_t>(p[1]) << 8; [[fallthrough]];
    case 1: m |= p[0]; break;
    case 0: break;
  }
  s.v3 ^= m;
  for (int i = 0; i < C; i++) s.Round();
  s.v0 ^= m;
  // Sets finalization apart from another compressed block.
  s.v2 ^= 0xFF;
  for (int i = 0; i < D; i++) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

// Gives other values than SipHash24 for the same key and input, so one table must keep to one of
// them.
uint64_t SipHash13(const SipKey &key, const void *data, size_t length) {
  return SipHash<1, 3>(key, data, length);
}

uint64_t SipHash24(const SipKey &key, const void *data, size_t length) {
  return SipHash<2, 4>(key, data, length);
}

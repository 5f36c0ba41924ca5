// Keys that collide under std::hash<std::string_view> of libstdc++ on 64-bit
// targets, the fixed-seed Murmur the registry index once used: for a 16-byte
// key every step is inverted, so the first 8 bytes are solved for a chosen
// hash and the last 8 bytes vary.  Header-only, for the index's unit test and
// the registry bench.
#ifndef TESTS_SUPPORT_STD_HASH_COLLISIONS_H
#define TESTS_SUPPORT_STD_HASH_COLLISIONS_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace std_hash_collisions {

constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr uint64_t kSeed = 0xc70f6907;

constexpr uint64_t Inverse(uint64_t odd) {
  uint64_t x = odd;  // right to 3 bits; each step doubles them
  for (int i = 0; i < 5; i++) x *= 2 - odd * x;
  return x;
}
constexpr uint64_t kMulInverse = Inverse(kMul);
static_assert(kMul * kMulInverse == 1, "the multiplier is odd");

// Its own inverse, as the shift is more than half the width.
inline uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

inline uint64_t Load64(const char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

inline uint64_t Block(uint64_t data) { return ShiftMix(data * kMul) * kMul; }

// The model of the hash for a 16-byte key.
inline uint64_t Model16(const char *key) {
  uint64_t h = kSeed ^ (16 * kMul);
  h = (h ^ Block(Load64(key))) * kMul;
  h = (h ^ Block(Load64(key + 8))) * kMul;
  h = ShiftMix(h) * kMul;
  return ShiftMix(h);
}

// True when this process's std::hash is the modelled one, so that the keys
// below collide; false on other libraries or 32-bit targets.
inline bool Applies() {
  if (sizeof(size_t) != 8) return false;
  const char *samples[] = {"0123456789abcdef", "device-000001-xy", "\x01\xff zz zz zz zz zz"};
  for (const char *s : samples)
    if (std::hash<std::string_view>()(std::string_view(s, 16)) != Model16(s)) return false;
  return true;
}

// The first 8 bytes that give target with tail as the last 8.
inline uint64_t SolveHead(uint64_t target, uint64_t tail) {
  uint64_t h = ShiftMix(ShiftMix(target) * kMulInverse);  // before the final mix
  h = (h * kMulInverse) ^ Block(tail);                    // before the second block
  uint64_t block = (h * kMulInverse) ^ (kSeed ^ (16 * kMul));
  return ShiftMix(block * kMulInverse) * kMulInverse;
}

// Printable, and legal in a topic level: no '+', '#' or '/'.
inline bool TopicByte(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '+' && c != '#' && c != '/';
}

// count distinct 16-byte keys whose std::hash is target, each printable and
// topic-legal; about one tail in 4,000 gives such a head.
inline std::vector<std::string> Colliding(uint64_t target, size_t count) {
  // The tail counts over [0-9A-Za-z], last byte fastest: distinct and legal.
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const int base = sizeof digits - 1;
  std::vector<std::string> keys;
  keys.reserve(count);
  bool topic[256];
  for (int c = 0; c < 256; c++) topic[c] = TopicByte(static_cast<unsigned char>(c));
  int place[8] = {0};
  char key[16];
  std::memset(key + 8, digits[0], 8);
  while (keys.size() < count) {
    uint64_t head = SolveHead(target, Load64(key + 8));
    bool legal = true;  // without a branch per byte: most heads fail
    for (int i = 0; i < 8; i++) legal &= topic[(head >> (8 * i)) & 0xFF];
    if (legal) {
      for (int i = 0; i < 8; i++) key[i] = static_cast<char>(head >> (8 * i));
      keys.emplace_back(key, 16);
    }
    for (int i = 7; i >= 0; i--) {
      if (++place[i] < base) {
        key[8 + i] = digits[place[i]];
        break;
      }
      place[i] = 0;
      key[8 + i] = digits[0];
    }
  }
  return keys;
}

// The hash the old index took of key.
inline uint64_t StdHash(const std::string &key) {
  return std::hash<std::string_view>()(std::string_view(key));
}

}  // namespace std_hash_collisions

#endif  // TESTS_SUPPORT_STD_HASH_COLLISIONS_H

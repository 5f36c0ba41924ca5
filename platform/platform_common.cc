// The portable part of the platform layer, built on each platform's file.
#include <cstdio>
#include <mutex>
#include <random>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// The result of a path call: 0, or -1 with out emptied.
int PathResult(bool ok, char *out) {
  if (ok) return 0;
  out[0] = '\0';
  return -1;
}

}  // namespace

int PlatformGetWorkingDir(char *out, size_t outSize) {
  if (out == nullptr || outSize == 0) return -1;
  out[0] = '\0';
  return PathResult(PlatformSystemWorkingDir(out, outSize), out);
}

int PlatformGetEnv(const char *name, char *out, size_t outSize) {
  if (out == nullptr || outSize == 0) return -1;
  out[0] = '\0';
  if (name == nullptr) return 0;
  int found = PlatformSystemGetEnv(name, out, outSize);
  // The platform's part may leave text in out when it fails, so out is emptied again for 0 and -1
  // alike.
  if (found != 1) out[0] = '\0';
  return found;
}

int PlatformAbsolutePath(const char *path, char *out, size_t outSize) {
  if (out == nullptr || outSize == 0) return -1;
  out[0] = '\0';
  return PathResult(path != nullptr && PlatformSystemAbsolutePath(path, out, outSize), out);
}

int PlatformConfigPath(const char *fileName, char *out, size_t outSize) {
  if (out == nullptr || outSize == 0) return -1;
  out[0] = '\0';
  char szWorkingPath[PLATFORM_WORKING_PATH_SIZE + 1];
  if (PlatformGetWorkingDir(szWorkingPath, sizeof szWorkingPath) != 0) return -1;
  int n = std::snprintf(out, outSize, "%s" PLATFORM_PATH_SEPARATOR "%s", szWorkingPath, fileName);
  // snprintf returns the length the whole path needs, terminator not counted, so n equal to
  // outSize is already a cut: "/srv" and "a.ini" give 10, which fits 11 bytes but not 10.
  return PathResult(n >= 0 && static_cast<size_t>(n) < outSize, out);
}

namespace {

std::mutex randomMutex;  // guards randomEngine and randomSeededFor
std::mt19937 randomEngine;
uint32_t randomSeededFor = 0;  // process id; 0 before the first draw

// The engine, seeded for this process; the caller holds randomMutex.
std::mt19937 &SeededEngine() {
  uint32_t pid = PlatformProcessId();
  // A forked child inherits the engine and the parent's id here; the ids differ, so it seeds
  // afresh instead of repeating the parent's sequence.
  if (randomSeededFor != pid) {
    std::seed_seq seq{PlatformSystemSeed(), PlatformSystemSeed(), pid};
    randomEngine.seed(seq);
    randomSeededFor = pid;
  }
  return randomEngine;
}

}  // namespace

int PlatformRandom15() {
  std::lock_guard<std::mutex> lock(randomMutex);
  return static_cast<int>(SeededEngine()() & 0x7FFFu);
}

bool PlatformRandomBytes(void *out, size_t size) {
  if (size == 0) return true;
  if (out == nullptr) return false;
  if (PlatformSystemRandomBytes(out, size)) return true;
  // A failed read may have filled part of out; the loop below starts at byte 0 and overwrites it.
  // The lock spans the whole loop, since each draw moves the engine's state.
  std::lock_guard<std::mutex> lock(randomMutex);
  std::mt19937 &engine = SeededEngine();
  unsigned char *bytes = static_cast<unsigned char *>(out);
  // Each draw gives 32 bits, of which the top 8 become one byte.
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<unsigned char>(engine() >> 24);
  return false;
}

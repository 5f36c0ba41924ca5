// What each platform file supplies to the portable part of the layer.
#ifndef PLATFORM_PLATFORM_INTERNAL_H
#define PLATFORM_PLATFORM_INTERNAL_H

#include <cstdint>

// 32 bits from the system's random source (a weaker mix when it fails).
uint32_t PlatformSystemSeed();
// The calling process's id: a forked child draws a sequence of its own.
uint32_t PlatformProcessId();

#endif  // PLATFORM_PLATFORM_INTERNAL_H

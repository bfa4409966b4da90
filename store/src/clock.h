// clock.h: the one time base of the engine (steady clock), in milliseconds and nanoseconds.
#ifndef ZVO_STORE_CLOCK_H
#define ZVO_STORE_CLOCK_H

#include <chrono>
#include <cstdint>

namespace qor::zvo::engine {

inline uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

inline uint64_t NowMs() { return NowNs() / 1000000; }

// Nanoseconds since the epoch: comparable across processes and restarts (unlike NowNs).
inline uint64_t WallClockNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// a + b without wrapping past the largest value (a lease of 2^64-1 ms never ends).
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_CLOCK_H

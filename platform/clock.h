#pragma once
#include <cstdint>

namespace vek {

// Milliseconds of CLOCK_MONOTONIC, wrapping at 2^32 like the editor's millisecond timer.
// Differences taken in uint32_t arithmetic stay right across the wrap.
uint32_t monotonicMs();

// Nanoseconds of CLOCK_MONOTONIC, for measuring loads and latencies.
uint64_t monotonicNs();
// Nanoseconds of processor time the calling thread has used (a system call).
uint64_t threadCpuNs();

void sleepMs(unsigned ms);
// Sleeps until the monotonic clock reads `ns` (at once when it is past).
void sleepUntilNs(uint64_t ns);

}  // namespace vek

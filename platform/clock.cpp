/*
 * Reads Linux clocks as nanosecond counts and sleeps for a span or until a moment.
 */
#include "platform/clock.h"

#include <ctime>

namespace vek {

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint32_t monotonicMs() {
  return uint32_t(monotonicNs() / 1000000ull);
}

void sleepMs(unsigned ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // An interrupted sleep leaves the remaining time in ts, so the loop sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void sleepUntilNs(uint64_t ns) {
  const timespec until{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
  // The target is absolute, so a repeat needs no remainder.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
  }
}

}  // namespace vek

#pragma once
// Sleeping waits on one 32-bit word (Linux futexes), for threads that must never spin on a
// thread that may be of lower priority than they are.
#include <atomic>
#include <cstdint>

namespace vek {

// Sleeps while `word` holds `expected`, at most `timeoutNs` nanoseconds; returns early when woken
// (or spuriously): callers test their condition again.
void futexWait(const std::atomic<uint32_t>& word, uint32_t expected, uint64_t timeoutNs);
// Wakes every thread sleeping on `word`. Never blocks; makes no heap call.
void futexWakeAll(const std::atomic<uint32_t>& word);

}  // namespace vek

/*
 * Wraps the futex system call in a timed wait and a wake of every sleeper.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace vek {

// The kernel reads the word as a plain 32-bit integer, so the atomic must have no extra bytes.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

namespace {
uint32_t* address(const std::atomic<uint32_t>& word) {
  return const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(&word));
}
}  // namespace

void futexWait(const std::atomic<uint32_t>& word, uint32_t expected, uint64_t timeoutNs) {
  // The timeout is relative: 1500000000 becomes 1 s and 500000000 ns.
  const timespec timeout{time_t(timeoutNs / 1000000000ull), long(timeoutNs % 1000000000ull)};
  syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void futexWakeAll(const std::atomic<uint32_t>& word) {
  syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace vek

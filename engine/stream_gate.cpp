/*
 * Passes one atomic state between callback and command thread: whoever swaps it from idle owns the
 * gate.
 */
#include "engine/stream_gate.h"

#include <sched.h>

#include "platform/clock.h"

namespace vek {

bool StreamGate::enterBlock(uint64_t deadlineNs) {
  uint64_t start = 0;
  for (;;) {
    // A failed exchange stores the state it found here, so it is set anew on each try.
    int expected = kIdle;
    if (state_.compare_exchange_weak(expected, kInBlock, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return true;
    if (start == 0)
      start = monotonicNs();
    else if (monotonicNs() - start > deadlineNs)
      return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void StreamGate::hold() {
  for (int tries = 0;; ++tries) {
    int expected = kIdle;
    if (state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return;
    // Yields only from the 102nd failed try on.
    if (tries > 100) sched_yield();
  }
}

}  // namespace vek

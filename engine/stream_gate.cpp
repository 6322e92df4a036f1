#include "engine/stream_gate.h"

#include "platform/clock.h"
#include "platform/futex.h"

namespace vek {

bool StreamGate::enterBlock(uint64_t deadlineNs) {
  uint64_t start = 0;
  for (;;) {
    uint32_t expected = kIdle;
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

// The holder says that it sleeps before it looks at the state again; the callback looks at that
// after it left (both in sequentially consistent order), so a wake-up is never lost.
void StreamGate::leaveBlock() {
  state_.store(kIdle);
  if (holderSleeps_.load()) futexWakeAll(state_);
}

void StreamGate::hold() {
  for (int tries = 0;; ++tries) {
    uint32_t expected = kIdle;
    if (state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return;
    if (tries < 100 || expected != kInBlock) continue;
    holderSleeps_.store(true);
    if (state_.load() == kInBlock) futexWait(state_, kInBlock, 2000000);
    holderSleeps_.store(false);
  }
}

}  // namespace vek

#include "engine/claim_board.h"

#include <sched.h>

#include "platform/clock.h"

namespace vek {

namespace {
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

void ClaimBoard::claimContended(EngineThread thread, ObjectId id) {
  const int shift = 16 * int(thread);
  const uint64_t mask = uint64_t(0xffff) << shift;
  uint64_t current = words_.load(std::memory_order_relaxed);
  if (uint16_t(current >> shift) == id) return;
  for (int tries = 0;; ++tries) {
    bool heldElsewhere = false;
    for (int t = 0; t < 3; ++t)
      if (t != int(thread) && uint16_t(current >> (16 * t)) == id) heldElsewhere = true;
    if (!heldElsewhere || id == kNeutral[int(thread)]) {
      uint64_t wanted = (current & ~mask) | uint64_t(id) << shift;
      if (words_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel,
                                       std::memory_order_relaxed))
        return;
      continue;
    }
    // Waiting: first step out of our previous claim, so that two waiters never block each other.
    if (uint16_t(current >> shift) != kNeutral[int(thread)]) {
      uint64_t neutral = (current & ~mask) | uint64_t(kNeutral[int(thread)]) << shift;
      if (!words_.compare_exchange_weak(current, neutral, std::memory_order_acq_rel,
                                        std::memory_order_relaxed))
        continue;
      current = neutral;
    }
    if (thread == EngineThread::Audio || tries < 200)
      cpuRelax();
    else if (tries < 400)
      sched_yield();
    else
      sleepMs(1);
    current = words_.load(std::memory_order_relaxed);
  }
}

}  // namespace vek

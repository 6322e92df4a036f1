/*
 * Announces a writer, then waits for each lane's read depth to reach zero.
 */
#include "engine/shared_reads.h"

#include <sched.h>

namespace vek {

SharedReads::Lane SharedReads::lanes_[kMaxDspLanes];
std::atomic<uint32_t> SharedReads::writers_{0};

void SharedReads::beginWrite() {
  // beginRead stores its depth before it reads this count, so at least one side sees the other.
  writers_.fetch_add(1, std::memory_order_seq_cst);
  for (Lane& l : lanes_)
    for (int tries = 0; l.depth.load(std::memory_order_seq_cst) != 0; ++tries) {
      if (tries < 100) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        sched_yield();
      }
    }
}

}  // namespace vek

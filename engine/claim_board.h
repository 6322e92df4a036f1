#pragma once
// Keeps two engine threads out of one object: each thread announces the id of the object it
// works on in its own word; a claim succeeds only when neither other word holds that id. The
// three words share one atomic so that the test and the announcement are one step.
#include <atomic>
#include <cstdint>

#include "engine/node_record.h"

namespace vek {

enum class EngineThread : int { Audio = 0, Control = 1, Command = 2 };

class ClaimBoard {
 public:
  static constexpr uint16_t kNeutral[3] = {65534, 65535, 65533};

  ClaimBoard() : words_(pack(kNeutral[0], kNeutral[1], kNeutral[2])) {}

  // Waits until no other thread holds `id`. The audio thread spins and never sleeps; the
  // others spin briefly, then sleep between tries.
  void claim(EngineThread thread, ObjectId id);
  void release(EngineThread thread) { claim(thread, kNeutral[int(thread)]); }
  uint16_t held(EngineThread thread) const {
    return uint16_t(words_.load(std::memory_order_acquire) >> (16 * int(thread)));
  }

 private:
  static uint64_t pack(uint16_t a, uint16_t b, uint16_t c) {
    return uint64_t(a) | uint64_t(b) << 16 | uint64_t(c) << 32;
  }
  std::atomic<uint64_t> words_;
};

}  // namespace vek

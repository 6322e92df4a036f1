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
  // others spin briefly, then sleep between tries. The common case, an id no other thread
  // holds, is one test of all three words at once and one compare-exchange, inline.
  void claim(EngineThread thread, ObjectId id) {
    const int shift = 16 * int(thread);
    uint64_t current = words_.load(std::memory_order_relaxed);
    // Already ours (a walk asks one object for each of its outputs): nothing to change, and
    // no other thread can hold it meanwhile.
    if (uint16_t(current >> shift) == id) return;
    if (!heldElsewhere(current, shift, id) &&
        words_.compare_exchange_strong(current,
                                       (current & ~(uint64_t(0xffff) << shift)) |
                                           uint64_t(id) << shift,
                                       std::memory_order_acq_rel, std::memory_order_relaxed))
      return;
    claimContended(thread, id);
  }
  void release(EngineThread thread) { claim(thread, kNeutral[int(thread)]); }
  uint16_t held(EngineThread thread) const {
    return uint16_t(words_.load(std::memory_order_acquire) >> (16 * int(thread)));
  }

 private:
  // Whether a word other than the one at `shift` holds `id`, given that that one does not:
  // the words equal to id are the zero words of current ^ id id id, found by the borrow a
  // zero word takes from its top bit. A borrow only runs on from a zero word, so it marks no
  // word wrongly, and the one at `shift`, which is not zero, passes none on.
  static bool heldElsewhere(uint64_t current, int shift, uint16_t id) {
    constexpr uint64_t kOnes = 0x0000'0001'0001'0001, kTops = 0x0000'8000'8000'8000;
    const uint64_t x = current ^ (kOnes * id);
    const uint64_t zeroWords = (x - kOnes) & ~x & kTops;
    return (zeroWords & ~(uint64_t(0x8000) << shift)) != 0;
  }
  // The rest of claim: another thread holds `id`, or the words changed meanwhile.
  void claimContended(EngineThread thread, ObjectId id);
  static uint64_t pack(uint16_t a, uint16_t b, uint16_t c) {
    return uint64_t(a) | uint64_t(b) << 16 | uint64_t(c) << 32;
  }
  std::atomic<uint64_t> words_;
};

}  // namespace vek

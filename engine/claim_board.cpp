/*
 * Slow paths of the claims, entered when the inline check in the header finds an object held, and
 * the claims of a whole task or of every object. Each path stores its own word first and reads the
 * others' words afterwards. A waiting lane leaves its announcement standing, spins, then sleeps
 * until announceChange wakes it, while a control or command thread that meets a lane withdraws its
 * word and tries again.
 */
#include "engine/claim_board.h"

#include <sched.h>

#include "platform/clock.h"
#include "platform/futex.h"

namespace vek {

namespace {
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ClaimBoard::ClaimBoard() {
  for (uint32_t id = 0; id < (1u << 16); ++id)
    taskOf_[id].store(kFree, std::memory_order_relaxed);
}

void ClaimBoard::setCurrentLane(int lane) {
  int taken = lanesTaken_.load(std::memory_order_seq_cst);
  // The count only grows: lane 3 turns 1 into 4, and a failed exchange reloads taken, so a larger
  // count ends the loop.
  while (taken < lane + 1 &&
         !lanesTaken_.compare_exchange_weak(taken, lane + 1, std::memory_order_seq_cst)) {
  }
  currentLane_ = lane;
}

bool ClaimBoard::heldByALane(ObjectId id) const {
  return laneHolds(id);
}

bool ClaimBoard::claimEvery() {
  // Both are reset before kEvery is visible; resetting wanted_ later could erase the mark of a
  // thread that has just claimed.
  wanted_.store(false, std::memory_order_relaxed);
  current_.store(kNeutral[1], std::memory_order_relaxed);
  setOther(0, kEvery);
  bool idle = others_[1].id.load(std::memory_order_seq_cst) == kNeutral[2];
  const int lanes = lanesTaken_.load(std::memory_order_seq_cst);
  for (int l = 0; l < lanes && idle; ++l)
    idle = lanes_[l].id.load(std::memory_order_seq_cst) == kNeutral[0] &&
           lanes_[l].task.load(std::memory_order_seq_cst) == kFree;
  if (!idle) setOther(0, kNeutral[1]);
  return idle;
}

void ClaimBoard::announceChange() {
  changes_.fetch_add(1, std::memory_order_seq_cst);
  futexWakeAll(changes_);
}

template <class Held>
void ClaimBoard::waitAsLane(int& tries, const Held& held) {
  if (++tries < 4000) return cpuRelax();
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  // Read before held() is asked, so that a change in between makes the futex wait return at once.
  const uint32_t seen = changes_.load(std::memory_order_seq_cst);
  // A bounded sleep: a lost wake-up would cost two milliseconds, never a hang.
  if (held()) futexWait(changes_, seen, 2000000);
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void ClaimBoard::claimTask(uint32_t task) {
  lanes_[currentLane()].task.store(task, std::memory_order_seq_cst);
  // A word found clear needs no second look: a later claimant sees the announced task and steps
  // back.
  for (const Word& w : others_) {
    // A word holding nothing holds a neutral id, which no task calls.
    const auto inTask = [&] {
      uint32_t id = w.id.load(std::memory_order_seq_cst);
      if (id == kEvery) {
        wanted_.store(true, std::memory_order_seq_cst);  // as namedInEvery, for a task
        // Without this, kEvery masked to 16 bits would be looked up as object 0.
        id = current_.load(std::memory_order_seq_cst);
      }
      return taskOf_[id & 0xffff].load(std::memory_order_relaxed) == task;
    };
    for (int tries = 0; inTask();)
      waitAsLane(tries, inTask);
  }
}

void ClaimBoard::waitAsLaneFor(uint32_t id) {
  const auto heldByOther = [&] {
    const uint32_t control = others_[0].id.load(std::memory_order_seq_cst);
    return control == id || others_[1].id.load(std::memory_order_seq_cst) == id ||
           (control == kEvery && namedInEvery(id));
  };
  for (int tries = 0; heldByOther();)
    waitAsLane(tries, heldByOther);
}

// The control thread ranks above the command thread: when both want one object, the command
// thread steps back. Stepping back leaves the word free, so that two waiters never block each
// other.
void ClaimBoard::contendAsOther(EngineThread thread, uint32_t id) {
  const int self = int(thread) - 1;
  std::atomic<uint32_t>& mine = others_[self].id;
  const std::atomic<uint32_t>& other = others_[1 - self].id;
  const bool outranked = thread == EngineThread::Command;
  for (int tries = 0;; ++tries) {
    if (mine.load(std::memory_order_relaxed) != id) setOther(self, id);
    const bool lane = laneHolds(id);
    const uint32_t otherHolds = other.load(std::memory_order_seq_cst);
    const bool rival =
        otherHolds == id || (outranked && otherHolds == kEvery && namedInEvery(id));
    if (!lane && !rival) return;
    // Against the command thread alone, the control thread keeps its word and waits for the other
    // to let go.
    if (lane || outranked) setOther(self, kNeutral[int(thread)]);
    if (tries < 200)
      cpuRelax();
    else if (tries < 400)
      sched_yield();
    else
      sleepMs(1);
  }
}

}  // namespace vek

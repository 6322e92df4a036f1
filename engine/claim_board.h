#pragma once
// Keeps two engine threads out of one object. Each thread announces the id of the object it
// works on in a word of its own; a claim holds once no other word holds that id. The threads
// that compute blocks (the audio thread and its block workers, one lane each) announce and then
// look only at the control and command threads' words: the block's plan never puts two lanes in
// one object at once. A lane running a task of the block announces the task instead, once for
// all its calls, and holds every object the task calls. The control and command threads look at
// every word and step back when a lane wants the same object, so a lane never waits for more
// than the other thread's call.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/node_record.h"

namespace vek {

enum class EngineThread : int { Audio = 0, Control = 1, Command = 2 };

// Threads computing one block, the audio thread included.
inline constexpr int kMaxDspLanes = 8;

class ClaimBoard {
 public:
  // What the words of the lanes, the control and the command thread hold when they hold
  // nothing: ids that no object has.
  static constexpr uint16_t kNeutral[3] = {65534, 65535, 65533};
  // A lane's task word when it runs no task, and the task of an object no task calls.
  static constexpr uint32_t kFree = 0xffffffffu;
  // The task of every object of a block that one lane computes whole, without tasks.
  static constexpr uint32_t kWholeBlock = 0xfffffffeu;
  // The control thread's word while it holds every object (claimEvery): no id.
  static constexpr uint32_t kEvery = 0x10000u;

  ClaimBoard();

  // Waits until no other thread holds `id`. Audio claims use the calling thread's lane (see
  // setCurrentLane), spin briefly and then sleep on a futex until the control or command thread
  // changes its word (which may run at a lower priority on the same core); the others spin
  // briefly, then sleep between tries.
  // The uncontended claim is inline; a claim that finds the id held waits out of line.
  void claim(EngineThread thread, ObjectId id) {
    if (thread == EngineThread::Audio) return claimAsLane(lanes_[currentLane()].id, id);
    const int self = int(thread) - 1;
    if (others_[self].id.load(std::memory_order_relaxed) == id) return;
    setOther(self, id);
    const uint32_t rival = others_[1 - self].id.load(std::memory_order_seq_cst);
    if (rival != id && rival != kEvery && !laneHolds(id)) return;
    contendAsOther(thread, id);
  }
  void release(EngineThread thread) {
    if (thread == EngineThread::Audio)
      word(thread).store(kNeutral[0], std::memory_order_release);
    else
      setOther(int(thread) - 1, kNeutral[int(thread)]);
  }
  // The object a thread's word holds: for Audio, the calling thread's lane.
  uint32_t held(EngineThread thread) const {
    return word(thread).load(std::memory_order_acquire);
  }
  // Whether some lane holds `id`.
  bool heldByALane(ObjectId id) const;
  // Control thread, between blocks: holds every object at once, when no lane and not the
  // command thread holds one (false, and the word holds nothing, otherwise). It then names the
  // object it calls with enterInEvery, one store without a look at the other words. Another
  // thread that claims an object meanwhile waits only while the object named is its own, and
  // ends the cheap form: the control thread's next enterInEvery is false, and it claims as
  // usual. A claim or release of the control thread ends the hold.
  bool claimEvery();
  // Control thread, holding every object: names `id` as the object it calls. False when the hold
  // has ended or another thread has claimed since claimEvery: then `id` is claimed as usual.
  bool enterInEvery(uint32_t id) {
    if (current_.load(std::memory_order_relaxed) != id)
      current_.store(id, std::memory_order_seq_cst);
    return !wanted_.load(std::memory_order_seq_cst) &&
           others_[0].id.load(std::memory_order_relaxed) == kEvery;
  }
  // Whether another thread has claimed while the control thread held every object.
  bool everyWanted() const { return wanted_.load(std::memory_order_relaxed); }
  // A block worker's lane's word, ended between blocks: nobody else may hold it then.
  void releaseLane(int lane) { lanes_[lane].id.store(kNeutral[0], std::memory_order_release); }

  // The calling thread's lane, around a task of the block: claims every object the task calls
  // (see setTaskOf), waiting while the control or command thread is inside one of them.
  void claimTask(uint32_t task);
  void releaseTask() {
    Lane& lane = lanes_[currentLane()];
    lane.task.store(kFree, std::memory_order_release);
    lane.id.store(kNeutral[0], std::memory_order_release);
  }
  // Command thread, no block running: the task whose calls include object `id` (kFree: none).
  void setTaskOf(ObjectId id, uint32_t task) {
    taskOf_[id].store(task, std::memory_order_relaxed);
  }

  // The lane whose word the calling thread's Audio claims use; 0 unless set (the audio thread).
  static void setCurrentLane(int lane);
  static int currentLane() { return currentLane_; }

 private:
  struct alignas(128) Word {
    std::atomic<uint32_t> id;
  };
  struct alignas(128) Lane {
    std::atomic<uint32_t> id{kNeutral[0]};
    std::atomic<uint32_t> task{kFree};
  };
  std::atomic<uint32_t>& word(EngineThread thread) {
    return thread == EngineThread::Audio ? lanes_[currentLane()].id
                                         : others_[int(thread) - 1].id;
  }
  // Whether a lane holds `id`, read in the order that pairs with the lanes' announcements. The
  // map of tasks is read after a lane's task: the lane began it after the map was written.
  // Only the lanes some thread has taken are read (see lanesTaken_).
  bool laneHolds(uint32_t id) const {
    const int lanes = lanesTaken_.load(std::memory_order_seq_cst);
    for (int l = 0; l < lanes; ++l) {
      const Lane& lane = lanes_[l];
      if (lane.id.load(std::memory_order_seq_cst) == id) return true;
      const uint32_t task = lane.task.load(std::memory_order_seq_cst);
      if (task != kFree && taskOf_[id & 0xffff].load(std::memory_order_relaxed) == task)
        return true;
    }
    return false;
  }
  const std::atomic<uint32_t>& word(EngineThread thread) const {
    return const_cast<ClaimBoard*>(this)->word(thread);
  }
  // The announcement comes first and stays: a control or command thread that announced the
  // same id sees it and steps back, one that holds it will let go when its call ends. Each step
  // is sequentially consistent, so that of two threads announcing one id at least one sees the
  // other.
  void claimAsLane(std::atomic<uint32_t>& mine, uint32_t id) {
    if (mine.load(std::memory_order_relaxed) == id) return;
    mine.store(id, std::memory_order_seq_cst);
    const uint32_t control = others_[0].id.load(std::memory_order_seq_cst);
    if (control == id || others_[1].id.load(std::memory_order_seq_cst) == id ||
        (control == kEvery && namedInEvery(id)))
      waitAsLaneFor(id);
  }
  // Another thread, its own word announced, having read kEvery in the control thread's word:
  // says that it claims, then whether the object the control thread names is `id`.
  bool namedInEvery(uint32_t id) {
    wanted_.store(true, std::memory_order_seq_cst);
    return current_.load(std::memory_order_seq_cst) == id;
  }
  void waitAsLaneFor(uint32_t id);
  // A control or command claim that found its id held, its own word announcing it.
  void contendAsOther(EngineThread thread, uint32_t id);
  // The control or command thread's word; a lane sleeping on a change is woken. The sleeper
  // counts itself before it looks at the words, the writer looks at the count after its store
  // (both in sequentially consistent order): either the sleeper sees the store, or it is woken.
  void setOther(int other, uint32_t id) {
    others_[other].id.store(id, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) announceChange();
  }
  void announceChange();
  // A lane that has spun long enough: sleeps until `held` is false or a word changed.
  template <class Held>
  void waitAsLane(int& tries, const Held& held);

  std::atomic<uint32_t> changes_{0};  // the futex word: counts changes while a lane sleeps
  // While the control thread holds every object: the object it calls, and whether another
  // thread has claimed since (each side stores before it reads the other's, as claims do).
  std::atomic<uint32_t> current_{kNeutral[1]};
  std::atomic<bool> wanted_{false};
  std::atomic<uint32_t> sleepers_{0};
  Lane lanes_[kMaxDspLanes];
  Word others_[2] = {{kNeutral[1]}, {kNeutral[2]}};  // Control, Command
  std::unique_ptr<std::atomic<uint32_t>[]> taskOf_{new std::atomic<uint32_t>[1u << 16]};

  static inline thread_local int currentLane_ = 0;
  // How many lanes any thread has taken (on any board): the lanes beyond hold nothing, so the
  // control and command threads' claims look at these only (most engines compute on one). A
  // lane is counted before it announces anything; a claim reads the count after its own
  // announcement, so a lane it misses sees that announcement and waits.
  static inline std::atomic<int> lanesTaken_{1};
};

}  // namespace vek

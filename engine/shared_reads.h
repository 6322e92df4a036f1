#pragma once
// Data that many objects read and few write (tables) is kept safe by a lock per record. Calls
// that a block computes on several lanes at once would all take the same lock, thousands of
// times a block, and queue on it. Instead, a call that only reads shared data marks its lane
// reading, and a writer takes the record's lock, says it is writing and waits for the reading
// lanes to end their calls; a lane that finds a writer at work takes the record's lock as
// everyone else does. A writer waits at most for one call per lane.
#include <atomic>
#include <cstdint>

#include "engine/claim_board.h"

namespace vek {

class SharedReads {
 public:
  // The engine, around a call that reads shared data but writes none: the calling thread reads
  // on `lane` until the scope ends.
  class CallScope {
   public:
    explicit CallScope(int lane) { readingLane() = lane; }
    ~CallScope() { readingLane() = -1; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
  };

  // A reader: true when it may read without the record's lock (end with endRead); false when
  // the calling thread is in no such call or a writer is at work: take the lock.
  static bool beginRead() {
    const int lane = readingLane();
    if (lane < 0) return false;
    std::atomic<uint32_t>& depth = lanes_[lane].depth;
    const uint32_t d = depth.load(std::memory_order_relaxed);
    if (d > 0) {
      // Already counted as reading: a writer waits for this lane, so no lock is needed, and
      // taking one could wait on that writer.
      depth.store(d + 1, std::memory_order_relaxed);
      return true;
    }
    depth.store(1, std::memory_order_seq_cst);
    if (writers_.load(std::memory_order_seq_cst) == 0) return true;
    depth.store(0, std::memory_order_release);
    return false;
  }
  static void endRead() {
    std::atomic<uint32_t>& depth = lanes_[readingLane()].depth;
    depth.store(depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  }

  // The engine, around a task of the block on `lane`: the lane counts as reading for the whole
  // task (one announcement instead of one per call) unless a writer is at work. Calls that may
  // write (not computing alone) run inside a TaskPause.
  static void beginTask(int lane) {
    readingLane() = lane;
    if (!beginRead()) readingLane() = -1;
    readingLane() = -1;
    taskLane() = lane;
  }
  static void endTask() {
    const int lane = taskLane();
    taskLane() = -1;
    if (lanes_[lane].depth.load(std::memory_order_relaxed) > 0)
      lanes_[lane].depth.store(0, std::memory_order_release);
  }
  class TaskPause {
   public:
    TaskPause() : lane_(taskLane()) {
      if (lane_ >= 0 && lanes_[lane_].depth.load(std::memory_order_relaxed) > 0)
        lanes_[lane_].depth.store(0, std::memory_order_release);
      else
        lane_ = -1;
    }
    ~TaskPause() {
      if (lane_ < 0) return;
      readingLane() = lane_;
      beginRead();
      readingLane() = -1;
    }
    TaskPause(const TaskPause&) = delete;
    TaskPause& operator=(const TaskPause&) = delete;

   private:
    int lane_;
  };

  // A writer, holding the record's lock: waits for the lanes that read without it.
  static void beginWrite();
  static void endWrite() { writers_.fetch_sub(1, std::memory_order_release); }

 private:
  // The calling thread's lane while it reads in a call, and while it runs a task (else -1):
  // read at every table access, so kept inline.
  static int& readingLane() { return readingLane_; }
  static int& taskLane() { return taskLane_; }
  static inline thread_local int readingLane_ = -1;
  static inline thread_local int taskLane_ = -1;
  struct alignas(128) Lane {
    std::atomic<uint32_t> depth{0};
  };
  static Lane lanes_[kMaxDspLanes];
  static std::atomic<uint32_t> writers_;
};

}  // namespace vek

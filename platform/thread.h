#pragma once
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vek {

// Scheduling classes for engine threads. TimeCritical asks for SCHED_FIFO and falls back to
// normal scheduling silently where the process may not use real-time priorities. Real-time
// priorities are set with SCHED_RESET_ON_FORK: the threads and processes a raised thread starts
// begin on normal scheduling.
enum class ThreadPriority { Normal, TimeCritical };

// The SCHED_FIFO priority of TimeCritical: the engine's own audio thread.
inline constexpr int kTimeCriticalPriority = 8;

// A joinable thread with a chosen stack size. It is never killed: the body must watch its own
// stop condition, and the destructor joins.
class Thread {
 public:
  Thread() = default;
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // False when the system refuses the thread. `name` (at most 15 characters, "vek-...") is what
  // top -H, perf and gdb show for it.
  bool start(std::function<void()> body, std::size_t stackBytes, const char* name);
  void join();
  bool running() const { return started_; }
  // True when the system gave the priority.
  bool setPriority(ThreadPriority priority);

 private:
  static void* trampoline(void* self);
  std::function<void()> body_;
  const char* name_ = "vek-thread";
  pthread_t handle_{};
  bool started_ = false;
};

// Applies a priority to the calling thread; true when the system gave it.
bool setCurrentThreadPriority(ThreadPriority priority);

// The calling thread's real-time (SCHED_FIFO or SCHED_RR) priority; 0 on normal scheduling.
int currentRealTimePriority();
// The calling thread on SCHED_FIFO at `priority` (1 to 99), or on normal scheduling (0). False
// when the system refuses: the thread is then on normal scheduling.
bool setCurrentRealTimePriority(int priority);

// While alive, the calling thread runs at real-time `priority` when that is above its own
// (0 changes nothing, nor does a refusal); its own priority comes back at the end.
class RaisedPriority {
 public:
  explicit RaisedPriority(int priority);
  ~RaisedPriority();
  RaisedPriority(const RaisedPriority&) = delete;
  RaisedPriority& operator=(const RaisedPriority&) = delete;

 private:
  int previous_ = -1;  // -1: not raised
};

// Names the calling thread (at most 15 characters are kept), for threads not made by Thread.
void nameCurrentThread(const char* name);

// Denormal numbers are flushed to zero on engine threads: they cost hundreds of cycles each in
// decaying filters and reverbs.
void flushDenormals();

}  // namespace vek

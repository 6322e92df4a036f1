#pragma once
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vek {

// Scheduling classes for engine threads. TimeCritical asks for SCHED_FIFO and falls back to
// normal scheduling silently where the process may not use real-time priorities.
enum class ThreadPriority { Normal, TimeCritical };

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
  void setPriority(ThreadPriority priority);

 private:
  static void* trampoline(void* self);
  std::function<void()> body_;
  const char* name_ = "vek-thread";
  pthread_t handle_{};
  bool started_ = false;
};

// Applies a priority to the calling thread.
void setCurrentThreadPriority(ThreadPriority priority);

// Names the calling thread (at most 15 characters are kept), for threads not made by Thread.
void nameCurrentThread(const char* name);

// Denormal numbers are flushed to zero on engine threads: they cost hundreds of cycles each in
// decaying filters and reverbs.
void flushDenormals();

}  // namespace vek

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

  // False when the system refuses the thread.
  bool start(std::function<void()> body, std::size_t stackBytes);
  void join();
  bool running() const { return started_; }
  void setPriority(ThreadPriority priority);

 private:
  static void* trampoline(void* self);
  std::function<void()> body_;
  pthread_t handle_{};
  bool started_ = false;
};

// Applies a priority to the calling thread.
void setCurrentThreadPriority(ThreadPriority priority);

// Denormal numbers are flushed to zero on engine threads: they cost hundreds of cycles each in
// decaying filters and reverbs.
void flushDenormals();

}  // namespace vek

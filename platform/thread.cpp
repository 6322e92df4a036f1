/*
 * Starts pthreads with a chosen stack size and moves threads between real-time and normal
 * scheduling. A started thread enters through the trampoline, which prepares it and then runs the
 * stored body. Each priority change ends in applyPriority, whether it comes from a Thread, the
 * calling thread or a RaisedPriority scope.
 */
#include "platform/thread.h"

#include <sched.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <limits.h>

#include <cstdio>

namespace vek {

namespace {

bool applyPriority(pthread_t thread, int realTimePriority) {
  sched_param param{};
  if (realTimePriority > 0) {
    param.sched_priority = realTimePriority;
    if (pthread_setschedparam(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return true;
    param.sched_priority = 0;  // not permitted: stay on normal scheduling
  }
  pthread_setschedparam(thread, SCHED_OTHER, &param);
  return realTimePriority <= 0;
}

// Above every normally scheduled thread, below a JACK server's real-time threads (10 by
// default), which must never wait for an engine thread.
int realTimePriorityOf(ThreadPriority priority) {
  return priority == ThreadPriority::TimeCritical ? kTimeCriticalPriority : 0;
}

}  // namespace

bool Thread::start(std::function<void()> body, std::size_t stackBytes, const char* name) {
  if (started_) return false;
  // Stored before pthread_create, because the new thread may read the body and name through `this`
  // at once. Only the pointer `name` is kept, so its text must last until the trampoline has used
  // it.
  body_ = std::move(body);
  name_ = name;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // pthread_attr_setstacksize refuses a size below the minimum, such as 0.
  if (stackBytes < std::size_t(PTHREAD_STACK_MIN)) stackBytes = std::size_t(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attr, stackBytes);
  started_ = pthread_create(&handle_, &attr, &Thread::trampoline, this) == 0;
  pthread_attr_destroy(&attr);
  return started_;
}

void* Thread::trampoline(void* self) {
  flushDenormals();
  nameCurrentThread(static_cast<Thread*>(self)->name_);
  static_cast<Thread*>(self)->body_();
  return nullptr;
}

void Thread::join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  // Lets the destructor follow an explicit join without joining twice.
  started_ = false;
}

bool Thread::setPriority(ThreadPriority priority) {
  return started_ && applyPriority(handle_, realTimePriorityOf(priority));
}

bool setCurrentThreadPriority(ThreadPriority priority) {
  return applyPriority(pthread_self(), realTimePriorityOf(priority));
}

int currentRealTimePriority() {
  // Linux reports the reset-on-fork flag within the policy, so it is masked off before the
  // comparison.
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  if ((policy != SCHED_FIFO && policy != SCHED_RR) || sched_getparam(0, &param) != 0) return 0;
  return param.sched_priority;
}

bool setCurrentRealTimePriority(int priority) {
  return applyPriority(pthread_self(), priority);
}

RaisedPriority::RaisedPriority(int priority) {
  if (priority <= 0) return;
  const int own = currentRealTimePriority();
  // From normal scheduling with `priority` 8, previous_ becomes 0 and the destructor returns to
  // that; a thread already at 10 keeps -1 and is left alone.
  if (own < priority && setCurrentRealTimePriority(priority)) previous_ = own;
}

RaisedPriority::~RaisedPriority() {
  if (previous_ >= 0) setCurrentRealTimePriority(previous_);
}

void nameCurrentThread(const char* name) {
  char shortened[16];
  std::snprintf(shortened, sizeof shortened, "%s", name);
  pthread_setname_np(pthread_self(), shortened);
}

void flushDenormals() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
}

}  // namespace vek

#include "platform/thread.h"

#include <sched.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <limits.h>

#include <cstdio>

namespace vek {

namespace {

constexpr int kTimeCriticalPriority = 8;

void applyPriority(pthread_t thread, ThreadPriority priority) {
  sched_param param{};
  if (priority == ThreadPriority::TimeCritical) {
    // Above every normally scheduled thread, below a JACK server's real-time threads (10 by
    // default), which must never wait for an engine thread.
    param.sched_priority = kTimeCriticalPriority;
    if (pthread_setschedparam(thread, SCHED_FIFO, &param) == 0) return;
    param.sched_priority = 0;  // not permitted: stay on normal scheduling
  }
  pthread_setschedparam(thread, SCHED_OTHER, &param);
}

}  // namespace

bool Thread::start(std::function<void()> body, std::size_t stackBytes, const char* name) {
  if (started_) return false;
  body_ = std::move(body);
  name_ = name;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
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
  started_ = false;
}

void Thread::setPriority(ThreadPriority priority) {
  if (started_) applyPriority(handle_, priority);
}

void setCurrentThreadPriority(ThreadPriority priority) {
  applyPriority(pthread_self(), priority);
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

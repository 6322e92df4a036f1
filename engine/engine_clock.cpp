/*
 * Reads the system's monotonic milliseconds until countFrames switches the clock over, and from
 * then on a nanosecond total that advance raises block by block. Pending helper work is a separate
 * counter that awaitHelperWork sleeps on.
 */
#include "engine/engine_clock.h"

#include "platform/clock.h"

namespace vek {

uint32_t EngineClock::nowMs() const {
  if (!counted()) return monotonicMs();
  return uint32_t(countedNs_.load(std::memory_order_relaxed) / 1000000ull);
}

void EngineClock::countFrames(uint32_t startMs) {
  countedNs_.store(uint64_t(startMs) * 1000000ull, std::memory_order_relaxed);
  remainder_ = 0;
  remainderRate_ = 0;
  counted_.store(true, std::memory_order_relaxed);
}

void EngineClock::advance(int frames, int rate) {
  if (!counted() || frames <= 0 || rate <= 0) return;
  // The remainder is in units of 1/rate nanosecond, so it means nothing at another rate.
  if (rate != remainderRate_) {
    remainder_ = 0;
    remainderRate_ = rate;
  }
  // 64 frames at 44100 Hz add 1451247 ns and carry 7300 into the next call.
  const uint64_t scaled = uint64_t(frames) * 1000000000ull + remainder_;
  remainder_ = scaled % uint64_t(rate);
  countedNs_.fetch_add(scaled / uint64_t(rate), std::memory_order_relaxed);
}

void EngineClock::helperWorkEnds() {
  helperWork_.fetch_sub(1, std::memory_order_acq_rel);
  helperWork_.notify_all();
}

void EngineClock::awaitHelperWork() const {
  // Each end wakes the waiter, which sleeps again while other work is pending.
  for (uint32_t pending = helperWork_.load(std::memory_order_acquire); pending != 0;
       pending = helperWork_.load(std::memory_order_acquire))
    helperWork_.wait(pending, std::memory_order_acquire);
}

EngineClock& liveClock() {
  // Never counted: nothing steps it.
  static EngineClock clock;
  return clock;
}

}  // namespace vek

#pragma once
// The engine's deterministic random source with a 15-bit range (0 to 32767), the range the
// random objects' formulas assume.
#include <atomic>
#include <cstdint>

namespace vek {

// One generator state; not shared between threads. Hot loops copy a generator into a local.
class Random15 {
 public:
  static constexpr int kMax = 32767;
  explicit Random15(uint32_t seed = 1) : state_(seed) {}
  void seed(uint32_t seed) { state_ = seed; }
  uint32_t state() const { return state_; }
  int next() {
    state_ = step(state_);
    return draw(state_);
  }

  static constexpr uint32_t step(uint32_t s) { return s * 214013u + 2531011u; }
  static constexpr int draw(uint32_t s) { return int((s >> 16) & 0x7fffu); }

 private:
  uint32_t state_;
};

// The process-wide source that every thread may draw from: each draw advances one atomic state,
// so concurrent draws never repeat or tear a value.
class SharedRandom {
 public:
  int next() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while (!state_.compare_exchange_weak(s, Random15::step(s), std::memory_order_relaxed)) {
    }
    return Random15::draw(Random15::step(s));
  }
  // A generator that continues from the shared state, for a loop that draws many values.
  Random15 snapshot() const { return Random15(state_.load(std::memory_order_relaxed)); }
  void seed(uint32_t seed) { state_.store(seed, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> state_{1};
};

SharedRandom& sharedRandom();

}  // namespace vek

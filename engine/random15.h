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
  // `count` steps at once: the state they lead to from s, by squaring the step's map.
  static constexpr uint32_t steps(uint32_t s, uint32_t count) {
    uint32_t mul = 214013u, add = 2531011u;  // the map of 1, 2, 4, ... steps: s * mul + add
    for (; count > 0; count >>= 1) {
      if (count & 1) s = s * mul + add;
      add = add * mul + add;
      mul = mul * mul;
    }
    return s;
  }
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
  // Takes `count` draws at once, for a block that draws one a sample: the generator returned
  // gives them, the values count calls of next() would have given here.
  Random15 reserve(uint32_t count) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while (!state_.compare_exchange_weak(s, Random15::steps(s, count), std::memory_order_relaxed)) {
    }
    return Random15(s);
  }
  // A generator that continues from the shared state, for a loop that draws many values.
  Random15 snapshot() const { return Random15(state_.load(std::memory_order_relaxed)); }
  void seed(uint32_t seed) { state_.store(seed, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> state_{1};
};

SharedRandom& sharedRandom();

}  // namespace vek

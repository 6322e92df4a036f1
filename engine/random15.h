#pragma once
// The engine's deterministic random source with a 15-bit range (0 to 32767), the range the
// random objects' formulas assume. Lock-free per instance; the shared instance is for the
// engine threads, which never draw at the same time from the same object.
#include <cstdint>

namespace vek {

class Random15 {
 public:
  static constexpr int kMax = 32767;
  explicit Random15(uint32_t seed = 1) : state_(seed) {}
  void seed(uint32_t seed) { state_ = seed; }
  int next() {
    state_ = state_ * 214013u + 2531011u;
    return int((state_ >> 16) & 0x7fffu);
  }

 private:
  uint32_t state_;
};

Random15& sharedRandom();

}  // namespace vek

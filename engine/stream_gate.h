#pragma once
// Keeps structural changes apart from a block that a device callback is computing. The
// callback enters for each block; the command thread holds the gate only for the swap of a
// prepared change. A callback that cannot enter within its deadline plays silence instead.
#include <atomic>
#include <cstdint>

namespace vek {

class StreamGate {
 public:
  // Callback thread: true when the block may be computed. Spins up to `deadlineNs`.
  bool enterBlock(uint64_t deadlineNs);
  void leaveBlock();

  // Command thread: waits until no block is in progress, then keeps the callback out. It runs
  // raised meanwhile, so it sleeps on a futex rather than spinning on the callback.
  void hold();
  void releaseHold() { state_.store(kIdle, std::memory_order_release); }
  bool held() const { return state_.load(std::memory_order_acquire) == kHeld; }

 private:
  static constexpr uint32_t kIdle = 0, kInBlock = 1, kHeld = 2;
  std::atomic<uint32_t> state_{kIdle};  // also the futex word the holder sleeps on
  std::atomic<bool> holderSleeps_{false};
};

}  // namespace vek

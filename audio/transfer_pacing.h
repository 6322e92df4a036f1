#pragma once
// Keeps a blocking device's transfers within real time. A device that keeps time waits in its
// transfers once its buffer is full (or, capturing, empty), so the transfers never get further
// ahead of real time than its buffer and a period; from each wait on it paces. A device that
// never waits (the null PCM, a file PCM, PortAudio's stream over them) would let the clock
// thread, which runs at real-time priority, spin: past that lead it is held back by sleeping on
// the monotonic clock, and once it is seen to take a whole period at once it is held to one
// period ahead. No one sleep is longer than kLongestSleepNs: every edit that holds the engine
// waits for the block that sleeps, and at a sample rate of a few hertz a period lasts a minute.
#include <cstdint>

namespace vek {

class TransferPacing {
 public:
  // At the device's opening: the durations of its period and its buffer.
  void start(uint64_t periodNs, uint64_t bufferNs);
  // Before a transfer: sleeps while the transfers are further ahead of real time than the
  // device can hold. `waits` tells whether this transfer will wait for the device.
  void pace(bool waits);
  // After a transfer: whether the device's whole buffer is free (or, capturing, full) again,
  // which a device that keeps time cannot show just after a period went in (or out).
  void noteTransfer(bool wholeBufferAgain);
  // How far ahead of real time the transfers have gone, in nanoseconds (tests).
  int64_t leadNs() const;

 private:
  static constexpr int kUnpacedAfter = 8;
  static constexpr uint64_t kLongestSleepNs = 200'000'000;

  uint64_t periodNs_ = 0;
  uint64_t bufferNs_ = 0;
  int atOnce_ = 0;
  uint64_t dueNs_ = 0;    // when the transfers so far have been played (or captured)
  bool unpaced_ = false;  // the device took a whole period at once time after time
};

}  // namespace vek

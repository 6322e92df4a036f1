/*
 * Tracks when everything transferred so far will have been played, and sleeps once that moment
 * lies too far ahead of the monotonic clock.
 */
#include "audio/transfer_pacing.h"

#include "platform/clock.h"

namespace vek {

void TransferPacing::start(uint64_t periodNs, uint64_t bufferNs) {
  periodNs_ = periodNs;
  bufferNs_ = bufferNs;
  atOnce_ = 0;
  dueNs_ = 0;
  unpaced_ = false;
}

void TransferPacing::pace(bool waits) {
  const uint64_t now = monotonicNs();
  // A due time already past restarts from now, so a late caller does not earn a burst of unpaced
  // transfers.
  dueNs_ = (waits || dueNs_ < now ? now : dueNs_) + periodNs_;
  const uint64_t lead = unpaced_ ? periodNs_ : bufferNs_ + periodNs_;
  if (dueNs_ > now + lead) {
    const uint64_t wake = dueNs_ - lead;
    sleepUntilNs(wake - now > kLongestSleepNs ? now + kLongestSleepNs : wake);
  }
}

void TransferPacing::noteTransfer(bool wholeBufferAgain) {
  if (unpaced_) return;
  if (wholeBufferAgain)
    unpaced_ = ++atOnce_ >= kUnpacedAfter;
  else
    atOnce_ = 0;
}

int64_t TransferPacing::leadNs() const {
  return dueNs_ ? int64_t(dueNs_ - monotonicNs()) : 0;
}

}  // namespace vek

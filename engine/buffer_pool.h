#pragma once
// Sample buffers for the signals of one block. Entry 0 is the silent buffer: all zeros, never
// written. Buffers are reused within a block as soon as their last reader has run. The pool is
// planned and grown on the command thread; the audio thread only touches the samples. Growing
// never moves a buffer's samples, so a schedule planned earlier stays valid.
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

namespace vek {

struct SignalBuffer {
  std::unique_ptr<float[]> samples;
  int useCount = 0;
};

class BufferPool {
 public:
  explicit BufferPool(int length = 512) { resizeBuffers(length); }

  // The lowest free entry from 1 upwards; the pool grows when none is free.
  uint16_t alloc();
  void releaseAll();
  // One reader more, or one fewer, of a buffer's signal; a buffer without readers is free.
  void hold(uint16_t index) { ++buffers_[index].useCount; }
  void drop(uint16_t index) {
    if (--buffers_[index].useCount == 0 && index != 0) free_.push(index);
  }
  // Every buffer gets `length` samples; the silent buffer is cleared. Invalidates every
  // schedule planned before.
  void resizeBuffers(int length);

  int length() const { return length_; }
  std::size_t size() const { return buffers_.size(); }
  float* samples(uint16_t index) { return buffers_[index].samples.get(); }
  // Written by calls whose ports have no place in the plan, and never read.
  float* discard() { return discard_.get(); }
  int useCount(uint16_t index) const { return buffers_[index].useCount; }

 private:
  std::vector<SignalBuffer> buffers_;
  // Every free entry, lowest on top, so that a plan with many signals alive at once does not
  // search the pool for each; an entry held again since it was pushed is skipped when it
  // comes up.
  std::priority_queue<uint16_t, std::vector<uint16_t>, std::greater<>> free_;
  std::unique_ptr<float[]> discard_;
  int length_ = 0;
};

}  // namespace vek

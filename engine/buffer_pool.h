#pragma once
// Sample buffers for the signals of one block. Entry 0 is the silent buffer: all zeros, never
// written. Buffers are reused within a block as soon as their last reader has run; the pool
// only grows, and grows only on the command thread while the engine threads are paused.
#include <cstdint>
#include <memory>
#include <vector>

namespace vek {

struct SignalBuffer {
  std::unique_ptr<float[]> samples;
  int useCount = 0;
};

class BufferPool {
 public:
  explicit BufferPool(int length = 512) { resizeBuffers(length); }

  // The lowest free entry from 1 upwards. The pool is grown beforehand (reserve), so this never
  // allocates on the audio thread; it grows only when an estimate was wrong.
  uint16_t alloc();
  void releaseAll() {
    for (auto& b : buffers_)
      b.useCount = 0;
  }
  // Every buffer gets `length` samples; the silent buffer is cleared.
  void resizeBuffers(int length);
  // Makes sure `count` entries besides the silent one exist.
  void reserve(std::size_t count);

  int length() const { return length_; }
  std::size_t size() const { return buffers_.size(); }
  float* samples(uint16_t index) { return buffers_[index].samples.get(); }
  int& useCount(uint16_t index) { return buffers_[index].useCount; }

 private:
  std::vector<SignalBuffer> buffers_;
  int length_ = 0;
};

}  // namespace vek

#include "engine/buffer_pool.h"

#include <algorithm>

namespace vek {

uint16_t BufferPool::alloc() {
  for (std::size_t i = 1; i < buffers_.size(); ++i) {
    if (buffers_[i].useCount == 0) {
      buffers_[i].useCount = 1;
      return uint16_t(i);
    }
  }
  buffers_.push_back({std::make_unique<float[]>(std::size_t(length_)), 1});
  return uint16_t(buffers_.size() - 1);
}

void BufferPool::resizeBuffers(int length) {
  length_ = length;
  if (buffers_.empty()) buffers_.emplace_back();
  for (auto& b : buffers_)
    b.samples = std::make_unique<float[]>(std::size_t(length));
  discard_ = std::make_unique<float[]>(std::size_t(length));
  std::fill_n(buffers_[0].samples.get(), length, 0.0f);
}

}  // namespace vek

/*
 * Hands out sample buffers by index, lowest free one first, and gives every buffer new memory when
 * the block length changes.
 */
#include "engine/buffer_pool.h"

#include <algorithm>

namespace vek {

uint16_t BufferPool::alloc() {
  while (!free_.empty()) {
    const uint16_t i = free_.top();
    free_.pop();
    if (buffers_[i].useCount == 0) {
      buffers_[i].useCount = 1;
      return i;
    }
  }
  buffers_.push_back({std::make_unique<float[]>(std::size_t(length_)), 1});
  return uint16_t(buffers_.size() - 1);
}

void BufferPool::releaseAll() {
  std::vector<uint16_t> all;
  all.reserve(buffers_.size());
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    buffers_[i].useCount = 0;
    // Entry 0 stays out of the heap, so alloc() cannot hand out the silent buffer.
    if (i > 0) all.push_back(uint16_t(i));
  }
  // Ascending order is already a heap with the lowest on top.
  free_ = decltype(free_)(std::greater<>(), std::move(all));
}

void BufferPool::resizeBuffers(int length) {
  length_ = length;
  // Entry 0 must exist before the fill below; alloc() then grows the pool from index 1.
  if (buffers_.empty()) buffers_.emplace_back();
  for (auto& b : buffers_)
    b.samples = std::make_unique<float[]>(std::size_t(length));
  discard_ = std::make_unique<float[]>(std::size_t(length));
  std::fill_n(buffers_[0].samples.get(), length, 0.0f);
}

}  // namespace vek

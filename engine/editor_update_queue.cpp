/*
 * Passes values to the editor through one mutex-guarded ring: the post functions write three-word
 * records at the write position, and drain() turns them into text from the read position on.
 */
#include "engine/editor_update_queue.h"

#include <cstdio>

#include "engine/numeric.h"

namespace vek {

EditorUpdateQueue& editorUpdates() {
  static EditorUpdateQueue queue;
  return queue;
}

void EditorUpdateQueue::append(uint16_t id, uint32_t bits) {
  if (room() < 3) return;  // full: the writer never overtakes the reader
  ring_[write_] = id;
  ring_[(write_ + 1) % kWords] = uint16_t(bits);
  ring_[(write_ + 2) % kWords] = uint16_t(bits >> 16);
  // A record may straddle the end of the ring: from 2046, write_ goes to 2049 % 2048 = 1.
  write_ = uint16_t((write_ + 3) % kWords);
}

void EditorUpdateQueue::post(uint16_t id, float value) {
  std::lock_guard lock(mutex_);
  append(id, floatToBits(value));
}

void EditorUpdateQueue::postPair(uint16_t id, float first, float second) {
  std::lock_guard lock(mutex_);
  // Tested for both at once: with room for one record, append() would store the first and drop the
  // second.
  if (room() < 6) return;
  append(id, floatToBits(first));
  append(id, floatToBits(second));
}

void EditorUpdateQueue::postReplacing(uint16_t id, float value) {
  std::lock_guard lock(mutex_);
  uint32_t bits = floatToBits(value);
  for (int i = read_; i % kWords != write_; i += 3) {
    if (word(i) == id) {
      ring_[(i + 1) % kWords] = uint16_t(bits);
      ring_[(i + 2) % kWords] = uint16_t(bits >> 16);
      return;
    }
  }
  append(id, bits);
}

void EditorUpdateQueue::drain(std::string& reply) {
  std::lock_guard lock(mutex_);
  char record[32];
  // The length is tested before each record, so a reply of 999 characters still gets one more, at
  // most 18 long.
  while (read_ != write_ && reply.size() <= kDrainLimit) {
    uint32_t bits = uint32_t(word(read_ + 1)) | uint32_t(word(read_ + 2)) << 16;
    std::snprintf(record, sizeof record, "%u,%d,", unsigned(word(read_)), int32_t(bits));
    reply += record;
    read_ = uint16_t((read_ + 3) % kWords);
  }
}

void EditorUpdateQueue::discard() {
  std::lock_guard lock(mutex_);
  read_ = write_;
}

bool EditorUpdateQueue::empty() {
  std::lock_guard lock(mutex_);
  return read_ == write_;
}

}  // namespace vek

/*
 * Messages wait in a queue guarded by the mutex, while the audio thread writes to a lock-free ring
 * of its own. Posts from other threads and pop first drain that ring into the queue under the
 * lock, and postLocked applies the one-per-id rule there.
 */
#include "engine/message_queue.h"

#include <cstring>

#include "engine/audio_memory.h"

namespace vek {

namespace {
constexpr std::size_t kKeptOfLongText = 133;
constexpr char kTooLongNote[] =
    "-Plugin Error: error message longer than 255 characters!! Vek will probably crash at exit; "
    "please fix and restart Vek!!";
static_assert(kKeptOfLongText + sizeof kTooLongNote <= MessageQueue::kSlotBytes);
}  // namespace

void MessageQueue::fill(Slot& slot, std::string_view text, uint16_t id) {
  // 254 characters still fit with their NUL; from 255 on, the first 133 are kept and the note
  // follows.
  if (text.size() < kSlotBytes) {
    std::memcpy(slot.text, text.data(), text.size());
    slot.text[text.size()] = 0;
  } else {
    std::memcpy(slot.text, text.data(), kKeptOfLongText);
    std::memcpy(slot.text + kKeptOfLongText, kTooLongNote, sizeof kTooLongNote);
  }
  slot.id = id;
}

void MessageQueue::post(std::string_view text, uint16_t id) {
  if (onAudioThread()) {
    const uint32_t head = audioHead_.load(std::memory_order_relaxed);
    const uint32_t tail = audioTail_.load(std::memory_order_acquire);
    // Both counters run on without being reduced, so the unsigned difference is the fill level
    // even after they wrap.
    if (head - tail >= kSlots) return;
    for (uint32_t k = tail; k != head; ++k)
      if (audioSlots_[k % kSlots].id == id) return;
    fill(audioSlots_[head % kSlots], text, id);
    // Release publishes the filled slot before the new head can be seen.
    audioHead_.store(head + 1, std::memory_order_release);
    return;
  }
  Slot message;
  fill(message, text, id);
  std::lock_guard lock(mutex_);
  // Ring messages go in first, so one with the same id wins over this message.
  takeAudioPostsLocked();
  postLocked(message);
}

void MessageQueue::postLocked(const Slot& message) {
  for (uint16_t i = tail_; i != head_; i = (i + 1) % kSlots)
    if (slots_[i].id == message.id) return;  // one pending message per object
  // One slot stays free to tell full from empty, so 15 messages fit. With tail 0 and head 15, head
  // steps back to 14 and the newest message is overwritten.
  if ((head_ + 1) % kSlots == tail_) head_ = (head_ + kSlots - 1) % kSlots;
  slots_[head_] = message;
  head_ = (head_ + 1) % kSlots;
}

void MessageQueue::takeAudioPosts() {
  if (audioHead_.load(std::memory_order_acquire) == audioTail_.load(std::memory_order_relaxed))
    return;
  std::lock_guard lock(mutex_);
  takeAudioPostsLocked();
}

void MessageQueue::takeAudioPostsLocked() {
  const uint32_t head = audioHead_.load(std::memory_order_acquire);
  for (uint32_t tail = audioTail_.load(std::memory_order_relaxed); tail != head; ++tail) {
    postLocked(audioSlots_[tail % kSlots]);
    // Advanced only after the copy, since the audio thread may then reuse the slot.
    audioTail_.store(tail + 1, std::memory_order_release);
  }
}

std::optional<MessageQueue::Message> MessageQueue::pop() {
  std::lock_guard lock(mutex_);
  takeAudioPostsLocked();
  if (head_ == tail_) return std::nullopt;
  Message message{slots_[tail_].text, slots_[tail_].id};
  tail_ = (tail_ + 1) % kSlots;
  for (char& c : message.text)
    if (c == '\n') c = ' ';
  return message;
}

void MessageQueue::clear() {
  std::lock_guard lock(mutex_);
  head_ = tail_ = 0;
  // Empties the ring by moving the tail, because the head belongs to the audio thread.
  audioTail_.store(audioHead_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace vek

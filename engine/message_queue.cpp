/*
 * Keeps pending messages in a ring guarded by one mutex: post writes at head_, pop reads at tail_.
 * Equal indexes mean empty, so one slot stays unused and 15 messages fit.
 */
#include "engine/message_queue.h"

#include <cstring>

namespace vek {

namespace {
constexpr std::size_t kKeptOfLongText = 133;
constexpr char kTooLongNote[] =
    "-Plugin Error: error message longer than 255 characters!! Vek will probably crash at exit; "
    "please fix and restart Vek!!";
// sizeof counts the note's NUL, so a shortened text still ends inside its slot.
static_assert(kKeptOfLongText + sizeof kTooLongNote <= MessageQueue::kSlotBytes);
}  // namespace

void MessageQueue::post(std::string_view text, uint16_t id) {
  std::lock_guard lock(mutex_);
  for (uint16_t i = tail_; i != head_; i = (i + 1) % kSlots)
    if (slots_[i].id == id) return;  // one pending message per object
  // When full, head_ steps back onto the newest message: with tail_ 0 and head_ 15, slot 14 is
  // rewritten and head_ returns to 15.
  if ((head_ + 1) % kSlots == tail_) head_ = (head_ + kSlots - 1) % kSlots;
  Slot& slot = slots_[head_];
  if (text.size() < kSlotBytes) {
    std::memcpy(slot.text, text.data(), text.size());
    slot.text[text.size()] = 0;
  } else {
    std::memcpy(slot.text, text.data(), kKeptOfLongText);
    std::memcpy(slot.text + kKeptOfLongText, kTooLongNote, sizeof kTooLongNote);
  }
  slot.id = id;
  head_ = (head_ + 1) % kSlots;
}

std::optional<MessageQueue::Message> MessageQueue::pop() {
  std::lock_guard lock(mutex_);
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
}

}  // namespace vek

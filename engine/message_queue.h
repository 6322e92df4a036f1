#pragma once
// Errors found outside a command (on the control and audio threads), polled by the editor with
// "_geterror". One pending message per object; a full queue overwrites its newest message.
// The audio thread never takes the queue's lock: what it posts goes through a fixed ring of its
// own, which the control thread's cycle and the editor's poll move into the queue.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vek {

class MessageQueue {
 public:
  static constexpr int kSlots = 16;
  static constexpr std::size_t kSlotBytes = 255;  // text plus NUL

  struct Message {
    std::string text;
    uint16_t id;
  };

  // Any thread; on the audio thread without a lock or a heap call (a message of an object that
  // has one waiting in the ring, or one that finds the ring full, is dropped).
  void post(std::string_view text, uint16_t id);
  // Control thread (and pop): moves what the audio thread posted into the queue.
  void takeAudioPosts();
  std::optional<Message> pop();
  void clear();

 private:
  struct Slot {
    char text[kSlotBytes];
    uint16_t id;
  };
  static void fill(Slot& slot, std::string_view text, uint16_t id);
  void postLocked(const Slot& message);
  void takeAudioPostsLocked();

  std::mutex mutex_;
  Slot slots_[kSlots]{};
  uint16_t head_ = 0;  // next slot to write
  uint16_t tail_ = 0;  // next slot to read
  // Written by the audio thread, read under the lock.
  Slot audioSlots_[kSlots]{};
  std::atomic<uint32_t> audioHead_{0}, audioTail_{0};
};

}  // namespace vek

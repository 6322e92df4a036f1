#pragma once
// Errors found outside a command (on the control and audio threads), polled by the editor with
// "_geterror". One pending message per object; a full queue overwrites its newest message.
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

  void post(std::string_view text, uint16_t id);
  std::optional<Message> pop();
  void clear();

 private:
  struct Slot {
    char text[kSlotBytes];
    uint16_t id;
  };
  std::mutex mutex_;
  Slot slots_[kSlots]{};
  uint16_t head_ = 0;  // next slot to write
  uint16_t tail_ = 0;  // next slot to read
};

}  // namespace vek

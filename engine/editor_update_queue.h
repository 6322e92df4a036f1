#pragma once
// Values meant for the editor (widget positions, chat values), drained by "_getkouts". A ring
// of 16-bit words holding records of three words: object id, low half, high half of the value.
// When the ring has no room for a record, the new record is dropped.
#include <cstdint>
#include <mutex>
#include <string>

namespace vek {

class EditorUpdateQueue {
 public:
  static constexpr int kWords = 2048;
  static constexpr std::size_t kDrainLimit = 999;

  void post(uint16_t id, float value);           // appending form
  void postReplacing(uint16_t id, float value);  // widgets: one pending record per object
  // Two records that only mean something together (a value and its output): both or neither.
  void postPair(uint16_t id, float first, float second);
  // Appends "<id>,<value>," per record while the text is at most 999 characters long.
  void drain(std::string& reply);
  void discard();
  bool empty();

 private:
  void append(uint16_t id, uint32_t bits);
  int room() const { return kWords - 1 - (write_ - read_ + kWords) % kWords; }
  uint16_t word(int index) const { return ring_[index % kWords]; }
  std::mutex mutex_;
  uint16_t ring_[kWords]{};
  uint16_t write_ = 0;
  uint16_t read_ = 0;
};

// The one queue of the process.
EditorUpdateQueue& editorUpdates();

}  // namespace vek

#pragma once
// Sources of events from the editor: mouse and key events, the on-screen keyboard, and the chat.
// The editor hands values in with object commands on the command thread; the control thread
// polls the objects (all are polled sources) and sends what has arrived.
#include <cstdint>
#include <string_view>

#include "engine/node_record.h"
#include "kit/object_kit.h"

namespace vek {

// mouseMoved (x, y), mousePressed, keyPressed, keyReleased.
class EditorEventSource final : public KitObject {
 public:
  enum class Event { MouseMoved, MousePressed, KeyPressed, KeyReleased };

  explicit EditorEventSource(Event event);

  bool isPolledSource() override { return true; }
  // Control thread: sends each newly arrived number once.
  bool kout(float* value, int port) override;

 protected:
  // Command thread: " <n1> <n2> <n3>", a leading blank, then up to three numbers.
  bool command(std::string_view text, TextOut& reply) override;

 private:
  static constexpr float kNothingNew = -1;  // so a value of exactly -1 is never sent
  float slots_[3] = {kNothingNew, kNothingNew, kNothingNew};
};

// Keys of the editor's keyboard as note-on messages on the first channel: a key number n > 0
// is a press (velocity 100), 0 or -n a release (velocity 0).
class KeyboardSource final : public KitObject {
 public:
  KeyboardSource();

  bool isPolledSource() override { return true; }
  // Control thread: the oldest waiting key as a packed MIDI message.
  bool kout(float* value, int port) override;

 protected:
  // Command thread: one key number.
  bool command(std::string_view text, TextOut& reply) override;

 private:
  static constexpr int kRing = 30;
  int32_t keys_[kRing]{};
  int read_ = 0;
  int write_ = 0;
};

// Values between a patch and the editor's chat: values arriving at input k go to the editor
// tagged with k - 1; values from the editor leave on the output they address.
class VekChat final : public KitObject {
 public:
  explicit VekChat(ObjectId id);

  bool isPolledSource() override { return true; }
  // Control thread: posts (id, value) and (id, input index) to the editor update queue.
  bool kin(float value, int port) override;
  // Control thread: sends the oldest waiting entry when it is addressed to this output.
  bool kout(float* value, int port) override;

 protected:
  // Command thread: "<value bits> <output index bits>", or "_UP"/"_DWN".
  bool command(std::string_view text, TextOut& reply) override;

 private:
  struct Entry {
    uint32_t bits;
    int output;
  };
  static constexpr int kRing = 16;

  bool empty() const { return read_ == write_; }
  void variantEntered(int) override;

  Entry entries_[kRing]{};
  int read_ = 0;
  int write_ = 0;
  bool polled_[kMaxPorts]{};  // outputs the engine has asked for: entries to others are dropped
  const ObjectId id_;
};

}  // namespace vek

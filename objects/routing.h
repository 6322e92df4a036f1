#pragma once
// Objects that route control values and signals: switch, gate, order and float.
#include <string_view>

#include "kit/object_kit.h"

namespace vek {

// Control variant: input 1 the selector (cold), input 2 the value (hot); output k sends when
// switch value k equals the selector, the last output when none did. Audio variant: the input
// goes to the highest output whose switch value equals the selector, else to the highest one.
class Switch final : public KitObject {
 public:
  Switch();

  // Control thread.
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  // Audio thread: copies the input to the chosen output and silences the others.
  void process(float** in, float** out) override;

 protected:
  // Command thread: "_UP"/"_DWN", or the switch values (commas count as blanks).
  bool command(std::string_view text, TextOut& reply) override;

 private:
  static constexpr int kValues = 8;
  void variantEntered(int) override;
  void chooseAudioOutput();

  float values_[kValues] = {0, 1, 2, 3, 4, 5, 6, 7};
  float selector_ = 0;
  float routed_ = 0;
  bool matched_ = false;
  int audioOutput_ = 0;  // the output that carries the input in the audio variant
};

// Control variant: input 1 the selector (cold); input k passes its value when the selector
// matched gate value k - 1 (a match of the first value closes the gate). Audio variant: audio
// input p + 1 goes to the output, where gate value p matched the selector.
class Gate final : public KitObject {
 public:
  Gate();

  // Control thread.
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  // Audio thread.
  void process(float** in, float** out) override;

 protected:
  // Command thread: "_UP"/"_DWN", or the gate values (commas count as blanks).
  bool command(std::string_view text, TextOut& reply) override;

 private:
  static constexpr int kValues = 9;
  static constexpr int kClosed = -1;

  float values_[kValues] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  int open_ = kClosed;  // position of the gate value that matched the last selector
  float passed_ = 0;
};

// Sends its input on every output, output 1 first, so that it fixes the order in which the
// objects downstream are reached. Audio variant: copies its input to every output.
class Order final : public KitObject {
 public:
  Order();

  // Control thread.
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  // Audio thread.
  void process(float** in, float** out) override;

 private:
  float value_ = 0;
};

// Stores the value of input 1 (cold); a value at input k sends it on output k - 1.
class FloatHold final : public KitObject {
 public:
  FloatHold();

  // Control thread.
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 protected:
  // Command thread: "_UP"/"_DWN" add or remove a trigger input with its output.

 private:
  static constexpr int kMaxOutputs = 8;
  void variantEntered(int) override;

  float value_ = 0;
  bool sends_[kMaxOutputs]{};
};

}  // namespace vek

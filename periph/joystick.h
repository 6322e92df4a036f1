#pragma once
// joystick: the position and buttons of joystick 1 or 2 as control values, x, y (up is high)
// and z in 0 ... 65535 and the button bits when they change.
#include "kit/object_kit.h"
#include "platform/joystick_device.h"

namespace vek {

class Joystick : public KitObject {
 public:
  Joystick();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  bool isPolledSource() override { return true; }

  // The driver's -32767 ... 32767 (and -32768) in the range 0 ... 65535.
  static float scaled(int16_t axis) { return float(int(axis) + 32768); }

 private:
  JoystickDevice device_;
  int number_ = 0;
  bool connected_ = true;
  bool lastQueryOk_ = false;
  float lastButtons_ = -1;  // none sent yet
};

}  // namespace vek

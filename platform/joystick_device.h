#pragma once
// A joystick on the Linux joystick API: the driver reports the initial state of every axis and
// button when the device is opened, then each change; the state here follows those events.
#include <cstdint>
#include <string>

namespace vek {

struct JoystickState {
  int16_t axes[3] = {};  // x, y, z in the driver's range -32767 ... 32767
  uint32_t buttons = 0;  // bit n: button n pressed (buttons 0 ... 31)
};

class JoystickDevice {
 public:
  enum class OpenResult { ok, noDriver, notConnected };

  JoystickDevice() = default;
  ~JoystickDevice() { close(); }
  JoystickDevice(const JoystickDevice&) = delete;
  JoystickDevice& operator=(const JoystickDevice&) = delete;

  OpenResult open(const std::string& path);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  // Takes every event waiting; false (and closed) when the device is gone.
  bool update();
  const JoystickState& state() const { return state_; }

 private:
  int fd_ = -1;
  JoystickState state_;
};

// The device of joystick n (0 or 1): /dev/input/js0 and /dev/input/js1 unless set otherwise.
std::string joystickDevicePath(int n);
void setJoystickDevicePath(int n, std::string path);

}  // namespace vek

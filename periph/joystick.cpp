/*
 * Polls one of two joysticks and turns its state into four control values. Input 0 chooses the
 * device; kout then queries it once per round, at port 0, and ports 1 to 3 read the state that
 * query left behind. Port 0 must therefore be polled first. A failed query silences all four
 * outputs until the next good one.
 */
#include "periph/joystick.h"

#include "engine/object_registry.h"

namespace vek {

namespace {
constexpr std::string_view kJoystickIn[] = {"joystick: 0 (the first) or 1 (the second)"};
constexpr std::string_view kJoystickOuts[] = {"x (0 to 65535)", "y (0 to 65535, up is high)",
                                              "z (0 to 65535)", "buttons (bit n: button n)"};
constexpr Variant kJoystick{{0, 0, 1, 4}, {{{}, {}, kJoystickIn, kJoystickOuts}}};
}  // namespace

Joystick::Joystick() : KitObject(kJoystick) {
  useHelp(
      "joystick: sends the position of joystick 1 or 2 (input: 0 or 1): x, y (up is high) and z "
      "from 0 to 65535, and the pressed buttons as bits whenever they change.");
  // The result is not needed: connected_ starts true, so kout tries again while the device is not
  // open.
  device_.open(joystickDevicePath(0));
}

bool Joystick::kin(float value, int port) {
  if (port != 0) return false;
  // Refused before anything changes, so the joystick in use stays chosen.
  if (value != 0 && value != 1) return refuse("joystick:: this device does not exist.");
  number_ = int(value);
  // Forgets the last pattern, so the new joystick's buttons are sent even when none is pressed: 0
  // differs from -1.
  lastButtons_ = -1;
  switch (device_.open(joystickDevicePath(number_))) {
    case JoystickDevice::OpenResult::ok:
      connected_ = true;
      break;
    case JoystickDevice::OpenResult::noDriver:
      connected_ = false;
      return refuse("The joystick driver is not present.");
    case JoystickDevice::OpenResult::notConnected:
      connected_ = false;
      return refuse("The specified joystick is not connected to the system.");
  }
  return false;
}

bool Joystick::kout(float* value, int port) {
  if (!connected_) return false;
  if (port == 0) {
    // A joystick plugged in again is found by the next query.
    if (!device_.isOpen()) device_.open(joystickDevicePath(number_));
    lastQueryOk_ = device_.update();
  }
  if (!lastQueryOk_) return false;
  const JoystickState& s = device_.state();
  switch (port) {
    case 0:
      *value = scaled(s.axes[0]);
      return true;
    // Turned round so that up is high: a raw -32768 scales to 0 and goes out as 65535.
    case 1:
      *value = 65535.0f - scaled(s.axes[1]);
      return true;
    case 2:
      *value = scaled(s.axes[2]);
      return true;
    case 3:
      if (float(s.buttons) == lastButtons_) return false;
      lastButtons_ = float(s.buttons);
      *value = lastButtons_;
      return true;
  }
  return false;
}

// --- registry --------------------------------------------------------------------------------

namespace {
constexpr ObjectRow kRows[] = {
    {"joystick", make<Joystick>, kOrdinaryNode, kPolledRole},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kJoystickObjects{kRows, __FILE__};

}  // namespace vek

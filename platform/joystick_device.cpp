#include "platform/joystick_device.h"

#include <fcntl.h>
#include <linux/joystick.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vek {

namespace {

std::mutex pathMutex;
std::string devicePaths[2] = {"/dev/input/js0", "/dev/input/js1"};

bool isDirectory(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// The joystick driver is missing when the device's folder is, or, for the driver's own device
// names, when its module is not loaded.
bool driverPresent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  if (!isDirectory(folder)) return false;
  if (path.rfind("/dev/input/js", 0) == 0) return isDirectory("/sys/module/joydev");
  return true;
}

}  // namespace

std::string joystickDevicePath(int n) {
  std::lock_guard lock(pathMutex);
  return devicePaths[n & 1];
}

void setJoystickDevicePath(int n, std::string path) {
  std::lock_guard lock(pathMutex);
  devicePaths[n & 1] = std::move(path);
}

JoystickDevice::OpenResult JoystickDevice::open(const std::string& path) {
  close();
  state_ = {};
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return driverPresent(path) ? OpenResult::notConnected : OpenResult::noDriver;
  update();  // the initial state the driver sends on opening
  return OpenResult::ok;
}

void JoystickDevice::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool JoystickDevice::update() {
  if (fd_ < 0) return false;
  js_event events[64];
  for (;;) {
    const ssize_t n = read(fd_, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0) {
      close();  // unplugged
      return false;
    }
    if (n == 0) return true;  // a stream without a writer (a test's fifo): no events
    for (ssize_t i = 0; i < n / ssize_t(sizeof(js_event)); ++i) {
      const js_event& e = events[i];
      const int type = e.type & ~JS_EVENT_INIT;
      if (type == JS_EVENT_AXIS && e.number < 3) {
        state_.axes[e.number] = e.value;
      } else if (type == JS_EVENT_BUTTON && e.number < 32) {
        const uint32_t bit = uint32_t(1) << e.number;
        state_.buttons = e.value ? state_.buttons | bit : state_.buttons & ~bit;
      }
    }
    if (std::size_t(n) < sizeof events) return true;
  }
}

}  // namespace vek

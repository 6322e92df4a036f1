// joystick against a fifo standing in for the driver's device: the test writes the driver's
// event records (the initial state first, then changes) and polls the outputs as the engine
// does, output 1 first.
#include "periph/joystick.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/joystick.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>

#include "tests/support/failure_text.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

using Poll = std::array<std::optional<float>, 4>;

// Puts a fifo behind each of the two device numbers, so a test can feed either joystick
// separately. SetUp runs before the test body builds its Joystick, which therefore already finds
// the fifos.
class JoystickObject : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 0; n < 2; ++n) {
      const std::string path = folder_.file(n ? "js1" : "js0");
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      // Opened for writing and reading, so the fifo never sees its writer leave.
      driver_[n] = open(path.c_str(), O_RDWR | O_NONBLOCK);
      ASSERT_GE(driver_[n], 0);
      setJoystickDevicePath(n, path);
    }
  }
  void TearDown() override {
    for (int n = 0; n < 2; ++n) {
      close(driver_[n]);
      // The paths are set for the whole process and not in a Joystick, so the usual ones are put
      // back for whatever runs next.
      setJoystickDevicePath(n, n ? "/dev/input/js1" : "/dev/input/js0");
    }
  }
  void event(int n, uint8_t type, uint8_t number, int16_t value) {
    // js_event holds time, value, type and number in that order, which differs from the parameters
    // here. The time is left at 0.
    js_event e{0, value, type, number};
    ASSERT_EQ(write(driver_[n], &e, sizeof e), ssize_t(sizeof e));
  }
  // Asks each output once. An empty entry means that kout returned false, and v is read only after
  // it returned true.
  static Poll poll(PatchObject& stick) {
    Poll got;
    for (int port = 0; port < 4; ++port) {
      float v;
      if (stick.kout(&v, port)) got[std::size_t(port)] = v;
    }
    return got;
  }

  TempDir folder_;
  int driver_[2] = {-1, -1};
};

TEST_F(JoystickObject, ANewJoystickSendsTheInitialStateAtOnce) {
  event(0, JS_EVENT_AXIS | JS_EVENT_INIT, 0, -32767);
  event(0, JS_EVENT_AXIS | JS_EVENT_INIT, 1, 32767);
  event(0, JS_EVENT_AXIS | JS_EVENT_INIT, 2, 0);
  event(0, JS_EVENT_BUTTON | JS_EVENT_INIT, 0, 1);
  event(0, JS_EVENT_BUTTON | JS_EVENT_INIT, 1, 0);
  Joystick stick;
  // X is -32767 + 32768 = 1, inverted Y is 32767 - 32767 = 0, Z is 0 + 32768, and button 0 is bit
  // 0 of the mask.
  EXPECT_EQ(poll(stick), (Poll{1.0f, 0.0f, 32768.0f, 1.0f}));
  // Positions go on being sent, the buttons only when they change.
  EXPECT_EQ(poll(stick), (Poll{1.0f, 0.0f, 32768.0f, std::nullopt}));
}

TEST_F(JoystickObject, AHeldButtonIsSentOnceAndItsReleaseOnce) {
  Joystick stick;
  // The first poll sends the button state even when it is 0. Taking it here leaves later polls to
  // show changes only.
  EXPECT_EQ(poll(stick)[3], 0.0f);
  event(0, JS_EVENT_BUTTON, 3, 1);
  EXPECT_EQ(poll(stick)[3], 8.0f);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(poll(stick)[3], std::nullopt);
  // Both changes come before one poll, so only the resulting mask is sent: bit 5 is set and bit 3
  // cleared, which gives 32.
  event(0, JS_EVENT_BUTTON, 5, 1);
  event(0, JS_EVENT_BUTTON, 3, 0);
  EXPECT_EQ(poll(stick)[3], 32.0f);
  event(0, JS_EVENT_BUTTON, 5, 0);
  EXPECT_EQ(poll(stick)[3], 0.0f);
  EXPECT_EQ(poll(stick)[3], std::nullopt);
}

TEST_F(JoystickObject, AxesFollowTheDriverScaledWithYInverted) {
  Joystick stick;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> draw(-32767, 32767);
  for (int i = 0; i < 200; ++i) {
    const int16_t x = int16_t(draw(random)), y = int16_t(draw(random)), z = int16_t(draw(random));
    // One poll has to take all four records of a round. A record left over would turn up in the
    // next round and break its comparisons.
    event(0, JS_EVENT_AXIS, 0, x);
    event(0, JS_EVENT_AXIS, 1, y);
    event(0, JS_EVENT_AXIS, 2, z);
    event(0, JS_EVENT_AXIS, 3, 123);  // a fourth axis is no output
    const Poll got = poll(stick);
    ASSERT_EQ(got[0], float(x + 32768));
    ASSERT_EQ(got[1], float(32767 - y));
    ASSERT_EQ(got[2], float(z + 32768));
    ASSERT_GE(*got[1], 0.0f);
    ASSERT_LE(*got[1], 65535.0f);
  }
}

TEST_F(JoystickObject, TheSecondJoystickIsChosenByItsInput) {
  // This waits in the second fifo until kin(1, 0) selects that device: 100 + 32768 = 32868. Going
  // back to device 0 gives the centre value, so the position of the other stick is not kept.
  event(1, JS_EVENT_AXIS | JS_EVENT_INIT, 0, 100);
  Joystick stick;
  stick.kin(1, 0);
  EXPECT_EQ(poll(stick)[0], 32868.0f);
  stick.kin(0, 0);
  EXPECT_EQ(poll(stick)[0], 32768.0f);
}

TEST_F(JoystickObject, RefusalsAndMissingDevices) {
  Joystick stick;
  // Only whole device numbers 0 and 1 are taken; 0.5 is refused and not cut to 0.
  for (float v : {0.5f, 2.0f, -1.0f})
    EXPECT_EQ(failureText([&] { stick.kin(v, 0); }), "joystick:: this device does not exist.");
  setJoystickDevicePath(1, folder_.file("absent"));
  EXPECT_EQ(failureText([&] { stick.kin(1, 0); }),
            "The specified joystick is not connected to the system.");
  EXPECT_EQ(poll(stick), Poll{});
  // Here the folder itself is missing, which is reported as an absent driver. Above, only the
  // device file was missing from an existing folder. After either failure no output sends until a
  // device opens again.
  setJoystickDevicePath(1, folder_.file("no-folder/js1"));
  EXPECT_EQ(failureText([&] { stick.kin(1, 0); }), "The joystick driver is not present.");
  EXPECT_EQ(poll(stick), Poll{});
  EXPECT_EQ(failureText([&] { stick.kin(0, 0); }), "");
  EXPECT_TRUE(poll(stick)[0].has_value());
}

}  // namespace
}  // namespace vek::test

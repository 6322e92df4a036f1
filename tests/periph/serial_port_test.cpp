// serialPort against a pseudo terminal: the test holds the master side as the far end of the
// line, the object opens the slave by its device path.
#include "periph/serial_port.h"

// The kernel's termios2 shows any speed; it cannot share a file with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "tests/periph/periph_test_support.h"
#include "tests/support/failure_text.h"

namespace vek::test {
namespace {

// conversate answers in the same buffer, so the result is whatever it leaves there. Where no
// message is expected, the tests compare it with an empty string.
std::string tell(PatchObject& object, const std::string& text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text.c_str());
  object.conversate(buffer);
  return buffer;
}

// Holds both ends of one pseudo terminal. SetUp only names the device; each test opens it with a 1
// at the first input, so settings can be given before or after opening.
class SerialPortObject : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // The slave side cannot be opened until it has been granted and unlocked.
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    // ptsname may return a pointer to static storage, so the name is copied into a string.
    slave_ = ptsname(master_);
    tell(port_, "port " + slave_);
  }
  void TearDown() override {
    // The object closes its side first, before the far end goes away.
    port_.kin(0, 0);
    close(master_);
  }

  void farEndSends(const std::vector<unsigned char>& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Reads no more than `count` bytes, so further ones stay for the next call. After five seconds
  // without data, or a failed read, it returns what it has, and the caller's comparison then shows
  // the shortage.
  std::vector<unsigned char> farEndReceives(std::size_t count) {
    std::vector<unsigned char> got;
    while (got.size() < count) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      unsigned char b[64];
      ssize_t n = read(master_, b, std::min(sizeof b, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), b, b + n);
    }
    return got;
  }
  // On Linux, asking the master returns the settings of the slave side, so the object's own
  // descriptor is not needed.
  struct termios2 lineSettings() {
    struct termios2 t {};
    EXPECT_EQ(ioctl(master_, TCGETS2, &t), 0);
    return t;
  }
  float next() {
    float v = -1000;
    EXPECT_TRUE(awaitPolledValue(port_, 0, v));
    return v;
  }

  int master_ = -1;
  std::string slave_;
  SerialPort port_;
};

// Gives each float as four bytes, lowest first: 0.5f is 0x3F000000 and becomes 00 00 00 3F.
std::vector<unsigned char> bytesOf(std::initializer_list<float> values) {
  std::vector<unsigned char> bytes;
  for (float v : values) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  }
  return bytes;
}

TEST_F(SerialPortObject, BytesArriveSignedAndInOrder) {
  port_.kin(1, 0);
  // A byte is read as a signed number: 200 - 256 = -56 and 128 - 256 = -128, while 127 stays as it
  // is.
  farEndSends({200, 1, 127, 128, 0});
  for (float expected : {-56.0f, 1.0f, 127.0f, -128.0f, 0.0f})
    EXPECT_EQ(next(), expected);
  float v;
  EXPECT_FALSE(port_.kout(&v, 0));
}

TEST_F(SerialPortObject, MoreThanTheRingHoldsKeepsTheNewestBytes) {
  port_.kin(1, 0);
  std::vector<unsigned char> bytes;
  for (int i = 0; i < 40; ++i)
    bytes.push_back(static_cast<unsigned char>(i));
  farEndSends(bytes);
  usleep(50000);  // all of them in the ring before the first poll
  // Of the 40 bytes the last kRingSize are left, still oldest first, so the first value expected
  // is 40 - kRingSize. The older ones were overwritten before any poll.
  for (int i = 40 - SerialPort::kRingSize; i < 40; ++i)
    EXPECT_EQ(next(), float(i));
  float v;
  EXPECT_FALSE(port_.kout(&v, 0));
}

TEST_F(SerialPortObject, LinkModeTakesEveryWholeValueInStep) {
  tell(port_, "veklink on");
  port_.kin(1, 0);
  farEndSends(bytesOf({0.5f}));
  EXPECT_EQ(next(), 0.5f);
  // Two values between polls, then one split across two writes.
  farEndSends(bytesOf({0.25f, -3.0f}));
  auto split = bytesOf({1e6f});
  EXPECT_EQ(next(), 0.25f);
  EXPECT_EQ(next(), -3.0f);
  farEndSends({split[0], split[1]});
  // Gives the object time to take the first two bytes, so the poll really meets an incomplete
  // value. They have to be kept until the other two arrive.
  usleep(20000);
  float v;
  EXPECT_FALSE(port_.kout(&v, 0)) << "half a value is no value";
  farEndSends({split[2], split[3]});
  EXPECT_EQ(next(), 1e6f);
}

TEST_F(SerialPortObject, SendsBytesAndLinkValues) {
  port_.kin(1, 0);
  port_.kin(200, 1);
  port_.kin(-56.7f, 1);  // truncated to -56: the same low 8 bits
  port_.kin(65.9f, 1);
  // Taking these three bytes before the mode changes keeps them apart from the four that one link
  // value makes.
  EXPECT_EQ(farEndReceives(3), (std::vector<unsigned char>{200, 200, 65}));
  // The mode may change while the port is open and applies from the next value on: 0.5 goes out as
  // four bytes, and after "veklink off" 7 is one byte again.
  tell(port_, "veklink on");
  port_.kin(0.5f, 1);
  EXPECT_EQ(farEndReceives(4), bytesOf({0.5f}));
  tell(port_, "veklink off");
  port_.kin(7, 1);
  EXPECT_EQ(farEndReceives(1), (std::vector<unsigned char>{7}));
}

TEST_F(SerialPortObject, SettingsReachTheLineAndReopenIt) {
  port_.kin(1, 0);
  // A pseudo terminal keeps 8 bits and clears the parity-enable flag whatever it is asked:
  // odd and mark/space show in PARODD and CMSPAR, the byte size shows in nothing.
  const struct {
    const char* command;
    tcflag_t flags;
  } cases[] = {
      {"parity O", PARODD},
      {"parity x", PARODD},  // no match: unchanged
      {"parity Mark", PARODD | CMSPAR},
      {"parity Sp", CMSPAR},
      {"parity Noo", CMSPAR},  // longer than "No": unchanged
      {"parity N", 0},
      {"parity Odd", PARODD},
      {"parity E", 0},
      {"stopbits 2", CSTOPB},
      {"stopbits 3", CSTOPB},  // unchanged
      {"stopbits 1", 0},
  };
  // The rows run in order on one open port, so a row marked unchanged expects the flags left by
  // the row before it. Moving a row changes what its neighbours must show.
  for (const auto& c : cases) {
    tell(port_, c.command);
    EXPECT_EQ(lineSettings().c_cflag & (PARODD | CMSPAR | CSTOPB), c.flags) << c.command;
  }
  // The size cannot be read back here, so these lines only pass it through the object. 8 comes
  // last and stays in force for the rest of the test.
  tell(port_, "bytesize 7");
  tell(port_, "bytesize 8");
  // 250000 and 31250 have no speed constant in termios, so they reach the line only if the speed
  // is set as a plain number.
  for (unsigned speed : {9600u, 115200u, 250000u, 31250u}) {
    tell(port_, "baudrate " + std::to_string(speed));
    EXPECT_EQ(lineSettings().c_ospeed, speed);
  }
  // Line editing, echo, signal characters and output processing must all be off, or some byte
  // values would be held back, acted on or changed on their way.
  const auto raw = lineSettings();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  // The reopened line still delivers.
  farEndSends({9});
  EXPECT_EQ(next(), 9.0f);
}

TEST_F(SerialPortObject, OneAndAHalfStopBitsAreSaidToBeMissing) {
  EXPECT_EQ(tell(port_, "stopbits 1.5"),
            "serialPort:: 1.5 stop bits cannot be set on this system; the port uses 1 stop bit.");
  // The refused 1.5 leaves the port usable with one stop bit, which shows as a cleared CSTOPB.
  port_.kin(1, 0);
  EXPECT_EQ(lineSettings().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(tell(port_, "stopbits 2"), "");
  EXPECT_EQ(lineSettings().c_cflag & CSTOPB, tcflag_t(CSTOPB));
}

TEST_F(SerialPortObject, RefusesWhatIsNoTerminalAndLeaksNothing) {
  // Counts the descriptors in use below 1024: F_GETFD fails on a number that is not open.
  const auto openDescriptors = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
      n += fcntl(fd, F_GETFD) != -1;
    return n;
  };
  const int before = openDescriptors();
  // /dev/null can be opened but is no terminal, and COM0 maps to no device. Each refusal must give
  // the same message.
  for (const char* name : {"port /dev/null", "port /nonexistent", "port COM0", "port ttyX"}) {
    tell(port_, name);
    EXPECT_EQ(failureText([&] { port_.kin(1, 0); }),
              "serialPort:: 1st input: failed to open the port.")
        << name;
  }
  tell(port_, "port " + slave_);
  // The device itself is fine here, but a size of 9 cannot be set. The descriptor opened for the
  // attempt must be closed again, which the count below checks.
  tell(port_, "bytesize 9");
  EXPECT_EQ(failureText([&] { port_.kin(1, 0); }),
            "serialPort:: 1st input: failed to set all parameters.");
  EXPECT_EQ(openDescriptors(), before);
  port_.kin(1, 2);  // closed: a value to send is nothing
}

TEST_F(SerialPortObject, OpenIsExclusive) {
  if (geteuid() == 0) GTEST_SKIP() << "the superuser passes an exclusive open";
  // port_ keeps the slave open, so the second object must be refused the same device.
  port_.kin(1, 0);
  SerialPort other;
  tell(other, "port " + slave_);
  EXPECT_EQ(failureText([&] { other.kin(1, 0); }),
            "serialPort:: 1st input: failed to open the port.");
}

TEST_F(SerialPortObject, OpenAndCloseRepeatedlyWhileBytesArrive) {
  std::mt19937 random(3);
  // Closing happens in every third round only, so some starts meet a closed port and others one
  // that is already open. The bytes are not polled: the test is about opening and closing while
  // data comes in.
  for (int i = 0; i < 30; ++i) {
    port_.kin(1, 0);
    farEndSends({static_cast<unsigned char>(random())});
    if (i % 3 == 0) port_.kin(0, 0);
  }
  port_.kin(0, 0);
}

// COM numbers count from 1 and ttyS numbers from 0, so COM12 is ttyS11 and COM0 has no device. A
// full path is returned as it is; a name that is neither gives an empty string.
TEST(SerialPortNames, MapToDevices) {
  EXPECT_EQ(serialDevicePath("COM1"), "/dev/ttyS0");
  EXPECT_EQ(serialDevicePath("COM12"), "/dev/ttyS11");
  EXPECT_EQ(serialDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
  for (const char* refused : {"COM0", "COM", "COM1x", "ttyS0", ""})
    EXPECT_EQ(serialDevicePath(refused), "") << refused;
}

}  // namespace
}  // namespace vek::test

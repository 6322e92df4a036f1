/*
 * Connects a serial line to control values in both directions. Outgoing values go from kin through
 * send straight to the line; incoming bytes are moved by a reader thread into the ring, from which
 * kout takes one value per poll. ringMutex_ guards the ring, its indexes and the decoded floats.
 * Line settings arrive as texts, are kept while the port is closed, and reopen it when it is open.
 * open and close both end the reader before they touch the descriptors it uses.
 */
#include "periph/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/numeric.h"
#include "engine/object_registry.h"

namespace vek {

namespace {

constexpr std::string_view kSerialIns[] = {"open (not 0) or close (0) the port",
                                           "byte (or in link mode a float) to send"};
constexpr std::string_view kSerialOut[] = {"received bytes (-128 to 127) or link-mode floats"};
constexpr Variant kSerial{{0, 0, 2, 1}, {{{}, {}, kSerialIns, kSerialOut}}};

constexpr std::string_view kParityNames[] = {"No", "Odd", "Even", "Mark", "Space"};

std::uint32_t floatBits(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

}  // namespace

SerialPort::SerialPort() : KitObject(kSerial) {
  useHelp(
      "serialPort: input 1 opens (not 0) or closes (0) the port; input 2 sends a byte, or in "
      "link mode the 4 bytes of a float. The output sends received bytes as -128 to 127, or "
      "received floats in link mode. Texts: port COM1 (or a device path), baudrate n, parity "
      "No/Odd/Even/Mark/Space, bytesize n, stopbits 1/1.5/2, veklink on/off.");
}

SerialPort::~SerialPort() {
  close();
}

void SerialPort::close() {
  // Wakes the reader from its poll, which has no timeout, so that the join can finish. After a
  // failed open there may be no pipe, hence the test.
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
  }
  // The reader ends before the descriptors it waits on are closed.
  reader_.join();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  line_.close();
}

void SerialPort::open() {
  // Opening an open port starts afresh, with the current name and settings.
  close();
  switch (line_.open(serialDevicePath(name_), settings_)) {
    case SerialLine::Result::ok:
      break;
    case SerialLine::Result::notOpened:
      fail("serialPort:: 1st input: failed to open the port.");
    case SerialLine::Result::settingsRefused:
      fail("serialPort:: 1st input: failed to set all parameters.");
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
    line_.close();
    fail("Failed to create communication event.");
  }
  {
    // Emptied before the reader starts, so bytes of an earlier connection do not mix with the new
    // ones.
    std::lock_guard lock(ringMutex_);
    readIndex_ = unread_ = linkedCount_ = 0;
  }
  if (!reader_.start([this] { readLine(); }, 128 * 1024, "vek-serial")) {
    close();
    fail("Error: creation of new thread failed");
  }
}

void SerialPort::reopenIfOpen() {
  if (line_.isOpen()) open();
}

void SerialPort::readLine() {
  pollfd fds[2] = {{line_.descriptor(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  unsigned char piece[kRingSize];
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // Reads until nothing is waiting before the hang-up test below, so the last bytes of a closing
    // line are still collected.
    for (;;) {
      const ssize_t n = line_.read(piece, sizeof piece);
      if (n < 0) return;
      if (n == 0) break;
      std::lock_guard lock(ringMutex_);
      for (ssize_t i = 0; i < n; ++i) {
        // In a full ring this is the oldest byte's place: with readIndex_ 5 and unread_ 32, (5 +
        // 32) % 32 is 5 again. The new byte overwrites it and readIndex_ moves to 6.
        ring_[(readIndex_ + unread_) % kRingSize] = piece[i];
        // More than the ring holds before it is read: the oldest byte is lost.
        if (unread_ == kRingSize)
          readIndex_ = (readIndex_ + 1) % kRingSize;
        else
          ++unread_;
      }
    }
    // A line that hung up (its far end gone) will bring nothing more.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
  }
}

bool SerialPort::kin(float value, int port) {
  if (port == 0) {
    if (value != 0)
      open();
    else
      close();
  } else if (port == 1 && line_.isOpen()) {
    // A value for a closed port is dropped without a message.
    send(value);
  }
  return false;
}

void SerialPort::send(float value) {
  unsigned char bytes[4];
  std::size_t count = 1;
  if (linkMode_) {
    const std::uint32_t bits = floatBits(value);
    for (int i = 0; i < 4; ++i)
      bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    count = 4;
  } else {
    bytes[0] = static_cast<unsigned char>(saturatingInt(value));
  }
  switch (line_.write(bytes, count)) {
    case SerialLine::WriteResult::ok:
      break;
    case SerialLine::WriteResult::waitFailed:
      fail("serial:: 2nd input: overlapped I/O retry error");
    case SerialLine::WriteResult::failed:
      fail("serial:: 2nd input: failed to write to port.");
  }
}

bool SerialPort::kout(float* value, int port) {
  if (port != 0) return false;
  std::lock_guard lock(ringMutex_);
  if (!linkMode_) {
    // Bytes come out signed: a received 200 is delivered as -56.
    if (unread_ == 0) return false;
    *value = float(static_cast<signed char>(ring_[readIndex_]));
    readIndex_ = (readIndex_ + 1) % kRingSize;
    --unread_;
    return true;
  }
  // Every whole value waiting is taken at once, so values that arrive between two polls
  // neither stall the stream nor leave it out of step with the value boundaries.
  while (unread_ >= 4 && linkedCount_ < kRingSize / 4) {
    // Puts the bytes together in the order send uses. With 10 bytes waiting and room in linked_,
    // two values are taken and 2 bytes stay until the rest of the third arrives.
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
      bits |= std::uint32_t(ring_[(readIndex_ + i) % kRingSize]) << (8 * i);
    std::memcpy(&linked_[linkedCount_++], &bits, 4);
    readIndex_ = (readIndex_ + 4) % kRingSize;
    unread_ -= 4;
  }
  if (linkedCount_ == 0) return false;
  *value = linked_[0];
  // The count drops first, so with 3 values waiting the 2 behind the first move forward. The
  // ranges overlap, which memcpy would not allow.
  std::memmove(linked_, linked_ + 1, sizeof(float) * std::size_t(--linkedCount_));
  return true;
}

bool SerialPort::command(std::string_view text, TextOut& reply) {
  if (text.empty() || text[0] == '_') return false;
  const std::size_t blank = text.find(' ');
  const std::string_view word = text.substr(0, blank);
  std::string_view argument;
  if (blank != std::string_view::npos) {
    argument = text.substr(blank + 1);
    argument = argument.substr(0, argument.find(' '));
  }
  const std::string arg(argument);
  if (word == "veklink") {
    std::lock_guard lock(ringMutex_);
    // Exactly "veklink on" switches the mode on; any other argument switches it off. The lock
    // keeps kout from seeing the new mode with floats decoded under the old one. The line itself
    // is unaffected, so it is not reopened.
    linkMode_ = text == "veklink on";
    linkedCount_ = 0;
    return false;
  }
  if (word == "port") {
    name_ = arg;
  } else if (word == "baudrate") {
    settings_.baudRate = unsigned(std::strtoul(arg.c_str(), nullptr, 10));
  } else if (word == "parity") {
    // A leading part of a name is enough, with matching case: "E" selects Even. The first match
    // wins, so an empty argument selects No. The position in the table becomes the enum value, so
    // the two orders must agree.
    for (int i = 0; i < 5; ++i)
      if (kParityNames[i].substr(0, arg.size()) == arg && arg.size() <= kParityNames[i].size()) {
        settings_.parity = LineSettings::Parity(i);
        break;
      }
  } else if (word == "bytesize") {
    settings_.byteSize = int(std::strtol(arg.c_str(), nullptr, 10));
  } else if (word == "stopbits") {
    // Comparing with == works here because 1, 1.5 and 2 are exact in binary.
    const double s = std::strtod(arg.c_str(), nullptr);
    if (s == 1)
      settings_.stopBits = LineSettings::StopBits::one;
    else if (s == 1.5)
      settings_.stopBits = LineSettings::StopBits::oneAndHalf;
    else if (s == 2)
      settings_.stopBits = LineSettings::StopBits::two;
  } else {
    return false;
  }
  // Reached after a known setting word; unknown words have returned already and leave the
  // connection alone.
  reopenIfOpen();
  if (word == "stopbits" && settings_.stopBits == LineSettings::StopBits::oneAndHalf) {
    reply.append(
        "serialPort:: 1.5 stop bits cannot be set on this system; the port uses 1 stop bit.");
    return true;
  }
  return false;
}

// --- registry --------------------------------------------------------------------------------

namespace {
constexpr ObjectRow kRows[] = {
    {"serialPort", make<SerialPort>, kOrdinaryNode, kPolledRole | kOffAudioInputsRole},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kSerialPortObjects{kRows, __FILE__};

}  // namespace vek

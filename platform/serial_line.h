#pragma once
// A serial line on a terminal device: opened exclusively, set to raw bytes with the chosen
// speed (any speed the driver takes, standard or not), parity (mark and space included), byte
// size and stop bits, with DTR and RTS raised.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vek {

struct LineSettings {
  enum class Parity { none, odd, even, mark, space };
  enum class StopBits { one, oneAndHalf, two };
  unsigned baudRate = 9600;
  int byteSize = 8;
  Parity parity = Parity::none;
  StopBits stopBits = StopBits::one;
};

class SerialLine {
 public:
  enum class Result { ok, notOpened, settingsRefused };

  SerialLine() = default;
  ~SerialLine() { close(); }
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Opens `path` (a terminal device only) and applies `settings`. A failed open leaves the
  // line closed with nothing held.
  Result open(const std::string& path, const LineSettings& settings);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  // Non-blocking descriptor, for the reader's poll.
  int descriptor() const { return fd_; }

  enum class WriteResult { ok, waitFailed, failed };
  // Writes all bytes, waiting while the driver's buffer is full.
  WriteResult write(const unsigned char* bytes, std::size_t count);
  // What is there now: > 0 bytes, 0 when nothing is waiting, < 0 on a failure.
  ssize_t read(unsigned char* bytes, std::size_t capacity);

 private:
  int fd_ = -1;
};

// The device of a port name: "COMn" is /dev/ttyS(n-1); a name beginning with "/" is a device
// path. Empty for other names.
std::string serialDevicePath(const std::string& name);

}  // namespace vek

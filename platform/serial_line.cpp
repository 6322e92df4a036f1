#include "platform/serial_line.h"

// termios2 carries any speed (BOTHER); it comes from the kernel's headers, which cannot be
// mixed with the C library's <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace vek {

namespace {

bool applySettings(int fd, const LineSettings& s) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // Raw bytes both ways: no line editing, no translation, no flow control characters.
  t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                         IXANY | INPCK);
  t.c_oflag &= ~tcflag_t(OPOST);
  t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &=
      ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = t.c_ospeed = s.baudRate;
  switch (s.byteSize) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    case 8:
      t.c_cflag |= CS8;
      break;
    default:
      return false;
  }
  switch (s.parity) {
    case LineSettings::Parity::none:
      break;
    case LineSettings::Parity::odd:
      t.c_cflag |= PARENB | PARODD;
      break;
    case LineSettings::Parity::even:
      t.c_cflag |= PARENB;
      break;
    case LineSettings::Parity::mark:
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case LineSettings::Parity::space:
      t.c_cflag |= PARENB | CMSPAR;
      break;
  }
  // One and a half stop bits have no termios form: the line keeps one.
  if (s.stopBits == LineSettings::StopBits::two) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &t) != 0) return false;
  // The driver may round the speed; a speed it cannot come near is refused by it, not here.
  struct termios2 check {};
  return ioctl(fd, TCGETS2, &check) == 0 && check.c_ospeed != 0;
}

}  // namespace

SerialLine::Result SerialLine::open(const std::string& path, const LineSettings& settings) {
  close();
  if (path.empty()) return Result::notOpened;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Result::notOpened;
  if (!isatty(fd) || ioctl(fd, TIOCEXCL) != 0) {
    ::close(fd);
    return Result::notOpened;
  }
  if (!applySettings(fd, settings)) {
    ::close(fd);
    return Result::settingsRefused;
  }
  // Lines without modem signals (pseudo terminals) refuse this; they need none.
  int raised = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &raised);
  fd_ = fd;
  return Result::ok;
}

void SerialLine::close() {
  if (fd_ < 0) return;
  ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
}

SerialLine::WriteResult SerialLine::write(const unsigned char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd_, bytes + done, count - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return WriteResult::failed;
    pollfd p{fd_, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, 2000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return WriteResult::waitFailed;
  }
  return WriteResult::ok;
}

ssize_t SerialLine::read(unsigned char* bytes, std::size_t capacity) {
  ssize_t n;
  do {
    n = ::read(fd_, bytes, capacity);
  } while (n < 0 && errno == EINTR);
  // With VMIN and VTIME 0 an empty line reads as 0 bytes (or EAGAIN); a hang-up shows in
  // the poll, not here.
  if (n < 0 && errno == EAGAIN) return 0;
  return n;
}

std::string serialDevicePath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (name.size() > 3 && name.compare(0, 3, "COM") == 0) {
    for (std::size_t i = 3; i < name.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return {};
    const long n = std::strtol(name.c_str() + 3, nullptr, 10);
    if (n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return {};
}

}  // namespace vek

#include "host/command_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/patch_object.h"
#include "host/command_interpreter.h"
#include "platform/clock.h"

namespace vek {

namespace {

constexpr std::size_t kRecord = kChannelRecordSize;
constexpr std::size_t kLine = kChannelRecordSize - 1;

// Reads up to `size` bytes, looping over the pieces a pipe delivers. Returns the count read;
// less than `size` only at end of input or on an error.
std::size_t readFully(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

bool writeFully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool LineReader::next(std::string& line) {
  line.clear();
  bool any = false;
  bool cut = false;
  for (;;) {
    if (pos_ == len_) {
      if (bytesRead_ > limits_.maxBytes) {
        stop_ = Stop::TooLarge;
        return false;
      }
      ssize_t n = ::read(fd_, chunk_, sizeof chunk_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        stop_ = Stop::ReadError;
        readError_ = errno;
        return false;
      }
      if (n == 0) break;
      pos_ = 0;
      len_ = std::size_t(n);
      bytesRead_ += uint64_t(n);
    }
    any = true;
    char c = chunk_[pos_++];
    if (c == '\n') break;
    if (c == 0 && limits_.stopAtNul) {
      stop_ = Stop::Nul;
      return false;
    }
    if (line.size() < kLine)
      line += c;
    else
      cut = true;
  }
  if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

std::string startToken() {
  const char* token = std::getenv("VEK_START_TOKEN");
  return token && *token ? token : "_engine742";
}

bool claimStandardHandles(int& inFd, int& outFd) {
  outFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  inFd = fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (outFd < 0 || inFd < 0) return false;
  dup2(2, 1);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull >= 0) {
    dup2(devNull, 0);
    ::close(devNull);
  }
  return true;
}

// The editor sends commands in bursts: after a reply, the next request usually follows within
// microseconds. Polling briefly before blocking saves the wake-up of a sleeping thread on each
// request of a burst; a quiet channel costs only this short spin.
void awaitInput(int fd) {
  pollfd p{fd, POLLIN, 0};
  const uint64_t until = monotonicNs() + 50000;
  while (::poll(&p, 1, 0) == 0 && monotonicNs() < until) {
  }
}

int servePipe(CommandInterpreter& commands, int inFd, int outFd) {
  // One byte more than a record: a record without a NUL ends at the record's end.
  char buffer[kRecord + 1];
  for (;;) {
    awaitInput(inFd);
    std::size_t got = readFully(inFd, buffer, kRecord);
    if (got == 0) break;
    std::memset(buffer + got, 0, kRecord + 1 - got);
    commands.conversate(buffer);
    if (commands.exitRequested()) break;
    // The reply's NUL is followed by zeros, never by leftovers of the request.
    std::size_t length = strnlen(buffer, kRecord - 1);
    std::memset(buffer + length, 0, kRecord - length);
    if (!writeFully(outFd, buffer, kRecord)) break;
    if (got < kRecord) break;  // end of input inside the record: it was the last request
  }
  return 0;
}

int serveConsole(CommandInterpreter& commands, int inFd, int outFd) {
  LineReader lines(inFd);
  char buffer[kRecord + 1];
  std::string line;
  while (lines.next(line)) {
    std::memcpy(buffer, line.data(), line.size());
    std::memset(buffer + line.size(), 0, kRecord + 1 - line.size());
    commands.conversate(buffer);
    if (commands.exitRequested()) break;
    std::string out(buffer, strnlen(buffer, kRecord));
    out += '\n';
    if (!writeFully(outFd, out.data(), out.size())) break;
  }
  return 0;
}

}  // namespace vek

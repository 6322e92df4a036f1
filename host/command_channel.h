#pragma once
// The two framings of the editor's channel: fixed 2048-byte records on pipes, and lines on a
// console for manual use.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vek {

class CommandInterpreter;

// The start token the editor passes on the command line: VEK_START_TOKEN, else "_engine742".
std::string startToken();

// Console lines: at most 2047 characters (the rest of a longer line is skipped, so a huge line
// never stalls the reader or grows its memory), without the line feed and one carriage return
// before it (a file written on another system). Patch files are read the same way, with limits
// that the console, a stream without end, has no use for.
class LineReader {
 public:
  struct Limits {
    uint64_t maxBytes = UINT64_MAX;  // stop once more than this has been read
    bool stopAtNul = false;          // stop at a NUL byte: the input is not text
  };
  enum class Stop { EndOfInput, TooLarge, Nul, ReadError };

  explicit LineReader(int fd, Limits limits) : fd_(fd), limits_(limits) {}
  explicit LineReader(int fd) : LineReader(fd, Limits{}) {}

  // The next line; false at the end of input or at a limit (stop() says which).
  bool next(std::string& line);
  Stop stop() const { return stop_; }
  int readError() const { return readError_; }

 private:
  int fd_;
  Limits limits_;
  char chunk_[4096];
  std::size_t pos_ = 0, len_ = 0;
  uint64_t bytesRead_ = 0;
  Stop stop_ = Stop::EndOfInput;
  int readError_ = 0;
};

// Serves records until end of input or "(exit)". Returns the process exit code.
int servePipe(CommandInterpreter& commands, int inFd, int outFd);
int serveConsole(CommandInterpreter& commands, int inFd, int outFd);

// Takes private close-on-exec copies of fd 0 and 1 for the channel, then points fd 1 at stderr
// and fd 0 at /dev/null, so that nothing a library prints or reads can break the framing.
// False when either standard handle is invalid.
bool claimStandardHandles(int& inFd, int& outFd);

}  // namespace vek

#pragma once
// The engine as the studio's child process, driven as an editor drives it: the start token
// twice on the command line, then one 2048-byte request record and one 2048-byte reply record
// per command over two pipes.
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::studio {

class EngineChild {
 public:
  // `env` entries "NAME=value" replace the studio's own variables of that name in the child.
  EngineChild(std::string path, std::vector<std::string> env = {});
  ~EngineChild();
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;

  // One command, one reply (the text up to its NUL); none once the engine has ended or has not
  // answered within the timeout, after which the channel is closed for good.
  std::optional<std::string> ask(std::string_view command);

  static constexpr std::size_t kRecordSize = 2048;

 private:
  void shutDown();

  std::mutex mutex_;
  int toEngine_ = -1;
  int fromEngine_ = -1;
  pid_t pid_ = -1;
};

// The start token the engine expects: VEK_START_TOKEN, by default "_engine742".
std::string engineStartToken();

// Runs a program (no shell) and collects what it writes on standard output and standard error;
// `code` is its exit status, or -1 when it could not start or was ended by a signal.
struct ProgramResult {
  int code = -1;
  std::string out;
  std::string err;
};
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// The environment of this process with `overrides` ("NAME=value") put in place.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

}  // namespace vek::studio

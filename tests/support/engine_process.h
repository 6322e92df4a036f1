#pragma once
// Runs the built engine binary as the editor does: a child process whose standard input and
// output are pipes. Pipe mode exchanges 2048-byte records; console mode exchanges lines.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vek::test {

class EngineProcess {
 public:
  enum class Mode { Pipe, Console };

  // `env` entries "NAME=value" replace the inherited variables of that name.
  explicit EngineProcess(Mode mode = Mode::Pipe, std::vector<std::string> args = {},
                         std::vector<std::string> env = {});
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Pipe mode: one request record, one reply record; the reply text up to its NUL.
  std::string ask(std::string_view request);
  // Console mode: one line out, one line back (without its line feed); "<no reply>" when none
  // comes within `timeoutMs`.
  std::string askLine(std::string_view line, int timeoutMs = 60000);
  // Console mode in pieces, for requests sent ahead of their replies.
  void sendLine(std::string_view line);
  std::string readLine(int timeoutMs = 60000);

  // Raw access for framing tests.
  void writeRaw(const void* data, std::size_t size);
  std::string readRecord();  // exactly 2048 bytes (empty at end of output)
  std::string readAvailable(int timeoutMs);
  void closeInput();
  // Waits for the process to end; its exit code, or -1 after `timeoutMs`.
  int wait(int timeoutMs = 10000);
  // Closes the channel and waits: the engine's exit code.
  int finish(int timeoutMs = 60000) {
    closeInput();
    return wait(timeoutMs);
  }
  void signal(int number);
  // Everything the engine wrote on standard error so far (kept in a file, so that a chatty
  // engine never blocks on a full pipe).
  std::string stderrText();

  static std::string record(std::string_view text);  // text, NUL, zero padding to 2048
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // our end of the child's stdin
  int out_ = -1;  // our end of the child's stdout
  int err_ = -1;  // the unlinked file behind the child's stderr
  int exitCode_ = -2;
};

std::string engineBinary();

// Polls `ask` until `done(reply)` holds or the timeout passes; returns the last reply.
template <class Ask, class Done>
std::string pollUntil(Ask ask, Done done, int timeoutMs = 3000);

}  // namespace vek::test

#include "tests/support/engine_process_poll.h"

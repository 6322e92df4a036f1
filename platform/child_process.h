#pragma once
// A child program with its standard input, output and error on pipes. The program is started
// from an argument vector (never through a shell), so no text of a patch is ever interpreted by
// one. A destroyed Process never leaves a zombie: the child is reaped, at once when it is
// terminated, otherwise by a detached waiter once it ends on its own.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vek {

class Process {
 public:
  enum class StartError { none, noProgram, pipes, spawn };

  // argv[0] is searched on PATH. Null on failure, with the reason in `error`.
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                        bool terminateOnDestroy, StartError& error);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // True until the child has ended (it is reaped by the call that sees it end).
  bool running();
  // The parent's ends: the child's standard input (write), output and error (read).
  int input() const { return in_; }
  int output() const { return out_; }
  int error() const { return err_; }
  // Writes all of `data`; false when the child's input is closed.
  bool write(const std::string& data);
  pid_t pid() const { return pid_; }

 private:
  Process(pid_t pid, int in, int out, int err, bool terminate)
      : pid_(pid), in_(in), out_(out), err_(err), terminate_(terminate) {}

  pid_t pid_;
  int in_, out_, err_;
  bool terminate_;
  bool reaped_ = false;
};

// Splits a command line at blanks into an argument vector; double quotes group words with
// blanks and are removed.
std::vector<std::string> splitCommandLine(const std::string& line);

}  // namespace vek

#pragma once
// The real processes of the sequence fuzzer: the engine binary in pipe mode, and a JACK server
// with the dummy backend that the fuzzer starts, stops and kills while the engine plays.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vek::fuzz {

// A child process started with an argument vector (no shell), its own environment entries on
// top of the inherited ones, a working directory, and its output in files or pipes.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value", replacing inherited entries of that name
    std::string cwd;
    std::string outPath;  // empty: a pipe we read (readRecord)
    std::string errPath;
    bool inputPipe = false;  // false: /dev/null
  };
  explicit ChildProcess(const Options& options);
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the child no longer reads its input.
  bool write(const std::string& bytes);
  void closeInput();
  // One 2048-byte record of the child's output: nullopt after `timeoutMs` without it; an empty
  // string at end of output.
  std::optional<std::string> readRecord(int timeoutMs);
  // The exit code (128 + signal when killed by one); -1 still running after `timeoutMs`.
  int wait(int timeoutMs);
  void signal(int sig);
  bool running() { return wait(0) == -1; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int code_ = -1;
};

// One JACK server with the dummy backend under a name of this fuzzer run. A server killed with
// SIGKILL leaves its entry in the machine's JACK registry, which only a server of the same name
// reclaims: the fuzzer restarts it under that name before it ends.
class JackDummyServer {
 public:
  JackDummyServer(std::string name, std::string logDir);
  ~JackDummyServer();
  JackDummyServer(const JackDummyServer&) = delete;
  JackDummyServer& operator=(const JackDummyServer&) = delete;

  // False when jackd did not come up within 20 s.
  bool start();
  // SIGTERM (the server says goodbye to its clients) or SIGKILL (it just vanishes).
  void stop(int sig);
  bool up() const { return server_ != nullptr; }
  // What clients of this server need in their environment.
  std::vector<std::string> env() const;

 private:
  bool ready();

  std::string name_;
  std::string logDir_;
  std::unique_ptr<ChildProcess> server_;
  bool registryEntryLeft_ = false;
};

// Markers of sanitizer reports and fatal library messages in a child's standard error.
std::string sanitizerReport(const std::string& errText);

std::string readWholeFile(const std::string& path);

}  // namespace vek::fuzz

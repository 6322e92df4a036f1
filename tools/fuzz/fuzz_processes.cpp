/*
 * Starts and supervises child processes, and on top of that runs a JACK server and picks the
 * telling line out of a child's error output. The constructor spawns the child, write() and
 * readRecord() talk to it through pipes, and wait() reaps it and keeps its exit code.
 * JackDummyServer holds its jackd as such a child, probes it with a second one, and remembers
 * whether a forced kill calls for one more start and stop under the same name.
 */
#include "tools/fuzz/fuzz_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vek::fuzz {

namespace {

constexpr std::size_t kRecord = 2048;

// An entry without '=' is its own name, because substr() then takes the whole string.
std::string nameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

// SIGPIPE is ignored for the whole process, so writing to a child that has gone fails with an
// error that write() can report, instead of ending the fuzzer.
ChildProcess::ChildProcess(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the children. The copies that dup2 makes on
  // descriptors 0 and 1 do not carry the flag and survive the exec.
  if (options.inputPipe && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.outPath.empty() && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> environment;
  // With "A=2" in options.env, an inherited "A=1" is dropped here and "A=2" appended below, so the
  // child never sees two entries from this merge for one name.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& v : options.env)
      replaced = replaced || nameOf(v) == nameOf(entry);
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), options.env.begin(), options.env.end());
  // A copy, since the spawn call wants writable char pointers. Pointers are gathered only once the
  // strings are in place: a vector that grows moves its strings and would leave them dangling.
  std::vector<std::string> argv = options.argv;
  std::vector<char*> cargv, cenv;
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : environment)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added, so relative output paths below are resolved in
  // the new working directory.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  if (options.inputPipe)
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.outPath.empty())
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, options.outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, options.errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawnp returns the error number itself, which is why the message uses rc and not errno.
  const int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must let go of the child's ends. With the write end still open here, readRecord()
  // would never see the end of output.
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  closeInput();
  // The check matters: pid_ is -1 once the child is reaped, and kill(-1, ...) would signal every
  // process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::write(const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    // A pipe may take only part of the bytes, so the loop goes on from where the last write
    // stopped.
    const ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += std::size_t(n);
  }
  return true;
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> ChildProcess::readRecord(int timeoutMs) {
  // One deadline covers the whole record; a child that trickles bytes does not extend it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string record(kRecord, '\0');
  std::size_t done = 0;
  while (done < kRecord) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd p{out_, POLLIN, 0};
    // Clamped to 0 because a negative timeout makes poll() wait without limit.
    const int ready = ::poll(&p, 1, int(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(out_, record.data() + done, kRecord - done);
    if (n < 0 && errno == EINTR) continue;
    // End of output in the middle of a record also gives the empty string; a partial record is not
    // returned.
    if (n <= 0) return std::string();
    done += std::size_t(n);
  }
  return record;
}

int ChildProcess::wait(int timeoutMs) {
  // A child can be reaped only once, so later calls return the stored code.
  if (pid_ <= 0) return code_;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_;
    }
    // Tested after waitpid(), so a timeout of 0 still looks once. running() depends on that.
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// --- JACK -------------------------------------------------------------------------------------

JackDummyServer::JackDummyServer(std::string name, std::string logDir)
    : name_(std::move(name)), logDir_(std::move(logDir)) {}

JackDummyServer::~JackDummyServer() {
  if (server_) stop(SIGTERM);
  // A server that was killed, or did not end when asked, is replaced by one that ends cleanly.
  if (registryEntryLeft_ && start()) stop(SIGTERM);
}

std::vector<std::string> JackDummyServer::env() const {
  return {"JACK_DEFAULT_SERVER=" + name_, "JACK_NO_START_SERVER=1"};
}

// Asks as a client would: the server counts as ready when jack_lsp lists its playback port. Each
// probe truncates the output file, so an earlier listing cannot pass for a new one.
bool JackDummyServer::ready() {
  ChildProcess lister(
      {{"jack_lsp"}, env(), "", logDir_ + "/jack_lsp.out", logDir_ + "/jack_lsp.err"});
  if (lister.wait(20000) == -1) return false;
  return readWholeFile(logDir_ + "/jack_lsp.out").find("system:playback_1") != std::string::npos;
}

bool JackDummyServer::start() {
  if (server_) return true;
  // Real-time scheduling first; containers that refuse it get a server without.
  for (const char* scheduling : {"-R", "-r"}) {
    server_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{{"jackd", "-n", name_, scheduling, "-d", "dummy", "-r", "48000", "-p",
                               "256", "-P", "2", "-C", "2"},
                              env(),
                              "",
                              logDir_ + "/jackd.out",
                              logDir_ + "/jackd.err"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends early when jackd exits, so a refused scheduling mode leads to the next one without
    // waiting out the 20 seconds.
    while (server_->running() && std::chrono::steady_clock::now() < until) {
      if (ready()) {
        registryEntryLeft_ = false;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Destroying the child kills and reaps it, which frees the server name before the next
    // attempt.
    server_.reset();
  }
  return false;
}

void JackDummyServer::stop(int sig) {
  if (!server_) return;
  server_->signal(sig);
  // A server that ignores the signal for 10 seconds is killed, and then counts as one that left
  // its registry entry.
  if (server_->wait(10000) == -1) {
    server_->signal(SIGKILL);
    server_->wait(10000);
    registryEntryLeft_ = true;
  }
  if (sig == SIGKILL) registryEntryLeft_ = true;
  server_.reset();
}

// --- Reports ----------------------------------------------------------------------------------

std::string sanitizerReport(const std::string& errText) {
  static const char* const kMarkers[] = {
      "SUMMARY: ",  // names the place; the other markers where a report has no summary
      "ERROR: AddressSanitizer",
      "ERROR: LeakSanitizer",
      "WARNING: ThreadSanitizer",
      "ThreadSanitizer: ",
      "runtime error:",
      "AddressSanitizer: ",
      "Assertion `",
      "terminate called",
      "stack-overflow",
  };
  // The order of the markers decides, not their position in the text: a "SUMMARY: " line near the
  // end wins over an "ERROR: AddressSanitizer" line before it.
  for (const char* marker : kMarkers) {
    const std::size_t at = errText.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t lineStart = errText.rfind('\n', at);
    const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
    // Returns the marker's whole line, cut to 300 characters. Without a closing line feed, find()
    // gives npos, the difference is huge, and the limit and the end of the text bound the result.
    return errText.substr(from, std::min<std::size_t>(errText.find('\n', at) - from, 300));
  }
  return {};
}

// A file that cannot be opened reads as an empty string, which ready() takes as a server not yet
// up.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vek::fuzz

/*
 * Starts the engine as a child with pipes on its standard input and output and an unlinked file on
 * its standard error, then exchanges records or lines with it. ask and askLine pair one request
 * with one reply, while the smaller calls let a test send and read separately. wait collects the
 * exit code once and keeps it; an exitCode_ of -2 means the child has not been collected yet, and
 * signal and the destructor rely on that.
 */
#include "tests/support/engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vek::test {

namespace {
constexpr std::size_t kRecord = 2048;

// Reads errno, so it must directly follow the call it judges.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}
}  // namespace

std::string engineBinary() {
  return VEK_ENGINE_BINARY;
}

EngineProcess::EngineProcess(Mode mode, std::vector<std::string> args,
                             std::vector<std::string> env) {
  ::signal(SIGPIPE, SIG_IGN);
  // The close-on-exec flag keeps our pipe ends out of the child. If it inherited the write end of
  // its own input, it would never see that input end. The dup2 actions below clear the flag on
  // descriptors 0 to 2.
  int inPipe[2], outPipe[2];
  check(pipe2(inPipe, O_CLOEXEC) == 0 && pipe2(outPipe, O_CLOEXEC) == 0, "pipe");
  std::string errPath = (std::filesystem::temp_directory_path() / "vek-stderr-XXXXXX").string();
  err_ = mkostemp(errPath.data(), O_CLOEXEC);
  check(err_ >= 0, "mkostemp");
  ::unlink(errPath.c_str());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_, 2);

  std::vector<std::string> argv{engineBinary()};
  if (args.empty()) {
    argv.push_back("_engine742");
    if (mode == Mode::Pipe) argv.push_back("_engine742");
  } else {
    argv.insert(argv.end(), args.begin(), args.end());
  }
  // These pointers refer into the strings of argv, which must not change until the spawn.
  std::vector<char*> cargv;
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // Names are compared whole up to '=', so "HOME=/x" replaces HOME but leaves HOMEDIR.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& v : env)
      replaced = replaced || std::string_view(v).substr(0, v.find('=')) == name;
    if (!replaced) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> cenv;
  for (auto& e : environment)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  // The child has its own copies by now. Closing ours lets a read of out_ reach the end when the
  // child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

EngineProcess::~EngineProcess() {
  // Closing the input first gives the engine the chance to end by itself. After five seconds it is
  // killed, and then collected so that no zombie stays behind.
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0 && exitCode_ == -2) {
    if (wait(5000) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::string EngineProcess::record(std::string_view text) {
  std::string r(kRecord, '\0');
  // Text of 2048 bytes or more fills the record and leaves no room for a NUL.
  text.copy(r.data(), std::min(text.size(), kRecord));
  return r;
}

void EngineProcess::writeRaw(const void* data, std::size_t size) {
  auto p = static_cast<const char*>(data);
  // A pipe may take only part of the data, so the rest is sent in further rounds.
  while (size > 0) {
    ssize_t n = ::write(in_, p, size);
    if (n < 0 && errno == EINTR) continue;
    check(n > 0, "write");
    p += n;
    size -= std::size_t(n);
  }
}

std::string EngineProcess::readRecord() {
  // A reply usually follows within microseconds: poll briefly before blocking.
  pollfd p{out_, POLLIN, 0};
  for (auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
       ::poll(&p, 1, 0) == 0 && std::chrono::steady_clock::now() < until;) {
  }
  std::string r(kRecord, '\0');
  std::size_t done = 0;
  while (done < kRecord) {
    ssize_t n = ::read(out_, r.data() + done, kRecord - done);
    if (n < 0 && errno == EINTR) continue;
    // If the output ends within a record, the bytes read so far are returned.
    if (n <= 0) break;
    done += std::size_t(n);
  }
  r.resize(done);
  return r;
}

std::string EngineProcess::ask(std::string_view request) {
  std::string r = record(request);
  writeRaw(r.data(), r.size());
  std::string reply = readRecord();
  // Without a NUL, find gives npos and min picks the whole record.
  return reply.substr(0, std::min(reply.find('\0'), reply.size()));
}

std::string EngineProcess::askLine(std::string_view line, int timeoutMs) {
  sendLine(line);
  return readLine(timeoutMs);
}

void EngineProcess::sendLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  writeRaw(text.data(), text.size());
}

std::string EngineProcess::readLine(int timeoutMs) {
  std::string reply;
  pollfd p{out_, POLLIN, 0};
  for (char c;;) {
    // The time limit starts again for each byte. Reading single bytes leaves whatever follows the
    // line feed in the pipe for the next call.
    if (::poll(&p, 1, timeoutMs) <= 0) return "<no reply>";
    if (::read(out_, &c, 1) != 1) return reply.empty() ? "<no reply>" : reply;
    if (c == '\n') return reply;
    reply += c;
  }
}

void EngineProcess::signal(int number) {
  // Once collected, the process number may belong to another process.
  if (pid_ > 0 && exitCode_ == -2) ::kill(pid_, number);
}

std::string EngineProcess::readAvailable(int timeoutMs) {
  std::string text;
  pollfd p{out_, POLLIN, 0};
  // Gathers output until it pauses for timeoutMs or ends.
  while (::poll(&p, 1, timeoutMs) > 0) {
    char buffer[4096];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, std::size_t(n));
  }
  return text;
}

void EngineProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int EngineProcess::wait(int timeoutMs) {
  if (exitCode_ != -2) return exitCode_;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal gives 128 plus its number, so SIGKILL (9) reads as 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    // exitCode_ stays -2 here, so wait can be called again.
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string EngineProcess::stderrText() {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    // The child writes through the same file offset; pread leaves it where it is.
    const ssize_t n = ::pread(err_, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, std::size_t(n));
    at += n;
  }
  return text;
}

}  // namespace vek::test

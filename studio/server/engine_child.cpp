/*
 * Runs child programs over pipes, in two ways. EngineChild keeps one engine alive and exchanges
 * fixed-size records with it, one command at a time under a mutex; the first failed exchange shuts
 * it down, and later commands get no reply. runProgram instead starts a program, gathers both its
 * output streams until they end, and then collects its exit status. Both build the child's
 * environment with environmentWith and start it through spawn.
 */
#include "studio/server/engine_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vek::studio {
namespace {

// A reply the engine does not give within this time means it hangs; a patch load or "_open" on
// a slow device takes well under it.
constexpr int kReplyTimeoutMs = 60000;

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, std::size_t size, int timeoutMs) {
  // The deadline is set once for the whole record, so neither a reply that trickles in nor an
  // interrupted poll extends the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The null-ended array posix_spawn expects. It points into the strings' own buffers, so `strings`
// must stay alive and unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Spawns argv with the given pipe ends as its standard handles (-1: inherit).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int in, int out,
            int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  // The studio ignores SIGPIPE; the child gets the default actions back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so without this the child would start with whatever the calling
  // thread has blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  auto args = pointers(argv);
  auto vars = pointers(env);
  pid_t pid = -1;
  // The path is used as given, without a search of PATH, so argv must not be empty.
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void makePipe(int fds[2]) {
  // Close-on-exec keeps these descriptors out of other children, where a copy of the engine's
  // input would stop it from seeing end of input. The dup2 copies in spawn lack the flag and so
  // reach the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
}

}  // namespace

std::string engineStartToken() {
  const char* token = std::getenv("VEK_START_TOKEN");
  return token ? token : "_engine742";
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared, so an override of "HOME" leaves "HOMEPAGE" alone.
    for (const std::string& o : overrides) replaced |= o.substr(0, o.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

EngineChild::EngineChild(std::string path, std::vector<std::string> env) {
  int in[2], out[2];
  makePipe(in);
  makePipe(out);
  const std::string token = engineStartToken();
  // The child's ends are closed here right after the spawn; a write end kept open would hide the
  // engine's exit from readAll.
  pid_ = spawn({path, token, token}, environmentWith(env), in[0], out[1], -1);
  ::close(in[0]);
  ::close(out[1]);
  toEngine_ = in[1];
  fromEngine_ = out[0];
  if (pid_ < 0) {
    // The destructor does not run when a constructor throws, so the pipes are closed here.
    shutDown();
    throw std::runtime_error("cannot start the engine " + path);
  }
}

EngineChild::~EngineChild() {
  std::lock_guard lock(mutex_);
  shutDown();
}

void EngineChild::shutDown() {
  // End of input ends the engine; one that does not end in time is killed.
  if (toEngine_ >= 0) ::close(toEngine_);
  if (fromEngine_ >= 0) ::close(fromEngine_);
  // With -1 in place, ask() refuses further commands and a second shutDown() closes nothing twice.
  toEngine_ = fromEngine_ = -1;
  if (pid_ > 0) {
    // Polls up to 100 times, 50 ms apart: about 5 seconds before the kill.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::optional<std::string> EngineChild::ask(std::string_view command) {
  // Held over both the write and the read, so that a reply goes to the thread whose command it
  // answers.
  std::lock_guard lock(mutex_);
  if (toEngine_ < 0) return std::nullopt;
  char record[kRecordSize] = {};
  // The record is zeroed and at most 2047 bytes are copied, so a NUL always follows the command; a
  // longer one is cut.
  std::memcpy(record, command.data(), std::min(command.size(), kRecordSize - 1));
  if (!writeAll(toEngine_, record, kRecordSize) ||
      !readAll(fromEngine_, record, kRecordSize, kReplyTimeoutMs)) {
    // After a timeout the reply could still arrive and be taken for the next command's, so the
    // channel cannot be used again.
    shutDown();
    return std::nullopt;
  }
  record[kRecordSize - 1] = '\0';
  return std::string(record);
}

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  ProgramResult result;
  int out[2], err[2];
  makePipe(out);
  makePipe(err);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = spawn(argv, environmentWith(env), devNull, out[1], err[1]);
  ::close(devNull);
  ::close(out[1]);
  ::close(err[1]);
  // Both streams are drained together, and before waitpid: a child blocked on a full pipe that
  // nobody reads would never exit.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = pid > 0 ? 2 : 0;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come while data is still in the pipe, so it leads to a read too; a read of 0
      // marks the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors; the pipe itself is closed after the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.code = WEXITSTATUS(status);
  return result;
}

}  // namespace vek::studio

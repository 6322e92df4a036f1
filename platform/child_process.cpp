/*
 * Starts a child program with its three standard streams on pipes and sees that it is reaped.
 * start() hands the parent's pipe ends and the process id to a Process, which owns them from then
 * on. running() reaps a child it finds ended and notes that in reaped_, which the destructor
 * checks before it kills or waits. Without that check, a process id the system has since given to
 * another program could be hit.
 */
#include "platform/child_process.h"
#include "platform/thread.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace vek {

namespace {

// A write into the pipe of a child that has ended must fail with EPIPE, not end the engine.
void ignoreSigpipe() {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

void closeAll(int* fds, int n) {
  for (int i = 0; i < n; ++i)
    if (fds[i] >= 0) close(fds[i]);
}

}  // namespace

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        bool terminateOnDestroy, StartError& error) {
  ignoreSigpipe();
  error = StartError::none;
  if (argv.empty() || argv[0].empty()) {
    error = StartError::noProgram;
    return nullptr;
  }
  // [0],[1] child's input; [2],[3] its output; [4],[5] its error. All close on exec: the
  // child gets its ends through dup2, and no other child inherits any of them.
  int fds[6] = {-1, -1, -1, -1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    // When the second pipe fails, the entries still at -1 tell closeAll to pass over what was
    // never opened.
    if (pipe2(fds + 2 * i, O_CLOEXEC) != 0) {
      closeAll(fds, 6);
      error = StartError::pipes;
      return nullptr;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 stay open in the
  // new program.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[3], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[5], 2);
  // The child starts with default signal handling, SIGPIPE included.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child would otherwise inherit the engine's
  // setting.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // If the parent kept the child's output ends open, its reads would not reach end of file after
  // the child has ended.
  close(fds[0]);
  close(fds[3]);
  close(fds[5]);
  if (rc != 0) {
    close(fds[1]);
    close(fds[2]);
    close(fds[4]);
    error = StartError::spawn;
    return nullptr;
  }
  return std::unique_ptr<Process>(new Process(pid, fds[1], fds[2], fds[4], terminateOnDestroy));
}

Process::~Process() {
  close(in_);
  close(out_);
  close(err_);
  if (reaped_) return;
  if (terminate_) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  // The program goes on by itself; whoever outlives it reaps it.
  std::thread([pid = pid_] {
    nameCurrentThread("vek-reaper");
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool Process::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  // ECHILD means nothing is left to wait for, so the child counts as ended.
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return !reaped_;
}

bool Process::write(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // A quote opens a word even if nothing is inside, so a "b c" "" gives three words, the last
      // one empty.
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace vek

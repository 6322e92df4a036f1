/*
 * Runs an effect in a child process and gives the engine an object that stands for it.
 * makeIsolatedEffect sets up a shared block, two eventfds and a socket pair, spawns the host
 * program and builds an IsolatedEffect from the child's first message. Audio and control values
 * then travel through the shared block, with the eventfds as wake-ups, while other commands go
 * over the socket as one request and one answer. The first command or block that fails sets
 * failed_, which is not cleared again: the child is killed and later blocks are silent. Child owns
 * the process, descriptors and mapping until the object is deleted.
 */
#include "ext/plugin_isolation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/failure.h"
#include "engine/node_record.h"
#include "ext/isolation_channel.h"

extern char** environ;

namespace vek {

namespace {

using namespace isolation;

constexpr int kHelloLimitMs = 30000;    // loading a plug-in may read much data
constexpr int kCommandLimitMs = 10000;  // a new instance for a new block size, a state dump
constexpr int kExitLimitMs = 1000;
constexpr int64_t kSpinNs = 20000;  // a short block is often done before a sleep would start

int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string executableFolder() {
  char path[4096];
  // readlink adds no NUL, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string p(path, std::size_t(n));
  return p.substr(0, p.rfind('/'));
}

// The child, its ends of the channel and the shared block. Destroying it ends the child: the
// closed socket tells it to finish; one that does not within a second is killed. Either way
// it is reaped.
class Child {
 public:
  ~Child() {
    if (command >= 0) close(command);
    // pid is still -1 when no process was started. The test matters because kill(-1, SIGKILL)
    // would signal every process the engine may signal.
    if (pid > 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (pidfd < 0 || poll(&p, 1, kExitLimitMs) <= 0) kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {pidfd, ready, done})
      if (fd >= 0) close(fd);
    if (shared) munmap(shared, sizeof(SharedBlock));
  }

  // One command and its answer; false when the child does not answer in time or has gone.
  bool ask(const std::string& request, std::string& answer, int limitMs) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it the SIGPIPE could end the
    // engine.
    if (command < 0 || send(command, request.data(), request.size(), MSG_NOSIGNAL) < 0)
      return false;
    return receive(answer, limitMs);
  }
  bool receive(std::string& answer, int limitMs) {
    pollfd p{command, POLLIN, 0};
    const int64_t deadline = nowNs() + int64_t(limitMs) * 1000000;
    int ready;
    do {  // a signal to the engine is no reason to give up on the child
      // Recomputed on each pass so that repeated signals cannot stretch the limit. It is held at
      // zero because a negative timeout would make poll wait without end.
      const int64_t left = std::max<int64_t>(0, (deadline - nowNs()) / 1000000);
      ready = poll(&p, 1, int(left));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || !(p.revents & POLLIN)) return false;
    // The socket is SOCK_SEQPACKET, so one recv takes one whole message and the buffer must have
    // room for the largest before the call. A result of 0 means the child's end is closed.
    answer.resize(kMaxMessage);
    const ssize_t n = recv(command, answer.data(), answer.size(), 0);
    if (n <= 0) return false;
    answer.resize(std::size_t(n));
    return true;
  }
  // A pidfd becomes readable when its process ends, and the zero timeout makes this a mere look.
  // Without a pidfd the answer is false, so a failure is then reported as a late block.
  bool exited() const {
    pollfd p{pidfd, POLLIN, 0};
    return pidfd >= 0 && poll(&p, 1, 0) > 0;
  }

  pid_t pid = -1;
  int pidfd = -1, command = -1, ready = -1, done = -1;
  SharedBlock* shared = nullptr;
};

class IsolatedEffect final : public PatchObject {
 public:
  IsolatedEffect(std::unique_ptr<Child> child, Reader& hello, const EffectHost& host, int rate)
      : child_(std::move(child)), host_(host), rate_(rate) {
    // Continues reading hello just after the status and the node kind, so the order of these reads
    // is part of the message format. The counts come from the child and index arrays of the shared
    // block, hence the clamps.
    audioInCount = std::clamp(hello.i32(), 0, kMaxPorts);
    audioOutCount = std::clamp(hello.i32(), 0, kMaxPorts);
    controlInCount = std::clamp(hello.i32(), 0, kMaxPorts);
    controlOutCount = std::clamp(hello.i32(), 0, kMaxPorts);
    name_ = hello.text();
    layout_ = readLayout(hello);
    // Both messages are built here so that stop can report from the audio thread without putting a
    // string together.
    crashed_ = name_ + ":: the plug-in crashed; its object plays silence from now on.";
    late_ = name_ + ":: the plug-in did not finish a block in time; its object plays silence "
                    "from now on.";
  }

  bool kin(float value, int port) override {
    int parameter = -1;
    checkControl(layout_, value, port, selected_, parameter);  // the effect's own refusals
    SharedBlock& s = *child_->shared;
    const uint32_t w = s.controlWrite.load(std::memory_order_relaxed);
    // The counters run freely and their unsigned difference is the number of waiting entries, even
    // after a wrap: write 2 and read 4294967295 give 3. When the ring is full the value is
    // dropped. The slot is filled before the release store that makes it visible to the reader.
    if (!failed_ && w - s.controlRead.load(std::memory_order_acquire) < uint32_t(kControlRing)) {
      s.controls[w % kControlRing] = {port, value};
      s.controlWrite.store(w + 1, std::memory_order_release);
    }
    return false;
  }

  void process(float** in, float** out) override {
    const std::size_t n = std::size_t(std::clamp(blockSize, 0, kMaxFrames));
    if (!failed_) {
      SharedBlock& s = *child_->shared;
      for (int i = 0; i < audioInCount; ++i)
        std::memcpy(s.audio[i], in[i], n * sizeof(float));
      s.frames = int32_t(n);
      s.live = host_.live && host_.live(host_.user);
      const uint32_t block = ++requested_;
      // The release store publishes the samples, frames and live flag written above, so it must
      // come after them; the eventfd write below then wakes a sleeping child.
      s.requested.store(block, std::memory_order_release);
      const uint64_t one = 1;
      if (write(child_->ready, &one, sizeof one) != sizeof one || !await(block, s.live != 0)) {
        stop(child_->exited() ? crashed_ : late_);
      } else {
        for (int o = 0; o < audioOutCount; ++o)
          std::memcpy(out[o], s.audio[kMaxPorts + o], n * sizeof(float));
        // The exchange takes the mask and clears it in one step, so a change the child marks
        // meanwhile stays for the next block. Bit o stands for output o: a mask of 5 sends outputs
        // 0 and 2.
        uint32_t changed = s.changedOutputs.exchange(0, std::memory_order_acquire);
        for (int o = 0; changed && o < controlOutCount; ++o, changed >>= 1)
          if ((changed & 1) && host_.sendControl)
            host_.sendControl(host_.user, host_.id, o, s.outputs[o]);
        return;
      }
    }
    // Reached both by an object that had already failed and by the block that has just failed, so
    // the outputs do not keep old samples.
    for (int o = 0; o < audioOutCount; ++o)
      std::memset(out[o], 0, n * sizeof(float));
  }

  void setbuffersize(int n) override {
    // Set even when the child has stopped, because process takes the length of its silence from
    // it.
    blockSize = n;
    Writer w;
    w.u8(kBlockSize).i32(n);
    call(w);
  }
  void setsamplerate(int rate) override {
    rate_ = rate;
    Writer w;
    w.u8(kSampleRate).i32(rate);
    call(w);
  }
  void reset() override {
    Writer w;
    w.u8(kReset);
    call(w);
  }

  bool conversate(char* text) override {
    if (!text) return false;
    Writer w;
    w.u8(kConversate).text(text);
    // Emptied once the request is written, so a call that fails leaves the caller an empty text.
    text[0] = 0;
    std::string answer;
    if (!call(w, &answer)) return false;
    Reader r(answer);
    if (r.u8() != kOk) fail(r.text().c_str());
    const bool answered = r.u8() != 0;
    copyOut(text, r.text());
    return answered;
  }
  void help(char* out) override {
    Writer w;
    w.u8(kHelp);
    out[0] = 0;
    std::string answer;
    // In this state the call below returns false at once, so this text stays in place.
    if (failed_) copyOut(out, name_ + ": the plug-in has stopped; this object plays silence.");
    if (call(w, &answer)) copyOut(out, answerText(answer));
  }
  void info(char* out, int kind, int index) override {
    Writer w;
    w.u8(kInfo).i32(kind).i32(index);
    out[0] = 0;
    std::string answer;
    if (call(w, &answer)) copyOut(out, answerText(answer));
  }

 private:
  static std::string answerText(const std::string& answer) {
    Reader r(answer);
    // The status byte is skipped, not checked, so the text is shown whatever the status.
    r.u8();
    return r.text();
  }

  static void copyOut(char* to, const std::string& text) {
    const std::size_t n = std::min(text.size(), kObjectTextCapacity - 1);
    std::memcpy(to, text.data(), n);
    to[n] = 0;
  }

  // A command the child answers; the object stops when it does not. Command thread.
  bool call(const Writer& request, std::string* answer = nullptr) {
    if (failed_) return false;
    std::string a;
    if (!child_->ask(request.data(), a, kCommandLimitMs)) {
      stop(child_->exited() ? crashed_ : late_);
      return false;
    }
    if (answer) *answer = std::move(a);
    return true;
  }

  // Waits for the child to finish `block`: a short spin, then a sleep on the eventfd and the
  // child's pidfd until the deadline. Audio thread: no allocation, no lock.
  bool await(uint32_t block, bool live) {
    SharedBlock& s = *child_->shared;
    const int64_t start = nowNs();
    // Two block periods in nanoseconds: 64 frames at 44100 Hz give about 2.9 ms. The lower bound
    // of 1 avoids a division by zero.
    const int64_t limit = live ? int64_t(2e9 * double(blockSize) / double(std::max(1, rate_)))
                               : int64_t(kRenderBlockLimitMs) * 1000000;
    const int64_t deadline = start + limit;
    while (nowNs() - start < std::min(kSpinNs, limit))
      if (s.finished.load(std::memory_order_acquire) == block) return true;
    while (true) {
      // The finished counter decides, not the wake-up: a block that was seen done during the spin
      // may have left its signal in the eventfd, and that would end a later sleep early.
      if (s.finished.load(std::memory_order_acquire) == block) return true;
      const int64_t left = deadline - nowNs();
      if (left <= 0) return false;
      // Built anew on each pass, so revents is zero after an interrupted ppoll, and also for the
      // second entry when there is no pidfd and only one is polled.
      pollfd p[2] = {{child_->done, POLLIN, 0}, {child_->pidfd, POLLIN, 0}};
      const timespec wait{time_t(left / 1000000000), long(left % 1000000000)};
      if (ppoll(p, child_->pidfd >= 0 ? 2 : 1, &wait, nullptr) < 0 && errno != EINTR) return false;
      if (p[0].revents & POLLIN) {
        uint64_t count;
        // Reading resets the eventfd; otherwise the next ppoll would return at once and the loop
        // would spin until the deadline.
        [[maybe_unused]] ssize_t r = read(child_->done, &count, sizeof count);
      }
      // The child may have finished the block just before it ended, so the counter gets a last
      // look.
      if (p[1].revents & POLLIN)
        return s.finished.load(std::memory_order_acquire) == block;  // ended
    }
  }

  // From now on the object plays silence. The child is killed (it may hang); it is reaped
  // when the object is deleted.
  void stop(const std::string& text) {
    // Only the first failure kills and reports. The pid still belongs to this child, because it is
    // reaped only in ~Child.
    if (failed_) return;
    failed_ = true;
    kill(child_->pid, SIGKILL);
    if (host_.report) host_.report(host_.user, host_.id, text.c_str());
  }

  std::unique_ptr<Child> child_;
  EffectHost host_;
  int rate_;
  std::string name_, crashed_, late_;
  ControlLayout layout_;
  int selected_ = 0;
  // Raised before use, so the first block is number 1 and does not match the zeros of a fresh
  // shared block.
  uint32_t requested_ = 0;
  bool failed_ = false;
};

// A descriptor moved out of the range the child's fixed descriptors take.
int high(int fd) {
  // The spawn copies descriptors one after another; a source that had one of the fixed numbers
  // could be overwritten before its own turn.
  return fcntl(fd, F_DUPFD_CLOEXEC, 100);
}

}  // namespace

PluginIsolation pluginIsolation() {
  const char* v = std::getenv("VEK_PLUGIN_ISOLATION");
  if (!v || !*v || std::strcmp(v, "none") == 0) return PluginIsolation::none;
  if (std::strcmp(v, "process") == 0) return PluginIsolation::process;
  // The variable is read on each call, but a wrong value is reported once per process and counts
  // as none.
  static bool told = false;
  if (!told) std::fprintf(stderr, "VEK_PLUGIN_ISOLATION: \"%s\" is not none or process\n", v);
  told = true;
  return PluginIsolation::none;
}

std::string pluginHostProgram() {
  const char* set = std::getenv("VEK_PLUGIN_HOST");
  if (set && set[0] == '/') return set;
  return executableFolder() + "/vek-plugin-host";
}

std::unique_ptr<PatchObject> makeIsolatedEffect(ForeignEffectKind effect, const std::string& target,
                                                int sampleRate, int blockSize,
                                                const EffectHost& host, uint16_t& kind,
                                                IsolatedLoad* outcome) {
  IsolatedLoad ignored;
  if (!outcome) outcome = &ignored;
  *outcome = IsolatedLoad::none;
  const std::string program = pluginHostProgram();
  auto child = std::make_unique<Child>();
  const int memory = memfd_create("vek-plugin-block", MFD_CLOEXEC);
  int pair[2] = {-1, -1};
  bool ready = memory >= 0 && ftruncate(memory, sizeof(SharedBlock)) == 0;
  if (ready) {
    void* m = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    child->shared = m == MAP_FAILED ? nullptr : static_cast<SharedBlock*>(m);
  }
  child->ready = eventfd(0, EFD_CLOEXEC);
  // Non-blocking because await reads it on the audio thread.
  child->done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ready = ready && child->shared && child->ready >= 0 && child->done >= 0 &&
          socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0;
  int ends[4] = {-1, -1, -1, -1};
  if (ready) {
    child->command = pair[0];
    ends[0] = high(memory);
    ends[1] = high(child->ready);
    ends[2] = high(child->done);
    ends[3] = high(pair[1]);
    close(pair[1]);
  }
  // The mapping and the copy in ends stay valid after this close.
  if (memory >= 0) close(memory);
  ready = ready && std::all_of(std::begin(ends), std::end(ends), [](int fd) { return fd >= 0; });
  if (ready) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int fixed[4] = {kSharedFd, kBlockReadyFd, kBlockDoneFd, kCommandFd};
    // Copies made by dup2 lose the close-on-exec flag and so survive into the host program, while
    // the high-numbered sources close there.
    for (int k = 0; k < 4; ++k)
      posix_spawn_file_actions_adddup2(&actions, ends[k], fixed[k]);
    std::string rate = std::to_string(sampleRate), block = std::to_string(blockSize);
    std::string which = effect == ForeignEffectKind::vst ? "vst" : "lv2";
    std::string path = program, what = target;
    char* argv[] = {path.data(), which.data(), what.data(), rate.data(), block.data(), nullptr};
    ready = posix_spawn(&child->pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn leaves the pid unspecified on failure, and ~Child would act on it.
    if (!ready) child->pid = -1;
  }
  // The engine must give up its copy of the child's socket end: while it held one, the child's
  // death would not show as a closed connection in receive.
  for (int fd : ends)
    if (fd >= 0) close(fd);
  if (!ready) failf("Can't add new object: the plug-in host %s could not be started.",
                    program.substr(0, 160).c_str());
  child->pidfd = int(syscall(SYS_pidfd_open, child->pid, 0));
  std::string hello;
  if (!child->receive(hello, kHelloLimitMs))
    failf("Can't add new object: the plug-in host ended while loading %s.",
          target.substr(0, 160).c_str());
  Reader r(hello);
  const uint8_t answer = r.u8();
  // Returning destroys child, so this host process has been ended and reaped before the caller
  // tries another file or loads the library itself.
  if (answer == kUnloadable || answer == kHasGetPlug) {
    *outcome = answer == kUnloadable ? IsolatedLoad::unloadable : IsolatedLoad::inProcess;
    return nullptr;
  }
  if (answer != kOk) {
    const std::string text = r.text();
    if (text.empty()) return nullptr;  // no such effect
    fail(text.c_str());
  }
  kind = uint16_t(r.i32());
  *outcome = IsolatedLoad::made;
  // The reader goes on to the constructor at its present position, with the port counts next.
  return std::make_unique<IsolatedEffect>(std::move(child), r, host, sampleRate);
}

}  // namespace vek

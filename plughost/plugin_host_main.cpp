// vek-plugin-host: runs one VST 2 or LV2 effect for an engine that isolates its plug-ins.
//   vek-plugin-host vst LIBRARY-PATH RATE BLOCK
//   vek-plugin-host lv2 URI RATE BLOCK
// The engine starts it with the shared block, the two wake-up eventfds and the command socket
// at descriptors 3 to 6 (ext/isolation_channel.h). It answers with the effect's ports and
// control rules, then computes a block whenever one is ready and answers commands, one at a
// time on this one thread, until the engine closes the socket.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/failure.h"
#include "engine/node_record.h"
#include "ext/isolation_channel.h"
#include "ext/lv2_effect.h"
#include "ext/vst_effect.h"
#include "platform/thread.h"

namespace vek {
namespace {

using namespace isolation;

SharedBlock* shared = nullptr;

void sendControl(void*, int, int output, float value) {
  if (output < 0 || output >= kMaxPorts) return;
  shared->outputs[output] = value;
  shared->changedOutputs.fetch_or(1u << output, std::memory_order_release);
}

bool live(void*) {
  return shared->live != 0;
}

void report(void*, int, const char* text) {
  std::fprintf(stderr, "%s\n", text);
}

void answer(const Writer& w) {
  send(kCommandFd, w.data().data(), w.data().size(), MSG_NOSIGNAL);
}

// Control values the engine queued, in order; the engine has checked them already.
void applyControls(PatchObject& effect) {
  const uint32_t w = shared->controlWrite.load(std::memory_order_acquire);
  uint32_t r = shared->controlRead.load(std::memory_order_relaxed);
  for (; r != w; ++r) {
    const ControlValue c = shared->controls[r % kControlRing];
    try {
      effect.kin(c.value, c.port);
    } catch (const Failure&) {
    }
  }
  shared->controlRead.store(r, std::memory_order_release);
}

void computeBlock(PatchObject& effect) {
  uint64_t count;
  if (read(kBlockReadyFd, &count, sizeof count) != sizeof count) return;
  applyControls(effect);
  const uint32_t block = shared->requested.load(std::memory_order_acquire);
  const int frames = std::clamp(shared->frames, 0, kMaxFrames);
  if (frames != effect.blockSize) effect.setbuffersize(frames);
  float* in[kMaxPorts];
  float* out[kMaxPorts];
  for (int k = 0; k < kMaxPorts; ++k) {
    in[k] = shared->audio[k];
    out[k] = shared->audio[kMaxPorts + k];
  }
  effect.process(in, out);
  shared->finished.store(block, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(kBlockDoneFd, &one, sizeof one);
}

// False when the engine has closed the socket.
bool serveCommand(PatchObject& effect) {
  std::string request(kMaxMessage, '\0');
  const ssize_t n = recv(kCommandFd, request.data(), request.size(), 0);
  if (n <= 0) return false;
  request.resize(std::size_t(n));
  applyControls(effect);
  Reader r(request);
  Writer w;
  static char text[kObjectTextCapacity];
  try {
    switch (r.u8()) {
      case kConversate: {
        const std::string command = r.text();
        std::snprintf(text, sizeof text, "%s", command.c_str());
        const bool answered = effect.conversate(text);
        w.u8(kOk).u8(answered).text(answered ? text : "");
        break;
      }
      case kHelp:
        text[0] = 0;
        effect.help(text);
        w.u8(kOk).text(text);
        break;
      case kInfo: {
        const int kind = r.i32(), index = r.i32();
        text[0] = 0;
        effect.info(text, kind, index);
        w.u8(kOk).text(text);
        break;
      }
      case kBlockSize:
        effect.setbuffersize(r.i32());
        w.u8(kOk);
        break;
      case kSampleRate:
        effect.setsamplerate(r.i32());
        w.u8(kOk);
        break;
      case kReset:
        effect.reset();
        w.u8(kOk);
        break;
      default:
        w.u8(kFailed).text("vek-plugin-host: unknown command");
    }
  } catch (const Failure& f) {
    w = Writer();
    w.u8(kFailed).text(f.text());
  }
  answer(w);
  return true;
}

int run(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: vek-plugin-host vst|lv2 LIBRARY-OR-URI RATE BLOCK\n");
    return 2;
  }
  void* m = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, kSharedFd, 0);
  if (m == MAP_FAILED) return 2;
  shared = static_cast<SharedBlock*>(m);
  const std::string which = argv[1], target = argv[2];
  const int rate = std::atoi(argv[3]), block = std::atoi(argv[4]);
  std::unique_ptr<PatchObject> effect;
  uint16_t kind = kPluginNode;
  std::string name;
  ControlLayout layout;
  try {
    if (which == "vst") {
      // Opened here first, so that the engine never runs a library's code before its child.
      void* library = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!library || dlsym(library, "getPlug")) {
        Writer w;
        w.u8(library ? kHasGetPlug : kUnloadable);
        answer(w);
        return 0;
      }
      effect = loadVstEffect(target, kind);
      dlclose(library);  // the effect holds a load of its own
      if (auto* v = dynamic_cast<VstEffect*>(effect.get())) {
        name = v->displayName();
        layout = v->controlLayout();
      }
    } else {
      auto e = loadLv2Effect(target, rate, block, EffectHost{nullptr, 0, &sendControl, &live, &report});
      name = e->name();
      layout = e->controlLayout();
      effect = std::move(e);
    }
  } catch (const Failure& f) {
    Writer w;
    w.u8(kFailed).text(f.text());
    answer(w);
    return 0;
  }
  if (!effect) {
    Writer w;
    w.u8(kFailed).text("");
    answer(w);
    return 0;
  }
  Writer hello;
  hello.u8(kOk).i32(kind).i32(effect->audioInCount).i32(effect->audioOutCount);
  hello.i32(effect->controlInCount).i32(effect->controlOutCount).text(name);
  writeLayout(hello, layout);
  answer(hello);
  // The engine's audio thread waits for each block: this thread works at its priority.
  setCurrentThreadPriority(ThreadPriority::TimeCritical);
  while (true) {
    pollfd p[2] = {{kBlockReadyFd, POLLIN, 0}, {kCommandFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[0].revents & POLLIN) computeBlock(*effect);
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR))
      if (!serveCommand(*effect)) break;
  }
  return 0;
}

}  // namespace
}  // namespace vek

int main(int argc, char** argv) {
  closefrom(vek::isolation::kCommandFd + 1);  // nothing of the engine's but our own ends
  signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "vek-plugin-host");
  vek::flushDenormals();
  return vek::run(argc, argv);
}

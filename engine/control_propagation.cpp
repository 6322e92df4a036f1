// Control events: the control thread's cycle and its depth-first propagation, and the
// audio-thread routine through which audio-to-control objects push values.
#include "engine/engine.h"
#include "engine/failure.h"
#include "platform/clock.h"

namespace vek {

namespace {

constexpr char kLoopText[] = "Error: infinite loop detected in control flow.";
constexpr char kAudioLoopText[] =
    "Error: infinite loop detected in control flow while using AudioControl!!!";

// Raises a node's depth for the duration of a call, also when a failure unwinds it.
class DepthGuard {
 public:
  explicit DepthGuard(uint16_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  uint16_t& depth_;
};

}  // namespace

void Engine::enqueueControl(ObjectId id) {
  std::lock_guard lock(controlQueueLock_);
  controlQueue_.push_back(id);
}

void Engine::controlThreadBody() {
  while (!controlPause_.stopRequested()) {
    controlPause_.sleepFor(controlActivity_.exchange(false, std::memory_order_relaxed) ? 1 : 2);
    controlPause_.checkpoint();
    if (controlPause_.stopRequested()) break;
    runControlCycle();
  }
}

void Engine::runControlCycle() {
  for (;;) {
    ObjectId id;
    {
      std::lock_guard lock(controlQueueLock_);
      if (controlQueue_.empty()) break;
      id = controlQueue_.front();
      controlQueue_.pop_front();
    }
    propagate(id);
  }
  for (std::size_t k = 0; k < polled_.size(); ++k)
    propagate(polled_[k]->id);
  release(EngineThread::Control);
}

void Engine::propagate(ObjectId id) {
  NodeRecord* n = node(id);
  if (!n || !n->object) return;
  DepthGuard depth(n->controlDepth);
  for (int p = 0; p < n->object->controlOutCount && p < 10; ++p) {
    claim(EngineThread::Control, id);
    float value;
    try {
      if (!n->object->kout(&value, p)) continue;
    } catch (const Failure& f) {
      postMessage(f.text(), id);
      continue;
    }
    const WireEntry& entry = n->controlWires(p);
    for (int w = entry.count - 1; w >= 0; --w) {
      controlActivity_.store(true, std::memory_order_relaxed);
      const auto pair = entry.pairs[w];
      NodeRecord* d = node(pair.to);
      if (!d || !d->object) continue;
      if (d->controlDepth == 2) {
        postMessage(kLoopText, pair.to);
        continue;
      }
      claim(EngineThread::Control, pair.to);
      bool hot = false;
      try {
        hot = d->object->kin(value, pair.input);
      } catch (const Failure& f) {
        postMessage(f.text(), pair.to);
      }
      if (hot) propagate(pair.to);
    }
  }
}

void Engine::pushControl(float value, ObjectId id, int output) {
  NodeRecord* n = node(id);
  if (!n || output < 0 || output >= 10) return;
  const WireEntry& entry = n->controlWires(output);
  try {
    for (int w = entry.count - 1; w >= 0; --w) {
      const auto pair = entry.pairs[w];
      NodeRecord* d = node(pair.to);
      if (!d || !d->object) continue;
      currentObject_ = pair.to;
      claim(EngineThread::Audio, pair.to);
      if (d->object->kin(value, pair.input)) deliverFromAudio(*d);
    }
  } catch (const Failure& f) {
    postMessage(f.text(), currentObject_);
  }
  // The pushing object is still inside its process(): hold its claim again.
  claim(EngineThread::Audio, id);
}

void Engine::deliverFromAudio(NodeRecord& d) {
  DepthGuard depth(d.audioDepth);
  for (int q = 0; q < d.object->controlOutCount && q < 10; ++q) {
    const WireEntry& entry = d.controlWires(q);
    if (entry.count == 0) continue;
    claim(EngineThread::Audio, d.id);
    float value;
    if (!d.object->kout(&value, q)) continue;
    for (int w = entry.count - 1; w >= 0; --w) {
      const auto pair = entry.pairs[w];
      NodeRecord* next = node(pair.to);
      if (!next || !next->object) continue;
      currentObject_ = pair.to;
      if (next->audioDepth == 2) fail(kAudioLoopText);
      claim(EngineThread::Audio, pair.to);
      if (next->object->kin(value, pair.input)) deliverFromAudio(*next);
    }
  }
}

}  // namespace vek

#include "engine/control_propagation.h"

#include <algorithm>

#include "engine/audio_memory.h"
#include "engine/failure.h"

namespace vek {

namespace {
constexpr char kLoopText[] = "Error: infinite loop detected in control flow.";
constexpr char kAudioLoopText[] =
    "Error: infinite loop detected in control flow while using AudioControl!!!";
}  // namespace

ControlPropagation::ControlPropagation(const NodeTable& nodes, ClaimBoard& claims,
                                       MessageQueue& messages)
    : nodes_(nodes),
      claims_(claims),
      messages_(messages),
      control_{EngineThread::Control, &NodeRecord::controlDepth, kLoopText, {}},
      audio_{EngineThread::Audio, &NodeRecord::audioDepth, kAudioLoopText, {}} {
  reserve(64);
}

void ControlPropagation::enqueue(ObjectId id) {
  if (onAudioThread()) {
    const uint32_t head = audioHead_.load(std::memory_order_relaxed);
    if (head - audioTail_.load(std::memory_order_acquire) >= kAudioQueue) return;
    audioQueue_[head % kAudioQueue] = id;
    audioHead_.store(head + 1, std::memory_order_release);
    return;
  }
  std::lock_guard lock(queueLock_);
  queue_.push_back(id);
}

void ControlPropagation::takeAudioQueue() {
  const uint32_t head = audioHead_.load(std::memory_order_acquire);
  uint32_t tail = audioTail_.load(std::memory_order_relaxed);
  if (tail == head) return;
  std::lock_guard lock(queueLock_);
  for (; tail != head; ++tail)
    queue_.push_back(audioQueue_[tail % kAudioQueue]);
  audioTail_.store(tail, std::memory_order_release);
}

void ControlPropagation::drop(ObjectId id) {
  takeAudioQueue();
  // Held-back values of the deleted object go too (its id may soon name another object).
  for (uint32_t k = heldTail_.load(); k != heldHead_.load(); ++k)
    if (heldBack_[k % kAudioQueue].to == id) heldBack_[k % kAudioQueue].to = ClaimBoard::kNeutral[0];
  std::lock_guard lock(queueLock_);
  queue_.erase(std::remove(queue_.begin(), queue_.end(), id), queue_.end());
}

void ControlPropagation::clear() {
  takeAudioQueue();
  heldTail_.store(heldHead_.load());
  std::lock_guard lock(queueLock_);
  queue_.clear();
}

void ControlPropagation::reserve(std::size_t nodes) {
  for (Walker* w : {&control_, &audio_})
    if (w->stack.capacity() < 2 * nodes + 2)
      w->stack.reserve(std::max(2 * nodes + 2, 2 * w->stack.capacity()));
}

// Between blocks no lane holds an object: the control thread then takes them all at once and
// only names the object of each call, without looking at the lanes. A lane that starts a block
// meanwhile waits only while the control thread is in the lane's object, as for a claim of it,
// and the walk goes on with a claim a call.
void ControlPropagation::tryHoldingEvery() {
  if (!control_.holdsEvery) control_.holdsEvery = claims_.claimEvery();
}

template <EngineThread kThread>
void ControlPropagation::claim(Walker& walker, ObjectId id) {
  if (kThread == EngineThread::Control && walker.holdsEvery) {
    if (claims_.enterInEvery(id)) return;
    walker.holdsEvery = false;  // another thread claims, or a call claimed an object itself
  }
  claims_.claim(kThread, id);
}

void ControlPropagation::propagate(NodeRecord* n) {
  if (!n || !n->object) return;
  tryHoldingEvery();
  enter(control_, *n, kMaxPorts + 1);  // not claimed: its count of outputs may change
  walk<EngineThread::Control>(control_);
}

void ControlPropagation::runCycle(const std::vector<NodeRecord*>& polled) {
  takeAudioQueue();
  deliverHeldBack();
  for (;;) {
    ObjectId id;
    {
      std::lock_guard lock(queueLock_);
      if (queue_.empty()) break;
      id = queue_.front();
      queue_.pop_front();
    }
    propagate(nodes_.find(id));
  }
  for (NodeRecord* n : polled)
    propagate(n);
  claims_.release(EngineThread::Control);
  control_.holdsEvery = false;
}

void ControlPropagation::push(float value, ObjectId id, int output) {
  NodeRecord* n = nodes_.find(id);
  if (!n || output < 0 || output > kMaxPorts || n->controlWires(output).count == 0) return;
  // The pushing object's output is delivered as if its kout had answered `value`; the object
  // itself is not on the path, as it is not entered through a wire.
  const auto only = int16_t(output);
  audio_.stack.push_back({n, value, only, int16_t(n->controlWires(output).count - 1), only, false});
  walk<EngineThread::Audio>(audio_);
  // The pushing object is still inside its process(): hold its claim again.
  claims_.claim(EngineThread::Audio, id);
}

void ControlPropagation::deliverHeldBack() {
  const uint32_t head = heldHead_.load(std::memory_order_acquire);
  for (uint32_t tail = heldTail_.load(std::memory_order_relaxed); tail != head; ++tail) {
    const HeldBack held = heldBack_[tail % kAudioQueue];
    heldTail_.store(tail + 1, std::memory_order_release);
    NodeRecord* d = nodes_.find(held.to);
    if (!d || !d->object) continue;
    tryHoldingEvery();
    claim<EngineThread::Control>(control_, held.to);
    bool hot = false;
    try {
      hot = d->object->kin(held.value, held.input);
    } catch (const Failure& failure) {
      messages_.post(failure.text(), held.to);
    }
    activity_.store(true, std::memory_order_relaxed);
    if (!hot) continue;
    enter(control_, *d, d->object->controlOutCount);
    walk<EngineThread::Control>(control_);
  }
}

void ControlPropagation::enter(Walker& walker, NodeRecord& node, int outputs) {
  ++(node.*walker.depth);
  walker.stack.push_back({&node, 0, 0, -1, int16_t(kMaxPorts), true});
  warmDestinations(node, outputs);
}

// The deliveries of one frame wait on each other: each claim is a full barrier, so that the
// records and objects that a large patch has out of the cache would be fetched one after
// another. Fetched ahead at once, they come in together: first the records, then, as their
// object pointers arrive, the objects.
void ControlPropagation::warmDestinations(const NodeRecord& node, int outputs) const {
  constexpr int kOutputs = kMaxPorts + 1;
  NodeRecord* destinations[kOutputs * kWiresPerOutput];
  int count = 0;
  outputs = std::clamp(outputs, 0, kOutputs);
  for (int o = 0; o < outputs; ++o) {
    const WireEntry& entry = node.controlWires(o);
    for (int k = 0; k < entry.count; ++k)
      if (NodeRecord* d = nodes_.find(entry.pairs[k].to)) {
        __builtin_prefetch(d);
        destinations[count++] = d;
      }
  }
  for (int k = 0; k < count; ++k)
    __builtin_prefetch(destinations[k]->object.get());
}

void ControlPropagation::leave(Walker& walker) {
  const Frame& f = walker.stack.back();
  if (f.counted) --(f.node->*walker.depth);
  walker.stack.pop_back();
}

void ControlPropagation::leaveAll(Walker& walker) {
  while (!walker.stack.empty())
    leave(walker);
}

// The control and the audio walk differ in constants only (Walker), compiled into each.
template <EngineThread kThread>
void ControlPropagation::walk(Walker& walker) {
  constexpr bool kControl = kThread == EngineThread::Control;
  constexpr bool kAskUnwiredOutputs = kControl;
  constexpr bool kLoopEndsPush = !kControl;
  constexpr uint16_t NodeRecord::*kDepth = kControl ? &NodeRecord::controlDepth
                                                    : &NodeRecord::audioDepth;
  uint32_t deliveries = 0;
  while (!walker.stack.empty()) {
    Frame& f = walker.stack.back();
    NodeRecord& n = *f.node;
    if (f.wire < 0) {
      // Ask the object for output f.output; the counts are read under its claim, since a text
      // command may change them.
      claim<kThread>(walker, n.id);
      if (f.output > f.lastOutput || f.output >= n.object->controlOutCount) {
        leave(walker);
        continue;
      }
      // An output with nothing to deliver: on to the next, and out of the frame after the last
      // one while the object is still claimed.
      const auto nextOutput = [&] {
        if (++f.output > f.lastOutput || f.output >= n.object->controlOutCount) leave(walker);
      };
      const WireEntry& entry = n.controlWires(f.output);
      if (entry.count == 0 && !kAskUnwiredOutputs) {
        nextOutput();
        continue;
      }
      bool fresh = false;
      try {
        fresh = n.object->kout(&f.value, f.output);
      } catch (const Failure& failure) {
        messages_.post(failure.text(), n.id);
      }
      if (!fresh || entry.count == 0) {
        nextOutput();
        continue;
      }
      f.wire = int16_t(entry.count - 1);
    }
    const WireEntry::Pair pair = n.controlWires(f.output).pairs[f.wire];
    const float value = f.value;
    if (--f.wire < 0) ++f.output;  // the last wire of this output: next, the next output
    NodeRecord* d = nodes_.find(pair.to);
    if (!d || !d->object) continue;
    if (kControl) activity_.store(true, std::memory_order_relaxed);
    if (d->*kDepth == 2 || ++deliveries > kMaxDeliveries) {
      messages_.post(walker.loopText, pair.to);
      if (kLoopEndsPush || deliveries > kMaxDeliveries) {
        leaveAll(walker);
        return;
      }
      continue;
    }
    if (!kControl && d->inputsOffAudio) {
      // Its input starts work the audio thread must not do: the control thread delivers it.
      const uint32_t head = heldHead_.load(std::memory_order_relaxed);
      if (head - heldTail_.load(std::memory_order_acquire) < kAudioQueue) {
        heldBack_[head % kAudioQueue] = {pair.to, int16_t(pair.input), value};
        heldHead_.store(head + 1, std::memory_order_release);
      }
      continue;
    }
    claim<kThread>(walker, pair.to);
    bool hot = false, refused = false;
    try {
      hot = d->object->kin(value, pair.input);
    } catch (const Failure& failure) {
      messages_.post(failure.text(), pair.to);
      refused = true;
    }
    // On the audio thread kin refuses without a throw (engine/failure.h).
    if (!kControl)
      if (const char* text = takeAudioRefusal()) {
        messages_.post(text, pair.to);
        refused = true;
      }
    if (refused && kLoopEndsPush) {
      leaveAll(walker);
      return;
    }
    if (!hot) continue;
    if (walker.stack.size() == walker.stack.capacity()) {
      // Never reached while reserve() keeps up with the node table; growing here could allocate
      // on the audio thread.
      messages_.post(walker.loopText, pair.to);
      leaveAll(walker);
      return;
    }
    enter(walker, *d, d->object->controlOutCount);  // claimed: kin just ran
  }
}

}  // namespace vek

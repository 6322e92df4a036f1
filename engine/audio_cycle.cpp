// One block of the whole patch: the traversal from the roots along the audio wires on the first
// block after a change, and the replay of the recorded calls on every block after that.
#include <algorithm>

#include "engine/engine.h"

namespace vek {

void Engine::computeBlock() {
  if (replay_.load(std::memory_order_relaxed)) {
    anyWire_ = true;
    const int n = blockSize_;
    for (CallRecord& r : schedule_) {
      if (r.object) {
        if (r.claimed) claim(EngineThread::Audio, r.id);
        r.object->process(r.in, r.out);
      } else {
        for (int k = 0; k < n; ++k)
          r.out[0][k] = r.in[0][k] + r.in[1][k];
      }
    }
    return;
  }
  traverse();
}

void Engine::traverse() {
  anyWire_ = false;
  schedule_.clear();
  pool_.releaseAll();
  ready_.clear();
  for (std::size_t k = 0; k < roots_.size(); ++k)
    computeNode(*roots_[k]);
  while (!ready_.empty()) {
    NodeRecord* n = ready_.back();
    ready_.pop_back();
    computeNode(*n);
  }
  if (anyWire_) replay_.store(true, std::memory_order_relaxed);
}

void Engine::computeNode(NodeRecord& n) {
  n.inputsArrived = 0;
  n.arrivedCount = 0;
  PatchObject& object = *n.object;
  const int a = std::clamp(object.audioInCount, 0, kMaxPorts);
  const int b = std::clamp(object.audioOutCount, 0, kMaxPorts);
  CallRecord r{};
  r.object = &object;
  r.id = n.id;
  r.claimed = true;

  const int shared = std::min(a, b);
  for (int i = 0; i < shared; ++i) {
    const uint16_t in = n.inputBuffers[i];
    if (in != 0 && pool_.useCount(in) == 1) {
      // The input's only reader is this object: compute in place.
      pool_.useCount(in) = 2;
      n.outputBuffers[i] = in;
    } else {
      n.outputBuffers[i] = pool_.alloc();
    }
    r.in[i] = pool_.samples(in);
    r.out[i] = pool_.samples(n.outputBuffers[i]);
  }
  for (int i = shared; i < a; ++i)
    r.in[i] = pool_.samples(n.inputBuffers[i]);
  for (int o = shared; o < b; ++o) {
    n.outputBuffers[o] = pool_.alloc();
    r.out[o] = pool_.samples(n.outputBuffers[o]);
  }

  claim(EngineThread::Audio, n.id);
  object.process(r.in, r.out);
  schedule_.push_back(r);

  for (int i = 0; i < a; ++i)
    if (n.inputBuffers[i] != 0) pool_.useCount(n.inputBuffers[i])--;
  for (int o = b - 1; o >= 0; --o) {
    const uint16_t buffer = n.outputBuffers[o];
    pool_.useCount(buffer)--;
    deliverAudio(n, o, buffer);
  }
}

void Engine::deliverAudio(NodeRecord& n, int output, uint16_t y) {
  const WireEntry& entry = n.audioWires(output);
  for (int w = 0; w < entry.count; ++w) {
    anyWire_ = true;
    NodeRecord* d = node(entry.pairs[w].to);
    if (!d) continue;
    const int i = entry.pairs[w].input;
    if (d->inputsArrived & (1u << i)) {
      // A second signal for the same input: add the two with the summing object.
      const uint16_t x = d->inputBuffers[i];
      if (x != 0 && pool_.useCount(x) == 1) {
        sum(x, y, x);
      } else if (pool_.useCount(y) == 0) {
        sum(y, x, y);
        pool_.useCount(x)--;
        pool_.useCount(y)++;
        d->inputBuffers[i] = y;
      } else {
        const uint16_t z = pool_.alloc();
        sum(y, x, z);
        pool_.useCount(x)--;
        d->inputBuffers[i] = z;
      }
    } else {
      d->inputBuffers[i] = y;
      pool_.useCount(y)++;
      d->inputsArrived |= uint16_t(1u << i);
    }
    if (++d->arrivedCount == d->incomingAudioWires) ready_.push_back(d);
  }
}

void Engine::sum(uint16_t a, uint16_t b, uint16_t target) {
  CallRecord r{};
  r.in[0] = pool_.samples(a);
  r.in[1] = pool_.samples(b);
  r.out[0] = pool_.samples(target);
  r.object = summing_;
  r.id = ObjectId(std::max(summingId_, 0));
  r.claimed = false;
  if (summing_) {
    summing_->process(r.in, r.out);
  } else {
    for (int k = 0; k < blockSize_; ++k)
      r.out[0][k] = r.in[0][k] + r.in[1][k];
  }
  schedule_.push_back(r);
}

// Capacity for the next traversal, so that the audio thread never allocates: at most one
// buffer per audio output and one per audio wire are alive at once.
void Engine::prepareForTraversal() {
  pool_.reserve(countedOutputs_ + countedWires_ + 1);
  auto grow = [](auto& list, std::size_t needed) {
    if (list.capacity() < needed) list.reserve(std::max(needed, 2 * list.capacity()));
  };
  grow(schedule_, countedNodes_ + countedWires_ + 1);
  grow(ready_, countedNodes_ + 1);
}

void Engine::recount(NodeRecord& n) {
  const auto outputs = uint16_t(std::clamp(n.object->audioOutCount, 0, kMaxPorts));
  countedOutputs_ += outputs;
  countedOutputs_ -= n.countedOutputs;
  n.countedOutputs = outputs;
}

}  // namespace vek

// One block of the whole patch, and the plan behind it: the command thread walks from the roots
// along the audio wires after every change and records the calls with their buffers; the audio
// thread only replays the recorded calls, so a change never costs it more than a usual block.
#include <algorithm>

#include "engine/engine.h"

namespace vek {

void Engine::computeBlock() {
  const int n = blockSize_;
  for (CallRecord& r : schedule_) {
    if (r.object) {
      if (r.claimed) claim(EngineThread::Audio, r.id);
      r.object->process(r.in, r.out);
    } else if (r.silent) {
      for (int o = 0; o < r.outputs; ++o)
        std::fill_n(r.out[o], n, 0.0f);
    } else {
      for (int k = 0; k < n; ++k)
        r.out[0][k] = r.in[0][k] + r.in[1][k];
    }
  }
}

void Engine::installPlan() {
  planSchedule(spare_);
  holdAudio();
  schedule_.swap(spare_);
  scheduleHasWires_.store(planHasWires_, std::memory_order_relaxed);
  releaseAudio();
}

void Engine::planSchedule(std::vector<CallRecord>& plan) {
  plan.clear();
  planHasWires_ = false;
  pool_.releaseAll();
  ready_.clear();
  for (auto& n : nodes_) {
    if (!n) continue;
    std::fill(std::begin(n->inputBuffers), std::end(n->inputBuffers), uint16_t(0));
    n->inputsArrived = 0;
    n->arrivedCount = 0;
  }
  for (NodeRecord* root : roots_)
    planNode(*root, plan);
  while (!ready_.empty()) {
    NodeRecord* n = ready_.back();
    ready_.pop_back();
    planNode(*n, plan);
  }
}

void Engine::planNode(NodeRecord& n, std::vector<CallRecord>& plan) {
  PatchObject& object = *n.object;
  const int a = std::clamp(object.audioInCount, 0, kMaxPorts);
  const int b = std::clamp(object.audioOutCount, 0, kMaxPorts);
  CallRecord r{};
  r.object = &object;
  r.id = n.id;
  r.outputs = uint8_t(b);
  r.claimed = true;
  // Ports beyond the counts read silence and write where nobody reads: a variant step may add
  // ports between a change and the plan that follows it.
  std::fill(std::begin(r.in), std::end(r.in), pool_.samples(0));
  std::fill(std::begin(r.out), std::end(r.out), pool_.discard());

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
  plan.push_back(r);

  for (int i = 0; i < a; ++i)
    if (n.inputBuffers[i] != 0) pool_.useCount(n.inputBuffers[i])--;
  for (int o = b - 1; o >= 0; --o) {
    const uint16_t buffer = n.outputBuffers[o];
    pool_.useCount(buffer)--;
    deliverAudio(n, o, buffer, plan);
  }
}

void Engine::deliverAudio(NodeRecord& n, int output, uint16_t y, std::vector<CallRecord>& plan) {
  const WireEntry& entry = n.audioWires(output);
  for (int w = 0; w < entry.count; ++w) {
    planHasWires_ = true;
    NodeRecord* d = node(entry.pairs[w].to);
    if (!d) continue;
    const int i = entry.pairs[w].input;
    if (d->inputsArrived & (1u << i)) {
      // A second signal for the same input: add the two with the summing object.
      const uint16_t x = d->inputBuffers[i];
      if (x != 0 && pool_.useCount(x) == 1) {
        planSum(x, y, x, plan);
      } else if (pool_.useCount(y) == 0) {
        planSum(y, x, y, plan);
        pool_.useCount(x)--;
        pool_.useCount(y)++;
        d->inputBuffers[i] = y;
      } else {
        const uint16_t z = pool_.alloc();
        planSum(y, x, z, plan);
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

void Engine::planSum(uint16_t a, uint16_t b, uint16_t target, std::vector<CallRecord>& plan) {
  CallRecord r{};
  std::fill(std::begin(r.in), std::end(r.in), pool_.samples(0));
  std::fill(std::begin(r.out), std::end(r.out), pool_.discard());
  r.in[0] = pool_.samples(a);
  r.in[1] = pool_.samples(b);
  r.out[0] = pool_.samples(target);
  r.object = summing_;
  r.id = ObjectId(std::max(summingId_, 0));
  r.outputs = 1;
  r.claimed = false;
  plan.push_back(r);
}

std::vector<std::size_t> Engine::callsOf(const PatchObject* object) const {
  std::vector<std::size_t> calls;
  for (std::size_t k = 0; k < schedule_.size(); ++k)
    if (schedule_[k].object == object) calls.push_back(k);
  return calls;
}

void Engine::silenceCalls(const std::vector<std::size_t>& calls, bool keepSum) {
  for (std::size_t k : calls) {
    schedule_[k].object = nullptr;
    schedule_[k].silent = !keepSum;
  }
}

}  // namespace vek

#include "engine/block_schedule.h"

#include <algorithm>

namespace vek {

void BlockSchedule::replay(int frames, ClaimBoard& claims) {
  for (BlockCall& c : installed_) {
    switch (c.kind) {
      case BlockCall::Kind::Object:
        claims.claim(EngineThread::Audio, c.id);
        c.object->process(c.in, c.out);
        break;
      case BlockCall::Kind::Sum:
        // The summing object is the engine's own and is called without a claim.
        if (c.object) {
          c.object->process(c.in, c.out);
        } else {
          for (int k = 0; k < frames; ++k)
            c.out[0][k] = c.in[0][k] + c.in[1][k];
        }
        break;
      case BlockCall::Kind::Silence:
        for (int o = 0; o < c.outputs; ++o)
          std::fill_n(c.out[o], frames, 0.0f);
        break;
    }
  }
  // Between blocks the audio thread holds no object: a thread that steps the engine by hand
  // runs its control cycle next, and would otherwise wait on its own claim.
  claims.release(EngineThread::Audio);
}

void BlockSchedule::install() {
  installed_.swap(spare_);
  hasWires_.store(planHasWires_, std::memory_order_relaxed);
}

void BlockSchedule::clear() {
  installed_.clear();
  spare_.clear();
}

std::vector<std::size_t> BlockSchedule::callsOf(const PatchObject* object) const {
  std::vector<std::size_t> calls;
  for (std::size_t k = 0; k < installed_.size(); ++k)
    if (installed_[k].object == object) calls.push_back(k);
  return calls;
}

void BlockSchedule::silence(const std::vector<std::size_t>& calls, bool keepSums) {
  for (std::size_t k : calls) {
    BlockCall& c = installed_[k];
    c.object = nullptr;
    if (!(keepSums && c.kind == BlockCall::Kind::Sum)) c.kind = BlockCall::Kind::Silence;
  }
}

// --- Planning --------------------------------------------------------------------------------

void BlockSchedule::plan(const NodeTable& nodes, const std::vector<NodeRecord*>& roots,
                         Summing summing) {
  spare_.clear();
  ready_.clear();
  summing_ = summing;
  planHasWires_ = false;
  pool_.releaseAll();
  nodes.forEach([](NodeRecord& n) {
    std::fill(std::begin(n.inputBuffers), std::end(n.inputBuffers), uint16_t(0));
    n.inputsArrived = 0;
    n.arrivedCount = 0;
  });
  auto visit = [&](NodeRecord& n) {
    planNode(n);
    const int outputs = std::clamp(n.object->audioOutCount, 0, kMaxPorts);
    for (int o = outputs - 1; o >= 0; --o) {
      const uint16_t buffer = n.outputBuffers[o];
      pool_.drop(buffer);
      deliver(nodes, n, o, buffer);
    }
  };
  for (NodeRecord* root : roots)
    visit(*root);
  while (!ready_.empty()) {
    NodeRecord* n = ready_.back();
    ready_.pop_back();
    visit(*n);
  }
}

BlockCall BlockSchedule::emptyCall() {
  // Ports beyond an object's counts read silence and write where nobody reads: a variant step
  // may add ports between a change and the plan that follows it.
  BlockCall c{};
  std::fill(std::begin(c.in), std::end(c.in), pool_.samples(0));
  std::fill(std::begin(c.out), std::end(c.out), pool_.discard());
  return c;
}

void BlockSchedule::planNode(NodeRecord& n) {
  PatchObject& object = *n.object;
  const int a = std::clamp(object.audioInCount, 0, kMaxPorts);
  const int b = std::clamp(object.audioOutCount, 0, kMaxPorts);
  BlockCall c = emptyCall();
  c.object = &object;
  c.id = n.id;
  c.outputs = uint8_t(b);
  c.kind = BlockCall::Kind::Object;

  const int shared = std::min(a, b);
  for (int i = 0; i < shared; ++i) {
    const uint16_t in = n.inputBuffers[i];
    if (in != 0 && pool_.useCount(in) == 1) {
      // The input's only reader is this object: compute in place.
      pool_.hold(in);
      n.outputBuffers[i] = in;
    } else {
      n.outputBuffers[i] = pool_.alloc();
    }
    c.in[i] = pool_.samples(in);
    c.out[i] = pool_.samples(n.outputBuffers[i]);
  }
  for (int i = shared; i < a; ++i)
    c.in[i] = pool_.samples(n.inputBuffers[i]);
  for (int o = shared; o < b; ++o) {
    n.outputBuffers[o] = pool_.alloc();
    c.out[o] = pool_.samples(n.outputBuffers[o]);
  }
  spare_.push_back(c);
  for (int i = 0; i < a; ++i)
    if (n.inputBuffers[i] != 0) pool_.drop(n.inputBuffers[i]);
}

// Hands output buffer `y` to every wire of one output. Before the first wire, y is reserved once
// per wire still to be served, so that a sum never overwrites a signal that a later wire of the
// same output must still deliver, and a buffer is summed into only when nothing else reads it.
void BlockSchedule::deliver(const NodeTable& nodes, NodeRecord& n, int output, uint16_t y) {
  const WireEntry& entry = n.audioWires(output);
  if (entry.count > 0) planHasWires_ = true;
  for (int w = 0; w < entry.count; ++w)
    if (nodes.find(entry.pairs[w].to)) pool_.hold(y);
  for (int w = 0; w < entry.count; ++w) {
    NodeRecord* d = nodes.find(entry.pairs[w].to);
    if (!d) continue;
    const int i = entry.pairs[w].input;
    if (d->inputsArrived & (1u << i)) {
      // A second signal for the same input: the two are added by the summing object.
      const uint16_t x = d->inputBuffers[i];
      if (x != 0 && pool_.useCount(x) == 1) {
        planSum(x, y, x);  // x feeds only this input
        pool_.drop(y);
      } else if (pool_.useCount(y) == 1) {
        planSum(y, x, y);  // this wire's reservation is y's last use
        pool_.drop(x);
        d->inputBuffers[i] = y;
      } else {
        const uint16_t z = pool_.alloc();
        planSum(y, x, z);
        pool_.drop(x);
        pool_.drop(y);
        d->inputBuffers[i] = z;
      }
    } else {
      d->inputBuffers[i] = y;  // the reservation becomes the input's hold
      d->inputsArrived |= uint16_t(1u << i);
    }
    if (++d->arrivedCount == d->incomingAudioWires) ready_.push_back(d);
  }
}

void BlockSchedule::planSum(uint16_t a, uint16_t b, uint16_t target) {
  BlockCall c = emptyCall();
  c.in[0] = pool_.samples(a);
  c.in[1] = pool_.samples(b);
  c.out[0] = pool_.samples(target);
  c.object = summing_.object;
  c.id = summing_.id;
  c.outputs = 1;
  c.kind = BlockCall::Kind::Sum;
  spare_.push_back(c);
}

}  // namespace vek

#include "engine/block_schedule.h"

#include <algorithm>
#include <cstring>

#include "engine/shared_reads.h"

namespace vek {

namespace {
// Signals of an input added up apart from the others (see addToSum). Each sum call adds at
// most kMaxPorts blocks (the first of them the running sum): enough to save most passes over
// the sum, few enough that the buffers held stay in L1.
constexpr int kSumGroup = 64;
}  // namespace

template <bool kClaim>
inline void BlockSchedule::runCall(BlockCall& c, int frames, ClaimBoard& claims, int lane) {
  switch (c.kind) {
    case BlockCall::Kind::Object: {
      if (kClaim) claims.claim(EngineThread::Audio, c.id);
      c.marks.out.mask = 0;
      if (c.kit) c.kit->enterCall(&c.marks);
      if (c.alone) {
        SharedReads::CallScope reading(lane);
        c.object->process(c.in, c.out);
      } else {
        SharedReads::TaskPause mayWrite;
        c.object->process(c.in, c.out);
      }
      if (c.kit) c.kit->enterCall(nullptr);
      break;
    }
    case BlockCall::Kind::Sum:
      // The summing object is the engine's own and is called without a claim.
      if (c.object && c.inputs == 2)
        c.object->process(c.in, c.out);
      else
        sumBlocks(c.in, c.inputs, c.out[0], frames);
      break;
    case BlockCall::Kind::Silence:
      for (int o = 0; o < c.outputs; ++o)
        std::fill_n(c.out[o], frames, 0.0f);
      break;
  }
}

void BlockSchedule::runTask(void* replay, uint32_t task, int lane) {
  const Replay& r = *static_cast<const Replay*>(replay);
  const TaskGraph& g = r.schedule->installedTasks_;
  BlockCall* calls = r.schedule->installed_.data();
  r.claims->claimTask(task);
  SharedReads::beginTask(lane);
  for (uint32_t k = g.first[task]; k < g.first[task + 1]; ++k)
    runCall<false>(calls[g.order[k]], r.frames, *r.claims, lane);
  SharedReads::endTask();
  r.claims->releaseTask();
}

void BlockSchedule::replay(int frames, ClaimBoard& claims, DspCrew* crew) {
  if (crew && crew->lanes() > 1 && !installedTasks_.empty()) {
    Replay r{this, &claims, frames};
    crew->run(installedTasks_, &BlockSchedule::runTask, &r);
  } else if (wholeBlock_) {
    // One claim and one announcement of reading for the block instead of one a call: the
    // control and command threads step back from its objects until it ends, as from a task's.
    claims.claimTask(ClaimBoard::kWholeBlock);
    SharedReads::beginTask(0);
    for (BlockCall& c : installed_)
      runCall<false>(c, frames, claims, 0);
    SharedReads::endTask();
    claims.releaseTask();
  } else {
    for (BlockCall& c : installed_)
      runCall<true>(c, frames, claims, 0);
  }
  // Between blocks the audio thread holds no object: a thread that steps the engine by hand
  // runs its control cycle next, and would otherwise wait on its own claim.
  claims.release(EngineThread::Audio);
}

void BlockSchedule::mapObjects(const std::vector<BlockCall>& calls, const TaskGraph& tasks,
                               ClaimBoard& claims, bool free) {
  if (!tasks.empty()) {
    for (auto [id, task] : tasks.objectTasks)
      claims.setTaskOf(id, free ? ClaimBoard::kFree : task);
    return;
  }
  // Freed by every call's id: a call silenced since the mapping keeps its object's.
  for (const BlockCall& c : calls)
    if (free)
      claims.setTaskOf(c.id, ClaimBoard::kFree);
    else if (c.kind == BlockCall::Kind::Object)
      claims.setTaskOf(c.id, ClaimBoard::kWholeBlock);
}

void BlockSchedule::install(ClaimBoard& claims) {
  if (wholeBlock_ || !installedTasks_.empty())
    mapObjects(installed_, installedTasks_, claims, true);
  installed_.swap(spare_);
  std::swap(installedTasks_, spareTasks_);
  mapObjects(installed_, installedTasks_, claims, false);
  wholeBlock_ = installedTasks_.empty();
  hasWires_.store(planHasWires_, std::memory_order_relaxed);
}

void BlockSchedule::install() {
  installed_.swap(spare_);
  wholeBlock_ = false;
  hasWires_.store(planHasWires_, std::memory_order_relaxed);
}

void BlockSchedule::clear(ClaimBoard& claims) {
  if (wholeBlock_ || !installedTasks_.empty())
    mapObjects(installed_, installedTasks_, claims, true);
  wholeBlock_ = false;
  installed_.clear();
  spare_.clear();
  installedTasks_.clear();
  spareTasks_.clear();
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
    c.kit = nullptr;
    c.marks.out.mask = 0;
    if (!(keepSums && c.kind == BlockCall::Kind::Sum)) c.kind = BlockCall::Kind::Silence;
  }
}

// --- Planning --------------------------------------------------------------------------------

void BlockSchedule::plan(const NodeTable& nodes, const std::vector<NodeRecord*>& roots,
                         Summing summing) {
  spare_.clear();
  ready_.clear();
  pendingSums_.clear();
  writers_.clear();
  reads_.clear();
  samplesRead_.clear();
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
  // Inputs of nodes that some wire never reaches: added all the same, as every wire is.
  for (PendingSum& sum : pendingSums_)
    finishSum(sum);
  linkMarks();
  spareTasks_.clear();
  if (lanes_ > 1)
    planTasks(spare_, pool_.samples(0), pool_.discard(), pool_.length(), split_,
              spareTasks_);
}

BlockSchedule::Writer& BlockSchedule::writerOf(uint16_t buffer) {
  if (buffer >= writers_.size()) writers_.resize(std::size_t(buffer) + 1);
  return writers_[buffer];
}

void BlockSchedule::samplesRead(const Writer& writer) {
  if (writer.call >= 0) samplesRead_[std::size_t(writer.call)] |= uint16_t(1u << writer.output);
}

void BlockSchedule::linkMarks() {
  for (std::size_t k = 0; k < spare_.size(); ++k) {
    BlockMarks& marks = spare_[k].marks;
    marks.markOnly = uint16_t(~samplesRead_[k]);
    for (int i = 0; i < kMaxPorts; ++i) {
      const Writer& w = reads_[k][std::size_t(i)];
      marks.from[i] = w.call >= 0                  ? &spare_[std::size_t(w.call)].marks.out
                      : w.call == Writer::kSilence ? &kSilentOutputs
                                                   : nullptr;
      marks.output[i] = w.output;
    }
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
  c.kit = dynamic_cast<ObjectBase*>(&object);
  c.id = n.id;
  c.outputs = uint8_t(b);
  c.kind = BlockCall::Kind::Object;
  c.alone = c.kit && c.kit->computesAlone();
  const auto call = int32_t(spare_.size());
  std::array<Writer, kMaxPorts> reads{};
  for (int i = 0; i < a; ++i) {
    reads[std::size_t(i)] = writerOf(n.inputBuffers[i]);
    if (!(c.kit && c.kit->takesMarks(i))) samplesRead(reads[std::size_t(i)]);
  }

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
  for (int o = 0; o < b; ++o)
    writerOf(n.outputBuffers[o]) = {call, uint8_t(o)};
  record(c, reads);
  for (int i = 0; i < a; ++i)
    if (n.inputBuffers[i] != 0) pool_.drop(n.inputBuffers[i]);
}

void BlockSchedule::record(const BlockCall& c, const std::array<Writer, kMaxPorts>& reads) {
  spare_.push_back(c);
  reads_.push_back(reads);
  samplesRead_.push_back(0);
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
      addToSum(*d, i, y);  // a further signal for the same input, added before d runs
    } else {
      d->inputBuffers[i] = y;  // the reservation becomes the input's hold
      d->inputsArrived |= uint16_t(1u << i);
    }
    if (++d->arrivedCount == d->incomingAudioWires) {
      planSumsOf(*d);
      ready_.push_back(d);
    }
  }
}

// The signals for one input are added in groups of kSumGroup, in arrival order: left to right
// within a group, then the groups' sums left to right onto the first group's. Up to one group
// the order is plainly left to right; beyond it the groups' sums are independent of each other,
// so that the threads computing a group's signals can add them up, instead of every signal
// waiting for the one before it. The groups follow the arrivals alone, so the bytes depend on
// the patch, never on the threads. A group's waiting signals, each holding its buffer, are
// added to its running sum once kMaxPorts - 1 of them wait or the node is about to run.
void BlockSchedule::addToSum(NodeRecord& d, int input, uint16_t y) {
  auto sum = std::find_if(pendingSums_.begin(), pendingSums_.end(),
                          [&](const PendingSum& p) { return p.node == &d && p.input == input; });
  if (sum == pendingSums_.end())
    sum = pendingSums_.insert(pendingSums_.end(), {&d, input, 1, 0, {}, {}});
  const int position = sum->arrived++ % kSumGroup;
  if (sum->arrived > kSumGroup && position == 0) {
    // y opens a group: the group before it is complete.
    endGroup(*sum);
    sum->partial = y;
    return;
  }
  sum->addends.push_back(y);
  if (int(sum->addends.size()) + 1 == kMaxPorts) addWaiting(*sum);
}

void BlockSchedule::addWaiting(PendingSum& sum) {
  uint16_t& running = sum.partial ? sum.partial : sum.node->inputBuffers[sum.input];
  running = planSum(running, sum.addends);
}

void BlockSchedule::endGroup(PendingSum& sum) {
  addWaiting(sum);
  if (sum.partial) sum.groups.push_back(sum.partial);
  sum.partial = 0;
}

// The last group, then the groups' sums onto the input's.
void BlockSchedule::finishSum(PendingSum& sum) {
  endGroup(sum);
  uint16_t& input = sum.node->inputBuffers[sum.input];
  for (std::size_t g = 0; g < sum.groups.size(); g += kMaxPorts - 1) {
    const std::size_t end = std::min(sum.groups.size(), g + kMaxPorts - 1);
    std::vector<uint16_t> addends(sum.groups.begin() + std::ptrdiff_t(g),
                                  sum.groups.begin() + std::ptrdiff_t(end));
    input = planSum(input, addends);
  }
}

void BlockSchedule::planSumsOf(const NodeRecord& d) {
  auto mine = [&](const PendingSum& p) { return p.node == &d; };
  for (PendingSum& sum : pendingSums_)
    if (mine(sum)) finishSum(sum);
  std::erase_if(pendingSums_, mine);
}

// Adds the waiting signals to the running sum x and returns the buffer that holds the result:
// x or the first addend that nothing else reads, else a new buffer; every other held buffer is
// let go.
uint16_t BlockSchedule::planSum(uint16_t x, std::vector<uint16_t>& addends) {
  if (addends.empty()) return x;
  BlockCall c = emptyCall();
  c.inputs = 0;
  c.in[c.inputs++] = pool_.samples(x);
  samplesRead(writerOf(x));
  for (uint16_t y : addends) {
    c.in[c.inputs++] = pool_.samples(y);
    samplesRead(writerOf(y));
  }
  uint16_t target = 0;
  if (pool_.useCount(x) == 1) {
    target = x;
  } else {
    for (uint16_t y : addends)
      if (pool_.useCount(y) == 1) {
        target = y;
        break;
      }
  }
  const bool fresh = target == 0;
  if (fresh) target = pool_.alloc();
  // Every hold but the one the result takes over is let go (a new buffer holds it already).
  bool resultHeld = fresh;
  if (x == target)
    resultHeld = true;
  else
    pool_.drop(x);
  for (uint16_t y : addends) {
    if (y == target && !resultHeld)
      resultHeld = true;
    else
      pool_.drop(y);
  }
  addends.clear();
  c.out[0] = pool_.samples(target);
  c.object = summing_.object;
  c.id = summing_.id;
  c.outputs = 1;
  c.kind = BlockCall::Kind::Sum;
  c.alone = true;
  writerOf(target) = {Writer::kUnmarked, 0};
  record(c, {});
  return target;
}

}  // namespace vek

// Making and removing wires, with the limits, the order rule and the bookkeeping that keeps the
// block traversal and the control polling right.
#include "engine/engine.h"
#include "engine/failure.h"

namespace vek {

namespace {

enum class WireType { Audio, Control, Impossible };

// Port codes: 10-19 are audio inputs, 20-29 control inputs, 30-39 audio outputs, 40-49 control
// outputs. Only a swapped wire of one signal type counts as backwards; 10 to 40 is left to typeOf,
// which calls it impossible.
bool backwards(int fromPort, int toPort) {
  return (fromPort >= 10 && fromPort <= 19 && toPort >= 30 && toPort <= 39) ||
         (fromPort >= 20 && fromPort <= 29 && toPort >= 40 && toPort <= 49);
}

// 32 to 11 is an audio wire from output 2 to input 1, while 32 to 21 mixes the types and is
// impossible.
WireType typeOf(int fromPort, int toPort) {
  if (fromPort >= 30 && fromPort <= 39 && toPort >= 10 && toPort <= 19) return WireType::Audio;
  if (fromPort >= 40 && fromPort <= 49 && toPort >= 20 && toPort <= 29) return WireType::Control;
  return WireType::Impossible;
}

// Among the pairs to one destination the input indexes stay in descending order, so that
// delivery from the last pair to the first reaches that destination's inputs in ascending order.
void insertPair(WireEntry& entry, uint16_t to, uint16_t input) {
  // Each swap puts the larger input in place and carries the smaller one on. With inputs 3, 1
  // stored, adding 2 swaps it with the 1, which is then appended: 3, 2, 1. The caller must have
  // checked that the entry has room.
  for (int k = 0; k < entry.count; ++k)
    if (entry.pairs[k].to == to && entry.pairs[k].input < input)
      std::swap(entry.pairs[k].input, input);
  entry.pairs[entry.count++] = {to, input};
}

bool removePair(WireEntry& entry, uint16_t to, uint16_t input) {
  for (int k = 0; k < entry.count; ++k) {
    if (entry.pairs[k].to != to || entry.pairs[k].input != input) continue;
    // The gap is closed by shifting rather than by moving the last pair in, which keeps the
    // descending input order.
    for (int j = k + 1; j < entry.count; ++j)
      entry.pairs[j - 1] = entry.pairs[j];
    entry.pairs[--entry.count] = {};
    return true;
  }
  return false;
}

}  // namespace

void Engine::newWire(int from, int fromPort, int to, int toPort) {
  if (backwards(fromPort, toPort)) fail("Engine:: new wire: wire provided backwards...");
  NodeRecord* src = nodes_.find(from);
  if (!src) fail("Engine:: new wire: 'from' object does not exist.");
  NodeRecord* dst = nodes_.find(to);
  if (!dst) fail("Engine:: new wire: 'to' object does not exist.");

  // Everything is checked before the threads are paused; a failure changes nothing.
  const WireType type = typeOf(fromPort, toPort);
  int o = 0, i = 0;
  if (type == WireType::Audio) {
    o = fromPort - 30;
    i = toPort - 10;
    // Indexes count from 0: an object with two audio outputs accepts ports 30 and 31 only.
    if (o >= src->object->audioOutCount)
      fail("Error while making a new wire: the number of audio outputs is not right.");
    if (i >= dst->object->audioInCount)
      fail("Error while making a new wire: the number of audio inputs is not right.");
    if (src->audioWireTotal() >= kMaxAudioWiresOut)
      fail("You can not have more than 14 outputs fromout one audio object.");
  } else if (type == WireType::Control) {
    o = fromPort - 40;
    i = toPort - 20;
    if (o >= src->object->controlOutCount)
      fail("Error while making a new wire: the number of control outputs is not right.");
    if (i >= dst->object->controlInCount)
      fail("Error while making a new wire: the number of control inputs is not right.");
  } else {
    fail("Engine problem: wire can never exist.");
  }
  WireEntry& entry = type == WireType::Audio ? src->audioWires(o) : src->controlWires(o);
  if (entry.count >= kWiresPerOutput)
    fail(
        "You can't have more than 5 lines out of one output (connections into objects in "
        "subpatches also count). Remove this wire (press CTRL+Z) and use an 'order' to use more.");

  EngineHold hold(*this);
  if (type == WireType::Audio) {
    dst->incomingAudioWires++;
    src->outgoingAudioWires++;
    // A root has outgoing but no incoming audio wires, and device nodes are not entered. The
    // counters are raised first because this test reads them: on a wire from a node to itself the
    // incoming count is already 1, so the node does not become a root.
    if (src->kind != kDeviceNode && src->incomingAudioWires == 0) roots_.add(src);
    if (dst->kind != kDeviceNode) roots_.remove(dst);
  }
  insertPair(entry, uint16_t(to), uint16_t(i));
  // The index from a destination back to its sources lets wiresOf find incoming wires without
  // searching every node.
  sources_.add(dst->id, src->id);
  // Queues the table for propagation, so that the new destination receives it too.
  if (src->kind == kTableNode) enqueueControl(src->id);
  if (src->kind == kPolledNode) polled_.add(src);
}

void Engine::deleteWire(int from, int fromPort, int to, int toPort) {
  if (backwards(fromPort, toPort)) fail("Engine:: del wire: wire provided backwards...");
  NodeRecord* src = nodes_.find(from);
  if (!src) fail("Engine:: del wire: 'from' object does not exist.");
  NodeRecord* dst = nodes_.find(to);
  if (!dst) fail("Engine:: del wire: 'to' object does not exist.");
  const WireType type = typeOf(fromPort, toPort);
  if (type == WireType::Impossible) fail("deleting wire warning: wire doesn't exist at all.");
  const int o = type == WireType::Audio ? fromPort - 30 : fromPort - 40;
  const int i = type == WireType::Audio ? toPort - 10 : toPort - 20;
  // Audio and control outputs share one array in the record; port 42 becomes kControlEntry + 2.
  const int entry =
      type == WireType::Audio ? NodeRecord::kAudioEntry + o : NodeRecord::kControlEntry + o;

  EngineHold hold(*this);
  // When no such pair is stored, nothing changes and no failure is raised, unlike for an
  // impossible port combination.
  if (removeWirePair(*src, entry, {uint16_t(to), uint16_t(i)})) {
    if (src->kind == kTableNode) tellDestinationTableGone(*dst, i);
    if (type == WireType::Audio) detachAudioPair(*src, *dst, i);
  }
}

void Engine::tellDestinationTableGone(NodeRecord& destination, int input) {
  claim(EngineThread::Command, destination.id);
  // A Failure is turned into a message, so the claim is still released and the remaining wires of
  // a deletion are still handled.
  try {
    destination.object->kin(0.0f, input);  // the destination drops the table
  } catch (const Failure& f) {
    postMessage(f.text(), destination.id);
  }
  release(EngineThread::Command);
}

void Engine::detachAudioPair(NodeRecord& src, NodeRecord& dst, int input) {
  // Both counters change before the root tests, which read them. Removing A to B from a chain A,
  // B, C leaves A without audio wires, so it stops being a root, while B still feeds C and becomes
  // one.
  src.outgoingAudioWires--;
  dst.incomingAudioWires--;
  if (dst.kind != kDeviceNode && dst.outgoingAudioWires > 0 && dst.incomingAudioWires == 0)
    roots_.add(&dst);
  if (src.kind != kDeviceNode && src.outgoingAudioWires == 0 && src.incomingAudioWires == 0)
    roots_.remove(&src);
}

bool Engine::removeWirePair(NodeRecord& from, int entry, WireEntry::Pair pair) {
  if (!removePair(from.wires[entry], pair.to, pair.input)) return false;
  // Audio and control entries are both scanned: the source index keeps `from` as long as one wire
  // still leads to that destination. Dropping it earlier would hide the remaining wires from
  // wiresOf.
  for (const WireEntry& e : from.wires)
    for (int k = 0; k < e.count; ++k)
      if (e.pairs[k].to == pair.to) return true;
  sources_.remove(pair.to, from.id);
  return true;
}

// A deleted object takes its wires with it: those that lead to it from other objects and those
// that leave it, so that no delivery ever reaches a freed or reused id and no destination waits
// for a signal that will never come.
std::vector<Engine::WireRef> Engine::wiresOf(const NodeRecord& n) const {
  std::vector<WireRef> wires;
  // Only collects copies of the pairs. Removing wires here would change the source index while it
  // is being walked.
  sources_.forEachSourceOf(n.id, [&](ObjectId from) {
    NodeRecord* m = nodes_.find(from);
    // Wires from the node to itself are picked up by the second loop; taking them here too would
    // list them twice.
    if (m == &n) return;
    for (int e = 0; e < 20; ++e)
      for (int k = m->wires[e].count - 1; k >= 0; --k)
        if (m->wires[e].pairs[k].to == n.id) wires.push_back({m, e, m->wires[e].pairs[k]});
  });
  for (int e = 0; e < 20; ++e)
    for (int k = n.wires[e].count - 1; k >= 0; --k)
      wires.push_back({const_cast<NodeRecord*>(&n), e, n.wires[e].pairs[k]});
  return wires;
}

void Engine::removeWires(NodeRecord& n, const std::vector<WireRef>& wires) {
  for (const WireRef& w : wires) {
    // A pair that is no longer stored is skipped, so the counters are not lowered for it.
    if (!removeWirePair(*w.from, w.entry, w.pair)) continue;
    const bool audio = NodeRecord::isAudioEntry(w.entry);
    // An outgoing wire's destination is looked up by id; an incoming wire ends at `n` itself.
    NodeRecord* dst = w.from == &n ? nodes_.find(w.pair.to) : &n;
    if (!dst) continue;  // a wire of the deleted node to itself
    // Only destinations of a deleted table are told to drop it. For incoming control wires nothing
    // is sent, since their destination is the node being deleted.
    if (audio)
      detachAudioPair(*w.from, *dst, w.pair.input);
    else if (w.from == &n && n.kind == kTableNode)
      tellDestinationTableGone(*dst, w.pair.input);
  }
}

}  // namespace vek

#pragma once
// Control events: the queue of objects whose outputs have something new, and the depth-first
// walk that carries their values along the control wires. The control thread walks from the
// queue and the polled sources; the audio thread walks from values that audio-to-control objects
// push from inside their process. Both use one walk, on an explicit stack, so that the depth of
// a patch never depends on a thread's stack, and the work of one propagation is bounded, so that
// a dense lattice of hot wires cannot keep a thread busy for minutes.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/claim_board.h"
#include "engine/message_queue.h"
#include "engine/node_table.h"

namespace vek {

class ControlPropagation {
 public:
  // Deliveries one propagation may make before it is stopped and reported as a loop.
  static constexpr uint32_t kMaxDeliveries = 1u << 17;

  ControlPropagation(const NodeTable& nodes, ClaimBoard& claims, MessageQueue& messages);

  // Any thread: `id` is propagated in the control thread's next cycle. On the audio thread it
  // goes through a fixed ring, without a lock or a heap call (dropped only when the ring is full).
  void enqueue(ObjectId id);
  // Command thread, engine threads held: forgets queued entries of a deleted object.
  void drop(ObjectId id);
  // Command thread, engine threads held: forgets every queued entry (all objects go).
  void clear();
  // Command thread, engine threads held: room on both walks' stacks for `nodes` objects (a node
  // is at most twice on one path), so that walking never allocates.
  void reserve(std::size_t nodes);

  // Control thread (or the thread stepping the engine): the queue, then the polled sources.
  void runCycle(const std::vector<NodeRecord*>& polled);
  // Control thread: whether a value was delivered since the last call.
  bool takeActivity() { return activity_.exchange(false, std::memory_order_relaxed); }

  // Audio thread, from inside the process of object `id`: sends `value` on its control output.
  void push(float value, ObjectId id, int output);

 private:
  struct Frame {
    NodeRecord* node;
    float value;
    int16_t output;      // the output being delivered
    int16_t wire;        // its next wire, counted down; -1: ask kout for `output` first
    int16_t lastOutput;  // the frame ends after this output
    bool counted;        // the node's depth was raised for this frame
  };
  // How the two threads walk: which claim word and depth counter they use; walk<> adds whether
  // kout is asked for outputs without wires (the control thread does) and whether a loop skips
  // one wire (control) or ends the whole push (audio).
  struct Walker {
    EngineThread thread;
    uint16_t NodeRecord::*depth;
    const char* loopText;
    std::vector<Frame> stack;
    bool holdsEvery = false;  // the control walker holds every object (ClaimBoard::claimEvery)
  };

  // Walks until the stack is empty; kThread is the walker's thread.
  template <EngineThread kThread>
  void walk(Walker& walker);
  // The claim of object `id` for a call: while the control walker holds every object and no
  // other thread has claimed since, only the naming of `id` (ClaimBoard::enterInEvery).
  template <EngineThread kThread>
  void claim(Walker& walker, ObjectId id);
  // The control walker: holds every object, when it can, for the next run of deliveries.
  void tryHoldingEvery();
  // Control thread: walks from the outputs of `n` (a queued or polled source; null: none).
  // Out of line, so that an idle cycle does not pay the walk's set-up.
  [[gnu::noinline]] void propagate(NodeRecord* n);
  // Pushes the node's frame; its destinations on the first `outputs` outputs are fetched ahead.
  void enter(Walker& walker, NodeRecord& node, int outputs);
  void warmDestinations(const NodeRecord& node, int outputs) const;
  void leave(Walker& walker);
  void leaveAll(Walker& walker);

  const NodeTable& nodes_;
  ClaimBoard& claims_;
  MessageQueue& messages_;
  // Control thread: moves what the audio thread enqueued to the queue.
  void takeAudioQueue();
  // Control thread: delivers the values the audio walk held back for objects whose inputs must
  // not run on the audio thread, and walks on from each that is hot.
  void deliverHeldBack();

  std::mutex queueLock_;
  std::deque<ObjectId> queue_;
  static constexpr uint32_t kAudioQueue = 1024;
  ObjectId audioQueue_[kAudioQueue]{};
  std::atomic<uint32_t> audioHead_{0}, audioTail_{0};  // written by the audio thread, the control thread
  // Values for kOffAudioInputsRole objects, from the audio walk to the control thread.
  struct HeldBack {
    ObjectId to;
    int16_t input;
    float value;
  };
  HeldBack heldBack_[kAudioQueue]{};
  std::atomic<uint32_t> heldHead_{0}, heldTail_{0};
  std::atomic<bool> activity_{false};
  Walker control_;
  Walker audio_;
};

}  // namespace vek

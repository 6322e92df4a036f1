#pragma once
// The recorded order of one block's calls and the buffers each call gets. The command thread
// plans it after every change by walking the patch from its roots along the audio wires, without
// calling any object; the audio thread only replays the installed plan, so a change never costs
// it more than a usual block.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/buffer_pool.h"
#include "engine/claim_board.h"
#include "engine/dsp_crew.h"
#include "engine/node_table.h"
#include "engine/object_base.h"
#include "engine/task_graph.h"

namespace vek {

struct BlockCall {
  enum class Kind : uint8_t {
    Object,   // the object's process
    Sum,      // in[0] + ... + in[inputs - 1] into out[0]; a pair with the summing object
    Silence,  // clears the outputs: the call of an object deleted since the plan was made
  };

  float* in[kMaxPorts];
  float* out[kMaxPorts];
  PatchObject* object;  // null for a sum without a summing object
  ObjectBase* kit;      // the object, when it is a built-in one that marks constant blocks
  ObjectId id;
  uint8_t outputs;
  uint8_t inputs;  // of a sum
  Kind kind;
  // The call touches nothing but its object's own state, its buffers and shared data it only
  // reads (tables): it may run beside other such calls.
  bool alone;
  BlockMarks marks;
};

// Adds count blocks of n samples left to right, ((in[0] + in[1]) + in[2]) + ..., into out,
// which may be one of the inputs. (The signals of an input are added in groups of 64, see
// BlockSchedule::addToSum.)
void sumBlocks(const float* const* in, int count, float* out, int n);

class BlockSchedule {
 public:
  // The adder used for sums; without one, sums are added inline.
  struct Summing {
    PatchObject* object = nullptr;
    ObjectId id = 0;
  };

  // Command thread, engine threads running: plans the patch into the spare plan. The node
  // table and the wires must not change meanwhile (only the command thread changes them).
  void plan(const NodeTable& nodes, const std::vector<NodeRecord*>& roots, Summing summing);
  // Command thread, audio thread held: the plan becomes the installed schedule, and `claims`
  // learn which task calls which object.
  void install(ClaimBoard& claims);
  // The same for a schedule planned for one lane, which has no tasks.
  void install();
  // Command thread, audio thread held: no calls until the next install (the buffers the
  // schedule points into are about to go).
  void clear(ClaimBoard& claims);
  // Command thread, audio thread held: every buffer gets `length` samples.
  void resizeBuffers(int length) { pool_.resizeBuffers(length); }
  int bufferLength() const { return pool_.length(); }

  // Command thread: the installed calls of an object, found before the audio thread is held;
  // then, held, they are turned into silence (or into inline sums for the summing object), so
  // that the installed schedule stays safe to replay until the next plan replaces it.
  std::vector<std::size_t> callsOf(const PatchObject* object) const;
  void silence(const std::vector<std::size_t>& calls, bool keepSums);

  // Command thread: plans split blocks into tasks for several threads when `lanes` > 1 (from
  // the next plan on).
  void useLanes(int lanes, SplitBlocks split = SplitBlocks::whenWorthIt) {
    lanes_ = lanes;
    split_ = split;
  }
  // Audio thread (or the thread that steps the engine): one block of `frames` samples, on the
  // crew's threads when it has workers and the schedule has tasks.
  void replay(int frames, ClaimBoard& claims, DspCrew* crew = nullptr);
  bool hasTasks() const { return !installedTasks_.empty(); }

  // Whether the installed schedule holds an audio wire: the clock thread's pace depends on it.
  bool hasWires() const { return hasWires_.load(std::memory_order_relaxed); }
  std::size_t size() const { return installed_.size(); }

 private:
  void planNode(NodeRecord& n);
  void deliver(const NodeTable& nodes, NodeRecord& n, int output, uint16_t buffer);
  // The signals of a node's input that are still to be added.
  struct PendingSum {
    NodeRecord* node;
    int input;
    int arrived;                     // signals so far, the input's first included
    uint16_t partial;                // the running sum of a group after the first (0: none)
    std::vector<uint16_t> addends;   // waiting for the running sum; each holds its buffer
    std::vector<uint16_t> groups;    // the sums of complete groups after the first, in order
  };
  void addToSum(NodeRecord& d, int input, uint16_t y);
  void addWaiting(PendingSum& sum);
  void endGroup(PendingSum& sum);
  void finishSum(PendingSum& sum);
  uint16_t planSum(uint16_t x, std::vector<uint16_t>& addends);
  void planSumsOf(const NodeRecord& d);
  BlockCall emptyCall();
  // Which call wrote the signal a buffer now holds, so that its readers find its marks.
  struct Writer {
    static constexpr int32_t kSilence = -1, kUnmarked = -2;
    int32_t call = kSilence;
    uint8_t output = 0;
  };
  Writer& writerOf(uint16_t buffer);
  // The writer's signal is read by a call that reads its samples.
  void samplesRead(const Writer& writer);
  // Points every input at its writer's marks, once the plan's calls stay where they are.
  void linkMarks();
  // Appends a planned call with the writers of its inputs.
  void record(const BlockCall& c, const std::array<Writer, kMaxPorts>& reads);

  struct Replay {
    BlockSchedule* schedule;
    ClaimBoard* claims;
    int frames;
  };
  static void runTask(void* replay, uint32_t task, int lane);
  template <bool kClaim>
  static void runCall(BlockCall& c, int frames, ClaimBoard& claims, int lane);
  // The claims' map of objects to tasks: the tasks' objects, or in a schedule without tasks
  // every object, as kWholeBlock; `free` lets them go.
  static void mapObjects(const std::vector<BlockCall>& calls, const TaskGraph& tasks,
                         ClaimBoard& claims, bool free);

  std::vector<BlockCall> installed_;  // replayed by the audio thread
  // The installed schedule has no tasks and its objects are mapped to kWholeBlock: one lane
  // claims them all at once, for the whole block.
  bool wholeBlock_ = false;
  std::vector<BlockCall> spare_;      // the next plan, then the schedule it replaced
  TaskGraph installedTasks_;
  TaskGraph spareTasks_;
  int lanes_ = 1;
  SplitBlocks split_ = SplitBlocks::whenWorthIt;
  std::vector<NodeRecord*> ready_;
  std::vector<PendingSum> pendingSums_;
  std::vector<Writer> writers_;                       // by buffer, while planning
  std::vector<std::array<Writer, kMaxPorts>> reads_;  // by call: each input's writer
  std::vector<uint16_t> samplesRead_;                 // by call: outputs whose samples are read
  BufferPool pool_;
  Summing summing_;
  bool planHasWires_ = false;
  std::atomic<bool> hasWires_{false};
};

}  // namespace vek

#pragma once
// The threads that compute a block beside the audio thread. They are started with processing
// and stopped with it; between blocks they spin briefly, then sleep on a futex until the next
// block (when blocks come at a period, until shortly before the next one is due, and spin
// again). In a block every thread, the audio thread included, takes the next ready task, runs
// it and lets go the tasks that waited for it, until every task has run; the audio thread
// returns only when no worker is inside the block any more, so that between blocks the
// schedule and its tasks belong to the command thread as before. In steady state nothing here
// allocates, locks or logs.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/claim_board.h"
#include "engine/task_graph.h"
#include "platform/thread.h"

namespace vek {

class DspCrew {
 public:
  // Runs task `task` of the block on `lane`.
  using RunTask = void (*)(void* context, uint32_t task, int lane);

  DspCrew() = default;
  ~DspCrew() { stop(); }
  DspCrew(const DspCrew&) = delete;
  DspCrew& operator=(const DspCrew&) = delete;

  // Command thread: `lanes` threads per block, the calling audio thread included (lanes - 1
  // workers). Returns the lanes it could start (1: no worker).
  int start(int lanes, ClaimBoard& claims);
  void stop();
  int lanes() const { return lanes_; }

  // Audio thread: runs every task of `graph` on this thread and the workers.
  void run(TaskGraph& graph, RunTask runTask, void* context);
  // Audio thread, between blocks: its scheduling changed; the workers take it at the next block.
  void followAgain() { leader_ = 0; }
  // Command thread, the audio thread held: returns once no worker is inside a block, so that
  // the tasks may change.
  void quiesce();

  // Nanoseconds each lane spent in tasks since the last clearShares (any thread, relaxed).
  void clearShares();
  uint64_t laneNs(int lane) const { return busyNs_[lane].ns.load(std::memory_order_relaxed); }

  // The number of threads for blocks: VEK_DSP_THREADS, else the physical cores this process
  // may run on; at most kMaxDspLanes.
  static int configuredLanes();
  // VEK_DSP_SPLIT=always splits even blocks too cheap to gain (for testing the threads with
  // small patches, as the sequence fuzzer makes them).
  static SplitBlocks configuredSplit();

 private:
  void workerBody(int lane);
  static constexpr uint32_t kNoTask = ~0u;
  void work(int lane, uint32_t block);
  uint32_t takeRoot(int lane, const TaskGraph& graph, uint32_t block);
  uint32_t takeQueued(const TaskGraph& graph, uint32_t block);
  void follow(int lane);  // a worker: match the audio thread's scheduling

  std::vector<std::unique_ptr<Thread>> workers_;
  ClaimBoard* claims_ = nullptr;
  int lanes_ = 1;

  // The block being computed.
  std::atomic<TaskGraph*> graph_{nullptr};
  std::atomic<RunTask> runTask_{nullptr};
  std::atomic<void*> context_{nullptr};
  alignas(64) std::atomic<uint32_t> block_{0};   // futex word: the block's number
  alignas(64) std::atomic<uint64_t> gate_{0};    // block << 32 | open << 31 | workers inside
  alignas(64) std::atomic<uint64_t> head_{0};    // block << 32 | next ready slot to take
  alignas(64) std::atomic<uint32_t> tail_{0};    // next ready slot to fill
  std::atomic<int> lanesInBlock_{1};
  struct alignas(128) Dealt {
    // block << 32 | taken from the front << 16 | from the back, of the lane's roots
    std::atomic<uint64_t> next{0};
  };
  Dealt dealt_[kMaxDspLanes];
  alignas(64) std::atomic<uint64_t> finished_{0};  // block << 32 | tasks run
  alignas(64) std::atomic<int> sleepers_{0};
  // When the last block began and how long after the one before (0: no period).
  std::atomic<uint64_t> lastStart_{0}, period_{0};
  std::atomic<bool> stop_{false};
  // The audio thread's scheduling, for the workers to follow.
  std::atomic<uint32_t> schedStamp_{0};
  std::atomic<int> schedPolicy_{0}, schedPriority_{0};
  unsigned long leader_ = 0;
  struct alignas(64) Busy {
    std::atomic<uint64_t> ns{0};
  };
  Busy busyNs_[kMaxDspLanes];
};

}  // namespace vek

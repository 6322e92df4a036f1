#pragma once
// How one block's calls split into tasks that several threads may run at once. A call depends
// on the calls before it that wrote a buffer it reads, or read or wrote a buffer it writes (a
// buffer is reused in place and after its last reader), and on every call before and after a
// call whose object may reach beyond its own state and buffers (a value sent into the patch
// from inside the block, a table written): such a call runs alone, in its place. Each task runs
// its calls in the schedule's order once the tasks it depends on have ended, so that every call
// sees the same inputs as on one thread, and the block's bytes never depend on the threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vek {

struct BlockCall;

struct TaskGraph {
  // Calls, task by task: task t runs calls[order[first[t]] ... order[first[t + 1] - 1]].
  std::vector<uint32_t> order;
  std::vector<uint32_t> first;
  // The tasks each task lets go: succs[succFirst[t] ... succFirst[t + 1] - 1].
  std::vector<uint32_t> succFirst;
  std::vector<uint32_t> succs;
  std::vector<int32_t> predCount;
  std::vector<uint32_t> roots;  // tasks that wait for none, in schedule order
  // Per task: the tasks it still waits for in this block (reset by the task that lets it go).
  std::unique_ptr<std::atomic<int32_t>[]> waiting;
  // The ready queue: slot k holds the k-th task to become ready after the roots, published
  // with the block's number.
  struct Slot {
    std::atomic<uint32_t> block{0};
    uint32_t task = 0;
  };
  std::unique_ptr<Slot[]> ready;
  // The object of each object call and its task, for the claims (ClaimBoard::setTaskOf).
  std::vector<std::pair<uint16_t, uint32_t>> objectTasks;
  // One buffer per task for outputs that nobody reads, so that no two tasks write one.
  std::vector<float> discards;

  std::size_t tasks() const { return predCount.size(); }
  bool empty() const { return predCount.empty(); }
  void clear() { *this = TaskGraph{}; }
};

// When a block gains from a second thread: `always` splits any block (tests of small patches).
enum class SplitBlocks { whenWorthIt, always };

// Splits `calls` into tasks of about a 32nd of the block's estimated cost each, or leaves
// `graph` empty when the block costs too little to gain from a second thread. Points the
// calls' outputs into `discard` at their task's own discard buffer of `bufferLength` samples.
void planTasks(std::vector<BlockCall>& calls, const float* silence, const float* discard,
               int bufferLength, SplitBlocks split, TaskGraph& graph);

}  // namespace vek

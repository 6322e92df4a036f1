#include "engine/dsp_crew.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "engine/audio_memory.h"
#include "engine/shared_reads.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace vek {

namespace {
constexpr uint64_t kOpen = 1ull << 31;
constexpr uint64_t kInside = kOpen - 1;
// A worker spins this long after its part of a block before it sleeps: back-to-back blocks (an
// offline render, a busy callback) never pay for a wake-up, which on a loaded machine can come
// so late that the audio thread has computed most of the block alone.
constexpr uint64_t kSpinNs = 200'000;
// Blocks that come in a period (a device's) wake the workers each time they have slept: on a
// virtual machine that costs the audio thread a system call and the block tens of microseconds.
// So a worker that saw blocks come at a steady period sleeps until shortly before the next one
// is due and spins from then on, for a quarter period past it at most: it spins a fraction of
// each period, never longer than one, and sleeps for good when no block came.
constexpr uint64_t kWakeAheadNs = 300'000;
// Longer gaps are no period to wait for (a paused stream, a slow stepping thread).
constexpr uint64_t kLongestPeriodNs = 50'000'000;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waiting for another thread of the block: spin, and now and then let a thread that shares the
// core run (on a busy machine the thread waited for may be the one that is not running).
inline void backOff(int tries) {
  if ((tries & 255) == 255)
    sched_yield();
  else
    cpuRelax();
}

// Sleeps while `word` holds `expected`, for at most `ns` nanoseconds when `ns` is not 0.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, uint64_t ns = 0) {
  timespec timeout{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          ns ? &timeout : nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}
}  // namespace

int DspCrew::configuredLanes() {
  static const int lanes = [] {
    if (const char* v = std::getenv("VEK_DSP_THREADS"); v && *v) {
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      if (end && *end == 0 && n >= 1) return int(std::min<long>(n, kMaxDspLanes));
      std::fprintf(stderr, "VEK_DSP_THREADS: \"%s\" is not a number of threads; using the cores\n",
                   v);
    }
    // Physical cores among the CPUs this process may use: one per set of thread siblings.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    std::set<std::string> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      std::ifstream siblings("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                             "/topology/thread_siblings_list");
      std::string list;
      if (!std::getline(siblings, list)) list = std::to_string(cpu);
      cores.insert(list);
    }
    return std::clamp(int(cores.size()), 1, kMaxDspLanes);
  }();
  return lanes;
}

SplitBlocks DspCrew::configuredSplit() {
  const char* v = std::getenv("VEK_DSP_SPLIT");
  return v && std::string_view(v) == "always" ? SplitBlocks::always : SplitBlocks::whenWorthIt;
}

int DspCrew::start(int lanes, ClaimBoard& claims) {
  stop();
  claims_ = &claims;
  stop_.store(false, std::memory_order_relaxed);
  lanes = std::clamp(lanes, 1, kMaxDspLanes);
  for (int lane = 1; lane < lanes; ++lane) {
    auto w = std::make_unique<Thread>();
    if (!w->start([this, lane] { workerBody(lane); }, 256 * 1024, "vek-dsp")) break;
    workers_.push_back(std::move(w));
  }
  lanes_ = 1 + int(workers_.size());
  return lanes_;
}

void DspCrew::stop() {
  if (workers_.empty()) return;
  stop_.store(true, std::memory_order_seq_cst);
  block_.fetch_add(1, std::memory_order_seq_cst);
  futexWakeAll(block_);
  for (auto& w : workers_)
    w->join();
  workers_.clear();
  lanes_ = 1;
  leader_ = 0;
}

void DspCrew::clearShares() {
  for (Busy& b : busyNs_)
    b.ns.store(0, std::memory_order_relaxed);
}

void DspCrew::run(TaskGraph& graph, RunTask runTask, void* context) {
  // The first block of a new audio thread tells the workers its scheduling (one query).
  if (const unsigned long self = pthread_self(); self != leader_) {
    leader_ = self;
    sched_param param{};
    int policy = SCHED_OTHER;
    pthread_getschedparam(pthread_self(), &policy, &param);
    schedPolicy_.store(policy, std::memory_order_relaxed);
    schedPriority_.store(param.sched_priority, std::memory_order_relaxed);
    schedStamp_.fetch_add(1, std::memory_order_release);
  }
  // The period the workers wait for (see kWakeAheadNs).
  const uint64_t start = monotonicNs();
  const uint64_t last = lastStart_.load(std::memory_order_relaxed);
  period_.store(last && start - last < kLongestPeriodNs ? start - last : 0,
                std::memory_order_relaxed);
  lastStart_.store(start, std::memory_order_relaxed);
  graph_.store(&graph, std::memory_order_relaxed);
  runTask_.store(runTask, std::memory_order_relaxed);
  context_.store(context, std::memory_order_relaxed);
  const uint32_t block = block_.load(std::memory_order_relaxed) + 1;
  // Every word a thread takes work from carries the block's number: a worker still inside the
  // last block finds nothing to take in this one.
  const uint64_t tag = uint64_t(block) << 32;
  head_.store(tag, std::memory_order_relaxed);
  tail_.store(0, std::memory_order_relaxed);
  lanesInBlock_.store(lanes_, std::memory_order_relaxed);
  for (int lane = 0; lane < lanes_; ++lane)
    dealt_[lane].next.store(tag, std::memory_order_relaxed);
  finished_.store(tag, std::memory_order_relaxed);
  uint64_t g = gate_.load(std::memory_order_relaxed);
  while (!gate_.compare_exchange_weak(g, tag | kOpen | (g & kInside), std::memory_order_acq_rel))
    ;
  block_.store(block, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) futexWakeAll(block_);

  work(0, block);
  const uint64_t all = tag | graph.tasks();
  for (int k = 0; finished_.load(std::memory_order_acquire) != all; ++k)
    backOff(k);
  // Closed: a worker waking late stays out. Those inside leave without touching the block's
  // calls; the command thread waits for them before it changes the tasks (quiesce).
  g = gate_.load(std::memory_order_relaxed);
  while (!gate_.compare_exchange_weak(g, g & ~kOpen, std::memory_order_acq_rel))
    ;
}

void DspCrew::quiesce() {
  for (int k = 0; gate_.load(std::memory_order_acquire) & kInside; ++k)
    backOff(k);
}

// A root of the block: first those dealt to this lane, from the front (the same ones every
// block, so that their objects and buffers stay in this core's caches; each lane's roots are
// one run of the schedule's), then those of lanes that are behind, from the back of theirs: a
// lane that is regularly late loses the same last roots every block, which then stay in the
// caches of the thread that takes them.
uint32_t DspCrew::takeRoot(int lane, const TaskGraph& graph, uint32_t block) {
  const auto roots = uint32_t(graph.roots.size());
  const auto lanes = uint32_t(lanesInBlock_.load(std::memory_order_relaxed));
  for (uint32_t k = 0; k < lanes; ++k) {
    const uint32_t from = (uint32_t(lane) + k) % lanes;
    const uint32_t begin = from * roots / lanes, dealt = (from + 1) * roots / lanes - begin;
    std::atomic<uint64_t>& cursor = dealt_[from].next;
    uint64_t c = cursor.load(std::memory_order_relaxed);
    while (uint32_t(c >> 32) == block) {
      const uint32_t front = uint32_t(c >> 16) & 0xffff, back = uint32_t(c) & 0xffff;
      if (front + back >= dealt) break;
      const bool own = k == 0;
      if (cursor.compare_exchange_weak(c, own ? c + (1u << 16) : c + 1,
                                       std::memory_order_acq_rel))
        return graph.roots[begin + (own ? front : dealt - 1 - back)];
    }
  }
  return kNoTask;
}

// A task let go by another one and not taken on by that one's thread.
uint32_t DspCrew::takeQueued(const TaskGraph& graph, uint32_t block) {
  uint64_t h = head_.load(std::memory_order_acquire);
  while (uint32_t(h >> 32) == block && uint32_t(h) < tail_.load(std::memory_order_acquire)) {
    if (head_.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel)) {
      const TaskGraph::Slot& slot = graph.ready[uint32_t(h)];
      while (slot.block.load(std::memory_order_acquire) != block)
        cpuRelax();  // the pushing thread is between taking the slot and filling it
      return slot.task;
    }
  }
  return kNoTask;
}

void DspCrew::work(int lane, uint32_t block) {
  TaskGraph& graph = *graph_.load(std::memory_order_relaxed);
  const RunTask runTask = runTask_.load(std::memory_order_relaxed);
  void* const context = context_.load(std::memory_order_relaxed);
  const uint64_t all = uint64_t(block) << 32 | graph.tasks();
  // Tasks run back to back are timed together, and counted as finished once the lane finds no
  // more work: every lane then reads and writes the shared words once per run of tasks.
  uint64_t busy = 0, since = 0;
  uint32_t ran = 0;
  bool roots = true;  // once every lane's roots are taken, only the queue can hold work
  uint32_t task = kNoTask;  // a task this thread let go and runs next, its inputs in its caches
  for (int idle = 0;;) {
    if (task == kNoTask) task = takeQueued(graph, block);
    if (task == kNoTask && roots) {
      task = takeRoot(lane, graph, block);
      roots = task != kNoTask;
    }
    if (task == kNoTask) {
      if (ran) {
        busy += monotonicNs() - since;
        finished_.fetch_add(ran, std::memory_order_acq_rel);
        ran = 0;
      }
      const uint64_t f = finished_.load(std::memory_order_acquire);
      if (f == all || uint32_t(f >> 32) != block) break;
      backOff(idle++);
      continue;
    }
    idle = 0;
    if (!ran) since = monotonicNs();
    runTask(context, task, lane);
    ++ran;
    const uint32_t done = task;
    task = kNoTask;
    for (uint32_t s = graph.succFirst[done]; s < graph.succFirst[done + 1]; ++s) {
      const uint32_t next = graph.succs[s];
      if (graph.waiting[next].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      graph.waiting[next].store(graph.predCount[next], std::memory_order_relaxed);
      if (task == kNoTask) {
        task = next;
        continue;
      }
      const uint32_t k = tail_.fetch_add(1, std::memory_order_acq_rel);
      graph.ready[k].task = next;
      graph.ready[k].block.store(block, std::memory_order_release);
    }
  }
  busyNs_[lane].ns.fetch_add(busy, std::memory_order_relaxed);
}

void DspCrew::follow(int lane) {
  (void)lane;
  sched_param param{};
  param.sched_priority = schedPriority_.load(std::memory_order_relaxed);
  pthread_setschedparam(pthread_self(), schedPolicy_.load(std::memory_order_relaxed), &param);
}

void DspCrew::workerBody(int lane) {
  char name[16];
  std::snprintf(name, sizeof name, "vek-dsp-%d", lane);
  pthread_setname_np(pthread_self(), name);
  ClaimBoard::setCurrentLane(lane);
  uint32_t seen = block_.load(std::memory_order_acquire);
  uint32_t schedSeen = 0;
  while (!stop_.load(std::memory_order_acquire)) {
    // Wait for the next block: spin, sleep until shortly before it is due and spin again when
    // blocks come at a period, then sleep.
    const uint64_t period = period_.load(std::memory_order_relaxed);
    const uint64_t due = lastStart_.load(std::memory_order_relaxed) + period;
    bool ahead = period > 0;
    // Blocks back to back (a render) come within the first spin; a device's later.
    uint64_t spinUntil = period > kWakeAheadNs + kSpinNs ? 0 : monotonicNs() + kSpinNs;
    uint32_t now = seen;
    for (int k = 0;; ++k) {
      now = block_.load(std::memory_order_acquire);
      if (now != seen) break;
      if ((k & 63) != 63) {
        cpuRelax();
        continue;
      }
      const uint64_t t = monotonicNs();
      if (t < spinUntil) continue;
      // Until the wake-up before the next block, or for good.
      const uint64_t wake = ahead ? due - std::min(due, kWakeAheadNs) : 0;
      if (ahead && t >= wake) {
        ahead = false;
        spinUntil = due + period / 4;
        continue;
      }
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (block_.load(std::memory_order_seq_cst) == seen)
        futexWait(block_, seen, ahead ? wake - t : 0);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
    seen = now;
    if (stop_.load(std::memory_order_acquire)) break;
    if (const uint32_t stamp = schedStamp_.load(std::memory_order_acquire); stamp != schedSeen) {
      schedSeen = stamp;
      follow(lane);
    }
    // Enter the block unless it has closed (or a later one began) meanwhile.
    uint64_t g = gate_.load(std::memory_order_acquire);
    bool inside = false;
    while (uint32_t(g >> 32) == now && (g & kOpen)) {
      if (gate_.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel)) {
        inside = true;
        break;
      }
    }
    if (!inside) continue;
    {
      // Values sent from inside the block may reach kin here too (engine/audio_memory.h).
      AudioThreadScope audio;
      work(lane, now);
    }
    // Between blocks a worker holds no object.
    claims_->releaseLane(lane);
    gate_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace vek

#include "engine/task_graph.h"

#include <algorithm>
#include <unordered_map>

#include "engine/block_schedule.h"

namespace vek {

namespace {
// Estimated costs, in units of about one object's call on a block.
constexpr int kObjectCost = 8;
constexpr int kSumCost = 2;
// Below this a block stays on one thread: handing tasks over would cost about what they save.
// The hand-over costs the same at any block length, so the threshold is in object-frames of the
// buffers, which hold at least 512 frames: about 256 objects for blocks of up to 512 frames
// (played live at 64 frames, where the workers wait ahead of each block, 512 W2 voices load the
// audio thread 1.1 % on eight threads, 2.7 % on one), fewer for longer blocks.
constexpr int64_t kParallelCostFrames = int64_t(256) * kObjectCost * 512;
// Tasks per block: enough that threads which start late or run slower still share the work
// evenly, few enough that handing them over costs little.
constexpr int64_t kTasksPerBlock = 32;

int costOf(const BlockCall& c) {
  return c.kind == BlockCall::Kind::Object ? kObjectCost : kSumCost;
}

struct Use {
  int32_t writer = -1;
  std::vector<uint32_t> readers;  // since the last write
};

// Every call's predecessors, sorted and without repeats.
std::vector<std::vector<uint32_t>> dependencies(const std::vector<BlockCall>& calls,
                                                const float* silence, const float* discard) {
  std::vector<std::vector<uint32_t>> preds(calls.size());
  std::unordered_map<const float*, Use> uses;
  int32_t lastAlone = -1;
  std::vector<uint32_t> sinceAlone;
  std::vector<bool> waitedFor(calls.size(), false);
  for (uint32_t k = 0; k < calls.size(); ++k) {
    const BlockCall& c = calls[k];
    std::vector<uint32_t>& p = preds[k];
    auto reads = [&](const float* b) {
      if (b == silence || b == discard) return;
      Use& u = uses[b];
      if (u.writer >= 0) p.push_back(uint32_t(u.writer));
      u.readers.push_back(k);
    };
    auto writes = [&](const float* b) {
      if (b == silence || b == discard) return;
      Use& u = uses[b];
      if (u.writer >= 0) p.push_back(uint32_t(u.writer));
      for (uint32_t r : u.readers)
        if (r != k) p.push_back(r);
      u.readers.clear();
      u.writer = int32_t(k);
    };
    const int inputs = c.kind == BlockCall::Kind::Sum ? c.inputs : kMaxPorts;
    for (int i = 0; i < inputs; ++i)
      reads(c.in[i]);
    const int outputs = c.kind == BlockCall::Kind::Object ? kMaxPorts : c.outputs;
    for (int o = 0; o < outputs; ++o)
      writes(c.out[o]);
    if (c.alone) {
      if (lastAlone >= 0) p.push_back(uint32_t(lastAlone));
      sinceAlone.push_back(k);
    } else {
      // The calls since the last such call that nothing waits for yet: every other one is
      // waited for through them.
      for (uint32_t q : sinceAlone)
        if (!waitedFor[q]) p.push_back(q);
      if (lastAlone >= 0) p.push_back(uint32_t(lastAlone));
      sinceAlone.clear();
      lastAlone = int32_t(k);
    }
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
    for (uint32_t q : p)
      waitedFor[q] = true;
  }
  return preds;
}

bool contains(const std::vector<uint32_t>& sorted, uint32_t x) {
  return std::binary_search(sorted.begin(), sorted.end(), x);
}
}  // namespace

void planTasks(std::vector<BlockCall>& calls, const float* silence, const float* discard,
               int bufferLength, SplitBlocks split, TaskGraph& graph) {
  graph.clear();
  int64_t total = 0;
  for (const BlockCall& c : calls)
    total += costOf(c);
  if (total * std::max(bufferLength, 1) < kParallelCostFrames && split == SplitBlocks::whenWorthIt)
    return;
  const int64_t target = std::max<int64_t>(split == SplitBlocks::always ? 1 : 4 * kObjectCost,
                                           total / kTasksPerBlock);

  const auto preds = dependencies(calls, silence, discard);
  const std::size_t n = calls.size();
  // Chains: a call whose only successor has it as its only predecessor runs right before it,
  // in the same task.
  std::vector<uint32_t> succCount(n, 0);
  for (const auto& p : preds)
    for (uint32_t q : p)
      ++succCount[q];
  std::vector<int32_t> next(n, -1);
  std::vector<bool> head(n, true);
  for (uint32_t k = 0; k < n; ++k)
    if (preds[k].size() == 1 && succCount[preds[k][0]] == 1) {
      next[preds[k][0]] = int32_t(k);
      head[k] = false;
    }

  // Chains go, in the order of their first calls, into the task of their latest predecessor
  // when that task waits for all of its predecessors already, else into the newest task when
  // that one does, else into a new task. Every task thus waits only for tasks made before it:
  // the tasks cannot wait in a circle. A chain without predecessors (a voice) waits until the
  // first chain that reads it and goes into that one's task just before it, so that a group's
  // sum runs where its voices were computed; when those voices together would make a task too
  // large, or nothing reads them, they fill tasks of their own.
  std::vector<uint32_t> taskOf(n, 0);
  std::vector<int64_t> chainCost(n, 0);
  std::vector<uint32_t> headOf(n, 0);
  std::vector<bool> waits(n, false);  // a chain without predecessors, not yet in a task
  for (uint32_t k = 0; k < n; ++k) {
    if (!head[k]) continue;
    for (int32_t m = int32_t(k); m >= 0; m = next[std::size_t(m)]) {
      chainCost[k] += costOf(calls[std::size_t(m)]);
      headOf[std::size_t(m)] = k;
    }
  }
  std::vector<std::vector<uint32_t>> members;   // calls per task
  std::vector<std::vector<uint32_t>> taskPreds;  // sorted
  std::vector<int64_t> taskCost;
  int32_t openSource = -1;
  auto newTask = [&](std::vector<uint32_t> p) {
    members.emplace_back();
    taskPreds.push_back(std::move(p));
    taskCost.push_back(0);
    return uint32_t(members.size() - 1);
  };
  auto covers = [&](uint32_t t, const std::vector<uint32_t>& p) {
    for (uint32_t q : p)
      if (q != t && !contains(taskPreds[t], q)) return false;
    return true;
  };
  auto put = [&](uint32_t chain, uint32_t t) {
    for (int32_t m = int32_t(chain); m >= 0; m = next[std::size_t(m)]) {
      members[t].push_back(uint32_t(m));
      taskOf[std::size_t(m)] = t;
    }
    taskCost[t] += chainCost[chain];
    waits[chain] = false;
  };
  auto sourceTask = [&](int64_t cost) {
    if (openSource < 0 || taskCost[std::size_t(openSource)] + cost > target)
      openSource = int32_t(newTask({}));
    return uint32_t(openSource);
  };
  std::vector<uint32_t> p, sources;
  for (uint32_t k = 0; k < n; ++k) {
    if (!head[k]) continue;
    if (preds[k].empty()) {
      waits[k] = true;
      continue;
    }
    p.clear();
    sources.clear();
    int64_t sourcesCost = 0;
    for (uint32_t q : preds[k]) {
      const uint32_t h = headOf[q];
      if (!waits[h]) {
        p.push_back(taskOf[q]);
      } else if (std::find(sources.begin(), sources.end(), h) == sources.end()) {
        sources.push_back(h);
        sourcesCost += chainCost[h];
      }
    }
    if (sourcesCost > target) {
      std::sort(sources.begin(), sources.end());
      for (uint32_t h : sources) {
        const uint32_t t = sourceTask(chainCost[h]);
        put(h, t);
        p.push_back(t);
      }
      sources.clear();
      sourcesCost = 0;
    }
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
    const int64_t cost = chainCost[k] + sourcesCost;
    uint32_t t;
    if (p.empty()) {
      t = sourceTask(cost);
    } else if (covers(p.back(), p) && taskCost[p.back()] + cost <= 2 * target) {
      t = p.back();
    } else if (const auto newest = uint32_t(members.size() - 1);
               covers(newest, p) && taskCost[newest] < target) {
      t = newest;
    } else if (!taskPreds[newest].empty() && taskCost[newest] + cost <= target) {
      // A small task that joins others (the sum of groups' sums) takes the chain and waits
      // for its predecessors too: it may, as every one of them came before it.
      t = newest;
      std::vector<uint32_t>& q = taskPreds[newest];
      for (uint32_t x : p)
        if (x != newest) q.push_back(x);
      std::sort(q.begin(), q.end());
      q.erase(std::unique(q.begin(), q.end()), q.end());
    } else {
      t = newTask(p);
    }
    std::sort(sources.begin(), sources.end());
    for (uint32_t h : sources)
      put(h, t);
    put(k, t);
  }
  for (uint32_t k = 0; k < n; ++k)
    if (head[k] && waits[k]) put(k, sourceTask(chainCost[k]));

  const std::size_t tasks = members.size();
  if (tasks < 2) return;
  std::vector<std::vector<uint32_t>> taskSuccs(tasks);
  graph.predCount.resize(tasks);
  for (uint32_t t = 0; t < tasks; ++t) {
    graph.predCount[t] = int32_t(taskPreds[t].size());
    for (uint32_t q : taskPreds[t])
      taskSuccs[q].push_back(t);
    if (taskPreds[t].empty()) graph.roots.push_back(t);
  }
  // The roots on the longest paths to the block's end go first, so that the path that decides
  // when the block ends starts at once.
  std::vector<int64_t> toEnd(tasks, 0);
  for (uint32_t t = uint32_t(tasks); t-- > 0;) {
    int64_t after = 0;
    for (uint32_t s : taskSuccs[t])
      after = std::max(after, toEnd[s]);
    toEnd[t] = taskCost[t] + after;
  }
  std::stable_sort(graph.roots.begin(), graph.roots.end(),
                   [&](uint32_t a, uint32_t b) { return toEnd[a] > toEnd[b]; });
  // Likewise the successors: a task's thread goes on with the first one it lets go, whose
  // inputs it has just computed and holds in its caches.
  for (auto& succs : taskSuccs)
    std::stable_sort(succs.begin(), succs.end(),
                     [&](uint32_t a, uint32_t b) { return toEnd[a] > toEnd[b]; });
  graph.first.push_back(0);
  graph.succFirst.push_back(0);
  for (uint32_t t = 0; t < tasks; ++t) {
    // In the schedule's order, which every dependency follows: the calls' records are read
    // one after the other.
    std::sort(members[t].begin(), members[t].end());
    graph.order.insert(graph.order.end(), members[t].begin(), members[t].end());
    graph.first.push_back(uint32_t(graph.order.size()));
    graph.succs.insert(graph.succs.end(), taskSuccs[t].begin(), taskSuccs[t].end());
    graph.succFirst.push_back(uint32_t(graph.succs.size()));
  }
  graph.waiting = std::make_unique<std::atomic<int32_t>[]>(tasks);
  for (std::size_t t = 0; t < tasks; ++t)
    graph.waiting[t].store(graph.predCount[t], std::memory_order_relaxed);
  graph.ready = std::make_unique<TaskGraph::Slot[]>(tasks);
  graph.discards.assign(tasks * std::size_t(bufferLength), 0.0f);
  for (uint32_t t = 0; t < tasks; ++t) {
    float* own = graph.discards.data() + std::size_t(t) * std::size_t(bufferLength);
    for (uint32_t m : members[t]) {
      for (float*& out : calls[m].out)
        if (out == discard) out = own;
      if (calls[m].kind == BlockCall::Kind::Object) graph.objectTasks.push_back({calls[m].id, t});
    }
  }
}

}  // namespace vek

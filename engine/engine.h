#pragma once
// The patch engine: the node table and its lists, wires, control propagation on the control
// thread, block computation on the audio thread (the engine's clock thread or a device
// callback), and the settings that reach every object. The audio thread replays a schedule of
// calls that the command thread plans after every change and swaps in between two blocks.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "engine/audio_device.h"
#include "engine/audio_memory.h"
#include "engine/block_schedule.h"
#include "engine/claim_board.h"
#include "engine/control_propagation.h"
#include "engine/engine_clock.h"
#include "engine/dsp_crew.h"
#include "engine/message_queue.h"
#include "engine/node_table.h"
#include "engine/object_host.h"
#include "engine/object_registry.h"
#include "engine/thread_hold.h"
#include "platform/thread.h"

namespace vek {

// Figures since the last start of processing ("_xdstats").
struct EngineStats {
  uint64_t blocks = 0;
  uint64_t dropouts = 0;  // callback blocks played as silence because a change held the patch
  double meanLoad = 0;    // audio thread's time per block, in percent of the block's duration
  double peakLoad = 0;
  // The audio thread's time per block in microseconds: median, 99th percentile (each to the
  // microsecond, the last bucket holding all from kTimeBuckets - 1 on) and the largest.
  uint64_t medianMicros = 0, p99Micros = 0, largestMicros = 0;
};

// Written by the audio thread, read by the command thread.
class StatsCounters {
 public:
  static constexpr int kTimeBuckets = 8192;  // one a microsecond: 8 ms, longer than most blocks

  void addBlock(double loadPercent, uint64_t nanoseconds) {
    auto milli = uint64_t(loadPercent * 1000.0);
    blocks_.fetch_add(1, std::memory_order_relaxed);
    loadSum_.fetch_add(milli, std::memory_order_relaxed);
    if (milli > peak_.load(std::memory_order_relaxed))
      peak_.store(milli, std::memory_order_relaxed);
    const uint64_t micros = nanoseconds / 1000;
    times_[micros < kTimeBuckets ? micros : kTimeBuckets - 1].fetch_add(
        1, std::memory_order_relaxed);
    if (micros > largest_.load(std::memory_order_relaxed))
      largest_.store(micros, std::memory_order_relaxed);
  }
  void addDropout() { dropouts_.fetch_add(1, std::memory_order_relaxed); }
  void clear() {
    blocks_ = 0;
    dropouts_ = 0;
    loadSum_ = 0;
    peak_ = 0;
    largest_ = 0;
    for (auto& t : times_)
      t.store(0, std::memory_order_relaxed);
  }
  EngineStats snapshot() const {
    EngineStats s;
    s.blocks = blocks_.load(std::memory_order_relaxed);
    s.dropouts = dropouts_.load(std::memory_order_relaxed);
    s.meanLoad =
        s.blocks ? double(loadSum_.load(std::memory_order_relaxed)) / 1000.0 / double(s.blocks) : 0;
    s.peakLoad = double(peak_.load(std::memory_order_relaxed)) / 1000.0;
    s.largestMicros = largest_.load(std::memory_order_relaxed);
    uint64_t counted = 0;
    for (const auto& t : times_)
      counted += t.load(std::memory_order_relaxed);
    // The smallest times at or below which half and 99 % of the counted blocks lie.
    uint64_t below = 0;
    bool median = false;
    for (int b = 0; b < kTimeBuckets && counted > 0; ++b) {
      below += times_[std::size_t(b)].load(std::memory_order_relaxed);
      if (!median && 2 * below >= counted) {
        s.medianMicros = uint64_t(b);
        median = true;
      }
      if (100 * below >= 99 * counted) {
        s.p99Micros = uint64_t(b);
        break;
      }
    }
    return s;
  }

 private:
  std::atomic<uint64_t> blocks_{0}, dropouts_{0}, loadSum_{0}, peak_{0}, largest_{0};
  std::array<std::atomic<uint32_t>, kTimeBuckets> times_{};
};

class Engine final : public ObjectHost {
 public:
  static constexpr std::size_t kThreadStack = 349525;
  static constexpr int kMinBlockSize = 5;
  static constexpr int kMaxBlockSize = 16384;

  // Starts the control thread. Objects are made from the rows of `objects`, which must outlive
  // the engine. Throws Failure when the system refuses the thread.
  explicit Engine(const ObjectRegistry& objects);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- Facilities for objects. Any thread. ----------------------------------------------------
  // An error found outside a command, for "_geterror".
  void postMessage(std::string_view text, ObjectId id) override { messages_.post(text, id); }
  // `id` is propagated in the control thread's next cycle.
  void enqueueControl(ObjectId id) override { control_.enqueue(id); }
  // Audio thread, from inside process(): send a value on one of the object's control outputs.
  void pushControl(float value, ObjectId id, int output) override {
    control_.push(value, id, output);
  }
  int sampleRate() const { return sampleRate_; }
  int blockSize() const { return blockSize_; }
  bool loading() const { return loading_; }
  // The time objects read, and the helper work a render waits for.
  EngineClock& clock() override { return clock_; }

  // --- Lookups. Command thread (or a thread holding the object's claim). ----------------------
  bool live() const override { return processing(); }
  bool objectExists(int id) const override { return nodes_.find(id) != nullptr; }
  // The object of an id, or null; any int is a valid question.
  PatchObject* object(int id) const {
    NodeRecord* n = nodes_.find(id);
    return n ? n->object.get() : nullptr;
  }
  // The NodeKind of an id's record; kOrdinaryNode when there is none.
  uint16_t kindOf(int id) const {
    NodeRecord* n = nodes_.find(id);
    return n ? n->kind : uint16_t(kOrdinaryNode);
  }
  StreamEnds streamEnds() const override;

  // --- Patch structure. Command thread; each holds the engine threads for the change itself
  // and throws Failure with the protocol's texts, changing nothing. ----------------------------
  ObjectId createObject(std::string_view name);
  // Enters an object made elsewhere (plug-in layers, test objects) under the id nextId() gave.
  ObjectId adopt(ObjectId id, std::unique_ptr<PatchObject> object, uint16_t kind = kOrdinaryNode,
                 uint8_t roles = kNoRole);
  ObjectId nextId() const { return nodes_.nextId(); }
  void deleteObject(int id);
  void deleteAll();
  // "(exit)": every object destroyed at once, without the deletion steps. Holds the engine
  // threads for good.
  void destroyAllObjects();
  void newWire(int from, int fromPort, int to, int toPort);
  void deleteWire(int from, int fromPort, int to, int toPort);
  // An object's port counts changed outside a variant step (some objects step on any text):
  // the schedule is planned anew. Command thread, holding nothing.
  void portsChanged();

  // --- Settings and processing. Command thread. -----------------------------------------------
  // Each setter holds the engine threads while it reaches every object.
  void setbuffersize(int n);
  // "_setbuffersize ": while a callback stream runs it dictates the block size, so the value
  // is remembered and applied when processing stops.
  void requestBlockSize(int n);
  // Stops processing first when the rate changes.
  void setsamplerate(int rate);
  void setinterqual(int quality);
  void start();  // "_open"
  // The hidden two-input adder that sums signals meeting at one input; made by the first start,
  // or by an offline renderer where a patch says "_open".
  void ensureSummingObject();
  void stop();  // "_close"
  // "_loadon"/"_loadoff": a load is one change of structure. The control thread stays held for
  // the whole load; the audio thread plays the patch it had (objects deleted in the load fall
  // silent, as in an edit), and each change holds it only for that change. The load's end
  // delivers what the load sent, plans the loaded patch and swaps it in whole between two
  // blocks.
  void loadOn();
  void loadOff();
  // "_newobj=nr...": the clock thread paces blocks ten times faster than real time.
  void useNonRealTimeClock() { clockFactor_.store(0.1, std::memory_order_relaxed); }
  bool processing() const { return clockThread_.running() || streamRunning(); }
  // The real-time priority of the threads the audio thread may wait for (the control thread,
  // the command thread while it holds an object): just below the audio thread's while a device
  // plays at a real-time priority, else 0 (normal scheduling). Any thread.
  int belowAudioPriority() const {
    const int audio = audioPriority_.load(std::memory_order_relaxed);
    return audio > 1 ? audio - 1 : 0;
  }
  // Holds the control thread, then the clock thread and any callback stream, between two
  // cycles, so that the structure can change; resumeBoth lets them go and installs a schedule
  // planned for the new structure. Holds nest: only the outermost pair pauses and resumes.
  void pauseBoth() override;
  void resumeBoth() override;
  // Ends the engine's own threads for good: from then on the calling thread drives everything
  // (commands, runControlCycle, computeBlock), deterministically. For tests and offline renders.
  void detachThreads();

  // Claims on the ClaimBoard word of the calling engine thread.
  void claim(EngineThread thread, ObjectId id) { claims_.claim(thread, id); }
  void release(EngineThread thread) { claims_.release(thread); }
  // The engine thread whose claim word holds `id` (the thread inside that object); Control when
  // no word holds it.
  EngineThread claimant(ObjectId id) const override {
    if (claims_.heldByALane(id)) return EngineThread::Audio;
    if (claims_.held(EngineThread::Command) == id) return EngineThread::Command;
    return EngineThread::Control;
  }
  bool replayPreset(PresetHandle handle, int64_t count, EngineThread thread,
                    int restore) override;

  // --- Block computation ----------------------------------------------------------------------
  // One block of the whole patch: the installed schedule, replayed. Audio thread, or the calling
  // thread when the engine is stepped without its threads (tests, offline rendering).
  void computeBlock() {
    AudioThreadScope audio;
    schedule_.replay(blockSize_, claims_, &crew_);
  }
  // One block for a device or a file: clears `out`, hands the interleaved buffers to the stream
  // ends and computes the block, so that channels no object writes are silent. `frames` is the
  // engine's block size. Audio thread, or the thread stepping the engine.
  void computeStreamBlock(const float* in, float* out, int frames, int inChannels, int outChannels);
  // One cycle of the control thread's work (the memory objects asked for from the audio thread,
  // the queue, then polled sources); also for stepping the engine without its threads.
  void runControlCycle() {
    audioMemory().serve();
    control_.runCycle(polled_.items());
    messages_.takeAudioPosts();
  }
  // The queue alone, without polling the polled sources: what a command sent travels before the
  // next command, as it would live within a millisecond, while time stands still.
  void deliverQueuedControl() { control_.runCycle({}); }
  // The callback stream's entry: computeStreamBlock unless a change holds the patch beyond a
  // quarter of the block's duration, then silence and a dropout. Never sleeps.
  void processStream(const float* in, float* out, int frames, int inChannels,
                     int outChannels) override;

  // Threads computing a block, the audio thread included: VEK_DSP_THREADS or the physical
  // cores by default. The workers run while processing runs; an engine stepped without its own
  // threads (offline renders, tests) starts them with startBlockThreads and stops them with
  // stopBlockThreads or its end. Command thread, engine threads not computing.
  // `split` always: even blocks too cheap to gain are split into tasks (tests).
  void useBlockThreads(int threads, SplitBlocks split = SplitBlocks::whenWorthIt);
  int blockThreads() const { return blockThreads_; }
  void startBlockThreads();
  void stopBlockThreads() { crew_.stop(); }
  // Threads computing the installed schedule's blocks now (1 when it has no tasks or no crew).
  int activeBlockThreads() const { return schedule_.hasTasks() ? crew_.lanes() : 1; }
  // The share of block time each lane computed since processing started, in percent.
  std::vector<double> laneShares() const;

  // Figures and views for tests, benchmarks and "_xdstats".
  ObjectId summingId() const { return ObjectId(summingId_); }
  EngineStats stats() const { return stats_.snapshot(); }
  std::size_t scheduleLength() const { return schedule_.size(); }
  MessageQueue& messages() { return messages_; }
  int audioOutId() const override { return audioOutId_; }
  int highestId() const { return nodes_.highestId(); }

 private:
  bool streamRunning() const;
  // Plans with the threads running, then holds the audio thread only for the swap.
  void installPlan();

  void controlThreadBody();
  // Control thread, between cycles: the priority for the next cycle.
  void followAudioPriority(int& asked, uint64_t lastCycleCpuNs);
  void clockThreadBody();
  void timedBlock();
  bool pollDevices();
  void startClockThread();
  void stopClockThread();

  // Structure helpers.
  // The wires of a node about to be deleted, those into it and those out of it: found before
  // the threads are paused (only the command thread changes wires), removed while they are.
  struct WireRef {
    NodeRecord* from;
    int entry;
    WireEntry::Pair pair;
  };
  std::vector<WireRef> wiresOf(const NodeRecord& n) const;
  void removeWires(NodeRecord& n, const std::vector<WireRef>& wires);
  // Takes one pair out of a source's entry, and the source out of the destination's sources
  // when it was its last wire there.
  bool removeWirePair(NodeRecord& from, int entry, WireEntry::Pair pair);
  void detachAudioPair(NodeRecord& from, NodeRecord& to, int input);
  void tellDestinationTableGone(NodeRecord& destination, int input);
  void broadcastSetting(void (*apply)(PatchObject&, int), int value, uint16_t kindA,
                        uint16_t kindB);
  void resetAll();
  void openDevices();
  void closeDevices();

  const ObjectRegistry& objects_;
  // Before the node table: objects use it until they are destroyed.
  EngineClock clock_;

  // Settings.
  int blockSize_ = 512;
  int sampleRate_ = 44100;
  int interQuality_ = 0;
  std::atomic<double> clockFactor_{1.0};  // read by the clock thread
  int rememberedBlockSize_ = 512;
  bool loading_ = false;
  bool resetDone_ = false;

  // Structure.
  NodeTable nodes_;
  NodeList roots_;
  NodeList polled_;
  NodeList devices_;
  WireSources sources_;
  std::set<ObjectId> presetManagers_;  // told of every deletion, in id order
  BlockSchedule schedule_;
  int audioInId_ = -1;
  int audioOutId_ = -1;
  int audioOutExtraId_ = -1;
  // The stream ends' client interfaces, found once when an end changes rather than by a cast a
  // block (audioIn, audioOut, audioOutExtra; null where there is none).
  struct StreamClients {
    StreamClient* input = nullptr;
    StreamClient* output = nullptr;
    StreamClient* extra = nullptr;
    const PatchObject* outputObject = nullptr;  // audioOut: its inputs are its channels
  };
  void findStreamClients();
  StreamClients streamClients_;
  int summingId_ = -1;
  PatchObject* summing_ = nullptr;

  // Threads and their coordination.
  // The audio thread's real-time priority while it computes a device's blocks (0: none); a
  // callback stream's is read at its first block.
  std::atomic<int> audioPriority_{0};
  std::atomic<bool> streamPriorityRead_{false};
  ClaimBoard claims_;
  DspCrew crew_;
  int blockThreads_ = 1;
  MessageQueue messages_;
  ControlPropagation control_{nodes_, claims_, messages_};
  ThreadHold hold_;
  Thread clockThread_;
  Thread controlThread_;
  bool lastPollFoundDevice_ = false;

  StatsCounters stats_;
};

}  // namespace vek

#pragma once
// The patch engine: the node table and its lists, wires, control propagation on the control
// thread, block computation on the audio thread (the engine's clock thread or a device
// callback), and the settings that reach every object. The audio thread replays a schedule of
// calls that the command thread plans after every change and swaps in between two blocks.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/buffer_pool.h"
#include "engine/claim_board.h"
#include "engine/message_queue.h"
#include "engine/node_record.h"
#include "engine/pause_handshake.h"
#include "engine/stream_gate.h"
#include "platform/thread.h"

namespace vek {

class CommandInterpreter;

// Figures since the last start of processing ("_xdstats").
struct EngineStats {
  uint64_t blocks = 0;
  uint64_t dropouts = 0;  // callback blocks played as silence because a change held the patch
  double meanLoad = 0;    // audio thread's time per block, in percent of the block's duration
  double peakLoad = 0;
};

// Written by the audio thread, read by the command thread.
class StatsCounters {
 public:
  void addBlock(double loadPercent) {
    auto milli = uint64_t(loadPercent * 1000.0);
    blocks_.fetch_add(1, std::memory_order_relaxed);
    loadSum_.fetch_add(milli, std::memory_order_relaxed);
    if (milli > peak_.load(std::memory_order_relaxed))
      peak_.store(milli, std::memory_order_relaxed);
  }
  void addDropout() { dropouts_.fetch_add(1, std::memory_order_relaxed); }
  void clear() {
    blocks_ = 0;
    dropouts_ = 0;
    loadSum_ = 0;
    peak_ = 0;
  }
  EngineStats snapshot() const {
    EngineStats s;
    s.blocks = blocks_.load(std::memory_order_relaxed);
    s.dropouts = dropouts_.load(std::memory_order_relaxed);
    s.meanLoad =
        s.blocks ? double(loadSum_.load(std::memory_order_relaxed)) / 1000.0 / double(s.blocks) : 0;
    s.peakLoad = double(peak_.load(std::memory_order_relaxed)) / 1000.0;
    return s;
  }

 private:
  std::atomic<uint64_t> blocks_{0}, dropouts_{0}, loadSum_{0}, peak_{0};
};

class Engine {
 public:
  static constexpr std::size_t kThreadStack = 349525;

  // Starts the control thread. Throws Failure when the system refuses it.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The process-wide engine through which objects reach it.
  static Engine* instance();

  // --- The command language. Command thread. `buffer` holds kChannelRecordSize bytes: the
  // NUL-terminated request on entry, the reply on return. --------------------------------------
  bool conversate(char* buffer);
  const CommandInterpreter& interpreter() const { return *interpreter_; }
  // Set by "(exit)": the host tears down and ends the process with exit code 0.
  bool exitRequested() const { return exitRequested_; }

  // --- Facilities for objects -----------------------------------------------------------------
  // Any thread: an error found outside a command, for "_geterror".
  void postMessage(std::string_view text, ObjectId id) { messages_.post(text, id); }
  // Any thread: `id` is propagated on the control thread's next cycle.
  void enqueueControl(ObjectId id);
  // Audio thread, from inside process(): send a value on one of the object's control outputs.
  void pushControl(float value, ObjectId id, int output);
  int sampleRate() const { return sampleRate_; }
  int blockSize() const { return blockSize_; }
  bool loading() const { return loading_; }
  bool objectExists(int id) const { return node(id) != nullptr; }
  // The object of an id, or null. Command thread (or a thread holding the object's claim).
  PatchObject* object(int id) const {
    NodeRecord* n = node(id);
    return n ? n->object.get() : nullptr;
  }

  // --- Patch structure. Command thread. Each throws Failure with the protocol's texts. --------
  ObjectId createObject(std::string_view name);
  // Enters an object made elsewhere (plug-in layers, test objects) under the id nextId() gave.
  ObjectId adopt(ObjectId id, std::unique_ptr<PatchObject> object, uint16_t kind = kOrdinaryNode);
  ObjectId nextId() const;
  void deleteObject(int id);
  void deleteAll();
  // "(exit)": every object destroyed at once, without the deletion steps.
  void destroyAllObjects();
  void newWire(int from, int fromPort, int to, int toPort);
  void deleteWire(int from, int fromPort, int to, int toPort);

  // --- Settings and processing. Command thread. -----------------------------------------------
  void setbuffersize(int n);
  // "_setbuffersize ": while a callback stream runs it dictates the block size, so the value
  // is remembered and applied when processing stops.
  void requestBlockSize(int n);
  void setsamplerate(int rate);
  void setinterqual(int quality);
  void start();  // "_open"
  // The hidden two-input adder that sums signals meeting at one input; made by the first start,
  // or by an offline renderer where a patch says "_open".
  void ensureSummingObject();
  void stop();  // "_close"
  void loadOn();
  void loadOff();
  void useNonRealTimeClock() { clockFactor_ = 0.1; }
  bool processing() const { return clockThread_.running() || streamRunning(); }
  // Pausing holds the clock and control threads and any callback stream between two blocks, so
  // that the structure can change; resuming lets them go and installs a new schedule.
  void pauseBoth();
  void resumeBoth();
  // Ends the engine's own threads for good: from then on the calling thread drives everything
  // (commands, runControlCycle, computeBlock), deterministically. For tests and offline renders.
  void detachThreads();

  // Claims on the ClaimBoard word of the calling engine thread.
  void claim(EngineThread thread, ObjectId id) { claims_.claim(thread, id); }
  void release(EngineThread thread) { claims_.release(thread); }

  // --- Block computation ----------------------------------------------------------------------
  // One block of the whole patch: the installed schedule, replayed. Audio thread, or the calling
  // thread when the engine is stepped without its threads (tests, offline rendering).
  void computeBlock();
  // One cycle of the control thread's work (queue, then polled sources), for stepping the
  // engine without its threads.
  void runControlCycle();
  // The callback stream's entry: the engine hands the interleaved buffers to the device
  // objects, computes a block, and plays silence when audioOut wrote nothing. Never sleeps.
  void processStream(const float* in, float* out, int frames, int inChannels, int outChannels);

  // Figures and views for tests, benchmarks and "_xdstats".
  ObjectId summingId() const { return ObjectId(summingId_); }
  EngineStats stats() const { return stats_.snapshot(); }
  std::size_t scheduleLength() const { return schedule_.size(); }
  MessageQueue& messages() { return messages_; }
  int audioOutId() const { return audioOutId_; }
  int highestId() const { return int(nodes_.size()) - 1; }

 private:
  // One call of a block. Without an object the call adds in[0] and in[1] into out[0], or, when
  // `silent`, clears its outputs (an object deleted since the schedule was planned).
  struct CallRecord {
    float* in[kMaxPorts];
    float* out[kMaxPorts];
    PatchObject* object;
    ObjectId id;
    uint8_t outputs;
    bool claimed;  // the summing object is called without a claim
    bool silent;
  };

  NodeRecord* node(int id) const {
    return id >= 0 && id < int(nodes_.size()) ? nodes_[std::size_t(id)].get() : nullptr;
  }
  bool streamRunning() const;

  // Planning (command thread): the traversal from the roots along the audio wires, recorded
  // into `plan` without calling anything.
  void planSchedule(std::vector<CallRecord>& plan);
  void planNode(NodeRecord& n, std::vector<CallRecord>& plan);
  void deliverAudio(NodeRecord& n, int output, uint16_t buffer, std::vector<CallRecord>& plan);
  void planSum(uint16_t a, uint16_t b, uint16_t target, std::vector<CallRecord>& plan);
  // Plans with the threads running, then holds the audio thread only for the swap.
  void installPlan();
  // The calls of an object in the installed schedule, found before a pause; silenced in it.
  std::vector<std::size_t> callsOf(const PatchObject* object) const;
  void silenceCalls(const std::vector<std::size_t>& calls, bool keepSum);
  void holdAudio();
  void releaseAudio();
  void raiseCommandThread();
  void lowerCommandThread();

  // Control propagation (control thread).
  void controlThreadBody();
  void propagate(ObjectId id);
  void deliverFromAudio(NodeRecord& d);

  // Clock thread.
  void clockThreadBody();
  void timedBlock();
  bool pollDevices();
  void startClockThread();
  void stopClockThread();

  // Structure helpers.
  void removeFrom(std::vector<NodeRecord*>& list, NodeRecord* n);
  bool contains(const std::vector<NodeRecord*>& list, const NodeRecord* n) const;
  // The wires of a node about to be deleted: found before the threads are paused (only the
  // command thread changes wires), removed while they are.
  struct WireRef {
    NodeRecord* from;
    int entry;
    WireEntry::Pair pair;
  };
  std::vector<WireRef> wiresOf(const NodeRecord& n) const;
  void removeWires(NodeRecord& n, const std::vector<WireRef>& wires);
  void detachAudioPair(NodeRecord& from, NodeRecord& to, int input);
  void dropQueued(ObjectId id);
  void broadcastSetting(void (*apply)(PatchObject&, int), int value, uint16_t kindA,
                        uint16_t kindB);
  void resetAll();
  void openDevices();
  void closeDevices();

  // Settings.
  int blockSize_ = 512;
  int sampleRate_ = 44100;
  int interQuality_ = 0;
  double clockFactor_ = 1.0;
  int rememberedBlockSize_ = 512;
  bool loading_ = false;
  bool resetDone_ = false;
  bool exitRequested_ = false;
  std::atomic<bool> scheduleHasWires_{false};  // read by the clock thread for its pace
  bool planHasWires_ = false;

  // Structure.
  std::vector<std::unique_ptr<NodeRecord>> nodes_;
  std::vector<NodeRecord*> roots_;
  std::vector<NodeRecord*> polled_;
  std::vector<NodeRecord*> devices_;
  std::vector<NodeRecord*> ready_;
  std::vector<CallRecord> schedule_;  // installed: replayed by the audio thread
  std::vector<CallRecord> spare_;     // the next plan, then the schedule it replaced
  BufferPool pool_;
  int audioInId_ = -1;
  int audioOutId_ = -1;
  int audioOutExtraId_ = -1;
  int summingId_ = -1;
  PatchObject* summing_ = nullptr;

  // Control events.
  std::mutex controlQueueLock_;
  std::deque<ObjectId> controlQueue_;
  std::atomic<bool> controlActivity_{false};
  ObjectId currentObject_ = 0;

  // Threads and their coordination.
  ClaimBoard claims_;
  MessageQueue messages_;
  PauseHandshake clockPause_;
  PauseHandshake controlPause_;
  StreamGate streamGate_;
  Thread clockThread_;
  Thread controlThread_;
  bool lastPollFoundDevice_ = false;
  bool commandRaised_ = false;  // the command thread runs time-critical during a pause

  StatsCounters stats_;
  std::unique_ptr<CommandInterpreter> interpreter_;

  friend class CommandInterpreter;
};

}  // namespace vek

#include "engine/engine.h"

#include <algorithm>
#include <cstring>

#include "engine/audio_device.h"
#include "engine/block_clear.h"
#include "engine/callback_stream.h"
#include "engine/editor_update_queue.h"
#include "engine/failure.h"
#include "platform/clock.h"

namespace vek {

namespace {
// Shared by every Engine in the process and not owned here: stopping the stream does not delete
// it.
CallbackStream* theStream = nullptr;
}  // namespace

void installCallbackStream(CallbackStream* stream) {
  theStream = stream;
}
CallbackStream* callbackStream() {
  return theStream;
}

Engine::Engine(const ObjectRegistry& objects) : objects_(objects) {
  blockThreads_ = DspCrew::configuredLanes();
  schedule_.useLanes(blockThreads_, DspCrew::configuredSplit());
  hold_.control().threadStarting();
  if (!controlThread_.start([this] { controlThreadBody(); }, kThreadStack, "vek-control")) {
    hold_.control().threadEnded();
    fail("Error: not enough system resources available to run Vek. Please restart.");
  }
}

Engine::~Engine() {
  // A device callback must never run into a half-destroyed engine.
  if (streamRunning()) theStream->stop();
  detachThreads();
  crew_.stop();
  nodes_.clear();
}

void Engine::detachThreads() {
  stopClockThread();
  // The request must come before the join: the thread's loop ends only when it sees it.
  hold_.control().requestStop();
  controlThread_.join();
  hold_.control().threadEnded();
}

bool Engine::streamRunning() const {
  return theStream && theStream->running();
}

StreamEnds Engine::streamEnds() const {
  return {object(audioInId_), object(audioOutId_), object(audioOutExtraId_)};
}

void Engine::findStreamClients() {
  const StreamEnds ends = streamEnds();
  streamClients_ = {dynamic_cast<StreamClient*>(ends.input),
                    dynamic_cast<StreamClient*>(ends.output),
                    dynamic_cast<StreamClient*>(ends.extra),
                    ends.output};
}

// --- Holding the engine threads --------------------------------------------------------------

void Engine::pauseBoth() {
  hold_.hold(streamRunning(), belowAudioPriority());
}

void Engine::resumeBoth() {
  // Within a load the plan waits for its end.
  if (hold_.release() && !loading_) installPlan();
}

void Engine::installPlan() {
  BlockSchedule::Summing summing{summing_, ObjectId(std::max(summingId_, 0))};
  schedule_.plan(nodes_, roots_.items(), summing);
  hold_.holdAudio(streamRunning(), belowAudioPriority());
  crew_.quiesce();
  schedule_.install(claims_);
  hold_.releaseAudio();
}

void Engine::portsChanged() {
  // Nothing is done inside the hold; its end is what leads to a new plan with the changed ports.
  EngineHold hold(*this);
}

// --- Settings --------------------------------------------------------------------------------

void Engine::broadcastSetting(void (*apply)(PatchObject&, int), int value, uint16_t kindA,
                              uint16_t kindB) {
  nodes_.forEach([&](NodeRecord& n) {
    // Caught per object, so that one that refuses the value does not keep the rest from getting
    // it.
    try {
      apply(*n.object, value);
    } catch (const Failure& f) {
      postMessage(f.text(), n.id);
    }
    // Nodes of these kinds are queued so that the control thread sends their outputs on after the
    // change.
    if (n.kind == kindA || n.kind == kindB) enqueueControl(n.id);
  });
}

void Engine::setbuffersize(int n) {
  if (n == blockSize_ || n < kMinBlockSize || n > kMaxBlockSize) return;
  EngineHold hold(*this);
  if (n > 512 || schedule_.bufferLength() != 512) {
    // The installed schedule points into the old buffers: until the next plan, blocks are empty.
    crew_.quiesce();
    schedule_.clear(claims_);
    schedule_.resizeBuffers(std::max(n, 512));
  }
  blockSize_ = n;
  broadcastSetting([](PatchObject& o, int v) { o.setbuffersize(v); }, n, kBlockSizeNode,
                   kControlRateNode);
}

void Engine::requestBlockSize(int n) {
  if (streamRunning())
    rememberedBlockSize_ = n;
  else
    setbuffersize(n);
}

void Engine::setsamplerate(int rate) {
  if (rate <= 0) fail("setsamplerate():: can't have a samplerate of zero");
  if (rate == sampleRate_) return;
  // An unchanged rate has returned above, so a running engine plays on; a new rate leaves it
  // stopped until start() is called.
  stop();
  EngineHold hold(*this);
  sampleRate_ = rate;
  broadcastSetting([](PatchObject& o, int v) { o.setsamplerate(v); }, rate, kSampleRateNode,
                   kControlRateNode);
}

void Engine::setinterqual(int quality) {
  if (quality == interQuality_) return;
  EngineHold hold(*this);
  interQuality_ = quality;
  broadcastSetting([](PatchObject& o, int v) { o.setinterqual(v); }, quality, kInterQualNode,
                   kInterQualNode);
}

void Engine::loadOn() {
  if (loading_) return;
  hold_.holdControl();
  loading_ = true;
  editorUpdates().discard();
  messages_.clear();
}

void Engine::loadOff() {
  if (!loading_) return;
  loading_ = false;
  // The values the load sent reach the loaded objects (a table its readers) before their first
  // block; the control thread is held, so this thread delivers them on its word, and at its
  // priority.
  {
    RaisedPriority raised(belowAudioPriority());
    deliverQueuedControl();
    release(EngineThread::Control);
  }
  // Inside a hold (a rendered patch file) the hold's end plans.
  if (!hold_.held()) installPlan();
  hold_.releaseControl();
  // While a callback stream runs it dictates the block size: 512 waits until it stops.
  requestBlockSize(512);
  setsamplerate(44100);
  setinterqual(0);
}

// --- Start and stop --------------------------------------------------------------------------

void Engine::ensureSummingObject() {
  if (summingId_ >= 0) return;
  const ObjectRow* adder = objects_.withRole(kSummingRole);
  if (!adder) return;  // no adder among the objects: sums are added inline
  summingId_ = createObject(adder->name);
  char step[kObjectTextCapacity] = "_UP";
  summing_ = object(summingId_);
  EngineHold hold(*this);
  summing_->conversate(step);
}

void Engine::start() {
  if (processing()) return;
  resetDone_ = false;
  ensureSummingObject();
  bool useStream = false;
  try {
    useStream = theStream && theStream->wanted(streamEnds());
  } catch (const Failure& f) {
    postMessage(f.text(), ObjectId(std::max(audioOutId_, 0)));
    return;
  }
  stats_.clear();
  crew_.clearShares();
  startBlockThreads();
  if (useStream) {
    streamPriorityRead_.store(false, std::memory_order_relaxed);
    rememberedBlockSize_ = blockSize_;
    try {
      theStream->start(*this, streamEnds());
    } catch (const Failure& f) {
      postMessage(f.text(), ObjectId(std::max(audioOutId_, 0)));
    }
    // A hold in force keeps the new callback out until it ends.
    if (streamRunning()) hold_.holdNewStream();
    return;
  }
  startClockThread();
  // A hold in force keeps the new thread paused until it ends.
  hold_.holdNewClockThread();
  {
    EngineHold hold(*this);
    openDevices();
  }
  const bool raise = !roots_.empty() && clockFactor_ == 1.0;
  const bool raised =
      clockThread_.setPriority(raise ? ThreadPriority::TimeCritical : ThreadPriority::Normal) &&
      raise;
  audioPriority_.store(raised ? kTimeCriticalPriority : 0, std::memory_order_relaxed);
}

void Engine::stop() {
  if (streamRunning()) {
    theStream->stop();
    // The last callback block may have left its object claimed: nobody else will release it.
    release(EngineThread::Audio);
    closeDevices();
    if (rememberedBlockSize_ != blockSize_) setbuffersize(rememberedBlockSize_);
    resetAll();
  } else if (clockThread_.running()) {
    stopClockThread();
    {
      EngineHold hold(*this);
      closeDevices();
    }
    resetAll();
    release(EngineThread::Audio);
  }
  crew_.stop();
  // The audio thread has ended its last block: the threads it waited for go back to normal.
  audioPriority_.store(0, std::memory_order_relaxed);
}

void Engine::resetAll() {
  // start() clears the flag, so objects are reset once per run.
  if (resetDone_) return;
  nodes_.forEach([&](NodeRecord& n) {
    // Each claim replaces the one before, so one object at a time is kept from the other threads;
    // the release after the loop gives up the last.
    claim(EngineThread::Command, n.id);
    try {
      n.object->reset();
    } catch (const Failure& f) {
      postMessage(f.text(), n.id);
    }
  });
  release(EngineThread::Command);
  resetDone_ = true;
}

void Engine::openDevices() {
  for (NodeRecord* n : devices_) {
    auto* device = dynamic_cast<AudioDevice*>(n->object.get());
    if (!device) continue;
    try {
      device->open();
    } catch (const Failure& f) {
      postMessage(f.text(), n->id);
    }
  }
}

void Engine::closeDevices() {
  for (NodeRecord* n : devices_)
    if (auto* device = dynamic_cast<AudioDevice*>(n->object.get())) device->close();
}

// --- Threads computing blocks ---------------------------------------------------------------

void Engine::useBlockThreads(int threads, SplitBlocks split) {
  threads = std::clamp(threads, 1, kMaxDspLanes);
  // Held, the audio thread is between blocks and no worker is inside one.
  EngineHold hold(*this);
  blockThreads_ = threads;
  schedule_.useLanes(threads, split);
  if (processing() || !controlThread_.running()) startBlockThreads();
}

void Engine::startBlockThreads() {
  if (crew_.lanes() == blockThreads_) return;
  crew_.stop();
  if (blockThreads_ > 1) crew_.start(blockThreads_, claims_);
}

std::vector<double> Engine::laneShares() const {
  std::vector<double> shares;
  uint64_t total = 0;
  for (int lane = 0; lane < crew_.lanes(); ++lane)
    total += crew_.laneNs(lane);
  for (int lane = 0; lane < crew_.lanes(); ++lane)
    shares.push_back(total ? 100.0 * double(crew_.laneNs(lane)) / double(total) : 0.0);
  return shares;
}

// --- Engine threads --------------------------------------------------------------------------

void Engine::controlThreadBody() {
  int asked = 0;
  uint64_t lastCycleCpuNs = 0;
  while (!hold_.control().stopRequested()) {
    hold_.control().sleepFor(control_.takeActivity() ? 1 : 2);
    hold_.control().checkpoint();
    if (hold_.control().stopRequested()) break;
    followAudioPriority(asked, lastCycleCpuNs);
    const uint64_t t0 = threadCpuNs();
    runControlCycle();
    lastCycleCpuNs = threadCpuNs() - t0;
  }
}

// A block that wants an object the control thread is inside waits for it: while a device plays
// at a real-time priority, the control thread runs just below the audio thread, so that it is
// never preempted by normally scheduled threads while a block waits. It sleeps between cycles,
// and a cycle that used more than a few milliseconds of processor time (a lattice of hot wires,
// a large memory grant) sends the next to normal scheduling, so that it can never keep a core
// from the rest of the machine. Threads and processes it starts begin on normal scheduling.
void Engine::followAudioPriority(int& asked, uint64_t lastCycleCpuNs) {
  constexpr uint64_t kLongCycleCpuNs = 4'000'000;
  const int wanted = lastCycleCpuNs < kLongCycleCpuNs ? belowAudioPriority() : 0;
  if (wanted == asked) return;
  asked = wanted;  // a refusal is not asked again until the wish changes
  setCurrentRealTimePriority(wanted);
}

void Engine::startClockThread() {
  hold_.clock().threadStarting();
  lastPollFoundDevice_ = false;
  if (!clockThread_.start([this] { clockThreadBody(); }, kThreadStack, "vek-clock")) {
    hold_.clock().threadEnded();
    fail("Error: creation of new thread failed");
  }
}

void Engine::stopClockThread() {
  if (!clockThread_.running()) return;
  hold_.clock().requestStop();
  clockThread_.join();
  hold_.clock().threadEnded();
}

// Without a device the clock thread keeps time by the monotonic clock: block k is computed when
// k block durations (a tenth of that in the non-real-time mode) have passed, never earlier; a
// thread that fell behind starts again from now instead of catching up in a burst. With a device
// the device's transfers pace it (audio/alsa_pcm.h keeps a device that never waits in time).
void Engine::clockThreadBody() {
  uint64_t next = monotonicNs();
  int priority = -1;  // this thread's real-time priority, once set here
  while (!hold_.clock().stopRequested()) {
    const double factor = clockFactor_.load(std::memory_order_relaxed);
    for (int k = 0; k < 21 && !hold_.clock().stopRequested(); ++k) {
      release(EngineThread::Audio);
      if (!schedule_.hasWires()) {
        hold_.clock().sleepFor(40);
        next = monotonicNs();
      } else if (!lastPollFoundDevice_) {
        hold_.clock().sleepUntilNs(next);
        const uint64_t now = monotonicNs();
        next += uint64_t(double(blockSize_) * factor * 1e9 / sampleRate_);
        if (next < now) next = now;
      } else {
        next = monotonicNs();
      }
      hold_.clock().checkpoint();
      if (hold_.clock().stopRequested()) break;
      timedBlock();
    }
    lastPollFoundDevice_ = pollDevices();
    const bool raise = lastPollFoundDevice_ && factor == 1.0;
    const int now =
        setCurrentThreadPriority(raise ? ThreadPriority::TimeCritical : ThreadPriority::Normal) &&
                raise
            ? kTimeCriticalPriority
            : 0;
    if (now != priority) crew_.followAgain();  // the workers take this thread's scheduling
    priority = now;
    audioPriority_.store(now, std::memory_order_relaxed);
  }
  release(EngineThread::Audio);
}

bool Engine::pollDevices() {
  bool any = false;
  for (NodeRecord* n : devices_) {
    claim(EngineThread::Audio, n->id);
    // Every device is asked, even after one has answered, as the call may matter to each of them.
    if (n->object->conversate(nullptr)) any = true;
  }
  release(EngineThread::Audio);
  return any;
}

void Engine::timedBlock() {
  uint64_t t0 = monotonicNs();
  computeBlock();
  const uint64_t took = monotonicNs() - t0;
  stats_.addBlock(double(took) * 100.0 * sampleRate_ / (double(blockSize_) * 1e9), took);
}

// --- Stream blocks ---------------------------------------------------------------------------

void Engine::computeStreamBlock(const float* in, float* out, int frames, int inChannels,
                                int outChannels) {
  const std::size_t samples = std::size_t(frames) * std::size_t(std::max(outChannels, 0));
  if (out) clearSamples(out, samples);
  const StreamClients& clients = streamClients_;
  if (clients.input) {
    claim(EngineThread::Audio, ObjectId(audioInId_));
    clients.input->attachStreamInput(in, inChannels);
  }
  if (clients.output) {
    claim(EngineThread::Audio, ObjectId(audioOutId_));
    clients.output->attachStreamOutput(out, outChannels, 0);
  }
  if (clients.extra) {
    claim(EngineThread::Audio, ObjectId(audioOutExtraId_));
    const PatchObject* output = clients.outputObject;
    clients.extra->attachStreamOutput(out, outChannels, output ? output->audioInCount : 0);
  }
  release(EngineThread::Audio);
  computeBlock();
  // Between blocks this thread holds no object, so that the command thread can always claim.
  release(EngineThread::Audio);
}

void Engine::processStream(const float* in, float* out, int frames, int inChannels,
                           int outChannels) {
  if (!streamRunning()) return;
  // The stream is opened with the engine's block size; a device that hands other sizes gets
  // silence rather than a resize on its own thread.
  // The block size is read inside the gate: a change writes it while it holds the gate.
  // The callback's thread is the library's: its priority is read once a stream.
  if (!streamPriorityRead_.load(std::memory_order_relaxed)) {
    audioPriority_.store(currentRealTimePriority(), std::memory_order_relaxed);
    streamPriorityRead_.store(true, std::memory_order_relaxed);
  }
  const uint64_t quarterPeriodNs = uint64_t(double(frames) * 0.25e9 / sampleRate_);
  const bool entered = hold_.gate().enterBlock(quarterPeriodNs);
  if (!entered || frames != blockSize_) {
    if (entered) hold_.gate().leaveBlock();
    if (out)
      std::memset(out, 0,
                  std::size_t(frames) * std::size_t(std::max(outChannels, 0)) * sizeof(float));
    stats_.addDropout();
    return;
  }
  const uint64_t t0 = monotonicNs();
  computeStreamBlock(in, out, frames, inChannels, outChannels);
  hold_.gate().leaveBlock();
  const uint64_t took = monotonicNs() - t0;
  stats_.addBlock(double(took) * 100.0 * sampleRate_ / (double(frames) * 1e9), took);
}

}  // namespace vek

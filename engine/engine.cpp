#include "engine/engine.h"

#include <algorithm>
#include <cstring>

#include "engine/audio_device.h"
#include "engine/callback_stream.h"
#include "engine/editor_update_queue.h"
#include "engine/failure.h"
#include "host/command_interpreter.h"
#include "platform/clock.h"

namespace vek {

namespace {
Engine* theEngine = nullptr;
CallbackStream* theStream = nullptr;
constexpr int kMaxBlockSize = 16384;
}  // namespace

void installCallbackStream(CallbackStream* stream) {
  theStream = stream;
}
CallbackStream* callbackStream() {
  return theStream;
}

Engine* Engine::instance() {
  return theEngine;
}

Engine::Engine(const ObjectRegistry& objects)
    : objects_(objects), interpreter_(std::make_unique<CommandInterpreter>(*this)) {
  nodes_.reserve(64);
  controlPause_.threadStarting();
  if (!controlThread_.start([this] { controlThreadBody(); }, kThreadStack)) {
    controlPause_.threadEnded();
    fail("Error: not enough system resources available to run Vek. Please restart.");
  }
  theEngine = this;
}

Engine::~Engine() {
  // A device callback must never run into a half-destroyed engine.
  if (streamRunning()) theStream->stop();
  detachThreads();
  nodes_.clear();
  if (theEngine == this) theEngine = nullptr;
}

void Engine::detachThreads() {
  stopClockThread();
  controlPause_.requestStop();
  controlThread_.join();
  controlPause_.threadEnded();
}

bool Engine::conversate(char* buffer) {
  return interpreter_->conversate(buffer);
}

bool Engine::streamRunning() const {
  return theStream && theStream->running();
}

// --- Pausing ---------------------------------------------------------------------------------

// The control thread first: the audio thread goes on while that pause waits for a cycle's end.
void Engine::pauseBoth() {
  controlPause_.pause();
  holdAudio();
}

void Engine::resumeBoth() {
  releaseAudio();
  controlPause_.resume();
  installPlan();
}

void Engine::holdAudio() {
  raiseCommandThread();
  clockPause_.pause();
  // A callback is held last: it waits for no other thread's pause.
  if (streamRunning() && !streamGate_.held()) streamGate_.hold();
}

void Engine::releaseAudio() {
  if (streamGate_.held()) streamGate_.releaseHold();
  clockPause_.resume();
  lowerCommandThread();
}

// While the command thread keeps the audio thread out it must not be preempted: it runs
// time-critical until it lets the threads go again.
void Engine::raiseCommandThread() {
  if (commandRaised_) return;
  setCurrentThreadPriority(ThreadPriority::TimeCritical);
  commandRaised_ = true;
}

void Engine::lowerCommandThread() {
  if (!commandRaised_) return;
  setCurrentThreadPriority(ThreadPriority::Normal);
  commandRaised_ = false;
}

// --- Settings --------------------------------------------------------------------------------

void Engine::broadcastSetting(void (*apply)(PatchObject&, int), int value, uint16_t kindA,
                              uint16_t kindB) {
  for (auto& n : nodes_) {
    if (!n || !n->object) continue;
    try {
      apply(*n->object, value);
    } catch (const Failure& f) {
      postMessage(f.text(), n->id);
    }
    if (n->kind == kindA || n->kind == kindB) enqueueControl(n->id);
  }
}

void Engine::setbuffersize(int n) {
  if (n == blockSize_ || n < 5 || n > kMaxBlockSize) return;
  if (!loading_) pauseBoth();
  if (n > 512 || pool_.length() != 512) {
    // The installed schedule points into the old buffers: until the next plan, blocks are empty.
    schedule_.clear();
    pool_.resizeBuffers(std::max(n, 512));
  }
  blockSize_ = n;
  broadcastSetting([](PatchObject& o, int v) { o.setbuffersize(v); }, n, kBlockSizeNode,
                   kControlRateNode);
  if (!loading_) resumeBoth();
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
  stop();
  if (!loading_) pauseBoth();
  sampleRate_ = rate;
  broadcastSetting([](PatchObject& o, int v) { o.setsamplerate(v); }, rate, kSampleRateNode,
                   kControlRateNode);
  if (!loading_) resumeBoth();
}

void Engine::setinterqual(int quality) {
  if (quality == interQuality_) return;
  if (!loading_) pauseBoth();
  interQuality_ = quality;
  broadcastSetting([](PatchObject& o, int v) { o.setinterqual(v); }, quality, kInterQualNode,
                   kInterQualNode);
  if (!loading_) resumeBoth();
}

void Engine::loadOn() {
  if (loading_) return;
  pauseBoth();
  loading_ = true;
  editorUpdates().discard();
  messages_.clear();
}

void Engine::loadOff() {
  if (!loading_) return;
  resumeBoth();
  loading_ = false;
  setbuffersize(512);
  setsamplerate(44100);
  setinterqual(0);
}

// --- Start and stop --------------------------------------------------------------------------

void Engine::ensureSummingObject() {
  if (summingId_ >= 0) return;
  const ObjectRow* adder = objects_.withRole(kSummingRole);
  if (!adder) return;  // no adder among the objects: summing records add inline
  summingId_ = createObject(adder->name);
  char step[kObjectTextCapacity] = "_UP";
  summing_ = node(summingId_)->object.get();
  if (!loading_) pauseBoth();
  summing_->conversate(step);
  if (!loading_) resumeBoth();
}

void Engine::start() {
  if (processing()) return;
  resetDone_ = false;
  ensureSummingObject();
  bool useStream = false;
  try {
    useStream = theStream && theStream->wanted();
  } catch (const Failure& f) {
    postMessage(f.text(), ObjectId(std::max(audioOutId_, 0)));
    return;
  }
  if (useStream) {
    rememberedBlockSize_ = blockSize_;
    stats_.clear();
    try {
      theStream->start(*this);
    } catch (const Failure& f) {
      postMessage(f.text(), ObjectId(std::max(audioOutId_, 0)));
    }
    // A load keeps the audio thread out until it ends, the callback's as well.
    if (loading_ && streamRunning() && !streamGate_.held()) streamGate_.hold();
    return;
  }
  if (clockThread_.running()) return;
  stats_.clear();
  startClockThread();
  pauseBoth();
  openDevices();
  if (!loading_) resumeBoth();  // a load keeps the new thread paused until it ends
  clockThread_.setPriority(roots_.empty() || clockFactor_ != 1.0 ? ThreadPriority::Normal
                                                                 : ThreadPriority::TimeCritical);
}

void Engine::stop() {
  if (streamRunning()) {
    theStream->stop();
    // The last callback block may have left its object claimed: nobody else will release it.
    release(EngineThread::Audio);
    for (int id : {audioOutId_, audioInId_})
      if (auto* device = dynamic_cast<AudioDevice*>(object(id))) device->close();
    if (rememberedBlockSize_ != blockSize_) setbuffersize(rememberedBlockSize_);
    resetAll();
  } else if (clockThread_.running()) {
    stopClockThread();
    controlPause_.pause();
    closeDevices();
    controlPause_.resume();
    resetAll();
    release(EngineThread::Audio);
  }
}

void Engine::resetAll() {
  if (resetDone_) return;
  for (auto& n : nodes_) {
    if (!n || !n->object) continue;
    claim(EngineThread::Command, n->id);
    try {
      n->object->reset();
    } catch (const Failure& f) {
      postMessage(f.text(), n->id);
    }
  }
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

// --- Clock thread ----------------------------------------------------------------------------

void Engine::startClockThread() {
  clockPause_.threadStarting();
  lastPollFoundDevice_ = false;
  if (!clockThread_.start([this] { clockThreadBody(); }, kThreadStack)) {
    clockPause_.threadEnded();
    fail("Error: creation of new thread failed");
  }
}

void Engine::stopClockThread() {
  if (!clockThread_.running()) return;
  clockPause_.requestStop();
  clockThread_.join();
  clockPause_.threadEnded();
}

void Engine::clockThreadBody() {
  while (!clockPause_.stopRequested()) {
    for (int k = 0; k < 21 && !clockPause_.stopRequested(); ++k) {
      release(EngineThread::Audio);
      unsigned ms = 0;
      if (!scheduleHasWires_.load(std::memory_order_relaxed))
        ms = 40;
      else if (!lastPollFoundDevice_)
        ms = unsigned(double(blockSize_) * clockFactor_ * 1000.0 / sampleRate_);
      if (ms) clockPause_.sleepFor(ms);
      clockPause_.checkpoint();
      if (clockPause_.stopRequested()) break;
      timedBlock();
    }
    lastPollFoundDevice_ = pollDevices();
    setCurrentThreadPriority(lastPollFoundDevice_ && clockFactor_ == 1.0
                                 ? ThreadPriority::TimeCritical
                                 : ThreadPriority::Normal);
  }
  release(EngineThread::Audio);
}

bool Engine::pollDevices() {
  bool any = false;
  for (NodeRecord* n : devices_) {
    claim(EngineThread::Audio, n->id);
    if (n->object->conversate(nullptr)) any = true;
  }
  release(EngineThread::Audio);
  return any;
}

void Engine::timedBlock() {
  uint64_t t0 = monotonicNs();
  computeBlock();
  stats_.addBlock(double(monotonicNs() - t0) * 100.0 * sampleRate_ / (double(blockSize_) * 1e9));
}

// --- Callback streams ------------------------------------------------------------------------

void Engine::processStream(const float* in, float* out, int frames, int inChannels,
                           int outChannels) {
  if (!streamRunning()) return;
  const std::size_t samples = std::size_t(frames) * std::size_t(std::max(outChannels, 0));
  // The stream is opened with the engine's block size; a device that hands other sizes gets
  // silence rather than a resize on its own thread.
  const uint64_t quarterPeriodNs = uint64_t(double(frames) * 0.25e9 / sampleRate_);
  if (frames != blockSize_ || !streamGate_.enterBlock(quarterPeriodNs)) {
    if (out) std::memset(out, 0, samples * sizeof(float));
    stats_.addDropout();
    return;
  }
  uint64_t t0 = monotonicNs();
  bool notYetWritten = true;
  if (auto* client = dynamic_cast<StreamClient*>(object(audioInId_))) {
    claim(EngineThread::Audio, ObjectId(audioInId_));
    client->attachStreamInput(in, inChannels);
  }
  PatchObject* audioOut = object(audioOutId_);
  if (auto* client = dynamic_cast<StreamClient*>(audioOut)) {
    claim(EngineThread::Audio, ObjectId(audioOutId_));
    client->attachStreamOutput(out, outChannels, &notYetWritten, 0);
  }
  if (auto* client = dynamic_cast<StreamClient*>(object(audioOutExtraId_))) {
    bool unused = true;
    claim(EngineThread::Audio, ObjectId(audioOutExtraId_));
    client->attachStreamOutput(out, outChannels, &unused, audioOut ? audioOut->audioInCount : 0);
  }
  release(EngineThread::Audio);
  computeBlock();
  if (notYetWritten && out) std::memset(out, 0, samples * sizeof(float));
  // Between blocks this thread holds no object, so that the command thread can always claim.
  release(EngineThread::Audio);
  streamGate_.leaveBlock();
  stats_.addBlock(double(monotonicNs() - t0) * 100.0 * sampleRate_ / (double(frames) * 1e9));
}

}  // namespace vek

#pragma once
// The callback role: one PortAudio stream (float32, interleaved) that pairs audioIn and audioOut
// on JACK or an ALSA hardware device. Its callback drives the engine's block computation.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "audio/device_catalog.h"
#include "engine/callback_stream.h"
#include "engine/node_record.h"

namespace vek {

// What the pairing check needs of audioIn or audioOut.
struct StreamEnd {
  DriverKind kind;
  int device;  // index among the callback devices
  int sampleRate;
  int blockSize;
};

// True when processing must run on the callback stream, false when the engine's clock thread
// serves the objects. Throws Failure with the pairing messages.
bool pairingCheck(const StreamEnd* in, const StreamEnd* out,
                  std::span<const CallbackDevice> devices);

class PortAudioStream final : public CallbackStream {
 public:
  ~PortAudioStream() override { stopWatcher(); }

  // Command thread.
  bool wanted(const StreamEnds& ends) override;
  void start(ObjectHost& host, const StreamEnds& ends) override;
  void stop() override;
  bool running() const override { return running_.load(std::memory_order_acquire); }
  long xruns() const override { return long(xruns_.load(std::memory_order_relaxed)); }

  // PortAudio's callback thread: one block. Never waits.
  void block(const float* in, float* out, int frames, bool xrun);

 private:
  // A JACK server that goes away leaves the stream inactive without telling anyone: a watcher
  // looks at the stream's state while it runs and reports the loss.
  void startWatcher();
  void stopWatcher();
  void watch();
  bool serverLost();
  void awaitLastBlock();

  std::atomic<bool> running_{false};
  std::atomic<bool> serverGone_{false};
  std::atomic<bool> inBlock_{false};  // the callback is inside block()
  bool onJack_ = false;               // the running stream is on PortAudio's JACK host API
  std::thread watcher_;
  std::mutex watchLock_;
  std::condition_variable watchWake_;
  bool watchStop_ = false;
  std::atomic<unsigned long> xruns_{0};
  void* stream_ = nullptr;
  ObjectHost* host_ = nullptr;
  ObjectId messageId_ = 0;  // audioOut's id when the stream started, for the watcher's message
  int inputChannels_ = 0;
  int outputChannels_ = 0;
};

// The one stream of the process.
PortAudioStream& portAudioStream();

}  // namespace vek

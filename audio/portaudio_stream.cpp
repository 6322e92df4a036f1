#include "audio/portaudio_stream.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "audio/audio_objects.h"
#include "audio/device_list.h"
#include "audio/foreign_allocations.h"
#include "engine/failure.h"
#include "engine/object_host.h"
#include "platform/thread.h"

namespace vek {

namespace {

constexpr const char* kServerGone =
    "audio:: the JACK server has gone away; the audio stream has stopped.";
// Longer than PortAudio takes to stop and close a JACK stream on a busy machine.
constexpr int kJackEndTimeoutMs = 5000;

// A count of -1 accepts any rate, and a count of 2 is read as a range with both ends included:
// rates 44100 and 96000 let 48000 pass. Otherwise the rate has to equal a listed one.
bool rateAccepted(const CallbackDevice& device, int rate) {
  if (device.rateCount == -1) return true;
  if (device.rateCount == 2 && rate >= device.rates[0] && rate <= device.rates[1]) return true;
  return std::find(device.rates.begin(), device.rates.end(), double(rate)) != device.rates.end();
}

StreamEnd endOf(const AudioOutput& o) {
  return {o.choice().kind, o.choice().index, o.sampleRate(), o.blockSize};
}
StreamEnd endOf(const AudioInput& i) {
  return {i.choice().kind, i.choice().index, i.sampleRate(), i.blockSize};
}

bool onJackHost(const CallbackDevice& device) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device.paIndex);
  return info && info->hostApi == Pa_HostApiTypeIdToHostApiIndex(paJACK);
}

// The buffers asked for set the latency unless the device's own figure is larger: 4 buffers of 512
// frames at 44100 Hz give 2048 / 44100, about 46 ms, which replaces a default of 10 ms but not one
// of 60 ms.
double latencyFor(int buffers, int frames, int rate, double deviceDefault) {
  if (buffers <= 0) return deviceDefault;
  return std::max(deviceDefault, double(buffers) * frames / rate);
}

int paCallback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
               PaStreamCallbackFlags flags, void* self) {
  const bool xrun =
      flags & (paInputUnderflow | paInputOverflow | paOutputUnderflow | paOutputOverflow);
  static_cast<PortAudioStream*>(self)->block(static_cast<const float*>(in),
                                             static_cast<float*>(out), int(frames), xrun);
  return paContinue;
}

}  // namespace

bool pairingCheck(const StreamEnd* in, const StreamEnd* out,
                  std::span<const CallbackDevice> devices) {
  if (!in && !out) return false;
  const bool inCallback = in && in->kind == DriverKind::Callback;
  const bool outCallback = out && out->kind == DriverKind::Callback;
  if (in && out) {
    if (!inCallback && !outCallback) return false;
    if (inCallback && !outCallback)
      fail(
          "Warning: ASIO can only be started when as well audioIn as audioOut have selected "
          "ASIO. Doubleclick on audioOut to select an ASIO driver.");
    if (outCallback && !inCallback)
      fail(
          "Warning: ASIO can only be used when as well audioIn as audioOut have selected ASIO. "
          "Doubleclick on audioIn to select an ASIO driver.");
    if (in->sampleRate != out->sampleRate)
      fail("Warning (ASIO): audioIn and audioOut do not have the same samplerate.");
    if (in->blockSize != out->blockSize)
      fail("Warning (ASIO): audioIn and audioOut do not have the same buffersize.");
  } else if (!inCallback && !outCallback) {
    return false;
  }
  // A default choice of -1 fails this test too. start() indexes the device list without checks of
  // its own and depends on it.
  const auto exists = [&](int index) { return index >= 0 && std::size_t(index) < devices.size(); };
  if (in) {
    if (!exists(in->device))
      fail("audioIn:: error: the audioIn object has selected a port which does not exist.");
    if (devices[std::size_t(in->device)].maxInputs <= 0)
      fail(
          "audioIn:: the selected device does not have any audio inputs at all. Doubleclick "
          "on audioIn and select an other device.");
  }
  if (out) {
    if (!exists(out->device))
      fail("audioOut:: error: the audioOut object has selected a port which does not exist.");
    if (devices[std::size_t(out->device)].maxOutputs <= 0)
      fail(
          "audioOut:: the selected device does not have any audio outputs at all. "
          "Doubleclick on audioOut and select an other device.");
  }
  // With both ends present their rates are equal by now, and the output's device is the one asked
  // whether it takes that rate.
  const StreamEnd& ruling = out ? *out : *in;
  if (!rateAccepted(devices[std::size_t(ruling.device)], ruling.sampleRate))
    fail(
        "audio:: the selected samplerate is not supported by your hardware. Please select a "
        "valid samplerate in the 'Options' menu.");
  return true;
}

bool PortAudioStream::wanted(const StreamEnds& ends) {
  auto* o = dynamic_cast<AudioOutput*>(ends.output);
  auto* i = dynamic_cast<AudioInput*>(ends.input);
  if (!o && !i) return false;
  StreamEnd in{}, out{};
  if (i) in = endOf(*i);
  if (o) out = endOf(*o);
  return pairingCheck(i ? &in : nullptr, o ? &out : nullptr, callbackDevices());
}

void PortAudioStream::start(ObjectHost& host, const StreamEnds& ends) {
  if (running()) return;
  if (!wanted(ends)) return;
  auto* o = dynamic_cast<AudioOutput*>(ends.output);
  auto* i = dynamic_cast<AudioInput*>(ends.input);
  const PatchObject* extra = ends.extra;
  const auto devices = callbackDevices();

  PaStreamParameters inParams{}, outParams{};
  int rate = 0, frames = 0;
  inputChannels_ = outputChannels_ = 0;
  if (i) {
    const CallbackDevice& d = devices[std::size_t(i->choice().index)];
    inputChannels_ = std::min(i->audioOutCount, d.maxInputs);
    rate = i->sampleRate();
    frames = i->blockSize;
    inParams = {d.paIndex, inputChannels_, paFloat32,
                latencyFor(i->bufferCount(), frames, rate, d.inputLatency), nullptr};
  }
  if (o) {
    const CallbackDevice& d = devices[std::size_t(o->choice().index)];
    outputChannels_ = std::min(o->audioInCount + (extra ? extra->audioInCount : 0), d.maxOutputs);
    rate = o->sampleRate();
    frames = o->blockSize;
    outParams = {d.paIndex, outputChannels_, paFloat32,
                 latencyFor(o->bufferCount(), frames, rate, d.outputLatency), nullptr};
    if (i)
      inParams.suggestedLatency = latencyFor(o->bufferCount(), frames, rate,
                                             devices[std::size_t(i->choice().index)].inputLatency);
  }

  const bool onJack = (i && onJackHost(devices[std::size_t(i->choice().index)])) ||
                      (o && onJackHost(devices[std::size_t(o->choice().index)]));
  if (onJack && jackServerGone())
    fail("audio:: the JACK server has gone away; restart Vek to play through JACK again.");

  host_ = &host;
  messageId_ = ObjectId(std::max(host.audioOutId(), 0));
  onJack_ = onJack;
  xruns_.store(0);
  serverGone_.store(false);
  running_.store(true, std::memory_order_release);
  PaStream* stream = nullptr;
  ForeignAllocations foreign;
  PaError err = Pa_OpenStream(&stream, i ? &inParams : nullptr, o ? &outParams : nullptr,
                              double(rate), unsigned(frames), paDitherOff, paCallback, this);
  if (err == paNoError) {
    // The callback reads the objects' open state from its first block on.
    if (o) o->open();
    if (i) i->open();
    err = Pa_StartStream(stream);
    if (err != paNoError) Pa_CloseStream(stream);
  }
  if (err != paNoError) {
    running_.store(false, std::memory_order_release);
    if (o) o->close();
    if (i) i->close();
    if (err == paInvalidSampleRate)
      fail(
          "audio:: your hardware is capable of this samplerate, but you have to select it first "
          "in the options panel of your hardware.");
    failf("audio:: an error occured while initialising the audio: %s", Pa_GetErrorText(err));
  }
  stream_ = stream;
  if (onJack_) startWatcher();
}

void PortAudioStream::stop() {
  if (!running_.exchange(false)) return;
  stopWatcher();
  if (stream_) {
    if (serverLost()) {
      // Stopping a stream whose JACK server has gone waits ten minutes for a callback that
      // never comes, and closing it fails PortAudio's assertions: the stream is left open on
      // purpose (its memory is lost), and PortAudio is never terminated.
      awaitLastBlock();
      abandonPortAudio();
    } else if (onJack_) {
      // The server may have died a moment ago, unheard of: PortAudio's JACK host API then fails
      // an assertion while it stops or closes, or waits for it for ever. The engine goes on
      // without the stream, and says what became of it. (At the end of the process the guard
      // ends it with exit code 0 on an abort of PortAudio's own threads.)
      ShutdownAbortGuard guard;
      const auto end = [](void* stream) {
        Pa_StopStream(stream);
        Pa_CloseStream(stream);
      };
      const bool ended = endJackCallSafely(end, stream_, kJackEndTimeoutMs);
      if (!ended) {
        awaitLastBlock();
        abandonPortAudio();
      }
      if (!ended || jackServerGone()) host_->postMessage(kServerGone, messageId_);
    } else {
      ShutdownAbortGuard guard;
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
    }
    stream_ = nullptr;
  }
}

// The watcher looks only every 100 ms, so a loss since its last look is found by asking again
// here. Any stream state but 1 counts as lost, error codes included.
bool PortAudioStream::serverLost() {
  return onJack_ && (serverGone_.load() || jackServerGone() || Pa_IsStreamActive(stream_) != 1);
}

void PortAudioStream::startWatcher() {
  watchStop_ = false;
  watcher_ = std::thread([this] {
    nameCurrentThread("vek-jack-watch");
    watch();
  });
}

void PortAudioStream::stopWatcher() {
  if (!watcher_.joinable()) return;
  {
    // Setting the flag under the lock keeps the wake-up from falling between the watcher's test of
    // watchStop_ and its sleep, which would delay the join by up to 100 ms.
    std::lock_guard lock(watchLock_);
    watchStop_ = true;
  }
  watchWake_.notify_all();
  watcher_.join();
}

// PortAudio's JACK host API marks its streams inactive when the server shuts the client down
// (also when the server is killed); the stream itself then simply stops calling back.
void PortAudioStream::watch() {
  std::unique_lock lock(watchLock_);
  while (!watchWake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return watchStop_; })) {
    if (Pa_IsStreamActive(stream_) == 1 && !jackServerGone()) continue;
    serverGone_.store(true);
    host_->postMessage(kServerGone, messageId_);
    return;
  }
}

void PortAudioStream::block(const float* in, float* out, int frames, bool xrun) {
  // The callback's thread is the library's; it is named once, as the engine's own are.
  static thread_local bool named = false;
  if (!named) {
    nameCurrentThread("vek-audio");
    named = true;
  }
  flushDenormals();
  if (xrun) xruns_.fetch_add(1, std::memory_order_relaxed);
  inBlock_.store(true);
  if (!running_.load()) {
    inBlock_.store(false, std::memory_order_release);
    std::fill(out, out + std::size_t(frames) * std::size_t(outputChannels_), 0.0f);
    return;
  }
  host_->processStream(in, out, frames, inputChannels_, outputChannels_);
  inBlock_.store(false, std::memory_order_release);
}

// Without Pa_StopStream nothing orders the callback's last block before what the command
// thread does next: wait until no block is in progress. The callback raises its flag before it
// reads the running flag, stop() lowers the running flag before it reads this one (both in
// sequentially consistent order), so no block starts after this returns. A callback stuck for a
// second is given up on.
void PortAudioStream::awaitLastBlock() {
  // Sleeps between looks: the callback may run at a lower priority than this thread.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       inBlock_.load() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

PortAudioStream& portAudioStream() {
  // Never destroyed: a stream left open (its server gone) may still be called back while the
  // process ends, and finds this object with its running flag down.
  static PortAudioStream& stream = *new PortAudioStream;
  return stream;
}

}  // namespace vek

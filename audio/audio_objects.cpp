#include "audio/audio_objects.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/portaudio_stream.h"
#include "engine/engine.h"
#include "engine/numeric.h"
#include "engine/object_families.h"
#include "platform/clock.h"
#include "tables/wav_writer.h"

namespace vek {

namespace {

constexpr uint32_t kActivityWindowMs = 500;
constexpr int kMinChannels = 2;
constexpr int kMaxChannels = 8;

void copyName(const std::string& name, char* buffer) {
  std::size_t n = std::min<std::size_t>(name.size(), 255);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = 0;
}

// "_UP" and "_DWN" step a channel count by 2 within 2..8. False for any other text.
bool stepChannels(std::string_view text, int32_t& count) {
  if (text == "_UP") {
    if (count < kMaxChannels) count += 2;
    return true;
  }
  if (text == "_DWN") {
    if (count > kMinChannels) count -= 2;
    return true;
  }
  return false;
}

// The command thread does not claim device objects, while the clock thread opens and plays
// with their port choice and buffer count: a change of either holds the engine threads
// (unless a load holds them already).
class DeviceChange {
 public:
  DeviceChange() : engine_(Engine::instance()) {
    if (engine_ && engine_->loading()) engine_ = nullptr;
    if (engine_) engine_->pauseBoth();
  }
  ~DeviceChange() {
    if (engine_) engine_->resumeBoth();
  }
  DeviceChange(const DeviceChange&) = delete;
  DeviceChange& operator=(const DeviceChange&) = delete;

 private:
  Engine* engine_;
};

// The port commands shared by audioOut and audioIn: "getname " N, "setport " N, "setbuf " N.
template <class Device>
bool portCommand(Device& device, std::string_view text, TextOut& reply, int& bufferCount,
                 int fallback) {
  if (text.starts_with("getname ")) {
    char name[256];
    device.portName(unsigned(readInt32(text.substr(8))), name);
    reply.append(name);
    return true;
  }
  if (!text.starts_with("setport ") && !text.starts_with("setbuf ")) return false;
  DeviceChange change;
  if (text.starts_with("setport ")) {
    device.setPort(readInt32(text.substr(8)));
  } else if (text.starts_with("setbuf ")) {
    bufferCount = bufferCountFor(readInteger(text.substr(7)), fallback, device.choice().kind);
  }
  return false;
}

int ringEntry(int index) {
  return index >= 0 && std::size_t(index) < ringDevices().size() ? index : 0;
}

}  // namespace

int bufferCountFor(int64_t n, int fallback, DriverKind kind) {
  const bool clamped = kind != DriverKind::Callback;
  auto clamp = [&](int64_t v) { return clamped ? std::clamp<int64_t>(v, 2, 40) : v; };
  // The magnitude of a negative N, capped so that the sum cannot overflow.
  const int64_t magnitude =
      n < 0 ? int64_t(std::min<uint64_t>(uint64_t(-(n + 1)) + 1, 1u << 20)) : 0;
  int64_t count = n > 0 ? n : n == 0 ? fallback : clamp(fallback) + magnitude;
  return int(std::clamp<int64_t>(clamp(count), 0, 1 << 20));
}

bool ntBasedSystem() {
  const char* os = std::getenv("OS");
  return os && std::strstr(os, "NT");
}

StreamObjects& streamObjects() {
  static StreamObjects objects;
  return objects;
}

// --- audioOut -------------------------------------------------------------------------------

AudioOutput::AudioOutput() : nt_(ntBasedSystem()) {
  if (streamObjects().output.load())
    fail(
        "you can only have one audioOut - select the existing object and press PAGE_UP to get "
        "more inputs.");
  setPorts(2, 0, 0, 0);
  setPort(0);
  bufferCount_ = defaultBufferCount();
  streamObjects().output.store(this);
}

AudioOutput::~AudioOutput() {
  close();
  streamObjects().output.store(nullptr);
}

int AudioOutput::defaultBufferCount() const {
  switch (choice_.kind) {
    case DriverKind::Ring:
      return 9;
    case DriverKind::Blocking:
      return nt_ ? 9 : 20;
    case DriverKind::Callback:
      return 0;
  }
  return 0;
}

void AudioOutput::setPort(int port) {
  if (unsigned(port) >= outputPortCount())
    fail("audioOut:: the selected port does not exist on this system.");
  port_ = unsigned(port);
  choice_ = outputPort(port_);
  if (port_ == 0 && choice_.kind == DriverKind::Callback) bufferCount_ = 0;
  if (nt_ && choice_.kind == DriverKind::Blocking) {
    choice_ = {DriverKind::Ring, kDefaultDevice};
    bufferCount_ = 9;
    if (port_ != 0)
      fail(
          "audioOut:: warning: you have selected a multimedia output port, which is disabled "
          "in Windows NT based systems in Vek - select a DirectSound (DS:) or ASIO (ASIO) "
          "driver instead.");
  }
}

void AudioOutput::portName(unsigned port, char* buffer) {
  copyName(outputPortName(port), buffer);
}

void AudioOutput::open() {
  if (open_) return;
  switch (choice_.kind) {
    case DriverKind::Callback:
      // The stream opens the objects once it runs; before that only its pairing check speaks.
      if (!portAudioStream().running()) {
        portAudioStream().wanted();
        return;
      }
      break;
    case DriverKind::Blocking: {
      std::string error = pcm_.open(choice_.pcm, false, sampleRate_, bufferCount_);
      if (!error.empty()) failf("audioOut:: %.256s", error.c_str());
      break;
    }
    case DriverKind::Ring:
      if (sampleRate_ != RingOutput::kSampleRate)
        fail(
            "audioOut:: warning: you have selected a DirectSound device; currently only 44100 "
            "kHz is supported for DirectSound.");
      ring_.open(ringDevices()[std::size_t(ringEntry(choice_.index))].paIndex, bufferCount_);
      break;
  }
  writeIndex_ = 0;
  openKind_ = choice_.kind;
  open_ = true;
}

void AudioOutput::openOffline() {
  close();
  openKind_ = DriverKind::Callback;
  open_ = true;
}

void AudioOutput::close() {
  if (!open_) return;
  open_ = false;
  switch (openKind_) {
    case DriverKind::Callback:
      // Closing either direction closes the whole stream.
      portAudioStream().stop();
      break;
    case DriverKind::Blocking:
      pcm_.close();
      break;
    case DriverKind::Ring:
      ring_.close();
      break;
  }
  streamOut_ = nullptr;
}

void AudioOutput::attachStreamOutput(float* interleaved, int channels, bool* notYetWritten, int) {
  streamOut_ = interleaved;
  streamChannels_ = channels;
  notYetWritten_ = notYetWritten;
}

void AudioOutput::process(float** in, float**) {
  if (!open_ && openKind_ != DriverKind::Callback && choice_.kind != DriverKind::Callback) {
    writeIndex_ = 0;
    if (choice_.kind == DriverKind::Ring && sampleRate_ != RingOutput::kSampleRate) return;
    // After an idle spell the device reopens itself; a failure drops this block and the next
    // block tries again.
    try {
      open();
    } catch (const Failure&) {
      return;
    }
  }
  if (!open_) return;
  if (openKind_ == DriverKind::Callback)
    playCallback(in);
  else
    playBlocking(in);
}

void AudioOutput::playCallback(float** in) {
  float* out = streamOut_;
  if (!out) return;
  streamOut_ = nullptr;  // a buffer serves one block only
  if (notYetWritten_) *notYetWritten_ = false;
  const int frames = blockSize;
  const int channels = streamChannels_;
  const int inputs = std::min<int>(audioInCount, channels);
  for (int c = 0; c < inputs; ++c) {
    const float* src = in[c];
    for (int f = 0; f < frames; ++f)
      out[f * channels + c] = src[f];
  }
  // Channels past the inputs belong to audioOutExtra when there is one.
  if (streamObjects().extra.load(std::memory_order_relaxed)) return;
  for (int c = inputs; c < channels; ++c)
    for (int f = 0; f < frames; ++f)
      out[f * channels + c] = 0.0f;
}

void AudioOutput::playBlocking(float** in) {
  lastBlockMs_.store(monotonicMs(), std::memory_order_relaxed);
  const float* left = in[0];
  const float* right = in[1];
  int w = writeIndex_;
  for (int f = 0; f < blockSize; ++f) {
    staging_[w] = pcm16(left[f]);
    staging_[w + 1] = pcm16(right[f]);
    w += 2;
    if (w == kStagingSamples) {
      w = 0;
      if (openKind_ == DriverKind::Ring) {
        ring_.writeBlock(staging_);
      } else if (!pcm_.writePeriod(staging_)) {
        // The device has gone: close it, the next block tries to open it again.
        pcm_.close();
        open_ = false;
        break;
      }
    }
  }
  writeIndex_ = w;
}

bool AudioOutput::activityQuery() {
  if (monotonicMs() - lastBlockMs_.load(std::memory_order_relaxed) <= kActivityWindowMs)
    return true;
  if (open_ && openKind_ != DriverKind::Callback) close();
  return false;
}

bool AudioOutput::conversate(char* text) {
  if (!text) return activityQuery();
  return ObjectBase::conversate(text);
}

void AudioOutput::setsamplerate(int rate) {
  sampleRate_ = rate;
  if (!open_) return;
  close();
  sleepMs(50);
  open();
}

bool AudioOutput::command(std::string_view text, TextOut& reply) {
  if (stepChannels(text, audioInCount)) return false;
  return portCommand(*this, text, reply, bufferCount_, defaultBufferCount());
}

void AudioOutput::describe(TextOut& out) {
  out.append(
      "audioOut: plays its inputs on the selected output port (2 to 8 channels with _UP and "
      "_DWN). Commands: getname N, setport N, setbuf N.");
}

void AudioOutput::describePort(TextOut& out, int kind, int index) {
  if (kind == 0) out.printf("channel %d", index + 1);
}

// --- audioIn --------------------------------------------------------------------------------

AudioInput::AudioInput() {
  if (streamObjects().input.load())
    fail(
        "you can only have one audioIn - doubleclick on the existing audioIn to select an ASIO "
        "driver and select this object and press PAGE_UP to get more outputs.");
  setPorts(0, 2, 0, 0);
  setPort(0);
  bufferCount_ = defaultBufferCount();
  streamObjects().input.store(this);
}

AudioInput::~AudioInput() {
  close();
  streamObjects().input.store(nullptr);
}

void AudioInput::setPort(int port) {
  if (unsigned(port) >= inputPortCount())
    fail("audioIn:: the selected port does not exist on this system.");
  port_ = unsigned(port);
  choice_ = inputPort(port_);
  if (port_ == 0 && choice_.kind == DriverKind::Callback) bufferCount_ = 0;
}

void AudioInput::portName(unsigned port, char* buffer) {
  copyName(inputPortName(port), buffer);
}

void AudioInput::open() {
  if (open_) return;
  if (choice_.kind == DriverKind::Callback) {
    if (!portAudioStream().running()) {
      portAudioStream().wanted();
      return;
    }
  } else {
    std::string error = pcm_.open(choice_.pcm, true, sampleRate_, bufferCount_);
    if (!error.empty()) failf("%.140s", error.c_str());
    readIndex_ = kBufferSamples;  // the first frame fetches
  }
  openKind_ = choice_.kind;
  open_ = true;
}

void AudioInput::close() {
  if (!open_) return;
  open_ = false;
  if (openKind_ == DriverKind::Callback)
    portAudioStream().stop();
  else
    pcm_.close();
  streamIn_ = nullptr;
}

void AudioInput::attachStreamInput(const float* interleaved, int channels) {
  streamIn_ = interleaved;
  streamChannels_ = channels;
}

void AudioInput::silence(float** out, int from) {
  for (int c = from; c < audioOutCount; ++c)
    std::fill(out[c], out[c] + blockSize, 0.0f);
}

void AudioInput::process(float**, float** out) {
  if (!open_) return silence(out, 0);
  const int frames = blockSize;
  if (openKind_ == DriverKind::Callback) {
    const float* src = streamIn_;
    streamIn_ = nullptr;
    if (!src) return silence(out, 0);
    const int channels = streamChannels_;
    const int outputs = std::min<int>(audioOutCount, channels);
    for (int c = 0; c < outputs; ++c) {
      float* dst = out[c];
      for (int f = 0; f < frames; ++f)
        dst[f] = src[f * channels + c];
    }
    return silence(out, outputs);
  }
  constexpr float kScale = 1.0f / 32767.0f;
  float* left = out[0];
  float* right = out[1];
  int r = readIndex_;
  for (int f = 0; f < frames; ++f) {
    if (r == kBufferSamples) {
      r = 0;
      if (!pcm_.readPeriod(buffer_)) std::fill(buffer_, buffer_ + kBufferSamples, int16_t(0));
    }
    left[f] = float(buffer_[r]) * kScale;
    right[f] = float(buffer_[r + 1]) * kScale;
    r += 2;
  }
  readIndex_ = r;
  silence(out, 2);
}

bool AudioInput::conversate(char* text) {
  if (!text) return open_;
  return ObjectBase::conversate(text);
}

void AudioInput::setsamplerate(int rate) {
  sampleRate_ = rate;
  if (!open_) return;
  close();
  sleepMs(300);
  open();
}

bool AudioInput::command(std::string_view text, TextOut& reply) {
  if (stepChannels(text, audioOutCount)) return false;
  return portCommand(*this, text, reply, bufferCount_, defaultBufferCount());
}

void AudioInput::describe(TextOut& out) {
  out.append(
      "audioIn: delivers the selected input port's channels (2 to 8 outputs with _UP and "
      "_DWN). Commands: getname N, setport N, setbuf N.");
}

void AudioInput::describePort(TextOut& out, int kind, int index) {
  if (kind == 1) out.printf("channel %d", index + 1);
}

// --- audioOutExtra --------------------------------------------------------------------------

AudioOutputExtra::AudioOutputExtra() {
  setPorts(2, 0, 0, 0);
  streamObjects().extra.store(this);
}

AudioOutputExtra::~AudioOutputExtra() {
  AudioOutputExtra* self = this;
  streamObjects().extra.compare_exchange_strong(self, nullptr);
}

void AudioOutputExtra::attachStreamOutput(float* interleaved, int channels, bool*,
                                          int firstChannel) {
  streamOut_ = interleaved;
  streamChannels_ = channels;
  firstChannel_ = firstChannel;
}

void AudioOutputExtra::process(float** in, float**) {
  float* out = streamOut_;
  if (!out) return;
  streamOut_ = nullptr;
  const int frames = blockSize;
  const int channels = streamChannels_;
  for (int c = std::max(firstChannel_, 0); c < channels; ++c) {
    const int k = c - firstChannel_;
    if (k < audioInCount) {
      const float* src = in[k];
      for (int f = 0; f < frames; ++f)
        out[f * channels + c] = src[f];
    } else {
      for (int f = 0; f < frames; ++f)
        out[f * channels + c] = 0.0f;
    }
  }
}

bool AudioOutputExtra::command(std::string_view text, TextOut&) {
  stepChannels(text, audioInCount);
  return false;
}

void AudioOutputExtra::describe(TextOut& out) {
  out.append(
      "audioOutExtra: plays its inputs on the callback stream's channels after those of "
      "audioOut (2 to 8 channels with _UP and _DWN).");
}

void AudioOutputExtra::describePort(TextOut& out, int kind, int index) {
  if (kind == 0) out.printf("channel %d after audioOut's", index + 1);
}

namespace {
constexpr ObjectRow kRows[] = {
    {"audioIn", make<AudioInput>},
    {"audioOut", make<AudioOutput>},
    {"audioOutExtra", make<AudioOutputExtra>},
};
}  // namespace

const ObjectFamily kAudioDeviceObjects{kRows};

}  // namespace vek

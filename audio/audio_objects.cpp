/*
 * Moves sample blocks between a patch and the sound devices. setPort() picks a device into
 * choice_, open() records its kind in openKind_, and process() and close() follow openKind_, so a
 * port chosen while a device is open takes effect at the next open. On a callback stream the
 * engine attaches an interleaved buffer before a block and process() uses it up; on the other
 * kinds samples gather in a 512-frame buffer that is exchanged with the device when it is full or
 * used up. Commands change the channel variant, the port and the buffer count, while the table at
 * the end registers the objects by name.
 */
#include "audio/audio_objects.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "audio/portaudio_stream.h"
#include "engine/numeric.h"
#include "engine/object_host.h"
#include "engine/object_registry.h"
#include "platform/clock.h"
#include "tables/wav_writer.h"

namespace vek {

namespace {

constexpr uint32_t kActivityWindowMs = 500;
constexpr int kMinChannels = 2;
constexpr int kMaxChannels = 8;

void copyName(const std::string& name, char* buffer) {
  // The buffer must hold 256 bytes: a longer name is cut to 255 so that the terminating zero still
  // fits.
  std::size_t n = std::min<std::size_t>(name.size(), 255);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = 0;
}

// "_UP" and "_DWN" step the channels by 2 within 2..8.
constexpr std::string_view kChannels[kMaxChannels] = {"channel 1", "channel 2", "channel 3",
                                                      "channel 4", "channel 5", "channel 6",
                                                      "channel 7", "channel 8"};
constexpr std::string_view kExtraChannels[kMaxChannels] = {
    "channel 1 after audioOut's", "channel 2 after audioOut's", "channel 3 after audioOut's",
    "channel 4 after audioOut's", "channel 5 after audioOut's", "channel 6 after audioOut's",
    "channel 7 after audioOut's", "channel 8 after audioOut's"};
// (8 - 2) / 2 + 1 = 4 variants, with 2, 4, 6 and 8 channels.
constexpr int kChannelSteps = (kMaxChannels - kMinChannels) / 2 + 1;
// Each variant holds a view of the first n names and no copy, so the name array must outlive it.
// `inputs` is meant from the patch's side: audioOut has input ports, audioIn has output ports.
constexpr std::array<Variant, kChannelSteps> channelVariants(bool inputs,
                                                             const std::string_view* names) {
  std::array<Variant, kChannelSteps> all{};
  for (int i = 0; i < kChannelSteps; ++i) {
    const auto n = std::size_t(kMinChannels + 2 * i);
    const std::span<const std::string_view> ports{names, n};
    all[std::size_t(i)] = inputs ? Variant{{int8_t(n), 0, 0, 0}, {{ports}}}
                                 : Variant{{0, int8_t(n), 0, 0}, {{{}, ports}}};
  }
  return all;
}
constexpr auto kOutputVariants = channelVariants(true, kChannels);
constexpr auto kInputVariants = channelVariants(false, kChannels);
constexpr auto kExtraVariants = channelVariants(true, kExtraChannels);

// The port commands shared by audioOut and audioIn: "getname " N, "setport " N, "setbuf " N.
// The command thread does not claim device objects, while the clock thread opens and plays with
// their port choice and buffer count: a change of either holds the engine threads.
template <class Device>
bool portCommand(Device& device, ObjectHost* host, std::string_view text, TextOut& reply,
                 int& bufferCount, int fallback) {
  if (text.starts_with("getname ")) {
    char name[256];
    // A negative N becomes a huge unsigned number, and the catalog answers a port past its end
    // with an empty name.
    device.portName(unsigned(readInt32(text.substr(8))), name);
    reply.append(name);
    return true;
  }
  if (!text.starts_with("setport ") && !text.starts_with("setbuf ")) return false;
  // Taken only once the text is known to be a change, and kept until the function is left. An
  // object without a host has no engine to hold.
  std::optional<EngineHold> hold;
  if (host) hold.emplace(*host);
  if (text.starts_with("setport ")) {
    device.setPort(readInt32(text.substr(8)));
  } else if (text.starts_with("setbuf ")) {
    // The new count only reaches the device at its next open; nothing is reopened here.
    bufferCount = bufferCountFor(readInteger(text.substr(7)), fallback, device.choice().kind);
  }
  return false;
}

// An index outside the list falls back to entry 0, which exists even when discovery is off or
// PortAudio failed to start, because the catalog adds a default entry in those cases too.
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
  // With a fallback of 9 on a ring device, N = -3 gives 9 + 3 = 12, N = 100 is cut to 40 and N = 1
  // is raised to 2. On a callback device with fallback 0, N = -5 gives 5.
  int64_t count = n > 0 ? n : n == 0 ? fallback : clamp(fallback) + magnitude;
  // The outer clamp matters for the callback kind, which the inner one lets through: it keeps a
  // huge N within int, so 5000000000 becomes 1048576.
  return int(std::clamp<int64_t>(clamp(count), 0, 1 << 20));
}

bool ntBasedSystem() {
  const char* os = std::getenv("OS");
  return os && std::strstr(os, "NT");
}

void DeviceObject::checkPairing() {
  if (host_) portAudioStream().wanted(host_->streamEnds());
}

// --- audioOut -------------------------------------------------------------------------------

AudioOutput::AudioOutput(ObjectHost* host)
    : DeviceObject(host), channels_(kOutputVariants), nt_(ntBasedSystem()) {
  if (host_ && host_->streamEnds().output)
    fail(
        "you can only have one audioOut - select the existing object and press PAGE_UP to get "
        "more inputs.");
  usePorts(channels_.current().ports, channels_.current().names);
  useHelp(
      "audioOut: plays its inputs on the selected output port (2 to 8 channels with _UP and "
      "_DWN). Commands: getname N, setport N, setbuf N.");
  // The port comes first because the default buffer count depends on the kind it selects. Port 0
  // passes the range check on any system, since the catalog lists at least one ring entry.
  setPort(0);
  bufferCount_ = defaultBufferCount();
}

AudioOutput::~AudioOutput() {
  close();
}

// For blocking output 20 periods of 512 frames are 10240 frames, about 232 ms at 44100 Hz. On a
// callback port 0 leaves the choice to the driver.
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
  // The cast turns a negative port into a huge one, so a single comparison rejects both ends.
  if (unsigned(port) >= outputPortCount())
    fail("audioOut:: the selected port does not exist on this system.");
  port_ = unsigned(port);
  choice_ = outputPort(port_);
  if (port_ == 0 && choice_.kind == DriverKind::Callback) bufferCount_ = 0;
  // The default ring device is put in place before the message is raised, so the object is left
  // with that choice even when the call fails. For port 0 the swap happens silently.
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
      if (!portAudioStream().running()) return checkPairing();
      break;
    case DriverKind::Blocking: {
      std::string error = pcm_.open(choice_.pcm, false, sampleRate_, bufferCount_);
      // open_ is still false here, so after a failure the object counts as closed and process()
      // may try again.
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
  // Samples left in the staging buffer from before the last close are dropped, not played late.
  writeIndex_ = 0;
  // Kept apart from choice_, which setPort() may change while the device is open: close() must
  // release the device that was really opened.
  openKind_ = choice_.kind;
  open_ = true;
}

void AudioOutput::openOffline() {
  // Releases a real device first, because the kind set next would make close() skip it.
  close();
  openKind_ = DriverKind::Callback;
  open_ = true;
}

void AudioOutput::close() {
  if (!open_) return;
  open_ = false;
  switch (openKind_) {
    case DriverKind::Callback:
      break;  // the engine stops the stream before it closes its ends
    case DriverKind::Blocking:
      pcm_.close();
      break;
    case DriverKind::Ring:
      ring_.close();
      break;
  }
  // The buffer belongs to the stream, so the pointer must not survive the close.
  streamOut_ = nullptr;
}

void AudioOutput::attachStreamOutput(float* interleaved, int channels, int) {
  streamOut_ = interleaved;
  streamChannels_ = channels;
}

void AudioOutput::process(float** in, float**) {
  // openKind_ starts as Blocking, so an object that was never opened also gets its blocking or
  // ring device here on its first block. When either the last open or the current choice is a
  // callback stream, opening is left to the engine.
  if (!open_ && openKind_ != DriverKind::Callback && choice_.kind != DriverKind::Callback) {
    writeIndex_ = 0;
    // open() would raise its sample rate warning again on each block, so the block is dropped
    // quietly instead.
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

namespace {
// The stereo stream's common case, in a loop the compiler turns into vector unpacks: the
// stream's buffer never overlaps the channels' (which may be one buffer).
void interleavePair(const float* __restrict left, const float* __restrict right,
                    float* __restrict out, int frames) {
  for (int f = 0; f < frames; ++f) {
    out[2 * f] = left[f];
    out[2 * f + 1] = right[f];
  }
}
}  // namespace

void AudioOutput::playCallback(float** in) {
  float* out = streamOut_;
  if (!out) return;
  streamOut_ = nullptr;  // a buffer serves one block only
  const int frames = blockSize;
  const int channels = streamChannels_;
  // Stream channels beyond the object's inputs are left untouched here; audioOutExtra can fill
  // them.
  const int inputs = std::min<int>(audioInCount, channels);
  if (inputs == 2 && channels == 2) return interleavePair(in[0], in[1], out, frames);
  // Frame f of channel c sits at f * channels + c: with 4 channels, frame 3 of channel 1 is sample
  // 13.
  for (int c = 0; c < inputs; ++c) {
    const float* src = in[c];
    for (int f = 0; f < frames; ++f)
      out[f * channels + c] = src[f];
  }
}

void AudioOutput::playBlocking(float** in) {
  // Read by activityQuery(). Relaxed order is enough because the time stamp guards no other data.
  lastBlockMs_.store(monotonicMs(), std::memory_order_relaxed);
  const float* left = in[0];
  const float* right = in[1];
  int w = writeIndex_;
  // Only the first two inputs are heard on a blocking or ring device, whatever the channel
  // variant. The position carries over between blocks, so a block need not divide 512 frames: with
  // blocks of 256 frames, every second one would send. That transfer is where this thread waits
  // for the device.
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
        // The rest of the block is lost, and w is already 0, so a reopened device starts with an
        // empty staging buffer.
        break;
      }
    }
  }
  writeIndex_ = w;
}

bool AudioOutput::activityQuery() {
  // The query has a side effect: when the last block is more than 500 ms old, a blocking or ring
  // device is closed and so freed for others, and process() reopens it when blocks come again.
  // Callback blocks set no time stamp, and their stream is left alone.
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
  // Stored before the early return, so a closed object uses the new rate at its next open. If the
  // reopening below fails, the object stays closed.
  sampleRate_ = rate;
  if (!open_) return;
  close();
  sleepMs(50);
  open();
}

bool AudioOutput::command(std::string_view text, TextOut& reply) {
  bool moved = false;
  // `moved` is not looked at: the ports are declared again from the current variant whether or not
  // the step changed it.
  if (channels_.step(text, StepRule::strict, moved)) {
    usePorts(channels_.current().ports, channels_.current().names);
    return false;
  }
  return portCommand(*this, host_, text, reply, bufferCount_, defaultBufferCount());
}

// --- audioIn --------------------------------------------------------------------------------

AudioInput::AudioInput(ObjectHost* host) : DeviceObject(host), channels_(kInputVariants) {
  if (host_ && host_->streamEnds().input)
    fail(
        "you can only have one audioIn - doubleclick on the existing audioIn to select an ASIO "
        "driver and select this object and press PAGE_UP to get more outputs.");
  usePorts(channels_.current().ports, channels_.current().names);
  useHelp(
      "audioIn: delivers the selected input port's channels (2 to 8 outputs with _UP and "
      "_DWN). Commands: getname N, setport N, setbuf N.");
  // As in audioOut, the default buffer count needs the kind that this call selects.
  setPort(0);
  bufferCount_ = defaultBufferCount();
}

AudioInput::~AudioInput() {
  close();
}

void AudioInput::setPort(int port) {
  if (unsigned(port) >= inputPortCount())
    fail("audioIn:: the selected port does not exist on this system.");
  port_ = unsigned(port);
  // The catalog gives inputs only the blocking or the callback kind, so open() and close() need no
  // ring case.
  choice_ = inputPort(port_);
  if (port_ == 0 && choice_.kind == DriverKind::Callback) bufferCount_ = 0;
}

void AudioInput::portName(unsigned port, char* buffer) {
  copyName(inputPortName(port), buffer);
}

void AudioInput::open() {
  if (open_) return;
  if (choice_.kind == DriverKind::Callback) {
    if (!portAudioStream().running()) return checkPairing();
  } else {
    std::string error = pcm_.open(choice_.pcm, true, sampleRate_, bufferCount_);
    // The failure leaves open_ false, and process() then delivers silence.
    if (!error.empty()) failf("%.140s", error.c_str());
    readIndex_ = kBufferSamples;  // the first frame fetches
  }
  openKind_ = choice_.kind;
  open_ = true;
}

void AudioInput::close() {
  if (!open_) return;
  open_ = false;
  // The engine stops a callback stream before it closes its ends.
  if (openKind_ != DriverKind::Callback) pcm_.close();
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
  // Unlike audioOut, a closed input does not reopen itself from the audio thread.
  if (!open_) return silence(out, 0);
  const int frames = blockSize;
  if (openKind_ == DriverKind::Callback) {
    const float* src = streamIn_;
    // A buffer serves one block; if the engine attaches no new one, the next block is silent
    // instead of repeating old samples.
    streamIn_ = nullptr;
    if (!src) return silence(out, 0);
    const int channels = streamChannels_;
    const int outputs = std::min<int>(audioOutCount, channels);
    for (int c = 0; c < outputs; ++c) {
      float* dst = out[c];
      for (int f = 0; f < frames; ++f)
        dst[f] = src[f * channels + c];
    }
    // Outputs that the stream has no channel for are cleared: 8 outputs on a 2-channel stream
    // leave outputs 2 to 7 silent.
    return silence(out, outputs);
  }
  // Maps 32767 to 1.0, so the lowest sample, -32768, comes out slightly below -1.0.
  constexpr float kScale = 1.0f / 32767.0f;
  float* left = out[0];
  float* right = out[1];
  int r = readIndex_;
  for (int f = 0; f < frames; ++f) {
    // A new period is read only when the last one is used up, possibly in the middle of a block;
    // the wait for the device happens here.
    if (r == kBufferSamples) {
      r = 0;
      // A failed read may have filled part of the buffer, so all of it is cleared. The device
      // stays open and the next period tries again.
      if (!pcm_.readPeriod(buffer_)) std::fill(buffer_, buffer_ + kBufferSamples, int16_t(0));
    }
    left[f] = float(buffer_[r]) * kScale;
    right[f] = float(buffer_[r + 1]) * kScale;
    r += 2;
  }
  readIndex_ = r;
  // The PCM is stereo, so the outputs of the larger variants stay silent on a blocking port.
  silence(out, 2);
}

bool AudioInput::conversate(char* text) {
  // Reports the open state only; unlike audioOut's query it never closes the device.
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
  bool moved = false;
  if (channels_.step(text, StepRule::strict, moved)) {
    usePorts(channels_.current().ports, channels_.current().names);
    return false;
  }
  return portCommand(*this, host_, text, reply, bufferCount_, defaultBufferCount());
}

// --- audioOutExtra --------------------------------------------------------------------------

AudioOutputExtra::AudioOutputExtra() : channels_(kExtraVariants) {
  usePorts(channels_.current().ports, channels_.current().names);
  useHelp(
      "audioOutExtra: plays its inputs on the callback stream's channels after those of "
      "audioOut (2 to 8 channels with _UP and _DWN).");
}

void AudioOutputExtra::attachStreamOutput(float* interleaved, int channels, int firstChannel) {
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
  // With a 6-channel stream, first channel 2 and 2 inputs, channels 2 and 3 play inputs 0 and 1,
  // and channels 4 and 5 are zeroed. The max keeps a negative first channel from writing in front
  // of the buffer.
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
  bool moved = false;
  // There is no port or buffer count to set here, so text that is not a channel step has no
  // effect.
  if (channels_.step(text, StepRule::strict, moved))
    usePorts(channels_.current().ports, channels_.current().names);
  return false;
}

namespace {
// audioOutExtra is an ordinary node without the device role: it opens nothing and only writes into
// a stream buffer it is handed.
constexpr ObjectRow kRows[] = {
    {"audioIn", make<AudioInput>, kDeviceNode, kDeviceRole | kStreamInputRole},
    {"audioOut", make<AudioOutput>, kDeviceNode, kDeviceRole | kStreamOutputRole},
    {"audioOutExtra", make<AudioOutputExtra>, kOrdinaryNode, kStreamExtraRole},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kAudioDeviceObjects{kRows, __FILE__};

}  // namespace vek

#pragma once
// audioOut, audioIn and audioOutExtra: the objects through which a patch plays to and records
// from the sound devices. In the blocking and ring roles audioOut's block waits for the device
// and so paces the engine's clock thread; in the callback role the objects only move samples
// between the stream's interleaved buffers and the patch.
#include <atomic>
#include <cstdint>

#include "audio/alsa_pcm.h"
#include "audio/device_catalog.h"
#include "audio/ring_output.h"
#include "engine/audio_device.h"
#include "engine/object_registry.h"
#include "kit/object_kit.h"

namespace vek {

class ObjectHost;

// Buffer counts of "setbuf " N, from the default `fallback` of the current kind: N > 0 is taken,
// 0 means the default, N < 0 adds its magnitude to the default; the blocking and ring roles then
// keep the count within 2..40, the callback role takes it as it is (0: the driver chooses).
int bufferCountFor(int64_t n, int fallback, DriverKind kind);

// True when the environment variable OS contains "NT": the multimedia output rule applies.
bool ntBasedSystem();

// What audioOut and audioIn share: the selected port, its driver kind and device, the rate and
// buffer count the device is opened with, and the open state.
class DeviceObject : public AudioDevice, public StreamClient {
 public:
  // `engine` (null for an object on its own, as in tests) is held for changes of port and
  // buffer count and asked for the other stream ends.
  const DeviceChoice& choice() const { return choice_; }
  int bufferCount() const { return bufferCount_; }
  int sampleRate() const { return sampleRate_; }
  bool isOpen() const { return open_; }

 protected:
  explicit DeviceObject(ObjectHost* host) : host_(host) {}
  // The pairing check's messages for a callback port while its stream does not run.
  void checkPairing();

  ObjectHost* host_;
  unsigned port_ = 0;
  DeviceChoice choice_;
  DriverKind openKind_ = DriverKind::Blocking;  // the kind in force at the last open
  bool open_ = false;
  int sampleRate_ = 44100;
  int bufferCount_ = 0;
  AlsaPcm pcm_;
  int streamChannels_ = 0;
};

class AudioOutput final : public DeviceObject {
 public:
  static constexpr int kStagingSamples = 1024;  // 512 stereo frames

  explicit AudioOutput(ObjectHost* host = nullptr);
  explicit AudioOutput(const ObjectContext& context) : AudioOutput(&context.host) {}
  ~AudioOutput() override;

  void process(float** in, float** out) override;  // audio thread
  void setsamplerate(int rate) override;           // command thread
  bool conversate(char* text) override;            // null text: the activity query

  unsigned portCount() override { return outputPortCount(); }
  void open() override;
  void close() override;
  void portName(unsigned port, char* buffer) override;
  void setPort(int port) override;

  void attachStreamOutput(float* interleaved, int channels, int firstChannel) override;

  // The offline renderer takes the object's inputs through attachStreamOutput without any
  // device: the object behaves as on a callback stream until close().
  void openOffline();

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  int defaultBufferCount() const;
  void playCallback(float** in);
  void playBlocking(float** in);
  bool activityQuery();

  VariantCursor channels_;
  bool nt_;
  int16_t staging_[kStagingSamples]{};
  int writeIndex_ = 0;
  RingOutput ring_;
  std::atomic<uint32_t> lastBlockMs_{0};
  // The callback stream's buffer for the coming block, set by the engine before each block.
  float* streamOut_ = nullptr;
};

class AudioInput final : public DeviceObject {
 public:
  static constexpr int kBufferSamples = 1024;  // 512 stereo frames

  explicit AudioInput(ObjectHost* host = nullptr);
  explicit AudioInput(const ObjectContext& context) : AudioInput(&context.host) {}
  ~AudioInput() override;

  void process(float** in, float** out) override;  // audio thread
  void setsamplerate(int rate) override;           // command thread
  bool isAudioSource() override { return true; }
  bool conversate(char* text) override;  // null text: the activity query

  unsigned portCount() override { return inputPortCount(); }
  void open() override;
  void close() override;
  void portName(unsigned port, char* buffer) override;
  void setPort(int port) override;

  void attachStreamInput(const float* interleaved, int channels) override;

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  int defaultBufferCount() const { return choice_.kind == DriverKind::Callback ? 0 : 10; }
  void silence(float** out, int from);

  VariantCursor channels_;
  int16_t buffer_[kBufferSamples]{};
  int readIndex_ = kBufferSamples;
  const float* streamIn_ = nullptr;
};

class AudioOutputExtra final : public ObjectBase, public StreamClient {
 public:
  AudioOutputExtra();

  void process(float** in, float** out) override;  // audio thread
  void attachStreamOutput(float* interleaved, int channels, int firstChannel) override;

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  VariantCursor channels_;
  float* streamOut_ = nullptr;
  int streamChannels_ = 0;
  int firstChannel_ = 0;
};

}  // namespace vek

#pragma once
// An ALSA PCM in the blocking role: S16_LE, 2 channels, periods of 512 frames, opened in
// blocking mode so that a write waits until the device has room (which paces the engine's
// clock thread) and a read waits until a period has been captured.
#include <cstdint>
#include <string>

typedef struct _snd_pcm snd_pcm_t;

namespace vek {

class AlsaPcm {
 public:
  static constexpr int kChannels = 2;
  static constexpr int kPeriodFrames = 512;

  AlsaPcm() = default;
  ~AlsaPcm() { close(); }
  AlsaPcm(const AlsaPcm&) = delete;
  AlsaPcm& operator=(const AlsaPcm&) = delete;

  // Opens `pcm` with `periods` periods of 512 frames. On failure nothing stays open and the
  // result is ALSA's error text.
  std::string open(const std::string& pcm, bool capture, int sampleRate, int periods);
  void close();
  bool isOpen() const { return pcm_ != nullptr; }

  // One period (512 interleaved stereo frames). Blocks until the device takes or delivers it;
  // an xrun is recovered from and the transfer retried. False when the device failed.
  bool writePeriod(const int16_t* frames);
  bool readPeriod(int16_t* frames);

 private:
  snd_pcm_t* pcm_ = nullptr;
};

}  // namespace vek

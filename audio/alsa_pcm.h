#pragma once
// An ALSA PCM in the blocking role: S16_LE, 2 channels, periods of 512 frames, opened in
// blocking mode so that a write waits until the device has room (which paces the engine's
// clock thread) and a read waits until a period has been captured. A PCM that never waits (the
// null PCM, a file PCM) is paced by the monotonic clock instead (TransferPacing), so that the
// clock thread, which runs at real-time priority, never computes faster than real time.
#include <cstdint>
#include <string>

#include "audio/transfer_pacing.h"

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

  // How far ahead of real time the transfers have gone, in nanoseconds (tests).
  int64_t leadNs() const { return pacing_.leadNs(); }

 private:
  // Around a transfer: the pacing's two looks at the device.
  void pace();
  void noteTransfer();

  snd_pcm_t* pcm_ = nullptr;
  uint64_t bufferFrames_ = 0;
  TransferPacing pacing_;
};

}  // namespace vek
